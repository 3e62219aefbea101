#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where io_uring's ring is barred or starved, a run on btrfs flushes its five
# descriptors before the move in turn, or those the ring could not run, exits
# 0 and makes the user whole, and its flushes reach the device; under a
# filter that fakes fsync none does, though the run exits 0 all the same.
# Each case runs the command on a fresh btrfs image, traced by strace, counts
# the flush requests that reach the image's loop device (the flush counter of
# /sys/block/loopN/stat), then cuts the power (a point-in-time copy of the
# image, as the power-loss test does) and looks at alice in the copy. The
# file system is mounted with commit=600, so that no commit of its own
# flushes in the run's stead.
#
#   process-limit  as an account that runs no other process, under prlimit
#                  --nproc=1 (setpriv; the account owns `users`). io_uring's
#                  workers, which run the ring's fsyncs, are threads of the
#                  process that the kernel starts, and count against that
#                  limit: the kernel can start none, takes the five requests
#                  and cancels each (ECANCELED). The trace must show the ring
#                  set up, its five requests taken, and then five fsyncs.
#   pids-cgroup    as root in a pids cgroup of the test's own (a child of the
#                  cgroup v2 root where it offers the pids controller, else
#                  of the v1 pids hierarchy's root), with pids.max 1, 2 and 3;
#                  strace stays outside, the run enters it just before its
#                  exec. At 1 the kernel can start no worker, as above; at 2
#                  and 3 it starts one or two, which run all five requests,
#                  and the trace must show the ring with its five requests
#                  taken and at most five fsyncs after it.
#   seccomp-kill   as root under a seccomp filter that kills the process
#                  (SECCOMP_RET_KILL_PROCESS) on io_uring_setup, and then
#                  under one that kills on io_uring_enter, installed by
#                  tests/harness/seccomp_exec.cc, as systemd's
#                  SystemCallFilter= does without SystemCallErrorNumber=. The
#                  trace must show five fsyncs and no io_uring call at all.
#   seccomp-errno  under a filter that answers io_uring's three calls EPERM,
#                  and then one that answers them ENOSYS (SECCOMP_RET_ERRNO,
#                  as SystemCallErrorNumber= and container profiles do):
#                  the same trace as seccomp-kill.
#   fake-fsync     under a filter that answers fsync with success and makes
#                  none (SECCOMP_RET_ERRNO | 0): five fsyncs before the move
#                  that report 0, exit 0, alice whole; and no flush request
#                  reaches the device, and after the power cut alice is
#                  absent. This holds what the manual page says of such a
#                  filter: there exit 0 cannot mean "on disk".
#
# In every other case at least as many flush requests as the trace shows
# successful fsyncs reach the device, and alice is whole after the power cut.
#
# Broken copies it fails on: a MayBeFiltered that returns false
# (seccomp-errno: "the trace shows 1 io_uring_setup"; seccomp-kill: exit
# 159); a FlushTogether that takes a request the kernel cancelled for done
# (process-limit, pids-cgroup at pids.max 1: "0 fsyncs (0 after the ring)",
# "after the power cut alice is partial"); and, in the setting, a second
# filter that fakes fsync under a row that must reach the device ("0 flush
# requests reached the device", "alice is absent"), and a filter on
# fdatasync in place of fsync (fake-fsync: "12 flush requests reached the
# device, none was expected").

# Only the standard descriptors go to the run, and the account's number and
# the cgroup's name are the test's own (from its pid), so that the limit
# counts this run alone.
#
# Usage: ring_barred_test.sh QUORVEL_CLI SECCOMP_EXEC ROW
# where ROW is process-limit, pids-cgroup, seccomp-kill, seccomp-errno or
# fake-fsync.

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

rows="process-limit|pids-cgroup|seccomp-kill|seccomp-errno|fake-fsync"
(($# == 3)) || fail "usage: $0 QUORVEL_CLI SECCOMP_EXEC $rows"
cli=$(realpath "$1")
seccomp_exec=$(realpath "$2")
row=$3

# Under a filter a run never sets up a ring, so that the rows of the ring's
# cancelled requests would not reach them at all.
need_no_filter() {
  local mode
  mode=$(awk '$1 == "Seccomp:" { print $2 }' /proc/self/status)
  [[ $mode == 0 ]] ||
    skip "this test runs under seccomp (mode ${mode:-unknown}), where a run on btrfs never uses io_uring"
}

# Sets `pids_parent` to the root of a hierarchy that offers the pids
# controller to a child: cgroup v2 where its root hands it down, else v1's
# pids hierarchy.
find_pids_controller() {
  local point
  pids_parent=""
  while read -r point; do
    if grep -qw pids "$point/cgroup.subtree_control" 2>/dev/null; then
      pids_parent=$point
      return 0
    fi
  done < <(findmnt -rn -t cgroup2 -o TARGET)
  while read -r point; do
    [[ -w $point/cgroup.procs ]] && pids_parent=$point && return 0
  done < <(findmnt -rn -t cgroup -O pids -o TARGET)
  skip "no pids controller: neither a cgroup v2 root that hands pids down nor a v1 pids hierarchy is mounted"
}

case $row in
  process-limit)
    need_tools strace prlimit setpriv
    need_no_filter
    ;;
  pids-cgroup)
    need_tools strace
    need_no_filter
    need_root
    find_pids_controller
    ;;
  seccomp-kill | seccomp-errno | fake-fsync)
    need_tools strace
    [[ -x $seccomp_exec ]] || fail "no seccomp_exec at $seccomp_exec"
    ;;
  *) fail "unknown row: $row" ;;
esac
need_fs btrfs
umask 022

whole=$(whole_user_manifest)
account=$((3000000 + $$ % 1000000))
failures=0

# Makes the test's own pids cgroup, with the limit given, as `cgroup`; it is
# removed when the test ends, once the run in it is gone.
cgroup=""
pids_cgroup() {
  if [[ -z $cgroup ]]; then
    cgroup=$pids_parent/quorvel-ring-barred-$$
    mkdir "$cgroup"
    on_exit "rmdir '$cgroup'"
  fi
  echo "$1" >"$cgroup/pids.max"
}

# Prints what the trace shows before the rename: how many io_uring_setup
# calls, io_uring_enter calls and the requests they took, and fsyncs that
# succeeded, and of those how many came after the first io_uring_enter.
flushes_of() {
  awk '
    /^[0-9]+ +rename/ { moved = 1 }
    moved { next }
    /io_uring_setup\(/ { setups++ }
    /io_uring_enter\(/ { enters++; if ($NF ~ /^[0-9]+$/) taken += $NF }
    /fsync\(/ && $NF == 0 { fsyncs++; if (enters) after++ }
    END {
      if (!moved) print "no rename"
      else printf "%d io_uring_setup, %d io_uring_enter taking %d requests, %d fsyncs (%d after the ring)\n",
        setups, enters, taken, fsyncs, after
    }' "$1"
}

# The flush requests that the device has completed since it was attached.
device_flushes() { awk '{ print $16 }' "/sys/block/${scratch_dev#/dev/}/stat"; }

# Runs `new alice` on a fresh btrfs named after the case, under strace and
# the command line after the expected trace (an extended regular expression
# of the whole line) and whether the run's flushes reach the device (reach,
# or none), and checks the outcome, before and after a power cut.
run_case() {
  local name=$1 expect=$2 reach=$3 dir status=0 trace stderr problem=""
  local flushes entries before fsyncs device after_cut
  shift 3
  scratch_up btrfs "$name"
  require_own_mount "$scratch_mnt" "$scratch_dev" "$scratch_image"
  mount -o remount,commit=600 "$scratch_mnt"
  dir=$scratch_mnt/$name
  trace=$scratch/trace-$name
  stderr=$scratch/stderr-$name
  mkdir -p "$dir/users"
  [[ $row != process-limit ]] || chown "$account:$account" "$dir/users"
  sync -f "$dir"
  before=$(device_flushes)
  (
    cd "$dir"
    close_all_but_standard_descriptors
    exec strace -f -qq -o "$trace" \
      -e trace=fsync,io_uring_setup,io_uring_enter,renameat2,renameat \
      "$@" "$cli" new alice
  ) </dev/null >/dev/null 2>"$stderr" || status=$?
  device=$(($(device_flushes) - before))
  ((status == 0)) || problem="exited $status: $(tail -n 1 "$stderr")"
  [[ $(user_state "$dir/users/alice" "$whole") == whole ]] ||
    problem+="${problem:+; }alice is $(user_state "$dir/users/alice" "$whole")"
  entries=$(find "$dir/users" -mindepth 1 -maxdepth 1 -printf '%f\n' |
    LC_ALL=C sort | paste -sd' ')
  [[ $entries == alice ]] || problem+="${problem:+; }users holds \"$entries\""
  flushes=$(flushes_of "$trace")
  [[ $flushes =~ ^($expect)$ ]] ||
    problem+="${problem:+; }the trace shows $flushes where ${expect//\\/} was expected"
  fsyncs=$(grep -cE 'fsync\(.*= 0$' "$trace" || true)
  power_loss
  replay
  after_cut=$(user_state "$replay_mnt/$name/users/alice" "$whole")
  if [[ $reach == reach ]]; then
    ((device >= fsyncs && fsyncs > 0)) ||
      problem+="${problem:+; }$device flush requests reached the device for $fsyncs fsyncs"
    [[ $after_cut == whole ]] ||
      problem+="${problem:+; }after the power cut alice is $after_cut"
  else
    ((device == 0)) ||
      problem+="${problem:+; }$device flush requests reached the device, none was expected"
    [[ $after_cut == absent ]] ||
      problem+="${problem:+; }after the power cut alice is $after_cut, not absent"
  fi
  replay_done
  if [[ -z $problem ]]; then
    ok "$name: exit 0, alice whole, before the move: $flushes;" \
      "$device flush requests reached the device for $fsyncs fsyncs;" \
      "after the power cut alice is $after_cut"
  else
    echo "FAIL: $name: $problem"
    sed 's/^/    /' "$trace"
    failures=$((failures + 1))
  fi
}

readonly in_turn="0 io_uring_setup, 0 io_uring_enter taking 0 requests, 5 fsyncs \(0 after the ring\)"
readonly ring_cancelled="1 io_uring_setup, 1 io_uring_enter taking 5 requests, 5 fsyncs \(5 after the ring\)"
readonly ring_taken="1 io_uring_setup, 1 io_uring_enter taking 5 requests, [0-5] fsyncs \([0-5] after the ring\)"
readonly io_uring_calls=io_uring_setup,io_uring_enter,io_uring_register

case $row in
  process-limit)
    run_case process-limit "$ring_cancelled" reach \
      prlimit --nproc=1 -- \
      setpriv --reuid="$account" --regid="$account" --clear-groups
    ;;
  pids-cgroup)
    for max in 1 2 3; do
      pids_cgroup "$max"
      expect=$ring_taken
      ((max > 1)) || expect=$ring_cancelled
      # shellcheck disable=SC2016 # for the shell that enters the cgroup
      run_case "pids-max-$max" "$expect" reach \
        sh -c 'echo "$$" >"$0/cgroup.procs" && exec "$@"' "$cgroup"
    done
    ;;
  seccomp-kill)
    for call in io_uring_setup io_uring_enter; do
      run_case "kill-on-$call" "$in_turn" reach "$seccomp_exec" "$call"
    done
    ;;
  seccomp-errno)
    for error in EPERM ENOSYS; do
      run_case "$error-on-io_uring" "$in_turn" reach \
        "$seccomp_exec" --errno="$error" "$io_uring_calls"
    done
    ;;
  fake-fsync)
    run_case fake-fsync "$in_turn" none "$seccomp_exec" --errno=0 fsync
    ;;
esac

((failures == 0)) || fail "$row: $failures cases failed"
