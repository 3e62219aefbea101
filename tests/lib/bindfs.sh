# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Bindfs mounts of the test's own, each run in the foreground so that it is
# stopped by its own pid once its mount is gone. Sourced by plumbing.sh.

# Mounts the folder beneath at the mount point with a bindfs of the test's
# own, kept in the foreground so that its pid is known; further arguments are
# bindfs's options. It is unmounted, and then stopped, when the test ends.
mount_bindfs() {
  local under=$1 point=$2 tries pid
  shift 2
  mkdir -p "$point"
  bindfs -f "$@" "$under" "$point" >"$point.log" 2>&1 &
  pid=$!
  on_exit "stop_bindfs $pid"
  on_exit "unmount_own '$point' '$under'"
  for ((tries = 0; tries < 100; tries++)); do
    mounted_from "$point" "$under" && return 0
    sleep 0.1
  done
  fail "bindfs did not mount $under at $point: $(tr '\n' ' ' <"$point.log")"
}

# Ends a bindfs started by this test, which its unmount has usually ended.
stop_bindfs() {
  local pid=$1 tries
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
