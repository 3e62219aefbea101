#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An overlay mounted with -o volatile cannot be mounted again from the same
# upper and work folders, after a clean unmount as after a crash: overlayfs
# leaves work/incompat/volatile in the work folder and refuses any mount that
# finds it (mount exits 32; the kernel logs "overlay with incompat feature
# 'volatile' cannot be mounted"), since it cannot tell whether a crash came
# between. This is the reason design.md's table gives for "not kept after a
# crash" there. The test makes a user through a volatile overlay on an ext4
# image of its own (exit 0, whole), unmounts it cleanly, and must see both
# a volatile and a plain mount refused with status 32; then, with
# work/incompat/volatile removed, as overlayfs's documentation allows where
# no crash came, the overlay mounts again and shows the user whole.
#
# It fails once overlayfs mounts a volatile upper again after a clean
# unmount, or takes a volatile mount for a plain one: then the table and the
# manual page's NOTES must change.
#
# Usage: overlay_volatile_test.sh <path to quorvel-cli>
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 1)) || fail "usage: $0 <path to quorvel-cli>"
cli=$(realpath "$1")
need_fs ext4
need_overlay
umask 022

scratch_up ext4 volatile
lower=$scratch_mnt/lower upper=$scratch_mnt/upper work=$scratch_mnt/work
ovl=$scratch/ovl
mkdir -p "$lower/repo/users"
make_overlay "$lower" "$upper" "$work" "$ovl" volatile ||
  fail "the volatile overlay did not mount ($?)"
(cd "$ovl/repo" && "$cli" new alice >/dev/null 2>&1) ||
  fail "new alice through the volatile overlay exited $?"
expect_whole_user "$ovl/repo/users/alice"
unmount_overlay "$ovl"
[[ -d $work/work/incompat/volatile ]] ||
  fail "the clean unmount left no work/incompat/volatile"
for options in volatile ""; do
  status=0
  make_overlay "$lower" "$upper" "$work" "$ovl" "$options" 2>/dev/null ||
    status=$?
  ((status == 32)) ||
    fail "a ${options:-plain} mount after the clean unmount exited $status, not 32"
  mounted_from "$ovl" "$overlay_source" &&
    fail "a ${options:-plain} mount after the clean unmount mounted"
done
ok "overlayfs -o volatile: alice made whole through it; after a clean" \
  "unmount a volatile and a plain mount of the same upper both exit 32"
rm -r "$work/work/incompat/volatile"
make_overlay "$lower" "$upper" "$work" "$ovl" ||
  fail "with work/incompat/volatile removed the overlay did not mount ($?)"
expect_whole_user "$ovl/repo/users/alice"
unmount_overlay "$ovl"
ok "overlayfs -o volatile: with work/incompat/volatile removed it mounts" \
  "again, alice whole"
