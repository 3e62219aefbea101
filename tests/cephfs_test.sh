#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository shared by two client machines over CephFS: a cluster of one
# monitor, one OSD and one metadata server (MDS), and two ceph-fuse mounts of
# its file system. ceph-fuse answers renameat2(RENAME_NOREPLACE) with
# EINVAL, so every run here takes the path that looks for the user first and
# then renames plainly; the MDS orders every change of the tree.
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
need_tools ceph-mon ceph-osd ceph-mds ceph-fuse ceph ceph-authtool monmaptool \
  ceph-conf ip nsenter strace findmnt
# shellcheck source=lib/netns.sh
source "$(dirname "$0")/lib/netns.sh"
# shellcheck source=lib/cephfs.sh
source "$(dirname "$0")/lib/cephfs.sh"

# Fails unless the run ended as a run may when the MDS went away under it:
# made its user and said nothing, or exit 1 with one line after the header.
expect_made_or_one_line() {
  local run=$1 status lines
  status=$(<"$run.status")
  lines=$(($(wc -l <"$run.err") - ${#header_lines[@]}))
  if ((status == 0)); then
    said "$run.err" || fail "run ${run##*/} made its user but said [$(tail -n +4 "$run.err")]"
  else
    ((status == 1 && lines == 1)) ||
      fail "run ${run##*/} ended with $status saying [$(tail -n +4 "$run.err" | one_line)]," \
        "not exit 1 with one line"
  fi
  [[ ! -s $run.out ]] || fail "run ${run##*/} wrote to standard output"
}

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
# retry takes: the other mount.
timed_run() {
  local view=$1 folder=$2 name=$3 out=$4
  echo "$name" >"$out.name"
  if [[ $view == "${run_views[0]}" ]]; then
    echo "${run_views[1]}" >"$out.other"
  else
    echo "${run_views[0]}" >"$out.other"
  fi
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
# until the stop file appears (500 at most).
runs_in_a_row() {
  local view=$1 folder=$2 name=$3 stop=$4 i
  for ((i = 1; i <= 500; i++)); do
    [[ ! -e $stop ]] || return 0
    timed_run "$view" "$folder" "$name-$i" "$scratch/runs/$folder/$name-$i"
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

# The active MDS is killed while runs go on from both mounts. WAY is how an
# MDS comes back: `restart` starts the killed one again 5 s later, and
# `standby` leaves the rank to a standby MDS started beforehand, which the
# monitor hands it to once the killed one has missed its beacons for
# mds_beacon_grace. Each run ends as it may (its user made, or one line), no
# name in users is less than a whole user, and a retry from the other mount
# of every name ends it: made, or "User already exists".
mds_goes_away() {
  local way=$1 folder=mds-$1 active=${mds_serving}
  local out=$scratch/runs/mds-$1 stop=$scratch/runs/mds-$1/stop
  local pids=() loop killed_at back_at run name status victim victim_state
  local made=0 failed=0 in_flight=0 waited=0 longest=0 took
  make_repository "$folder"
  mkdir -p "$out"
  if [[ $way == standby ]]; then
    start_daemon ceph-mds mds.b
    wait_until 60 "mds.b did not become a standby" "$ceph_dir/log/mds.b.log" \
      mds_standby
  fi
  for loop in 0 1 2 3; do
    runs_in_a_row "${run_views[loop % 2]}" "$folder" "loop$loop" "$stop" &
    pids+=($!)
  done
  on_exit "stop_run_loops ${pids[*]}"
  wait_for_files "$out" status 8 ||
    fail "the runs before the MDS went away did not end"
  killed_at=$(date +%s%N)
  kill -KILL "${ceph_pid[mds.$active]}"
  wait "${ceph_pid[mds.$active]}" 2>/dev/null || true
  # And runs that start while it is away, from both mounts. What the shell
  # says of the one killed below goes to a file.
  for loop in 0 1; do
    timed_run "${run_views[loop]}" "$folder" "late$loop" "$out/late$loop" \
      2>"$out/late$loop.shell" &
    pids+=($!)
  done
  on_exit "stop_run_loops ${pids[*]:4}"
  # A run that waits for the MDS cannot be ended meanwhile, not even by
  # SIGKILL: FUSE waits for ceph-fuse's answer to a request it has taken.
  sleep 1
  [[ -s $out/late1.pid ]] || fail "the late run did not start within 1 s"
  victim=$(<"$out/late1.pid")
  kill -KILL "$victim"
  sleep 1
  victim_state=$(ps -o stat= -p "$victim" || true)
  victim_state=${victim_state:+still there, in state ${victim_state// /}}
  if [[ $way == restart ]]; then
    sleep 3
    start_mds "$active"
  else
    wait_until 90 "the standby MDS did not take over" "$ceph_dir/log/mds.b.log" \
      mds_active b
    mds_serving=b
  fi
  back_at=$(date +%s%N)
  : >"$stop"
  wait_for_pids 60 "${pids[@]}" ||
    fail "runs were still waiting 60 s after the MDS was back"
  for run in "$out"/*.status; do
    run=${run%.status}
    if [[ $run == "$out/late1" ]]; then
      [[ $(<"$run.status") == $((128 + 9)) ]] ||
        fail "the run sent SIGKILL ended with $(<"$run.status")"
      continue
    fi
    expect_made_or_one_line "$run"
    if [[ $(<"$run.status") == 0 ]]; then made=$((made + 1)); else failed=$((failed + 1)); fi
    took=$(($(<"$run.end") - $(<"$run.start")))
    ((took <= longest)) || longest=$took
    if (($(<"$run.start") < killed_at && $(<"$run.end") > killed_at)); then
      in_flight=$((in_flight + 1))
    fi
    if (($(<"$run.end") > back_at && $(<"$run.start") < back_at)); then
      waited=$((waited + 1))
    fi
  done
  ((in_flight + waited > 0)) || fail "no run was under way while the MDS was away"
  for name in $(names_in_users "${run_views[0]}/$folder" | grep -v '^\.quorvel-staging-'); do
    expect_whole_everywhere "$folder" "$name"
  done
  for run in "$out"/*.status; do
    run=${run%.status}
    name=$(<"$run.name")
    status=$(<"$run.status")
    new_in "$(<"$run.other")" "$folder" "$name"
    # A run that failed may still have made its user.
    if ((status == 0)) || [[ $(<"$last_run.status") != 0 ]]; then
      expect_run "$last_run" 1 "User already exists"
    fi
    expect_whole_everywhere "$folder" "$name"
  done
  expect_alike_everywhere "$folder"
  case $way in
    restart) way="started again 5 s later" ;;
    standby) way="its rank taken over by a standby" ;;
  esac
  ok "cephfs: the MDS killed under runs from both mounts, $way:" \
    "$made runs made their user, $failed ended with one line;" \
    "$in_flight were under way at the kill and $waited when an MDS served again" \
    "($(((back_at - killed_at) / 1000000)) ms after the kill); the longest run took" \
    "$((longest / 1000000)) ms; a waiting run sent SIGKILL was" \
    "${victim_state:-gone} 1 s later;" \
    "a retry of each name from the other mount leaves it whole, alike in both views"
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
mds_goes_away restart
mds_goes_away standby
cephfs_down
expect_no_new_ceph_system_paths
ok "cephfs: the cluster down, nothing new in ${ceph_system_folders[*]}"
