#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs under a real seccomp filter on renameat2, installed before the exec by
# tests/harness/seccomp_exec.cc, in a folder of the test's own in TMPDIR
# (ext4 in CI, which refuses a replacing rename by itself):
#
#   enosys  the filter answers renameat2 ENOSYS, as a container profile that
#           predates the call does (the C library then hands the run
#           EINVAL, as for a kernel without the call). One traced run must
#           show the refusing rename answered ENOSYS and a plain renameat
#           moving the user in.
#           Then 16 runs race for one name, each under the filter, in 5
#           fresh repositories: exactly one makes alice through the fallback,
#           every other says "User already exists", alice is whole and no
#           staging folder is left; and 8 runs for as many names all make
#           their user.
#   eperm   the filter answers renameat2 EPERM, as a profile that forbids it
#           does: a run beside an empty users, and a run in an empty folder,
#           each end with status 1 and the one line "Could not create user:
#           Operation not permitted", and leave an empty users and nothing
#           else.
#
# Broken copies it fails on: a MoveTo that falls back on ENOSYS alone
# (fallback-on-enosys-alone; enosys: "the traced run under the filter did
# not make alice"); a MoveTo that falls back on every error
# (fallback-on-every-error; eperm: "ended with 0, not 1"). A fallback that
# does not take ENOTEMPTY for an existing user fails enosys only where two
# racers meet ("Could not create user: Directory not empty"), so that copy
# is held by the fault test instead.
#
# Usage: rename_filtered_test.sh QUORVEL_CLI SECCOMP_EXEC enosys|eperm

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 3)) || fail "usage: $0 QUORVEL_CLI SECCOMP_EXEC enosys|eperm"
real_cli=$(realpath "$1")
seccomp_exec=$(realpath "$2")
row=$3
[[ -x $seccomp_exec ]] || fail "no seccomp_exec at $seccomp_exec"
case $row in
  enosys) error=ENOSYS ;;
  eperm) error=EPERM ;;
  *) fail "unknown row: $row" ;;
esac
need_tools strace
umask 022

# The command as every run of the test starts it: under the filter.
cli=$scratch/filtered-cli
printf '#!/bin/sh\nexec "%s" --errno=%s renameat2 "%s" "$@"\n' \
  "$seccomp_exec" "$error" "$real_cli" >"$cli"
chmod 755 "$cli"
run_views=("$scratch/repos")
check_views=("$scratch/repos")
mkdir "$scratch/repos"

# One traced run, which must take the fallback: the refusing rename answered
# ENOSYS by the filter, then a plain renameat that moved the user in.
traced_fallback() {
  local trace=$scratch/traced.strace renames
  make_repository traced
  (cd "$scratch/repos/traced" && strace -f -qq -o "$trace" -e signal=none \
    -e trace=renameat,renameat2 "$cli" new alice 2>/dev/null) ||
    fail "the traced run under the filter did not make alice"
  renames=$(grep rename "$trace" | one_line)
  if ! grep -Eq 'renameat2\(.*RENAME_NOREPLACE\) = -1 ENOSYS' "$trace" ||
    ! grep -Eq '(^|[[:space:]])renameat\(.*"alice"\) = 0' "$trace"; then
    fail "renameat2(RENAME_NOREPLACE) was not answered ENOSYS and followed" \
      "by a renameat: [$renames]"
  fi
  expect_whole_everywhere traced alice
  expect_names_everywhere traced alice
  ok "enosys: renameat2(RENAME_NOREPLACE) is answered ENOSYS by the filter," \
    "and a plain renameat moves alice in, whole"
}

# A run that the filter refuses the move, from the starting state given:
# beside an empty users, or in an empty folder.
refused_run() {
  local start=$1 folder=eperm-${1// /-} run
  mkdir "$scratch/repos/$folder"
  [[ $start == "in an empty folder" ]] || mkdir "$scratch/repos/$folder/users"
  run=$scratch/runs/$folder
  mkdir -p "$scratch/runs"
  (cd "$scratch/repos/$folder" && "$cli" new alice) >"$run.out" 2>"$run.err" &&
    echo 0 >"$run.status" || echo $? >"$run.status"
  expect_run "$run" 1 "Could not create user: Operation not permitted"
  [[ $(find "$scratch/repos/$folder" -mindepth 1 -printf '%P\n') == users ]] ||
    fail "eperm, $start: the run left" \
      "[$(find "$scratch/repos/$folder" -mindepth 1 -printf '%P ')]"
  ok "eperm, $start: exit 1, \"Could not create user: Operation" \
    "not permitted\", and only an empty users left"
}

case $row in
  enosys)
    traced_fallback
    race_for_one_name "enosys" 5 16
    distinct_names "enosys" 8
    ;;
  eperm)
    refused_run "beside an empty users"
    refused_run "in an empty folder"
    ;;
esac
