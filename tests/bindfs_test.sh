#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository shared through FUSE: a local folder mounted twice with bindfs,
# which answers renameat2(RENAME_NOREPLACE) with EINVAL, so every run takes
# the path that looks for the user first and then renames plainly. The trees
# are compared through both mounts and in the folder beneath them.
#
# Usage: bindfs_test.sh <path to quorvel-cli>
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 1)) || fail "usage: $0 <path to quorvel-cli>"
cli=$(realpath "$1")
need_root
need_fuse
need_tools bindfs strace findmnt

# The run on the mount must take the fallback, or this test proves nothing.
fallback_path_on_bindfs() {
  make_repository traced
  expect_fallback_rename "$scratch/a/traced" alice "$scratch/traced.strace"
  expect_whole_everywhere traced alice
  expect_alike_everywhere traced
  ok "bindfs: renameat2(RENAME_NOREPLACE) is answered EINVAL, then a plain" \
    "renameat moves alice in, whole through both mounts and beneath them"
}

# A mount that shows every entry as another user's than the run's, as a
# forced owner, root squashing or a FAT mount's uid= do: the run's staging
# folder is not the run's user's, and only a probe, made and removed again,
# tells it that the file system gives every new entry that owner.
forced_owner_on_the_mount() {
  local trace=$scratch/forced.strace folder=$scratch/forced/owned
  mkdir -p "$folder/users"
  (cd "$folder" && strace -qq -o "$trace" -e trace=openat,unlinkat \
    "$cli" new alice) 2>"$scratch/forced.stderr" ||
    fail "with a forced owner, the run failed: $(tail -n 1 "$scratch/forced.stderr")"
  grep -qE 'openat\([0-9]+, "\.quorvel-staging-[0-9a-f]{16}", [^)]*O_CREAT\|O_EXCL' "$trace" ||
    fail "with a forced owner, the run made no probe: $(one_line <"$trace")"
  [[ $(stat -c %u "$folder/users/alice") == 4242 ]] ||
    fail "the mount does not force the owner"
  check_views=("$scratch/forced")
  expect_whole_everywhere owned alice
  expect_names_everywhere owned alice
  check_views=("$scratch/forced" "$scratch/under")
  expect_alike_everywhere owned
  ok "bindfs with a forced owner: alice is made whole, and the probe that" \
    "finds the owner of new entries is gone again"
}

umask 022
mkdir "$scratch/under"
mount_bindfs "$scratch/under" "$scratch/forced" --force-user=4242 --force-group=4242
forced_owner_on_the_mount
mount_bindfs "$scratch/under" "$scratch/a"
mount_bindfs "$scratch/under" "$scratch/b"
run_views=("$scratch/a" "$scratch/b")
check_views=("$scratch/a" "$scratch/b" "$scratch/under")

fallback_path_on_bindfs
race_for_one_name bindfs 5 32
distinct_names bindfs 40
