#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where io_uring's ring is barred, a run on btrfs flushes its five descriptors
# before the move in turn, exits 0 and makes the user whole. Each row runs the
# command on a fresh folder of a fresh btrfs image, traced by strace:
#
#   process-limit  as an account that runs no other process, under prlimit
#                  --nproc=1 (setpriv; the account owns `users`). io_uring's
#                  workers, which run the ring's fsyncs, are threads of the
#                  process that the kernel starts, and count against that
#                  limit: the kernel can start none, takes the five requests
#                  and cancels each (ECANCELED). The trace must show the ring
#                  set up, its five requests taken, and then five fsyncs.
#   seccomp-kill   as root under a seccomp filter that kills the process
#                  (SECCOMP_RET_KILL_PROCESS) on io_uring_setup, and then
#                  under one that kills on io_uring_enter, installed by
#                  tests/harness/seccomp_exec.cc, as systemd's
#                  SystemCallFilter= does without SystemCallErrorNumber=. The
#                  trace must show five fsyncs and no io_uring call at all.
#
# Only the standard descriptors go to the run, and the account's number is
# the test's own (from its pid), so that the limit counts this run alone.
#
# Usage: ring_barred_test.sh QUORVEL_CLI SECCOMP_EXEC process-limit|seccomp-kill

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 3)) ||
  fail "usage: $0 QUORVEL_CLI SECCOMP_EXEC process-limit|seccomp-kill"
cli=$(realpath "$1")
seccomp_exec=$(realpath "$2")
row=$3
case $row in
  process-limit)
    need_tools strace prlimit setpriv
    # Under a filter a run never sets up a ring, so that this row would not
    # reach the ring's cancelled requests at all.
    mode=$(awk '$1 == "Seccomp:" { print $2 }' /proc/self/status)
    [[ $mode == 0 ]] ||
      skip "this test runs under seccomp (mode ${mode:-unknown}), where a run on btrfs never uses io_uring"
    ;;
  seccomp-kill)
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

# Runs `new alice` in a fresh folder named after the case, under strace and
# the command line after the expected trace, and checks the outcome.
run_case() {
  local name=$1 expect=$2 dir status=0 trace stderr problem="" flushes entries
  shift 2
  dir=$scratch_mnt/$name
  trace=$scratch/trace-$name
  stderr=$scratch/stderr-$name
  mkdir -p "$dir/users"
  [[ $row != process-limit ]] || chown "$account:$account" "$dir/users"
  sync -f "$dir"
  (
    cd "$dir"
    close_all_but_standard_descriptors
    exec strace -f -qq -o "$trace" \
      -e trace=fsync,io_uring_setup,io_uring_enter,renameat2,renameat \
      "$@" "$cli" new alice
  ) </dev/null >/dev/null 2>"$stderr" || status=$?
  ((status == 0)) || problem="exited $status: $(tail -n 1 "$stderr")"
  [[ $(user_state "$dir/users/alice" "$whole") == whole ]] ||
    problem+="${problem:+; }alice is $(user_state "$dir/users/alice" "$whole")"
  entries=$(find "$dir/users" -mindepth 1 -maxdepth 1 -printf '%f\n' |
    LC_ALL=C sort | paste -sd' ')
  [[ $entries == alice ]] || problem+="${problem:+; }users holds \"$entries\""
  flushes=$(flushes_of "$trace")
  [[ $flushes == "$expect" ]] ||
    problem+="${problem:+; }the trace shows $flushes where $expect was expected"
  if [[ -z $problem ]]; then
    ok "$name: exit 0, alice whole, before the move: $flushes"
  else
    echo "FAIL: $name: $problem"
    sed 's/^/    /' "$trace"
    failures=$((failures + 1))
  fi
}

scratch_up btrfs barred
case $row in
  process-limit)
    run_case process-limit \
      "1 io_uring_setup, 1 io_uring_enter taking 5 requests, 5 fsyncs (5 after the ring)" \
      prlimit --nproc=1 -- \
      setpriv --reuid="$account" --regid="$account" --clear-groups
    ;;
  seccomp-kill)
    for call in io_uring_setup io_uring_enter; do
      run_case "kill-on-$call" \
        "0 io_uring_setup, 0 io_uring_enter taking 0 requests, 5 fsyncs (0 after the ring)" \
        "$seccomp_exec" "$call"
    done
    ;;
esac

((failures == 0)) || fail "$row: $failures cases failed"
