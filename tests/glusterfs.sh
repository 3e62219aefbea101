# SPDX-License-Identifier: Apache-2.0
# A GlusterFS server of the test's own, and its clients, all inside a network
# namespace the test makes: GlusterFS refuses loopback addresses for bricks,
# and inside the namespace the only links are a veth pair with both ends in
# it, so no traffic can leave. Sourced after lib.sh. Every step registers its
# undoing with on_exit; the processes are stopped by the pids they wrote, and
# only when they are in this namespace, so nothing else is ever touched.

readonly gluster_address=192.0.2.10
readonly gluster_volume=quorvel
readonly gluster_netns=quorvel-test-$$
readonly gluster_run=$scratch/gluster/run
readonly gluster_logs=$scratch/gluster/logs
# GlusterFS writes here whatever its own volfile says: logs of bricks and of
# the command, brick sockets, and templates it makes at start.
readonly gluster_system_folders=(/var/log/glusterfs /var/run/gluster /var/lib/glusterd)

# Runs a command inside the namespace. Unlike `ip netns exec`, nsenter keeps
# the host's mount namespace, so the FUSE mounts made there are seen outside.
in_netns() { nsenter --net="/run/netns/$gluster_netns" "$@"; }

gluster_cli() {
  in_netns gluster --mode=script --glusterd-sock="$gluster_run/glusterd.socket" \
    --log-file="$gluster_logs/cli.log" "$@"
}

# Lists every path in GlusterFS's system folders, NUL-separated and sorted.
gluster_system_paths() {
  local folder
  for folder in "${gluster_system_folders[@]}"; do
    [[ -e $folder ]] && find "$folder" -xdev -print0
  done | LC_ALL=C sort -z
}

# Notes what GlusterFS's system folders hold now, so that the clean-up takes
# away only what the test adds to them.
note_gluster_system_paths() {
  gluster_system_paths >"$scratch/gluster-system-before"
  on_exit remove_new_gluster_system_paths
}

remove_new_gluster_system_paths() {
  local path
  # Deepest first, so that a folder is empty by the time its turn comes.
  LC_ALL=C comm -z -13 "$scratch/gluster-system-before" \
    <(gluster_system_paths) | LC_ALL=C sort -rz |
    while IFS= read -r -d '' path; do
      rm -rf --one-file-system -- "$path"
    done
}

# Stops a process of the namespace by its pid, and waits until it is gone.
stop_own_pid() {
  local pid=$1 tries
  [[ $pid =~ ^[0-9]+$ && -e /proc/$pid ]] || return 0
  [[ "$(ip netns identify "$pid" 2>/dev/null)" == "$gluster_netns" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((tries = 0; tries < 100; tries++)); do
    [[ -e /proc/$pid ]] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_pid_in_file() {
  [[ -s $1 ]] && stop_own_pid "$(<"$1")"
  return 0
}

# Whatever is still running in the namespace was started by this test.
stop_rest_of_netns() {
  local pid
  for pid in $(ip netns pids "$gluster_netns" 2>/dev/null); do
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

# A namespace of the test's own, with the server's address on one end of a
# veth pair whose other end is in it too.
make_netns() {
  note_netns_folder
  ip netns add "$gluster_netns"
  on_exit "ip netns delete '$gluster_netns'"
  on_exit stop_rest_of_netns
  ip -n "$gluster_netns" link add qv0 type veth peer name qv1
  ip -n "$gluster_netns" addr add "$gluster_address/24" dev qv0
  ip -n "$gluster_netns" link set lo up
  ip -n "$gluster_netns" link set qv0 up
  ip -n "$gluster_netns" link set qv1 up
}

start_glusterd() {
  local volfile=$scratch/gluster/glusterd.vol tries
  mkdir -p "$scratch/gluster/work" "$gluster_run" "$gluster_logs"
  cat >"$volfile" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $scratch/gluster/work
    option run-directory $gluster_run
    option glusterd-sockfile $gluster_run/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address $gluster_address
    option transport.address-family inet
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  on_exit "stop_pid_in_file '$gluster_run/glusterd.pid'"
  in_netns glusterd -f "$volfile" -p "$gluster_run/glusterd.pid" \
    -l "$gluster_logs/glusterd.log"
  for ((tries = 0; tries < 300; tries++)); do
    gluster_cli volume list >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "glusterd did not answer within 30 s; see $gluster_logs/glusterd.log"
}

# A distributed volume of one brick in the scratch folder, started.
start_volume() {
  mkdir -p "$scratch/gluster/brick"
  # The brick lies on the root file system, which GlusterFS accepts only when
  # forced.
  gluster_cli volume create "$gluster_volume" \
    "$gluster_address:$scratch/gluster/brick" force >/dev/null
  on_exit stop_bricks
  gluster_cli volume start "$gluster_volume" >/dev/null
}

stop_bricks() {
  local pidfile
  for pidfile in "$gluster_run/vols/$gluster_volume"/*.pid; do
    stop_pid_in_file "$pidfile"
  done
}

# Mounts the volume at the mount point, as a client machine of its own would.
mount_volume() {
  local point=$1 source=$gluster_address:/$gluster_volume
  mkdir -p "$point"
  on_exit "unmount_own '$point' '$source'"
  in_netns mount -t glusterfs -o "log-file=$gluster_logs/mount-${point##*/}.log" \
    "$source" "$point"
  mounted_from "$point" "$source" || fail "$source is not mounted at $point"
}

# The whole server and two clients: mounts at $scratch/a and $scratch/b.
gluster_up() {
  note_gluster_system_paths
  make_netns
  start_glusterd
  start_volume
  mount_volume "$scratch/a"
  mount_volume "$scratch/b"
}
