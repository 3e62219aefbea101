#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Where a run's folder flushes reach no disk, as the manual page says, so
# that its sentence fails here once a version starts flushing folders. Each
# row makes users with the command and reads, from the file system's side,
# which flushes arrived:
#
#   bindfs     bindfs -d logs every FUSE request and its answer. It answers
#              the first FSYNCDIR with -38 (ENOSYS); the kernel then takes
#              that as "folders need no flush", sends none again and returns
#              0 to every later fsync of a folder, while each FSYNC of a file
#              is sent and answered.
#   glusterfs  strace, attached by pid to the brick of a volume in the
#              test's own network namespace, records the brick's fsync and
#              fdatasync calls with the paths of their descriptors: one for
#              each of a user's two files, and none of a folder.
#
# Usage: folder_flush_test.sh QUORVEL_CLI bindfs|glusterfs
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI bindfs|glusterfs"
cli=$(realpath "$1")
row=$2
need_root
need_fuse
readonly users=5

# Makes $users users in the repository folder; each run asks for the flush
# of five folders and two files.
make_users() {
  local folder=$1 i
  mkdir -p "$folder/users"
  for ((i = 1; i <= users; i++)); do
    (cd "$folder" && "$cli" new "user$i") 2>"$scratch/run.err" ||
      fail "new user$i exited $?: $(tail -n 1 "$scratch/run.err")"
  done
}

bindfs_row() {
  local log=$scratch/m.log requests answer file_flushes
  need_tools bindfs findmnt
  mkdir "$scratch/under"
  mount_bindfs "$scratch/under" "$scratch/m" -d
  make_users "$scratch/m"
  requests=$(grep -c 'opcode: FSYNCDIR ' "$log" || true)
  ((requests == 1)) ||
    fail "bindfs was asked for $requests folder flushes, not 1 and then none"
  answer=$(grep -A 1 'opcode: FSYNCDIR ' "$log" | tail -n 1)
  [[ $answer =~ error:\ -38\  ]] ||
    fail "bindfs answered the folder flush with [$answer], not -38 (ENOSYS)"
  file_flushes=$(grep -c 'opcode: FSYNC ' "$log" || true)
  ((file_flushes == 2 * users)) ||
    fail "bindfs was asked for $file_flushes file flushes, not $((2 * users))"
  ok "bindfs: of $((5 * users)) folder flushes, one reached bindfs, which" \
    "answered ENOSYS, and the kernel sent no other; all $file_flushes file" \
    "flushes reached it"
}

glusterfs_row() {
  local trace=$scratch/brick.strace pidfile brick tracer tries path calls \
    files=0 folders=()
  need_tools glusterd gluster glusterfs mount.glusterfs ip nsenter strace findmnt
  # shellcheck source=lib/glusterfs.sh
  source "$(dirname "$0")/lib/glusterfs.sh"
  gluster_up
  pidfile=$(compgen -G "$gluster_run/vols/$gluster_volume/*.pid") ||
    fail "the volume's brick wrote no pid file"
  brick=$(<"$pidfile")
  [[ "$(ip netns identify "$brick" 2>/dev/null)" == "$gluster_netns" ]] ||
    fail "the brick $brick is not in the test's namespace"
  strace -qq -f -y -p "$brick" -e trace=fsync,fdatasync -o "$trace" &
  tracer=$!
  on_exit "stop_tracer $tracer"
  for ((tries = 0; tries < 100; tries++)); do
    [[ $(awk '/^TracerPid:/ { print $2 }' "/proc/$brick/status") == "$tracer" ]] &&
      break
    sleep 0.1
  done
  ((tries < 100)) || fail "strace did not attach to the brick $brick"
  make_users "$scratch/a"
  stop_tracer "$tracer"
  # The run flushes two files, meta/VERSION and meta/base.html, and five
  # folders. A path is the one the brick knew at the flush, which for the
  # user's tree is under a staging name that is gone by now: a flush is of a
  # file when its path ends in one of the files' names.
  while read -r path; do
    if [[ $path =~ /meta/(VERSION|base\.html)$ ]]; then
      files=$((files + 1))
    else
      folders+=("$path")
    fi
  done < <(sed -nE 's/^([0-9]+ +)?f(data)?sync\([0-9]+<([^>]*)>.*/\3/p' "$trace")
  calls=$(grep -cE '^([0-9]+ +)?f(data)?sync\(' "$trace" || true)
  ((calls == files + ${#folders[@]})) ||
    fail "of the brick's $calls flushes, some show no path: $(one_line <"$trace")"
  ((${#folders[@]} == 0)) ||
    fail "the brick flushed what is no file of a user: ${folders[*]}"
  ((files == 2 * users)) ||
    fail "the brick made $files flushes of files, not $((2 * users)):" \
      "$(one_line <"$trace")"
  ok "glusterfs: for $users users the brick made $files flushes, all of" \
    "files, and none of a folder"
}

# Stops this test's strace by its pid, while that is still an strace, which
# detaches it from the brick.
stop_tracer() {
  [[ $(cat "/proc/$1/comm" 2>/dev/null) == strace ]] || return 0
  kill -INT "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

umask 022
case $row in
  bindfs) bindfs_row ;;
  glusterfs) glusterfs_row ;;
  *) fail "unknown row: $row" ;;
esac
