# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Overlays. Every overlay of the test's own shows this name as its source in
# the mount table, so that no other overlay is ever unmounted. Sourced by
# plumbing.sh.

readonly overlay_source=quorvel-overlay-$$
declare -A _overlay_points=()

# Mounts an overlay at the mount point: the lower folder under an upper one
# and its work folder (made where missing, on one file system), with any
# further argument as more options; it is unmounted when the test ends.
# Returns mount's status, so that a caller may take a refusal as a finding.
make_overlay() {
  local lower=$1 upper=$2 work=$3 point=$4
  mkdir -p "$upper" "$work" "$point"
  if [[ -z ${_overlay_points[$point]:-} ]]; then
    _overlay_points[$point]=1
    on_exit "unmount_own '$point' '$overlay_source'"
  fi
  mount -t overlay "$overlay_source" \
    -o "lowerdir=$lower,upperdir=$upper,workdir=$work${5:+,$5}" "$point"
}

# Unmounts the overlay at the mount point, after checking that it is one of
# the test's own.
unmount_overlay() {
  mounted_from "$1" "$overlay_source" ||
    fail "refusing: $1 is no overlay of this test's ($(mount_source "$1"))"
  unmount_patiently "$1" || fail "$1 stays mounted"
}
