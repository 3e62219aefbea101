#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository shared through FUSE: a local folder mounted twice with bindfs,
# which answers renameat2(RENAME_NOREPLACE) with EINVAL, so every run takes
# the path that looks for the user first and then renames plainly. The trees
# are compared through both mounts and in the folder beneath them. Runs are
# killed at the plain rename and at the flush of users after it, and fail
# under a limit on file size and on a full ext4 beneath a mount of its own:
# each leaves alice whole or absent, and a failed one says one line and
# leaves no staging folder in its users, which others cannot write. These
# fail on a copy whose MayRemoveByName is false everywhere (the staging
# folder stays).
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
need_tools bindfs strace findmnt losetup mkfs.ext4 truncate
need_device /dev/loop-control loop

# A full file system beneath the mount fails the run at the first call that
# needs space: one line, and nothing of alice in users; once space is freed,
# a retry makes her whole.
full_disk_beneath() {
  local image=$scratch/full.img dev under=$scratch/full-under view=$scratch/full
  truncate -s 16M "$image"
  attach_image dev "$image"
  quietly mkfs.ext4 -q -m 0 "$dev"
  mount_own "$dev" "$under"
  mkdir -p "$under/full/users"
  # Large blocks first, then the last blocks one by one.
  dd if=/dev/zero of="$under/fill" bs=1M 2>/dev/null || true
  dd if=/dev/zero of="$under/fill-rest" bs=4k 2>/dev/null || true
  mount_bindfs "$under" "$view"
  check_views=("$view" "$under")
  new_in "$view" full alice
  expect_run "$last_run" 1 "Could not create user: No space left on device"
  expect_names_everywhere full ""
  rm "$under/fill" "$under/fill-rest"
  new_in "$view" full alice
  expect_run "$last_run" 0
  expect_whole_everywhere full alice
  expect_alike_everywhere full
  ok "bindfs over a full ext4: exit 1, \"Could not create user: No space" \
    "left on device\", nothing left in users; with space freed, a retry" \
    "makes alice whole"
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
full_disk_beneath
mount_bindfs "$scratch/under" "$scratch/a"
mount_bindfs "$scratch/under" "$scratch/b"
run_views=("$scratch/a" "$scratch/b")
check_views=("$scratch/a" "$scratch/b" "$scratch/under")

fallback_path_on_the_mount bindfs
expect_whole_everywhere traced alice
expect_alike_everywhere traced
race_for_one_name bindfs 5 32
distinct_names bindfs 40
killed_runs bindfs
run_past_the_file_size_limit bindfs
