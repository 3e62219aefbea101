#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository folder that may only grow (chattr +a) or not change at all
# (chattr +i) would take a staging folder in and then refuse both the move
# and the removal. The command refuses such a folder before it makes
# anything, so that no run leaves a staging folder behind there; once the
# flag is gone, the user is made as usual. On a scratch ext4 of the test's
# own, since chattr needs a file system that keeps the flags.
#
# Usage: append_only_test.sh QUORVEL_CLI
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 1)) || fail "usage: $0 QUORVEL_CLI"
cli=$(realpath "$1")
need_fs ext4
need_tools chattr lsattr
umask 022

scratch_up ext4 flags
repo=$scratch_mnt/users
mkdir "$repo"
whole=$(whole_user_manifest)

for flag in a i; do
  chattr "+$flag" "$repo" || skip "chattr +$flag is refused here"
  status=0
  (cd "$scratch_mnt" && "$cli" new alice) 2>"$scratch/stderr" || status=$?
  chattr "-$flag" "$repo"
  ((status == 1)) || fail "+$flag: the run exited $status"
  [[ $(tail -n 1 "$scratch/stderr") == "Could not create user: Operation not permitted" ]] ||
    fail "+$flag: the run said: $(tail -n 1 "$scratch/stderr")"
  left=$(find "$repo" -mindepth 1 -printf '%P\n')
  [[ -z $left ]] || fail "+$flag: the run left behind: $left"
  ok "users with +$flag is refused with nothing left behind"
done

(cd "$scratch_mnt" && "$cli" new alice) 2>"$scratch/stderr" ||
  fail "without the flags, the run failed: $(tail -n 1 "$scratch/stderr")"
[[ $(manifest "$repo/alice") == "$whole" ]] || fail "alice is not whole"
ok "without the flags, alice is made whole"
