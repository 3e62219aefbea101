#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository shared by client machines over CephFS: a cluster of one
# monitor, one OSD on BlueStore and one metadata server (MDS), two ceph-fuse
# mounts of its file system (A and B) in the cluster's network namespace, and
# a third (C) on a client machine of its own, a namespace whose link to the
# cluster nftables can cut. ceph-fuse answers renameat2(RENAME_NOREPLACE)
# with EINVAL, so every run here takes the path that looks for the user first
# and then renames plainly; the MDS orders every change of the tree. Beside
# the races and the killed runs, the cluster goes away under runs (the MDS
# killed, the OSD killed, C's link cut) and C's session is evicted: each run
# ends as the manual says, and every wait for the cluster has a deadline.
#
# Usage: cephfs_test.sh <path to quorvel-cli>
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 1)) || fail "usage: $0 <path to quorvel-cli>"
cli=$(realpath "$1")
need_root
need_fuse
need_tools ceph-mon ceph-osd ceph-mds ceph-fuse ceph ceph-authtool monmaptool nft \
  ceph-conf ip nsenter strace findmnt
# shellcheck source=lib/netns.sh
source "$(dirname "$0")/lib/netns.sh"
# shellcheck source=lib/cephfs.sh
source "$(dirname "$0")/lib/cephfs.sh"

# ROUNDS rounds in folders without users: per round, RACERS runs for each of
# two names, taken in turn through both mounts, all released at once, race
# to make users and their user. Each round ends with one users, one winner
# per name, and nothing else in users.
race_for_missing_users() {
  local rounds=$1 racers=$2 round folder i jobs winners name
  for ((round = 1; round <= rounds; round++)); do
    folder=no-users-$round
    mkdir "${run_views[0]}/$folder"
    jobs=()
    for ((i = 0; i < 2 * racers; i++)); do
      name=alice
      ((i % 4 < 2)) || name=bob
      jobs+=("${run_views[i % 2]}/$folder" "$name")
    done
    run_at_once "$scratch/runs/$folder" "${jobs[@]}"
    for name in alice bob; do
      winners=0
      for ((i = 0; i < 2 * racers; i++)); do
        [[ ${jobs[2 * i + 1]} == "$name" ]] || continue
        if [[ $(<"$scratch/runs/$folder/$i.status") == 0 ]]; then
          expect_run "$scratch/runs/$folder/$i" 0
          winners=$((winners + 1))
        else
          expect_run "$scratch/runs/$folder/$i" 1 "User already exists"
        fi
      done
      ((winners == 1)) ||
        fail "$folder: $winners of $racers runs made $name, not exactly one"
      expect_whole_everywhere "$folder" "$name"
    done
    [[ "$(find "${run_views[0]}/$folder" -mindepth 1 -maxdepth 1 -printf '%f\n')" == users ]] ||
      fail "$folder holds more than one users"
    expect_names_everywhere "$folder" "$(printf '%s\n' alice bob)"
    expect_alike_everywhere "$folder"
  done
  ok "cephfs: $rounds rounds of $racers racers for each of two names through" \
    "both mounts, in a folder without users: one users, one winner per name," \
    "the others \"User already exists\", no staging folder left"
}

# Runs the command once in the view's case folder, and keeps under OUT its
# status, what it wrote, its start and end times (ns), and the view that a
# retry takes: OTHER, another mount.
timed_run() {
  local view=$1 other=$2 folder=$3 name=$4 out=$5
  echo "$name" >"$out.name"
  echo "$other" >"$out.other"
  date +%s%N >"$out.start"
  if (echo "$BASHPID" >"$out.pid" && cd "$view/$folder" && exec "$cli" new "$name" \
    </dev/null >"$out.out" 2>"$out.err"); then
    echo 0 >"$out.status"
  else
    echo $? >"$out.status"
  fi
  date +%s%N >"$out.end"
}

# Makes users NAME-1, NAME-2, ... one run after another through the view
# until the stop file appears (500 at most); a retry takes OTHER.
runs_in_a_row() {
  local view=$1 other=$2 folder=$3 name=$4 stop=$5 i
  for ((i = 1; i <= 500; i++)); do
    [[ ! -e $stop ]] || return 0
    timed_run "$view" "$other" "$folder" "$name-$i" "$scratch/runs/$folder/$name-$i"
  done
}

# Stops the run loops started by the test, by their pids.
stop_run_loops() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
}

# Waits, up to the seconds given, until none of the pids is running.
wait_for_pids() {
  local seconds=$1 tries pid
  shift
  for ((tries = 0; tries < seconds * 10; tries++)); do
    for pid in "$@"; do
      if [[ -e /proc/$pid ]]; then
        sleep 0.1
        continue 2
      fi
    done
    return 0
  done
  return 1
}

# The cluster goes away under runs, in one of four ways, and comes back:
#   mds-restart  the active MDS is killed, and started again 3 s later;
#   mds-standby  it is killed, and its rank left to a standby MDS started
#                beforehand, which the monitor hands it to once the killed
#                one has missed its beacons for mds_beacon_grace;
#   osd-restart  the OSD is killed, and started again 3 s later on its
#                BlueStore, as a machine that lost its power comes back;
#   link-cut     the client machine's link is cut for 3 s, its packets
#                dropped: the runs through mount C wait, and so may those
#                through mount A, on what C holds of users.
# Runs go on in loops from two mounts (A and B, or C and A where the link is
# cut), and two more start while the cluster is away, of which one is sent
# SIGKILL. As the manual says, each run then ends as usual once the cluster
# serves again, its user whole: exit 0, nothing said; no name in users is
# less than a whole user, and a retry from the other mount of every name says
# "User already exists".
runs_through_a_fault() {
  local fault=$1 folder=$1 out=$scratch/runs/$1 stop=$scratch/runs/$1/stop
  local views=("${run_views[0]}" "${run_views[1]}") late=("${run_views[0]}" "${run_views[1]}")
  local pids=() loop other away_at back_at run name victim victim_state active=$mds_serving
  local made=0 in_flight=0 waited=0 longest=0 took
  make_repository "$folder"
  mkdir -p "$out"
  case $fault in
    mds-standby)
      start_daemon ceph-mds mds.b
      wait_until 60 "mds.b did not become a standby" "$ceph_dir/log/mds.b.log" \
        mds_standby
      ;;
    link-cut)
      views=("$scratch/c" "${run_views[0]}")
      late=("$scratch/c" "$scratch/c")
      ;;
  esac
  for loop in 0 1 2 3; do
    runs_in_a_row "${views[loop % 2]}" "${views[(loop + 1) % 2]}" "$folder" \
      "loop$loop" "$stop" &
    pids+=($!)
  done
  on_exit "stop_run_loops ${pids[*]}"
  wait_for_files "$out" status 8 ||
    fail "$fault: the runs before the cluster went away did not end"
  away_at=$(date +%s%N)
  case $fault in
    mds-*)
      kill -KILL "${ceph_pid[mds.$active]}"
      wait "${ceph_pid[mds.$active]}" 2>/dev/null || true
      ;;
    osd-restart)
      kill -KILL "${ceph_pid[osd.0]}"
      wait "${ceph_pid[osd.0]}" 2>/dev/null || true
      ;;
    link-cut) cut_link ;;
  esac
  # And runs that start while it is away. What the shell says of the one
  # killed below goes to a file.
  for loop in 0 1; do
    other=${views[0]}
    [[ ${late[loop]} != "$other" ]] || other=${views[1]}
    timed_run "${late[loop]}" "$other" "$folder" "late$loop" "$out/late$loop" \
      2>"$out/late$loop.shell" &
    pids+=($!)
  done
  on_exit "stop_run_loops ${pids[*]:4}"
  # A run that waits for the cluster cannot be ended meanwhile, not even by
  # SIGKILL: FUSE waits for ceph-fuse's answer to a request it has taken.
  sleep 1
  [[ -s $out/late1.pid ]] || fail "$fault: the late run did not start within 1 s"
  victim=$(<"$out/late1.pid")
  kill -KILL "$victim"
  sleep 1
  victim_state=$(ps -o stat= -p "$victim" || true)
  victim_state=${victim_state:+still there, in state ${victim_state// /}}
  case $fault in
    mds-restart)
      sleep 1
      start_mds "$active"
      ;;
    mds-standby)
      wait_until 90 "the standby MDS did not take over" "$ceph_dir/log/mds.b.log" \
        mds_active b
      mds_serving=b
      ;;
    osd-restart)
      sleep 1
      start_daemon ceph-osd osd.0
      wait_until 60 "the OSD did not come back up" "$ceph_dir/log/osd.0.log" osd_up
      ;;
    link-cut)
      sleep 1
      restore_link
      ;;
  esac
  back_at=$(date +%s%N)
  : >"$stop"
  wait_for_pids 90 "${pids[@]}" ||
    fail "$fault: runs were still waiting 90 s after the cluster was back"
  for run in "$out"/*.status; do
    run=${run%.status}
    if [[ $run == "$out/late1" ]]; then
      [[ $(<"$run.status") == $((128 + 9)) ]] ||
        fail "$fault: the run sent SIGKILL ended with $(<"$run.status")"
      continue
    fi
    expect_run "$run" 0
    made=$((made + 1))
    took=$(($(<"$run.end") - $(<"$run.start")))
    ((took <= longest)) || longest=$took
    if (($(<"$run.start") < away_at && $(<"$run.end") > away_at)); then
      in_flight=$((in_flight + 1))
    fi
    if (($(<"$run.end") > back_at && $(<"$run.start") < back_at)); then
      waited=$((waited + 1))
    fi
  done
  ((in_flight + waited > 0)) || fail "$fault: no run was under way while the cluster was away"
  for name in $(names_in_users "${run_views[0]}/$folder" | grep -v '^\.quorvel-staging-'); do
    expect_whole_everywhere "$folder" "$name"
  done
  for run in "$out"/*.status; do
    run=${run%.status}
    name=$(<"$run.name")
    new_in "$(<"$run.other")" "$folder" "$name"
    # The run sent SIGKILL may have made its user, or not.
    if [[ $run != "$out/late1" ]] || [[ $(<"$last_run.status") != 0 ]]; then
      expect_run "$last_run" 1 "User already exists"
    fi
    expect_whole_everywhere "$folder" "$name"
  done
  expect_alike_everywhere "$folder"
  case $fault in
    mds-restart) fault="the MDS killed, started again 3 s later" ;;
    mds-standby) fault="the MDS killed, its rank taken over by a standby" ;;
    osd-restart) fault="the OSD killed, started again on its BlueStore 3 s later" ;;
    link-cut) fault="mount C's link cut for 3 s" ;;
  esac
  ok "cephfs: $fault, under runs from two mounts:" \
    "all $made runs made their user, whole; $in_flight were under way when the" \
    "cluster went away and $waited when it served again" \
    "($(((back_at - away_at) / 1000000)) ms later); the longest run took" \
    "$((longest / 1000000)) ms; a waiting run sent SIGKILL was" \
    "${victim_state:-gone} 1 s later;" \
    "a retry of each name from the other mount says \"User already exists\"," \
    "alike in every view"
}

# Runs the command as timed_run does, from a shell that went into the
# view's case folder first and then waits for the file GO (a minute at
# most): a run that starts on an unreachable mount then gets as far as the
# command itself.
run_once_told() {
  local view=$1 folder=$2 name=$3 out=$4 go=$5 tries
  cd "$view/$folder" || exit
  : >"$out.ready"
  for ((tries = 0; tries < 600; tries++)); do
    [[ ! -e $go ]] || break
    sleep 0.1
  done
  timed_run . "${run_views[0]}" . "$name" "$out"
}

# Mount C's link is cut while two runs go through it, its session is
# evicted by the MDS (`client evict`, which also blocklists it at the OSDs),
# and the link is restored. As the manual says, each run says "Could not
# create user: Cannot send after transport endpoint shutdown" (or made its
# user, whole), and nothing of its user is in users; the mount stays
# unusable for a run after it, and a retry from mount A makes each user.
evicted_session() {
  local folder=evicted out=$scratch/runs/evicted id i pids=() failed=0 made=0 left
  local line="Could not create user: Cannot send after transport endpoint shutdown"
  make_repository "$folder"
  mkdir -p "$out"
  id=$(cephfs_client_id "$scratch/c")
  [[ -n $id ]] || fail "mount C's ceph-fuse did not tell its client id"
  for i in 1 2 3; do
    run_once_told "$scratch/c" "$folder" "cut$i" "$out/cut$i" "$out/go$i" &
    pids+=($!)
  done
  on_exit "stop_run_loops ${pids[*]}"
  wait_for_files "$out" ready 3 || fail "the runs did not get into mount C"
  cut_link
  : >"$out/go1"
  : >"$out/go2"
  sleep 1
  ! compgen -G "$out/*.status" >/dev/null ||
    fail "a run through the cut link ended before the eviction"
  quietly ceph_cli tell "mds.$mds_serving" client evict "id=$id"
  wait_until 30 "the MDS still lists the evicted session" "$ceph_dir/log/mds.$mds_serving.log" \
    mds_lost_session "$mds_serving" "$id"
  restore_link
  wait_for_pids 90 "${pids[@]::2}" ||
    fail "runs through the evicted mount were still waiting 90 s after the link came back"
  : >"$out/go3"
  wait_for_pids 90 "${pids[2]}" ||
    fail "a run on the evicted mount was still waiting 90 s after it started"
  for i in 1 2; do
    if [[ $(<"$out/cut$i.status") == 0 ]]; then
      expect_run "$out/cut$i" 0
      expect_whole_everywhere "$folder" "cut$i"
      made=$((made + 1))
    else
      expect_run "$out/cut$i" 1 "$line"
      [[ ! -e ${run_views[0]}/$folder/users/cut$i ]] ||
        fail "the evicted run that failed left users/cut$i"
      failed=$((failed + 1))
    fi
  done
  expect_run "$out/cut3" 1 "$line"
  for i in 1 2 3; do
    new_in "${run_views[0]}" "$folder" "cut$i"
    if [[ $(<"$out/cut$i.status") == 0 ]]; then
      expect_run "$last_run" 1 "User already exists"
    else
      expect_run "$last_run" 0
    fi
    expect_whole_everywhere "$folder" "cut$i"
  done
  left=$(names_in_users "${run_views[0]}/$folder" | grep -c '^\.quorvel-staging-' || true)
  ok "cephfs: mount C's session evicted while its link was cut under two runs:" \
    "$failed said \"$line\" with nothing of their user in users, $made made" \
    "their user whole; a run on C after it says the same; a retry from" \
    "mount A makes each user; staging folders left: $left"
}

umask 022
cephfs_up
run_views=("$scratch/a" "$scratch/b")
check_views=("$scratch/a" "$scratch/b")

first_user_from_one_mount cephfs
same_user_from_the_other_mount cephfs
fallback_path_on_the_mount cephfs
race_for_one_name cephfs 5 16
distinct_names cephfs 40
killed_runs cephfs
race_for_missing_users 10 8
mds_serving=a
runs_through_a_fault mds-restart
runs_through_a_fault mds-standby
runs_through_a_fault osd-restart
runs_through_a_fault link-cut
evicted_session
cephfs_down
expect_no_new_ceph_system_paths
ok "cephfs: the cluster down, nothing new in ${ceph_system_folders[*]}"
