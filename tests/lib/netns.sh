# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# A network namespace of the test's own, for servers whose traffic must not
# leave the machine, and the stopping of the processes started in it. Sourced
# after plumbing.sh; the test sets `netns` to a name of its own (with $$ in it)
# before calling make_netns. A process is only ever stopped by its pid, and
# only while it is in this namespace, so nothing else is touched.

# A test with two namespaces calls these with `netns` set to the other one
# for the call (netns=NAME make_netns).
#
# Runs a command inside the namespace. Unlike `ip netns exec`, nsenter keeps
# the host's mount namespace, so FUSE mounts made there are seen outside.
in_netns() { nsenter --net="/run/netns/$netns" "$@"; }

# Starts a command inside the namespace in the background, its output
# appended to the file given, and sets `started_pid` to its pid: nsenter
# execs the command without a fork, so the pid is the command's own.
start_in_netns() {
  local output=$1
  shift
  nsenter --net="/run/netns/$netns" "$@" >>"$output" 2>&1 </dev/null &
  started_pid=$!
}

# Stops a process of the namespace by its pid, with SIGTERM and after ten
# seconds SIGKILL, and waits until it is gone.
stop_own_pid() {
  local pid=$1 tries
  [[ $pid =~ ^[0-9]+$ && -e /proc/$pid ]] || return 0
  [[ "$(ip netns identify "$pid" 2>/dev/null)" == "$netns" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((tries = 0; tries < 100; tries++)); do
    [[ -e /proc/$pid ]] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((tries = 0; tries < 100; tries++)); do
    [[ -e /proc/$pid ]] || return 0
    sleep 0.1
  done
}

# Whatever is still running in the namespace was started by this test.
stop_rest_of_netns() {
  local pid
  for pid in $(ip netns pids "$netns" 2>/dev/null); do
    stop_own_pid "$pid"
  done
}

# `ip netns add` makes /run/netns and mounts it on itself when it is not a
# mount yet; this undoes that when the test was first, and nobody else's
# namespace is in there now (an umount in use would be refused anyway).
note_netns_folder() {
  if [[ ! -e /run/netns ]]; then
    on_exit "restore_netns_folder made"
  elif ! mountpoint -q /run/netns; then
    on_exit "restore_netns_folder mounted"
  fi
}

restore_netns_folder() {
  [[ -d /run/netns && -z "$(ls -A /run/netns)" ]] || return 0
  if mountpoint -q /run/netns && [[ $(mount_source /run/netns) == *"[/run/netns]" ]]; then
    umount /run/netns
  fi
  if [[ $1 == made ]]; then rmdir /run/netns; fi
}

# The namespace, with its loopback up: 127.0.0.1 inside it is its own.
make_netns() {
  note_netns_folder
  ip netns add "$netns"
  on_exit "ip netns delete '$netns'"
  on_exit "netns='$netns' stop_rest_of_netns"
  ip -n "$netns" link set lo up
}
