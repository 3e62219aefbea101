# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Crash states at the block level. The block write log (tests/harness/blocklog.cc)
# serves an image as the file "disk" of a FUSE mount of its own, for a loop
# device to sit on; it records the writes and flushes that reach it, or
# serves crash states rebuilt from such a record. A test names the program in
# $blocklog. Sourced by plumbing.sh.

# The size of a sparse image for the kind: small, so that its checker is
# quick, but no less than its mkfs takes (xfs wants 300 MB, btrfs 114 MiB).
image_size() {
  case $1 in
    xfs) echo 320M ;;
    btrfs) echo 128M ;;
    *) echo 64M ;;
  esac
}

# The mount options for the kind on the block write log. It has no discard,
# which btrfs would use by default where the loop device offers it.
mount_options() {
  case $1 in
    btrfs) echo nodiscard ;;
    *) echo defaults ;;
  esac
}

declare -A _blocklog_pid=()

# Starts the block write log in MODE on the mount point, with its arguments
# before the mount point, and waits until it serves; it is stopped when the
# test ends, after whatever sits on it.
blocklog_up() {
  local mode=$1 point=$2 i
  shift 2
  mkdir -p "$point"
  # shellcheck disable=SC2154 # set by the test
  "$blocklog" "$mode" "$@" "$point" >"$point.log" 2>&1 &
  _blocklog_pid[$point]=$!
  on_exit "blocklog_stop '$point'"
  for ((i = 0; i < 200; i++)); do
    mounted_from "$point" blocklog && return 0
    kill -0 "${_blocklog_pid[$point]}" 2>/dev/null || break
    sleep 0.02
  done
  cat "$point.log" >&2
  fail "the block write log did not come up at $point"
}

# Waits until no file system holds the device, which its last unmount does
# not ensure (see `blocklog released`), and counts in held_after_unmount
# each time it had to; where it stays held, names who holds it and fails:
# what a checker or the next mount of it would see is not the state's.
held_after_unmount=0
wait_released() {
  local dev=$1 tries status
  for ((tries = 1; tries <= 60; tries++)); do
    status=0
    "$blocklog" released "$dev" || status=$?
    if ((status == 0)); then
      ((tries == 1)) || held_after_unmount=$((held_after_unmount + 1))
      return 0
    fi
    ((status == 1)) || fail "could not tell whether $dev is held"
    sleep 0.5
  done
  holders_of "$dev" | sed 's/^/    /' >&2
  fail "$dev stays held 30 s after its unmount: the harness failed, not the state"
}

# Succeeds while the block write log at the mount point serves.
blocklog_serving() {
  local pid=${_blocklog_pid[$1]:-}
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && mounted_from "$1" blocklog
}

# Unmounts the block write log at the mount point, once the loop devices on
# it are gone, and waits for its daemon to end; returns its exit status.
blocklog_down() {
  local point=$1 pid=${_blocklog_pid[$1]:-} i status=0
  [[ -n $pid ]] || return 0
  # A loop device lets go of its backing file a moment after its detach;
  # one that never does would leave the daemon serving, and the wait below
  # waiting until CTest kills the test.
  for ((i = 0; i < 400; i++)); do
    mounted_from "$point" blocklog || break
    umount "$point" 2>/dev/null && break
    sleep 0.05
  done
  if mounted_from "$point" blocklog; then
    echo "the block write log at $point stays mounted; who holds it:" >&2
    holders_of "$point" | sed 's/^/    /' >&2
    return 1
  fi
  wait "$pid" || status=$?
  unset "_blocklog_pid[$point]"
  ((status == 0)) || { cat "$point.log" >&2; echo "the block write log at $point exited $status" >&2; }
  return "$status"
}

# The clean-up of blocklog_up: as blocklog_down, and where the daemon has not
# ended by then, it is killed by its pid.
blocklog_stop() {
  local point=$1 pid=${_blocklog_pid[$1]:-}
  [[ -n $pid ]] || return 0
  mounted_from "$point" blocklog && { unmount_patiently "$point" || umount -l "$point"; }
  kill -0 "$pid" 2>/dev/null && sleep 0.2
  kill -0 "$pid" 2>/dev/null && kill "$pid"
  wait "$pid" 2>/dev/null || true
  unset "_blocklog_pid[$point]"
}
