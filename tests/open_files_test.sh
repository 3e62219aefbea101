#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The limits on open files that the manual page gives hold, each to the
# descriptor: a run needs 4 open files to be told that a user exists (the
# standard three and `users`), 9 to make a new one (also the staging folder,
# meta, both files and public, all open at once for their flushes), and on
# btrfs a 10th for the ring that flushes them together; without room for the
# ring it flushes them in turn. One file fewer than each figure fails
# cleanly: exit 1 with "Could not create user: Too many open files", the
# existing user untouched, nothing of a new one and no staging folder left.
#
# Each case is one run of `new alice` under prlimit --nofile on a fresh
# folder of a scratch file system of the kind given, traced by strace, with
# only the standard descriptors open. The trace also shows that the static
# command's start-up opens no file before `users`, so that the figures are
# the run's own, and which way its flushes went. A dynamically linked command
# (a build with the sanitizers) needs descriptors of its loader at start, so
# there the test does not apply.
#
# Usage: open_files_test.sh QUORVEL_CLI ext4|btrfs

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI ext4|btrfs"
cli=$(realpath "$1")
kind=$2
need_tools strace prlimit readelf
if readelf -l "$cli" | grep -q 'program interpreter'; then
  skip_inapplicable "the command is linked dynamically, and its loader opens files of its own"
fi
need_fs "$kind"
umask 022

whole=$(whole_user_manifest)
readonly too_many="Could not create user: Too many open files"
failures=0

# The cases: name, whether alice stands already, the limit, and what the run
# must do: fail cleanly, tell that she exists, or make her with her flushes
# in turn or together.
cases=(
  "exists-3 existing 3 fails"
  "exists-4 existing 4 told"
  "new-8 new 8 fails"
  "new-9 new 9 in-turn"
)
if [[ $kind == btrfs ]]; then
  cases+=("new-10 new 10 together")
else
  cases+=("new-10 new 10 in-turn")
fi

# Prints what the trace shows: the first file the command opened after its
# start, and before the rename the requests its rings took and its fsyncs
# that succeeded.
trace_of() {
  awk -v cli="$cli" '
    index($0, "execve(\"" cli "\"") { started = 1; next }
    started && !first && /^[0-9]+ +openat\(/ {
      first = $0
      sub(/^[^"]*"/, "", first)
      sub(/".*/, "", first)
    }
    /^[0-9]+ +rename/ { moved = 1 }
    moved { next }
    /io_uring_enter\(/ && $NF ~ /^[0-9]+$/ { taken += $NF }
    /fsync\(/ && $NF == 0 { fsyncs++ }
    END {
      printf "first open: %s; %d requests taken, %d fsyncs\n",
        first == "" ? "none" : first, taken, fsyncs
    }' "$1"
}

scratch_up "$kind" nofile
for entry in "${cases[@]}"; do
  read -r name start limit expect <<<"$entry"
  dir=$scratch_mnt/$name
  trace=$scratch/trace-$name
  mkdir -p "$dir/users"
  if [[ $start == existing ]]; then
    mkdir -p "$dir/users/alice/meta" "$dir/users/alice/public"
    printf '%s' '0.0.1' >"$dir/users/alice/meta/VERSION"
    printf '%s' '<html><body>{{content}}</body></html>' \
      >"$dir/users/alice/meta/base.html"
  fi
  sync -f "$dir"
  status=0
  (
    cd "$dir"
    close_all_but_standard_descriptors
    exec strace -f -qq -o "$trace" \
      -e trace=execve,openat,fsync,io_uring_enter,renameat2,renameat \
      prlimit --nofile="$limit" -- "$cli" new alice
  ) </dev/null >/dev/null 2>"$scratch/stderr" || status=$?
  said=$(tail -n 1 "$scratch/stderr")
  seen=$(trace_of "$trace")
  entries=$(find "$dir/users" -mindepth 1 -maxdepth 1 -printf '%f\n' |
    LC_ALL=C sort | paste -sd' ')
  alice=$(user_state "$dir/users/alice" "$whole")
  problem=""
  [[ $seen == "first open: users;"* ]] ||
    problem="the command opened something before users: $seen"
  case $expect in
    fails | told)
      want=$too_many
      [[ $expect == fails ]] || want="User already exists"
      ((status == 1)) && [[ $said == "$want" ]] ||
        problem+="${problem:+; }exited $status with \"$said\" where 1 with \"$want\" was expected"
      if [[ $start == existing ]]; then
        [[ $entries == alice && $alice == whole ]] ||
          problem+="${problem:+; }users holds \"$entries\", alice $alice, where alice was to stand untouched"
      else
        [[ -z $entries ]] ||
          problem+="${problem:+; }users holds \"$entries\" after the failed run"
      fi
      ;;
    in-turn | together)
      ((status == 0)) ||
        problem+="${problem:+; }exited $status: $said"
      [[ $entries == alice && $alice == whole ]] ||
        problem+="${problem:+; }users holds \"$entries\", alice $alice"
      want="first open: users; 0 requests taken, 5 fsyncs"
      [[ $expect == in-turn ]] ||
        want="first open: users; 5 requests taken, 0 fsyncs"
      [[ $seen == "$want" ]] ||
        problem+="${problem:+; }the trace shows \"$seen\" where \"$want\" was expected"
      ;;
  esac
  if [[ -z $problem ]]; then
    ok "$kind: --nofile=$limit, alice $start: $expect, exit $status ($seen)"
  else
    echo "FAIL: $kind: --nofile=$limit, alice $start: $problem"
    failures=$((failures + 1))
  fi
done

((failures == 0)) || fail "$kind: $failures cases failed"
