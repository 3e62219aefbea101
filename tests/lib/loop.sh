# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Loop images. Each device is attached by `losetup -f --show`, and is only
# ever detached, checked, shut down or unmounted after checking that it is
# still backed by the image this test made. Sourced by plumbing.sh.

# The file behind a loop device, or nothing.
backing_file() { losetup -nO BACK-FILE "$1" 2>/dev/null || true; }

# An image's device and inode, and its path inside the file system that
# holds it, by image: what a loop device on it shows once that file system
# is unmounted lazily or its FUSE daemon has ended.
declare -A _image_id=() _image_inside=()

# Sets the variable named first to a loop device attached to the image, to be
# detached when the test ends.
attach_image() {
  local -n attached_dev=$1
  local image root
  image=$(realpath "$2")
  attached_dev=$(losetup -f --show "$image")
  _image_id[$image]=$(stat -Lc '%Hd:%Ld %i' "$image")
  root=$(findmnt -rn -T "$image" -o TARGET | tail -n 1)
  _image_inside[$image]=/${image#"${root%/}"/}
  on_exit "detach_own '$attached_dev' '$image'"
}

# Detaches the loop device, but only while it is backed by this image: once
# detached, its number may well be another test's. A device whose image's
# file system is gone from the mount table (its FUSE daemon was stopped by
# a signal) still holds that very file, known by its device and inode.
detach_own() {
  local dev=$1 image=$2 backing
  backing=$(backing_file "$dev")
  if [[ $backing == "$image" ]] ||
    [[ $backing == "${_image_inside[$image]:-}" &&
      "$(losetup -nO BACK-MAJ:MIN,BACK-INO "$dev" | awk '{ print $1, $2 }')" == "${_image_id[$image]:-}" ]]; then
    losetup -d "$dev"
  fi
}

# Fails unless the mount point holds a mount of this loop device, backed by
# this image: whatever is done to the mount point next must never reach a
# file system the test did not make, such as the root one.
require_own_mount() {
  local point=$1 dev=$2 image=$3
  [[ "$dev" =~ ^/dev/loop[0-9]+$ ]] || fail "refusing: $dev is no loop device"
  mounted_from "$point" "$dev" ||
    fail "refusing: $point is not mounted from $dev ($(mount_source "$point"))"
  [[ "$(backing_file "$dev")" == "$image" ]] ||
    fail "refusing: $dev is not backed by $image"
}

# Mounts a device of the test's own, with any further arguments as options
# of mount, to be unmounted when the test ends.
mount_own() {
  local dev=$1 point=$2
  shift 2
  mkdir -p "$point"
  mount "$@" "$dev" "$point"
  on_exit "unmount_own '$point' '$dev'"
}

# Unmounts the mount point, after checking that it is this image's device.
unmount_image() {
  local point=$1 dev=$2 image=$3
  require_own_mount "$point" "$dev" "$image"
  unmount_patiently "$point" || fail "$point stays mounted"
}

# Drops btrfs's memory of a device of the test's own, so that the device
# leaves nothing behind when it is detached.
forget_btrfs() {
  local dev=$1 image=$2
  if [[ "$(backing_file "$dev")" == "$image" ]] &&
    [[ -z "$(findmnt -rn -S "$dev")" ]]; then
    btrfs device scan --forget "$dev" 2>/dev/null || true
  fi
}

# Takes a device of the test's own away: unmounted where it still is,
# forgotten, detached.
take_down() {
  local point=$1 dev=$2 image=$3
  if mounted_from "$point" "$dev"; then
    unmount_image "$point" "$dev" "$image"
  fi
  # shellcheck disable=SC2154 # set by scratch_up, of scratch_fs.sh
  [[ $scratch_kind != btrfs ]] || forget_btrfs "$dev" "$image"
  detach_own "$dev" "$image"
}
