#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A power cut of a whole one-machine CephFS cluster leaves each user whole or
# absent, and present where its run had exited 0. The cluster (one monitor,
# one OSD on BlueStore, one MDS, whose journal lives in the OSD's objects)
# keeps the monitor's store and the OSD's BlueStore file on one xfs, on a
# loop device over the block write log (tests/harness/blocklog.cc), which
# records every write and flush that reaches the disk while runs make users
# through ceph-fuse. The crash states are rebuilt from that record as the
# local crash-state test rebuilds them, and for each state judged the
# cluster is brought up from it (xfs replays its log, the monitor's and
# BlueStore's RocksDB theirs, the MDS its journal) and checked through a
# fresh ceph-fuse:
#
#   - bob, made before the record, is whole;
#   - each run's user is whole or absent, and nothing else is in users but
#     hidden staging folders;
#   - a run that exited 0 has its user whole in every state that holds all
#     the writes up to the last flush before the run ended.
#
# Bringing the cluster up takes seconds, so the states are sampled, in this
# order, until the budget is spent: first the flush boundaries at each run's
# end (the first state that holds its flushes, and the one before it), then
# the prefixes of the epochs that end there (writes reordered within a
# flush), then in turn the other flush boundaries of the runs' span and the
# prefixes of its other epochs, each spread out. The test says how many it
# judged of how many, and how long it took. Every wait has a deadline. A
# state from which Ceph itself cannot come up (the monitor or the OSD ends,
# as BlueFS's allocator did on an overlapping extent, and the monitor on a
# failed write of its store) is said and not judged.
#
# It fails on a copy of the command that leaves out the flush of users after
# the move (the Flush of users after MoveTo in CreateNewUser): ceph-fuse
# answers the rename before the MDS has journaled it, and without that flush
# a run exits with its user in the MDS's memory only. Copies without the
# flushes of the three staged folders (public, meta and the staging folder),
# without those of the two files, or without all five before the move pass:
# one MDS rank journals every change of the tree in one order, so the flush
# of users has the folders' entries journaled before the rename, and the
# files' data was on the OSD before the rename in every state judged.
#
# Usage: cephfs_crash_states_test.sh QUORVEL_CLI BLOCKLOG
#
# QUORVEL_CEPH_CRASH_BUDGET sets the seconds for the states (270 by default: with
# the last state's deadlines and the record, inside CTest's 600);
# QUORVEL_CRASH_SEED is printed and reused as in the local crash-state test;
# QUORVEL_CRASH_KEEP names a folder that receives the cluster's logs of each
# state that fails.
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI BLOCKLOG"
cli=$(realpath "$1")
blocklog=$2
need_root
need_fuse
need_tools ceph-mon ceph-osd ceph-mds ceph-fuse ceph ceph-authtool monmaptool \
  ceph-conf ip nsenter findmnt losetup mkfs.xfs blockdev truncate
need_kernel_fs xfs
need_device /dev/loop-control loop
[[ -x $blocklog ]] || skip "the block write log was not built (it needs libfuse3-dev)"
# shellcheck source=lib/netns.sh
source "$(dirname "$0")/lib/netns.sh"
ceph_store=$scratch/store
# shellcheck source=lib/cephfs.sh
source "$(dirname "$0")/lib/cephfs.sh"

budget=${QUORVEL_CEPH_CRASH_BUDGET:-270}
seed=${QUORVEL_CRASH_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
umask 022
whole=$(whole_user_manifest)
readonly repo=$scratch/a/repo
# The runs recorded, "label name", in the order they end; two pairs run at
# once.
readonly runs=("u1 alice" "u2 carol" "u3 dave" "u4 erin" "u5 frank" "u6 grace")
# The users of the runs, each "label name" a line.
run_users() { printf '%s\n' "${runs[@]}"; }
# The xfs of the cluster's disk, and the loop device it is on now.
store_dev="" store_image=""

# Succeeds once the daemon of the name, which this test started, says it is
# active through its admin socket: the monitor's map still names the MDS of
# before the cut active for a while.
mds_says_active() {
  ceph --admin-daemon "$ceph_dir/run/mds.a.${ceph_pid[mds.a]}.asok" status 2>/dev/null |
    grep -Fq '"state": "up:active"'
}

# Succeeds, saying which and how, where the monitor or the OSD has ended:
# Ceph itself could not come up from the state.
daemon_ended() {
  local name
  for name in mon.a osd.0; do
    [[ -n ${ceph_pid[$name]:-} && ! -e /proc/${ceph_pid[$name]} ]] || continue
    echo "$name ended: $(grep -m 1 -hE 'FAILED ceph_assert|Caught signal|error' \
      "$ceph_dir/log/$name.log" | cut -c 1-200)"
    return 0
  done
  return 1
}

mds_serves_or_a_daemon_ended() { mds_says_active || daemon_ended; }

# Waits up to the seconds given, by the clock, for the command; unlike
# wait_until, a cluster that does not come up is the state's failure, not
# the test's.
within() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Succeeds when the monitor answers within 10 s, or has ended.
mon_answers_or_ended() {
  in_netns timeout 10 ceph -c "$ceph_conf" --connect-timeout 5 mon stat || daemon_ended
}

# Brings up the cluster from its disk at $ceph_store, but for the daemons
# already running, and mounts it at $scratch/a; prints what did not come up,
# and fails, where it does not: with 2 where the monitor or the OSD ended.
cluster_start() {
  if [[ -z ${ceph_pid[mon.a]:-} ]]; then
    start_daemon ceph-mon mon.a
    within 30 mon_answers_or_ended || { echo "the monitor did not answer within 30 s"; return 1; }
    ! daemon_ended || return 2
  fi
  [[ -n ${ceph_pid[osd.0]:-} ]] || start_daemon ceph-osd osd.0
  start_daemon ceph-mds mds.a
  within 90 mds_serves_or_a_daemon_ended || true
  if ! mds_says_active; then
    daemon_ended && return 2
    echo "the MDS was not active within 90 s: $(tail -n 2 "$ceph_dir/log/mds.a.log" | one_line)"
    return 1
  fi
  mkdir -p "$scratch/a"
  start_in_netns "$ceph_dir/log/mount-a.out" \
    ceph-fuse -c "$ceph_conf" --id admin -f "$scratch/a" \
    --admin-socket "$ceph_dir/run/mount-a.asok" --log-file "$ceph_dir/log/mount-a.log"
  ceph_pid[mount-a]=$started_pid
  on_exit "unmount_cephfs '$scratch/a' $started_pid"
  within 30 cephfs_mounted "$scratch/a" || { echo "ceph-fuse did not mount within 30 s"; return 1; }
}

# Takes the mount away, and then the daemons: with `kill`, at once, as the
# state they run on is dropped anyway; otherwise cleanly.
cluster_stop() {
  local how=${1:-term} name
  if [[ -n ${ceph_pid[mount-a]:-} ]]; then
    unmount_cephfs "$scratch/a" "${ceph_pid[mount-a]}"
  fi
  for name in mds.a osd.0 mon.a; do
    [[ -n ${ceph_pid[$name]:-} ]] || continue
    if [[ $how == kill && -e /proc/${ceph_pid[$name]} &&
      "$(ip netns identify "${ceph_pid[$name]}")" == "$netns" ]]; then
      # The shell's word on its killed child goes with it.
      { kill -KILL "${ceph_pid[$name]}" && wait "${ceph_pid[$name]}"; } 2>/dev/null || true
    fi
    stop_own_pid "${ceph_pid[$name]}"
  done
  ceph_pid=()
}

# Mounts the cluster's xfs from the device at $ceph_store.
store_up() {
  mkdir -p "$ceph_store"
  mount "$store_dev" "$ceph_store" || return 1
  on_exit "unmount_own '$ceph_store' '$store_dev'"
  require_own_mount "$ceph_store" "$store_dev" "$store_image"
}

store_down() { unmount_image "$ceph_store" "$store_dev" "$store_image"; }

# Detaches the cluster's loop device and waits, a minute at most, until it
# has let go of the block write log's disk, which under load takes longer
# than the block write log's unmount waits.
store_detach() {
  local tries
  detach_own "$store_dev" "$store_image"
  for ((tries = 0; tries < 600; tries++)); do
    [[ "$(backing_file "$store_dev")" == "$store_image" ]] || return 0
    sleep 0.1
  done
  fail "$store_dev still holds $store_image a minute after its detach"
}

# The image the record starts from: a cluster made from nothing on a fresh
# xfs, with its file system, a repository whose users holds bob, and taken
# down cleanly.
make_base() {
  local base=$1
  truncate -s 8G "$base"
  store_image=$(realpath "$base")
  attach_image store_dev "$base"
  quietly mkfs.xfs -q "$store_dev"
  store_up
  make_cluster
  # Clients of before the cut never come back to the MDS of a state.
  printf '\n[mds]\nmds_reconnect_timeout = 3\n' >>"$ceph_conf"
  cluster_start >"$scratch/start.log" || fail "making the cluster: $(<"$scratch/start.log")"
  mkdir -p "$repo/users"
  (cd "$repo" && "$cli" new bob >/dev/null 2>"$scratch/stderr-bob") ||
    fail "making bob exited $?: $(<"$scratch/stderr-bob")"
  [[ $(manifest "$repo/users/bob") == "$whole" ]] || fail "bob is not whole"
  cluster_stop
  store_down
  detach_own "$store_dev" "$store_image"
}

# Runs one run in the repository and marks the log with its label and status.
run_and_mark() {
  local label=$1 name=$2 control=$3 status=0
  (cd "$repo" && "$cli" new "$name" </dev/null >/dev/null 2>"$scratch/stderr-$label") ||
    status=$?
  echo "$status" >"$scratch/status-$label"
  echo "mark $label=$status" >"$control"
}

# Records the runs on a copy of the base image: the cluster comes up on it,
# the runs go through ceph-fuse (u1, then u2 and u3 at once, u4, then u5 and
# u6 at once), and the cluster is taken down after the end mark.
record() {
  local work=$1 log=$2 fuse=$scratch/record label name
  blocklog_up record "$fuse" "$work" "$log"
  store_image=$(realpath "$fuse/disk")
  attach_image store_dev "$fuse/disk"
  store_up
  cluster_start >"$scratch/start.log" || fail "recording: $(<"$scratch/start.log")"
  echo "mark up" >"$fuse/control"
  local i=0 pids=()
  for entry in "${runs[@]}"; do
    read -r label name <<<"$entry"
    run_and_mark "$label" "$name" "$fuse/control" &
    pids+=($!)
    i=$((i + 1))
    if ((i != 2 && i != 5)); then
      wait "${pids[@]}"
      pids=()
    fi
  done
  echo end >"$fuse/control"
  cluster_stop
  store_down
  store_detach
  blocklog_down "$fuse"
  while read -r label name; do
    [[ $(<"$scratch/status-$label") == 0 ]] ||
      fail "run $label ($name) exited $(<"$scratch/status-$label") while recorded: $(<"$scratch/stderr-$label")"
  done < <(run_users)
}

# Checks the repository of the cluster mounted at $scratch/a against the
# marks the state holds; prints its problems, one a line.
check_users() {
  local covered=$1 label name found
  declare -A known=([bob]=1)
  [[ $(manifest "$repo/users/bob" 2>&1) == "$whole" ]] || echo "bob is not whole"
  while read -r label name; do
    known[$name]=1
    found=$(user_state "$repo/users/$name" "$whole")
    [[ $found != partial ]] || echo "$name is partial: $(manifest "$repo/users/$name" 2>&1 | head -n 8 | one_line)"
    if [[ $found == absent && ,$covered, == *",$label=0,"* ]]; then
      echo "$name is absent, though run $label exited 0 and every write up to its last flush is in"
    fi
  done < <(run_users)
  unexpected_entries "$repo/users" known
}

# Checks the users as check_users does, into $problems, and what each is
# into $scratch/marks, within 60 s: past that, the mount's ceph-fuse is
# stopped, which ends the reads that wait on it.
read_users() {
  local checker
  : >"$scratch/marks"
  { check_users "$1" >"$problems" && user_marks >"$scratch/marks"; } &
  checker=$!
  if ! within 60 pid_gone "$checker"; then
    stop_own_pid "${ceph_pid[mount-a]}"
    wait "$checker" || true
    echo "the users could not be read within 60 s" >>"$problems"
  fi
  wait "$checker" 2>/dev/null || true
}

pid_gone() { [[ ! -e /proc/$1 ]]; }

# What each user is in the state, for the test's output: W whole, - absent.
user_marks() {
  local label name found line=""
  while read -r label name; do
    found=$(user_state "$repo/users/$name" "$whole")
    line+=${found:0:1}
  done < <(run_users)
  echo "${line//a/-}" | tr wp 'WP'
}

# The states to judge, "number epoch subset covered" a line, in the order
# the test's header gives.
choose_states() {
  local states=$1
  awk -v runs="$(run_users | awk '{ print $1 }' | paste -sd' ')" '
    { n[NR] = $1; line[NR] = $0; sub_[NR] = $3; cov[NR] = "," $4 "," }
    END {
      m = split(runs, label, " ")
      # The flush boundaries: an epoch whole, or the first none.
      for (i = 1; i <= NR; i++) if (sub_[i] == "all" || sub_[i] == "none") b[++nb] = i
      # The runs span from the last boundary that holds no run to the first
      # that holds them all.
      first = 1; last = nb
      for (k = 1; k <= nb; k++) {
        any = 0; all = 1
        for (r = 1; r <= m; r++) if (index(cov[b[k]], "," label[r] "=")) any = 1; else all = 0
        if (!any) first = k
        if (all && last == nb) last = k
      }
      # Each run s end: the first boundary that holds it, and the one before.
      for (r = 1; r <= m; r++)
        for (k = first; k <= last; k++)
          if (index(cov[b[k]], "," label[r] "=")) {
            pick(b[k]); if (k > 1) pick(b[k - 1]); ends[r] = k; break
          }
      # The prefixes of each epoch that ends a run.
      for (r = 1; r <= m; r++) {
        k = ends[r]
        for (i = b[k - 1] + 1; i < b[k]; i++) pick(i)
      }
      # Then, in turn, one of the other boundaries of the span and one of
      # its other prefixes, each kind spread out by halving the step.
      ns = spread(b[first], b[last], 1, s)
      nr = spread(b[first], b[last], 0, p)
      for (j = 1; j <= ns || j <= nr; j++) {
        if (j <= ns) pick(s[j])
        if (j <= nr) pick(p[j])
      }
    }
    function pick(i) { if (!(i in picked)) { picked[i] = 1; print line[i] } }
    # Lists into out the lines from lo to hi that are boundaries (or, with
    # 0, that are not), in the order of halving steps; returns their count.
    function spread(lo, hi, boundary, out,    all, n, k, step, c, seen) {
      n = 0
      for (k = lo; k <= hi; k++)
        if ((sub_[k] == "all" || sub_[k] == "none") == boundary) all[++n] = k
      c = 0
      for (step = n; step >= 1; step = int(step / 2)) {
        for (k = 1; k <= n; k += step) if (!(k in seen)) { seen[k] = 1; out[++c] = all[k] }
        if (step == 1) break
      }
      return c
    }
  ' "$states"
}

# Brings the cluster up from each chosen state in turn and checks it, until
# the budget is spent.
replay_states() {
  local base=$1 log=$2 fuse=$scratch/replay n epoch subset covered problems
  local judged=0 reordered=0 failed=0 down=0 status boundaries chosen begun=$SECONDS marks
  "$blocklog" states "$log" "$seed" 0 >"$scratch/states"
  boundaries=$(awk '$3 == "all" || $3 == "none"' "$scratch/states" | wc -l)
  choose_states "$scratch/states" >"$scratch/chosen"
  chosen=$(wc -l <"$scratch/chosen")
  blocklog_up replay "$fuse" "$base" "$log" "$seed" 0
  store_image=$(realpath "$fuse/disk")
  attach_image store_dev "$fuse/disk"
  while read -r n epoch subset covered; do
    if ((SECONDS - begun >= budget)); then
      echo "cephfs: the budget of $budget s is spent: $((chosen - judged)) chosen states left unjudged"
      break
    fi
    echo "state $n" >"$fuse/control"
    blockdev --flushbufs "$store_dev"
    problems=$scratch/problems
    marks=""
    rm -f "$ceph_dir"/log/*.log
    if ! store_up 2>"$problems"; then
      echo "its xfs does not mount" >>"$problems"
    else
      status=0
      cluster_start >"$problems" || status=$?
      ((status != 0)) || read_users "$covered"
      marks=$(cat "$scratch/marks" 2>/dev/null || true)
      cluster_stop kill
      store_down
      if ((status == 2)); then
        echo "cephfs: state $n (epoch $epoch, subset $subset): not judged, Ceph did not" \
          "come up from it: $(one_line <"$problems")"
        down=$((down + 1))
        continue
      fi
    fi
    judged=$((judged + 1))
    [[ $subset == all || $subset == none ]] || reordered=$((reordered + 1))
    echo "cephfs: state $n (epoch $epoch, subset $subset, flushes of ${covered//,/ } in):" \
      "users ${marks:-?} ($((SECONDS - begun)) s)"
    if [[ -s $problems ]]; then
      echo "FAIL: cephfs: state $n (epoch $epoch, subset $subset, seed $seed):"
      sed 's/^/    /' "$problems"
      failed=$((failed + 1))
      if [[ -n ${QUORVEL_CRASH_KEEP:-} ]]; then
        mkdir -p "$QUORVEL_CRASH_KEEP/state-$n"
        cp -r "$ceph_dir/log" "$QUORVEL_CRASH_KEEP/state-$n"
      fi
    fi
  done <"$scratch/chosen"
  store_detach
  blocklog_down "$fuse"
  "$blocklog" list "$log" | sed '/^end$/q' >"$scratch/records"
  echo "cephfs: $(grep -c '^write' "$scratch/records") writes, $(grep -c '^fsync' "$scratch/records")" \
    "flushes, $boundaries flush boundaries, $(wc -l <"$scratch/states") states;" \
    "$judged of the $chosen chosen judged ($reordered of them reordered within a flush)" \
    "in $((SECONDS - begun)) s, $failed failed; $down not judged, as Ceph did not come up" \
    "from them (seed $seed)"
  ((failed == 0)) || fail "cephfs: $failed crash states failed"
  ((judged > 0)) || fail "cephfs: no crash state was judged within the budget"
}

begun=$SECONDS
note_ceph_system_paths
make_base "$scratch/base.img"
cp --sparse=always "$scratch/base.img" "$scratch/work.img"
record "$scratch/work.img" "$scratch/run.log"
rm -f "$scratch/work.img"
echo "cephfs: the cluster made and the runs recorded in $((SECONDS - begun)) s"
replay_states "$scratch/base.img" "$scratch/run.log"
expect_no_new_ceph_system_paths
ok "cephfs: every crash state judged leaves each user whole or absent, and" \
  "present where its run exited 0 before the cut; $((SECONDS - begun)) s in all"
