# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# A Ceph cluster of the test's own on one machine, and a CephFS of it mounted
# twice with ceph-fuse, as two client machines would mount it. One monitor,
# one OSD that keeps its objects in BlueStore on a file, one metadata server;
# no systemd, no cephadm. Every daemon runs inside a network namespace the
# test makes, and every path Ceph would write (data, keys, logs, the cluster
# log, sockets, pid files, crash reports) is in the scratch folder, or in the
# folder the test names for the monitor's and the OSD's stores.
# Sourced after plumbing.sh and netns.sh; every step registers its undoing with
# on_exit, and the daemons are stopped by their pids, after the mounts are
# gone, the monitor last.

netns=quorvel-ceph-test-$$
# A client machine of its own, whose link to the cluster can be cut: a
# namespace joined to the cluster's by a veth pair, the daemons on the
# cluster's end.
readonly client_netns=quorvel-ceph-client-$$
readonly ceph_address=192.0.2.1
readonly client_address=192.0.2.2
readonly ceph_dir=$scratch/ceph
# Where the monitor's store and the OSD's BlueStore (a file, its block) are
# kept: the scratch folder, unless the test names another folder first.
ceph_store=${ceph_store:-$ceph_dir}
readonly ceph_conf=$ceph_dir/ceph.conf
readonly ceph_fs=quorvel
# Where Debian's packages would have Ceph write; the test checks that it
# leaves nothing new there.
readonly ceph_system_folders=(/var/log/ceph /var/lib/ceph /run/ceph /etc/ceph)
# The pid of each daemon by its name (mon.a, osd.0, mds.a, mds.b) and of each
# ceph-fuse (mount-a, mount-b), set as each is started.
declare -A ceph_pid=()
# The namespace of each ceph-fuse, by the same name.
declare -A ceph_mount_netns=()

# The ceph command, inside the namespace, with the scratch configuration.
ceph_cli() {
  in_netns ceph -c "$ceph_conf" --connect-timeout 30 "$@"
}

# Lists every path in Ceph's system folders, NUL-separated and sorted.
ceph_system_paths() {
  local folder
  for folder in "${ceph_system_folders[@]}"; do
    [[ -e $folder ]] && find "$folder" -xdev -print0
  done | LC_ALL=C sort -z
}

note_ceph_system_paths() {
  ceph_system_paths >"$scratch/ceph-system-before"
}

# Fails, naming them, when Ceph's system folders hold paths they did not
# hold before the cluster came up. They are left alone: on a shared machine
# nothing proves they are this test's.
expect_no_new_ceph_system_paths() {
  local added
  added=$(LC_ALL=C comm -z -13 "$scratch/ceph-system-before" \
    <(ceph_system_paths) | tr '\0' ' ')
  [[ -z $added ]] || fail "the cluster left paths in Ceph's system folders: $added"
}

write_ceph_conf() {
  mkdir -p "$ceph_dir/run" "$ceph_dir/log" "$ceph_dir/crash"
  # Metavariables ($name, $pid, $channel) are Ceph's, expanded by each
  # daemon and client for itself.
  cat >"$ceph_conf" <<EOF
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon_host = [v2:$ceph_address:3300,v1:$ceph_address:6789]
public_addr = $ceph_address
cluster_addr = $ceph_address
ms_bind_ipv4 = true
ms_bind_ipv6 = false
keyring = $ceph_dir/keyring
run_dir = $ceph_dir/run
admin_socket = $ceph_dir/run/\$name.\$pid.asok
log_file = $ceph_dir/log/\$name.log
crash_dir = $ceph_dir/crash
mon_cluster_log_file = default=$ceph_dir/log/\$channel.log cluster=$ceph_dir/log/cluster.log
mon_data = $ceph_store/\$name
osd_data = $ceph_store/\$name
mds_data = $ceph_dir/\$name
mgr_data = $ceph_dir/\$name
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0

[mon]
mon_memory_target = 268435456
# A monitor fails a silent MDS only once it has led for this long (60 s by
# default); the cluster here is seconds old when its MDS is killed.
mds_beacon_mon_down_grace = 5

[osd]
osd_objectstore = bluestore
bluestore_block_size = 4294967296
osd_memory_target = 268435456

[mds]
mds_cache_memory_limit = 67108864
EOF
}

# One keyring for the whole cluster, made offline: the monitor takes every
# key in it into its store when it is made.
make_keys() {
  local keyring=$ceph_dir/keyring
  quietly ceph-authtool --create-keyring "$keyring" --gen-key -n mon. \
    --cap mon 'allow *'
  quietly ceph-authtool "$keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' \
    --cap mgr 'allow *'
  quietly ceph-authtool "$keyring" --gen-key -n osd.0 \
    --cap mon 'allow profile osd' --cap mgr 'allow profile osd' \
    --cap osd 'allow *'
  local id
  for id in a b; do
    quietly ceph-authtool "$keyring" --gen-key -n "mds.$id" \
      --cap mon 'allow profile mds' --cap mgr 'allow profile mds' \
      --cap osd 'allow *' --cap mds 'allow'
  done
}

make_mon() {
  local fsid
  fsid=$(ceph-conf -c "$ceph_conf" --lookup fsid)
  quietly monmaptool --create --fsid "$fsid" \
    --addv a "[v2:$ceph_address:3300,v1:$ceph_address:6789]" "$ceph_dir/monmap"
  quietly ceph-mon -c "$ceph_conf" --mkfs -i a --monmap "$ceph_dir/monmap" \
    --keyring "$ceph_dir/keyring"
}

# Starts a daemon (ceph-mon, ceph-osd, ceph-mds) of the given id in the
# foreground, in the background of this shell, so that its pid is known,
# and registers its stopping.
start_daemon() {
  local program=$1 name=$2
  start_in_netns "$ceph_dir/log/$name.out" \
    "$program" -c "$ceph_conf" -i "${name#*.}" -f
  ceph_pid[$name]=$started_pid
  on_exit "stop_own_pid $started_pid"
}

# Waits, up to the seconds given, until the command succeeds; fails, saying
# what did not happen and what the log given ends with, if it never does.
wait_until() {
  local seconds=$1 what=$2 log=$3 tries
  shift 3
  for ((tries = 0; tries < seconds * 10; tries++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what within $seconds s; $log ends: $(tail -n 5 "$log" 2>/dev/null | tr '\n' ' ')"
}

# Succeeds when the MDS of the id given serves the file system.
mds_active() { ceph_cli mds stat | grep -Fq "0=$1=up:active"; }

# Succeeds when an MDS stands by to take over.
mds_standby() { ceph_cli mds stat | grep -Fq "1 up:standby"; }

# The OSD is made after the monitor knows its id, since its mkfs asks the
# monitor for the cluster's maps.
make_and_start_osd() {
  local uuid
  uuid=$(cat /proc/sys/kernel/random/uuid)
  quietly ceph_cli osd new "$uuid" 0
  mkdir -p "$ceph_store/osd.0"
  quietly in_netns ceph-osd -c "$ceph_conf" -i 0 --mkfs --osd-uuid "$uuid"
  start_daemon ceph-osd osd.0
}

make_cephfs() {
  quietly ceph_cli osd pool create "$ceph_fs-metadata" 8
  quietly ceph_cli osd pool create "$ceph_fs-data" 8
  quietly ceph_cli fs new "$ceph_fs" "$ceph_fs-metadata" "$ceph_fs-data"
}

# Starts the MDS of the id given (a by default), and waits until it serves
# the file system.
start_mds() {
  local id=${1:-a}
  start_daemon ceph-mds "mds.$id"
  wait_until 60 "mds.$id was not active" "$ceph_dir/log/mds.$id.log" \
    mds_active "$id"
}

# The two namespaces, the cluster's and the client's, and the veth pair
# between them; the client's end is the only link it has.
make_cephfs_netns() {
  make_netns
  netns=$client_netns make_netns
  ip -n "$netns" link add qc0 type veth peer name qc1 netns "$client_netns"
  ip -n "$netns" addr add "$ceph_address/24" dev qc0
  ip -n "$netns" link set qc0 up
  ip -n "$client_netns" addr add "$client_address/24" dev qc1
  ip -n "$client_netns" link set qc1 up
}

# Cuts the client machine's link as a pulled cable would: every packet in
# and out of its namespace is dropped, until restore_link.
cut_link() {
  nsenter --net="/run/netns/$client_netns" nft -f - <<EOF
table inet quorvel_cut {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
EOF
}

restore_link() {
  nsenter --net="/run/netns/$client_netns" nft delete table inet quorvel_cut
}

# The id of the client session of the mount at the point, as its own
# ceph-fuse tells it through its admin socket.
cephfs_client_id() {
  local label=${1##*/}
  ceph --admin-daemon "$ceph_dir/run/mount-$label.asok" status |
    sed -nE 's/^ *"id": ([0-9]+),?$/\1/p'
}

# Succeeds once the active MDS of the id given no longer lists the client
# session of the id given.
mds_lost_session() {
  local sessions
  sessions=$(ceph_cli tell "mds.$1" client ls) &&
    ! grep -Eq "\"id\": $2," <<<"$sessions"
}

# Succeeds when the OSD is up, as the monitor sees it.
osd_up() { ceph_cli osd stat | grep -Fq " 1 up"; }

# Mounts the file system at the mount point with a ceph-fuse of its own,
# in the foreground so that its pid is known; it is stopped by that pid
# after its mount is gone. Given `client` after the mount point, the
# ceph-fuse runs on the client machine, in its namespace.
mount_cephfs() {
  local point=$1 label=${1##*/} on=$netns
  [[ ${2:-} != client ]] || on=$client_netns
  mkdir -p "$point"
  netns=$on start_in_netns "$ceph_dir/log/mount-$label.out" \
    ceph-fuse -c "$ceph_conf" --id admin -f "$point" \
    --pid-file "$ceph_dir/run/mount-$label.pid" \
    --admin-socket "$ceph_dir/run/mount-$label.asok" \
    --log-file "$ceph_dir/log/mount-$label.log"
  ceph_pid[mount-$label]=$started_pid
  ceph_mount_netns[mount-$label]=$on
  on_exit "netns='$on' unmount_cephfs '$point' $started_pid"
  wait_until 60 "ceph-fuse did not mount at $point" \
    "$ceph_dir/log/mount-$label.log" cephfs_mounted "$point"
}

# Succeeds while the mount table holds a ceph-fuse mount at exactly the
# mount point. It reads the table only: a look at the mount point itself
# waits as long as a request to the metadata server does.
cephfs_mounted() {
  findmnt -rn -t fuse.ceph-fuse -o TARGET | grep -Fxq "$1"
}

# Takes a mount of the test's own away, and then its ceph-fuse. A run that
# waits on the metadata server still holds the mount, so the unmount is lazy;
# the requests still waiting end when their ceph-fuse does, which waits for a
# metadata server to end its session cleanly, and is killed after ten
# seconds when there is none.
unmount_cephfs() {
  local point=$1 pid=$2 tries
  if cephfs_mounted "$point"; then
    umount --lazy --no-canonicalize "$point"
  fi
  for ((tries = 0; tries < 50; tries++)); do
    [[ -e /proc/$pid ]] || return 0
    sleep 0.1
  done
  stop_own_pid "$pid"
}

# A new cluster, its monitor and OSD running, its file system made.
make_cluster() {
  make_cephfs_netns
  write_ceph_conf
  make_keys
  make_mon
  start_daemon ceph-mon mon.a
  wait_until 60 "the monitor did not answer" "$ceph_dir/log/mon.a.log" \
    ceph_cli mon stat
  make_and_start_osd
  make_cephfs
}

# The whole cluster and three clients: mounts at $scratch/a and $scratch/b
# in the cluster's namespace, and at $scratch/c on the client machine.
cephfs_up() {
  note_ceph_system_paths
  make_cluster
  start_mds
  mount_cephfs "$scratch/a"
  mount_cephfs "$scratch/b"
  mount_cephfs "$scratch/c" client
}

# Takes the clients and the cluster down before the test ends, in the order
# of the clean-up: the mounts, then the MDS, the OSD and the monitor. What
# the clean-up does at the end is then left with nothing to do.
cephfs_down() {
  local mount
  for mount in c b a; do
    netns=${ceph_mount_netns[mount-$mount]} \
      unmount_cephfs "$scratch/$mount" "${ceph_pid[mount-$mount]}"
  done
  stop_own_pid "${ceph_pid[mds.a]}"
  stop_own_pid "${ceph_pid[mds.b]:-}"
  stop_own_pid "${ceph_pid[osd.0]}"
  stop_own_pid "${ceph_pid[mon.a]}"
}
