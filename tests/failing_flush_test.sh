#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A flush that fails inside the ring fails the run before the move. On btrfs
# the run's five flushes before the move go through one io_uring submission,
# where strace cannot fail them; so the disk fails instead. Each case is a
# fresh btrfs with users and bob on a loop device over the block write log
# (tests/harness/blocklog.cc), whose disk fails every write from the Nth after the
# run starts on, N = 1 to 12; btrfs then answers the flushes with EIO. Each
# run must end in one of the outcomes the command promises:
#
#   - before the move: exit 1, the one line "Could not create user:
#     Input/output error", no rename in its trace, no alice in users where
#     btrfs still lists it, and none on the disk;
#   - after the move: exit 1, "User created but not flushed to disk:
#     Input/output error", alice whole or absent on the disk;
#   - no write failed in time: exit 0, alice whole on the disk.
#
# The run writes nothing to the disk itself before its flushes, which wait
# for all it wrote, so with N = 1 a flush in the ring must fail and the run
# must end before the move: a ring set up, no fsync before the failure. In
# every case the disk, mounted afresh, holds bob whole, and nothing in users
# but bob, alice as the outcome allows, and hidden staging folders.
#
# Usage: failing_flush_test.sh QUORVEL_CLI BLOCKLOG
#
# With QUORVEL_TEST_BUDGET (seconds; CTest sets it well inside the
# time-out), the cases after the first stop once it is spent; the test says
# how many of the 12 it ran, and "PARTIAL" where some were left. A failed
# case, or the one at hand when the test stops on an error or a signal,
# leaves its images, log, trace and messages in the folder that the line
# "kept for replay:" names (QUORVEL_KEEP, or a new quorvel-kept.* in TMPDIR).

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI BLOCKLOG"
cli=$(realpath "$1")
blocklog=$2
kind=btrfs
need_fs "$kind"
[[ -x $blocklog ]] || skip "the block write log was not built (it needs libfuse3-dev)"
need_fuse
need_tools strace
# shellcheck disable=SC2034 # for take_down, in lib/plumbing.sh
scratch_kind=$kind
umask 022

whole=$(whole_user_manifest)
failures=0
through_ring=0
flunk() {
  echo "FAIL: $kind: $*"
  failures=$((failures + 1))
}

# The image every case starts from: users and bob, synced.
base=$scratch/base.img
truncate -s "$(image_size "$kind")" "$base"
attach_image dev "$base"
make_fs "$kind" "$dev"
mount_own "$dev" "$scratch/base-mnt"
mkdir "$scratch/base-mnt/users"
(cd "$scratch/base-mnt" && "$cli" new bob 2>/dev/null) || fail "making bob exited $?"
take_down "$scratch/base-mnt" "$dev" "$base"

# What the trace of a run shows before its rename, or all of it where it
# made none: "ring" where a ring was set up and no fsync came first,
# "in turn" where fsyncs did; and whether it renamed.
trace_shows() {
  awk '
    /^[0-9]+ +rename/ && $NF == 0 { moved = 1 }
    moved { next }
    /io_uring_setup\(/ && $NF ~ /^[0-9]+$/ { ring = 1 }
    /fsync\(/ { fsyncs++ }
    END {
      printf "%s %s\n", (ring && !fsyncs ? "ring" : "in-turn"),
        (moved ? "moved" : "unmoved")
    }' "$1"
}

# Checks the image of a case after its run, mounted afresh from what reached
# the disk; prints its problems, one a line. `alice` is what she may be
# there: absent, whole, or either.
check_disk() {
  local image=$1 alice=$2 mnt=$scratch/disk-mnt dev found entry
  attach_image dev "$image"
  mount_own "$dev" "$mnt"
  found=$(user_state "$mnt/users/alice" "$whole")
  [[ $alice == *"$found"* ]] || echo "on disk alice is $found where $alice was expected"
  [[ $(manifest "$mnt/users/bob" 2>&1) == "$whole" ]] || echo "on disk bob changed"
  for entry in "$mnt"/users/* "$mnt"/users/.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    entry=${entry##*/}
    [[ $entry == alice || $entry == bob || $entry =~ $STAGING_NAME ]] ||
      echo "on disk an unexpected entry users/$entry"
  done
  take_down "$mnt" "$dev" "$image"
}

# Keeps what replays case N: the image it started from, the image its run
# left, the log of the writes that reached the disk, its trace and what it
# said.
keep_case() {
  keep_for_replay "$kind-failing-from-write-$1" "$base" "$scratch/case-$1.img" \
    "$scratch/case-$1.log" "$scratch/trace-$1" "$scratch/stderr-$1"
}
# shellcheck disable=SC2016 # expanded when the test stops
on_abort '((cases == 0)) || keep_case "$cases"'

cases=0
for n in $(seq 1 12); do
  # Case 1 holds the most: a failure in the ring before anything else.
  ((n == 1)) || ! out_of_time 0 || break
  cases=$n
  image=$scratch/case-$n.img fuse=$scratch/fuse-$n mnt=$scratch/mnt-$n
  cp --sparse=always "$base" "$image"
  blocklog_up record "$fuse" "$image" "$scratch/case-$n.log"
  attach_image dev "$fuse/disk"
  mount_own "$dev" "$mnt" -o "$(mount_options "$kind")"
  echo "fail $n" >"$fuse/control"
  status=0
  (cd "$mnt" && strace -f -qq -o "$scratch/trace-$n" \
    -e trace=fsync,io_uring_setup,io_uring_enter,renameat2,renameat \
    "$cli" new alice </dev/null >/dev/null 2>"$scratch/stderr-$n") || status=$?
  read -r way moved < <(trace_shows "$scratch/trace-$n")
  said=$(tail -n +4 "$scratch/stderr-$n")
  # Once btrfs has given up on the disk, it may answer every look with EIO;
  # where it still lists users, alice must be there only after a move.
  listed=$(ls -A "$mnt/users" 2>/dev/null) || listed="(unreadable)"
  problem=""
  if ((status == 0)); then
    outcome="exit 0, alice whole"
    alice=whole
    [[ -z $said ]] || problem="exit 0 with a message: $said"
  elif [[ $said == "User created but not flushed to disk: Input/output error" ]]; then
    outcome="failed after the move"
    alice=whole_or_absent
    ((status == 1)) || problem="exit $status"
    [[ $moved == moved ]] || problem+="${problem:+; }no rename in the trace"
  else
    outcome="failed before the move ($way)"
    alice=absent
    ((status == 1)) || problem="exit $status"
    [[ $said == "Could not create user: Input/output error" ]] ||
      problem+="${problem:+; }it said: $said"
    [[ $moved == unmoved ]] || problem+="${problem:+; }it renamed"
    ! grep -qx alice <<<"$listed" || problem+="${problem:+; }alice is listed in users"
    [[ $way != ring ]] || through_ring=$((through_ring + 1))
  fi
  # The failed disk takes the unmount's writes too; btrfs gives up on them.
  unmount_own "$mnt" "$dev" 2>/dev/null
  forget_btrfs "$dev" "$(realpath "$fuse/disk")"
  detach_own "$dev" "$(realpath "$fuse/disk")"
  blocklog_down "$fuse" || true
  if ((n == 1)) && [[ $outcome != "failed before the move (ring)" ]]; then
    problem+="${problem:+; }the first write failed and the run did not fail in the ring before the move"
  fi
  problem+="${problem:+; }$(check_disk "$image" "$alice" | paste -sd ';')"
  problem=${problem%; }
  if [[ -z $problem ]]; then
    ok "$kind: the disk failing from write $n of the run on: $outcome; on disk bob whole, alice ${alice//_/ }"
  else
    flunk "the disk failing from write $n on: $outcome: $problem"
    sed 's/^/    /' "$scratch/trace-$n" "$scratch/stderr-$n"
    keep_case "$n"
  fi
  rm -f "$image" "$scratch/case-$n.log"
done

((through_ring > 0)) ||
  flunk "no case failed through the ring: the concurrent way was not tested"
echo "$kind: $cases of 12 cases run, $failures failed"
((failures == 0)) || fail "$kind: $failures cases failed"
echo "$kind: $through_ring cases failed in the ring before the move"
((cases == 12)) ||
  echo "$kind: PARTIAL: out of time (QUORVEL_TEST_BUDGET=$test_budget s): the disk failing from write $((cases + 1)) to 12 not run; run it alone to run them all"
