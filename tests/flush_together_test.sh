#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The five flushes before the move go out together, in one io_uring
# submission, on btrfs, and one after the other elsewhere; where io_uring is
# missing or refused, a run on btrfs flushes them in turn without a word,
# and still makes the user whole. Each case is one run on a fresh folder of
# a scratch file system of the kind given, traced by strace:
#
#   plain      as it comes;
#   enosys     io_uring_setup answers ENOSYS, as on a kernel without it;
#   eperm      io_uring_setup answers EPERM, as under kernel.io_uring_disabled;
#   enter      the ring is set up but io_uring_enter answers EPERM;
#   nofile     a limit of 9 open files: the run's own six and the standard
#              three fit, the ring's does not; on btrfs the trace must show
#              the ring's set-up tried and refused for want of a descriptor
#              (EMFILE), and not given up before it for the look at the
#              seccomp mode, which also needs one;
#   memlock    no locked memory at all, which kernels before 5.12 charge the
#              ring to (later ones charge it to the memory cgroup).
#
# Each run must exit 0 with the user whole, and the trace must show which
# way its flushes went: five fsyncs before the rename, or none and one
# submission of five requests that the kernel took. No global setting is
# changed. These are the code's answers to each error, injected by strace;
# under a real seccomp filter a run makes no io_uring call at all, which the
# ring-barred test's seccomp rows hold.
#
# Usage: flush_together_test.sh QUORVEL_CLI ext4|xfs|btrfs

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI ext4|xfs|btrfs"
cli=$(realpath "$1")
kind=$2
need_fs "$kind"
need_tools strace prlimit
umask 022

whole=$(whole_user_manifest)
failures=0
flunk() {
  echo "FAIL: $kind: $*"
  failures=$((failures + 1))
}

# The way each case must take on btrfs: together, in turn, or either where
# the kernel decides (memlock).
expected_on_btrfs() {
  case $1 in
    plain) echo together ;;
    memlock) echo either ;;
    *) echo "in turn" ;;
  esac
}

# The command line that runs the command for a case, under strace, which
# writes its trace to the file given.
traced() {
  local name=$1 trace=$2
  local -a calls=(-f -qq -o "$trace"
    -e trace=fsync,io_uring_setup,io_uring_enter,renameat2,renameat)
  case $name in
    plain) echo strace "${calls[@]}" ;;
    enosys) echo strace "${calls[@]}" -e inject=io_uring_setup:error=ENOSYS ;;
    eperm) echo strace "${calls[@]}" -e inject=io_uring_setup:error=EPERM ;;
    enter) echo strace "${calls[@]}" -e inject=io_uring_enter:error=EPERM ;;
    nofile) echo strace "${calls[@]}" prlimit --nofile=9 -- ;;
    memlock) echo strace "${calls[@]}" prlimit --memlock=0 -- ;;
  esac
}

# Prints the way the trace shows: "together", "in turn", or what it found
# instead. A ring that the kernel set up and took all five requests on, and
# no fsync before the rename, is together; five fsyncs before the rename and
# no request taken is in turn.
way_of() {
  awk '
    /^[0-9]+ +rename/ { moved = 1 }
    moved { next }
    /io_uring_setup\(/ && $NF ~ /^[0-9]+$/ { rings++ }
    /io_uring_enter\(/ && $NF ~ /^[0-9]+$/ { taken += $NF }
    /fsync\(/ && $NF == 0 { fsyncs++ }
    END {
      if (!moved) print "no rename"
      else if (rings == 1 && taken == 5 && fsyncs == 0) print "together"
      else if (taken == 0 && fsyncs == 5) print "in turn"
      else printf "%d rings, %d requests taken, %d fsyncs\n", rings, taken, fsyncs
    }' "$1"
}

scratch_up "$kind" flush
for name in plain enosys eperm enter nofile memlock; do
  dir=$scratch_mnt/$name
  trace=$scratch/trace-$name
  mkdir -p "$dir/users"
  sync -f "$dir"
  status=0
  # shellcheck disable=SC2046 # the wrapper is words without spaces
  (
    cd "$dir"
    close_all_but_standard_descriptors
    $(traced "$name" "$trace") "$cli" new alice
  ) </dev/null >/dev/null 2>"$scratch/stderr" || status=$?
  way=$(way_of "$trace")
  expect="in turn"
  [[ $kind != btrfs ]] || expect=$(expected_on_btrfs "$name")
  problem=""
  ((status == 0)) || problem="exited $status: $(tail -n 1 "$scratch/stderr")"
  [[ $(manifest "$dir/users/alice" 2>&1) == "$whole" ]] ||
    problem+="${problem:+; }alice is not whole"
  if [[ $expect == either ]]; then
    [[ $way == together || $way == "in turn" ]] ||
      problem+="${problem:+; }flushed neither way: $way"
  elif [[ $way != "$expect" ]]; then
    problem+="${problem:+; }flushed $way where $expect was expected"
  fi
  if [[ $kind == btrfs && $name == nofile ]] &&
    ! grep -q 'io_uring_setup(.*= -1 EMFILE' "$trace"; then
    problem+="${problem:+; }the ring's set-up was never refused for want of"
    problem+=" a descriptor"
  fi
  if [[ -z $problem ]]; then
    ok "$kind: $name: alice whole, her five flushes before the move $way"
  else
    flunk "$name: $problem"
    sed 's/^/    /' "$trace"
  fi
done

((failures == 0)) || fail "$kind: $failures cases failed"
