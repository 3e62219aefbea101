# SPDX-License-Identifier: Apache-2.0
# A GlusterFS server of the test's own, and its clients, all inside a network
# namespace the test makes: GlusterFS refuses loopback addresses for bricks,
# and inside the namespace the only links are a veth pair with both ends in
# it, so no traffic can leave. Sourced after plumbing.sh. Every step registers its
# undoing with on_exit; the processes are stopped by the pids they wrote, and
# only when they are in this namespace, so nothing else is ever touched.

readonly gluster_address=192.0.2.10
readonly gluster_volume=quorvel
readonly gluster_netns=quorvel-test-$$
readonly gluster_run=$scratch/gluster/run
readonly gluster_logs=$scratch/gluster/logs
# Everything of this server's own goes to the scratch folder: its state
# (working-directory), pid files (run-directory), its socket
# (glusterd-sockfile), and the logs of glusterd, its command history and of
# the bricks (cluster-test-mode names the log folder), as well as those of
# the command line tool and the mounts (their --log-file). GlusterFS insists
# on a few system paths all the same:
#   /var/run/gluster/<hash>.socket   each brick's socket: the folder is built
#                                    in, but the hash is of the brick's place
#                                    in this server's working directory, so
#                                    the name is this test's own; it is
#                                    removed once the brick has stopped;
#   /var/lib/glusterd/ss_brick,      folders that every glusterd makes at
#   /var/run/gluster/snaps           start, empty;
#   /var/lib/glusterd/geo-replication/gsyncd_template.conf
#                                    an empty template that gsyncd, which
#                                    glusterd runs at start, makes.
# Those three are the same for every glusterd on the machine, and another
# one may be using them, so they are left as they are.
readonly gluster_socket_folder=/var/run/gluster

# The namespace and the stopping of its processes.
# shellcheck source=netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
netns=$gluster_netns

gluster_cli() {
  in_netns gluster --mode=script --glusterd-sock="$gluster_run/glusterd.socket" \
    --log-file="$gluster_logs/cli.log" "$@"
}

stop_pid_in_file() {
  [[ -s $1 ]] && stop_own_pid "$(<"$1")"
  return 0
}

# The namespace, with the server's address on one end of a veth pair whose
# other end is in it too.
make_gluster_netns() {
  make_netns
  ip -n "$netns" link add qv0 type veth peer name qv1
  ip -n "$netns" addr add "$gluster_address/24" dev qv0
  ip -n "$netns" link set qv0 up
  ip -n "$netns" link set qv1 up
}

start_glusterd() {
  local volfile=$scratch/gluster/glusterd.vol tries
  mkdir -p "$scratch/gluster/work" "$gluster_run" "$gluster_logs"
  cat >"$volfile" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $scratch/gluster/work
    option run-directory $gluster_run
    option cluster-test-mode $gluster_logs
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

# Stops each brick of the volume by its pid, and then removes the socket
# that its command line named, where the brick left it behind.
stop_bricks() {
  local pidfile pid socket
  for pidfile in "$gluster_run/vols/$gluster_volume"/*.pid; do
    [[ -s $pidfile ]] || continue
    pid=$(<"$pidfile")
    socket=$(brick_socket "$pid")
    stop_own_pid "$pid"
    if [[ -n $socket && -S $socket && ! -e /proc/$pid ]]; then
      rm -f -- "$socket"
    fi
  done
}

# The socket of a brick process of the namespace: the argument after -S,
# when it is a socket in GlusterFS's folder for them.
brick_socket() {
  local pid=$1 args i socket=""
  [[ $pid =~ ^[0-9]+$ && -e /proc/$pid ]] || return 0
  [[ "$(ip netns identify "$pid" 2>/dev/null)" == "$gluster_netns" ]] || return 0
  mapfile -d '' args <"/proc/$pid/cmdline"
  for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    [[ ${args[i]} != -S ]] || socket=${args[i + 1]}
  done
  if [[ ${socket%/*} == "$gluster_socket_folder" &&
    ${socket##*/} =~ ^[0-9a-f]+\.socket$ ]]; then
    echo "$socket"
  fi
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
  make_gluster_netns
  start_glusterd
  start_volume
  mount_volume "$scratch/a"
  mount_volume "$scratch/b"
}
