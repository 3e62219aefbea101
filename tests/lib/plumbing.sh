# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The plumbing that the tests on real file systems share. A test sources this
# file, says what it needs (need_root, need_tools), and registers the undoing
# of each thing it makes with on_exit right after making it; everything is
# undone in reverse order when the test ends, also when it fails or is
# interrupted.

set -euo pipefail

# shellcheck source=outcome.sh
source "$(dirname "${BASH_SOURCE[0]}")/outcome.sh"
# shellcheck source=whole_user.sh
source "$(dirname "${BASH_SOURCE[0]}")/whole_user.sh"

# Says what the test checked, in a line a reader understands.
ok() { echo "ok: $*"; }

need_root() {
  [[ $(id -u) -eq 0 ]] || skip "needs root (it attaches loop devices and mounts)"
}

# Loads a kernel module, and prints why it could not. /proc/filesystems and
# /dev list only what the kernel proper and its modules already loaded give.
load_module() {
  command -v modprobe >/dev/null 2>&1 || {
    echo "modprobe (kmod) is missing to load $1"
    return 1
  }
  modprobe "$1" 2>&1
}

# Succeeds when the kernel knows the file system type now.
kernel_has_fs() {
  awk -v type="$1" '$NF == type { found = 1 } END { exit !found }' \
    /proc/filesystems
}

# Skips unless the kernel knows the file system type, loading its module
# first where it is not loaded yet.
need_kernel_fs() {
  local type=$1 why
  kernel_has_fs "$type" && return 0
  why=$(load_module "$type") || true
  kernel_has_fs "$type" || skip "the kernel has no $type${why:+: $why}"
}

# Skips unless the device file is there, loading the module that makes it
# first where it is missing.
need_device() {
  local device=$1 module=$2 why
  [[ -e $device ]] && return 0
  why=$(load_module "$module") || true
  [[ -e $device ]] || skip "no $device${why:+: $why}"
}

# Skips unless this machine can mount FUSE file systems: the device is there
# and the kernel knows the type, loading the module first where it is not.
need_fuse() {
  need_device /dev/fuse fuse
  need_kernel_fs fuse
}

# Closes every descriptor of the calling shell but the standard three, so
# that a command it then runs, under a limit on open files, counts only its
# own. Call it in the subshell that runs the command.
close_all_but_standard_descriptors() {
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    ((fd <= 2)) || eval "exec $fd>&-"
  done
}

_undo=() _on_abort=()

# Registers a command, given as one string, to be run when the test ends;
# the last registered runs first.
on_exit() { _undo+=("$1"); }

# Registers a command to be run first when the test ends neither passed nor
# skipped, while everything it made is still up: it keeps what replays the
# failure.
on_abort() { _on_abort+=("$1"); }

_run_undo() {
  local status=$? i
  trap - EXIT INT TERM HUP
  if ((status != 0 && status != SKIP_STATUS)); then
    for ((i = ${#_on_abort[@]} - 1; i >= 0; i--)); do
      eval "${_on_abort[i]}" || echo "keeping failed: ${_on_abort[i]}" >&2
    done
  fi
  for ((i = ${#_undo[@]} - 1; i >= 0; i--)); do
    eval "${_undo[i]}" || echo "clean-up failed: ${_undo[i]}" >&2
  done
  exit "$status"
}
trap _run_undo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A scratch folder of the test's own, removed at the end.
# Its path is resolved, so that it reads as losetup and findmnt report it.
scratch=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fs-test.XXXXXX")")
on_exit "rm -rf --one-file-system '$scratch'"

# The test's own deadline. CTest kills a test at its TIMEOUT with SIGKILL,
# which no trap sees: its mounts, loop devices and FUSE daemons then stay
# behind, and contend with every later test. So a long test is given
# QUORVEL_TEST_BUDGET, seconds well inside its TIMEOUT, and stops its work by
# itself once they are spent, with time left to clean up; without it, a test
# does all its work however long it takes.
readonly test_budget=${QUORVEL_TEST_BUDGET:-}

# Succeeds once less than the seconds given (0 unless told) are left of the
# test's budget.
out_of_time() {
  [[ -n $test_budget ]] && ((SECONDS + ${1:-0} >= test_budget))
}

# What replays a failure outlives the test: a failed verdict or an abort
# copies it to QUORVEL_KEEP, or else to a folder of its own, named in the
# output and made on first use.
kept=""
_make_keep_folder() {
  [[ -z $kept ]] || return 0
  if [[ -n ${QUORVEL_KEEP:-} ]]; then
    mkdir -p "$QUORVEL_KEEP"
    kept=$(realpath "$QUORVEL_KEEP")
  else
    kept=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-kept.XXXXXX")
  fi
}

# Copies the files given (sparse, images as they are) into the keep folder
# under the name given first, as NAME.FILE's-own-name, and says where they
# are; keeps nothing where the first file is gone.
keep_for_replay() {
  local name=$1 file
  shift
  [[ -e $1 ]] || return 0
  _make_keep_folder
  for file in "$@"; do
    [[ -e $file ]] || continue
    cp --sparse=always "$file" "$kept/$name.${file##*/}"
  done
  echo "kept for replay: $kept/$name.*"
}

# The source of the mount at exactly this mount point, or nothing.
mount_source() { findmnt -rn -M "$1" -o SOURCE 2>/dev/null | tail -n 1; }

# Succeeds only when the mount point holds a mount of exactly this source.
mounted_from() { [[ "$(mount_source "$1")" == "$2" ]]; }

# Prints who holds a mount point or a device, one a line: processes with a
# file, folder or mapping on it (fuser, and /proc for what fuser misses), a
# mount of it in another mount namespace that no unmount of the test's
# reaches (one made with private propagation, as `unshare -m` makes), which
# keeps its device busy after the test's own unmount, and the kernel's
# holders of a block device.
holders_of() {
  local what=$1 dev="" major minor number groups pid link holder
  if [[ -b $what ]]; then
    dev=$what
  else
    dev=$(mount_source "$what")
  fi
  if command -v fuser >/dev/null 2>&1; then
    if [[ -b $what ]]; then fuser -v "$what"; else fuser -vm "$what"; fi 2>&1 |
      grep -v '^Cannot stat'
  fi
  if [[ -b $dev ]]; then
    read -r major minor < <(stat -Lc '%t %T' "$dev")
    number=$((16#$major)):$((16#$minor))
    # The peer groups of the test's own mounts of the device: a mount in
    # another namespace in one of them goes with the test's unmount.
    groups=$(awk -v n="$number" '$3 == n { for (i = 7; $i != "-"; i++) if ($i ~ /^shared:/) print substr($i, 8) }' \
      /proc/self/mountinfo | paste -sd' ')
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [[ $pid != "$BASHPID" ]] || continue
      if [[ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" != "$(readlink /proc/self/ns/mnt)" ]] &&
        awk -v n="$number" -v groups=" $groups " '
          $3 == n {
            ours = 0
            for (i = 7; $i != "-"; i++) {
              split($i, field, ":")
              if (index(groups, " " field[2] " ")) ours = 1
            }
            if (!ours) found = 1
          }
          END { exit !found }' "/proc/$pid/mountinfo" 2>/dev/null; then
        echo "pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) has $dev mounted in a mount namespace of its own"
      fi
      for link in /proc/"$pid"/fd/*; do
        [[ "$(readlink "$link" 2>/dev/null)" == "$dev" ]] &&
          echo "pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) has $dev open"
      done
    done
    for holder in /sys/class/block/"${dev#/dev/}"/holders/*; do
      [[ ! -e $holder ]] || echo "held by the kernel device ${holder##*/}"
    done
  fi
  return 0
}

# Unmounts the mount point; where it is busy, tries again for a while (a
# probe of a new device, or a process of the test's own that is just ending,
# lets go soon), and then says who holds it.
unmount_patiently() {
  local point=$1 tries
  for ((tries = 1; tries <= 20; tries++)); do
    umount "$point" 2>"$scratch/umount.log" && return 0
    grep -q 'busy' "$scratch/umount.log" || break
    sleep "0.$((tries < 10 ? tries : 9))"
  done
  cat "$scratch/umount.log" >&2
  echo "$point could not be unmounted; who holds it:" >&2
  holders_of "$point" | sed 's/^/    /' >&2
  return 1
}

# Unmounts the mount point, but only when it is this source's mount.
unmount_own() {
  local point=$1 source=$2
  if mounted_from "$point" "$source"; then
    unmount_patiently "$point" || umount -l "$point"
  fi
}

# Runs a command with its output kept aside, and shows that output only when
# the command fails.
quietly() {
  local log status=0
  log=$(mktemp "$scratch/quietly.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || { echo "failed ($status): $*" >&2; cat "$log" >&2; }
  rm -f "$log"
  return "$status"
}

# Loop images. Each device is attached by `losetup -f --show`, and is only
# ever detached, checked, shut down or unmounted after checking that it is
# still backed by the image this test made.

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

# Scratch file systems, crashed and replayed. The kinds are ext4,
# ext4-nojournal, xfs and btrfs. A test calls scratch_up, works in
# $scratch_mnt, calls power_loss and then replay, checks the tree in
# $replay_mnt, and calls replay_done before the next scratch_up.
#
# The power loss of ext4 and xfs is the shutdown ioctl without a log flush
# (xfs_io -x -c shutdown; without -f), after which the file system writes
# nothing more; the image is then copied, so that what the unmount does stays
# out of the picture. Btrfs has no shutdown ioctl on the kernels at hand (it
# answers ENOTTY) and device-mapper may be missing, so its power loss is a
# point-in-time copy of its device instead: its image lives on an xfs of the
# test's own, where a reflink copy (FICLONE) takes the image's lock and so
# catches exactly the writes that had reached the device, as a power cut
# would, before the file system is unmounted.

# Set by attach_image.
scratch_dev="" replay_dev="" host_dev=""

# What each kind needs beyond losetup and mount.
fs_tools() {
  case $1 in
    ext4) echo mkfs.ext4 xfs_io ;;
    ext4-nojournal) echo mkfs.ext4 e2fsck xfs_io ;;
    xfs) echo mkfs.xfs xfs_io ;;
    btrfs) echo mkfs.btrfs mkfs.xfs btrfs ;;
    *) return 1 ;;
  esac
}

# Skips unless this machine can make, crash and replay the kind.
need_fs() {
  local kind=$1 tools
  tools=$(fs_tools "$kind") || fail "unknown file system kind: $kind"
  need_root
  # shellcheck disable=SC2086
  need_tools losetup mount umount findmnt truncate $tools
  need_kernel_fs "${kind%-nojournal}"
  need_device /dev/loop-control loop
}

# Makes the file system of the kind on the device.
make_fs() {
  case $1 in
    ext4) quietly mkfs.ext4 -q "$2" ;;
    ext4-nojournal) quietly mkfs.ext4 -q -O ^has_journal "$2" ;;
    xfs) quietly mkfs.xfs -q "$2" ;;
    btrfs) quietly mkfs.btrfs -q "$2" ;;
  esac
}

# The folder that holds the images: the scratch folder, or for btrfs an xfs
# of the test's own, made on first use.
choose_images() {
  if [[ $scratch_kind != btrfs ]]; then
    images=$scratch
    return
  fi
  images=$scratch/host
  [[ -z $host_dev ]] || return 0
  truncate -s 1G "$scratch/host.img"
  attach_image host_dev "$scratch/host.img"
  quietly mkfs.xfs -q "$host_dev"
  mount_own "$host_dev" "$images"
}

# Makes a fresh file system of the kind on a sparse image of its own, named
# after the round, and mounts it at $scratch_mnt.
scratch_up() {
  scratch_kind=$1
  local round=$2
  choose_images
  scratch_image=$images/$round.img
  replay_image=$images/$round-replay.img
  # mkfs.xfs wants 300 MB at least; a sparse image costs only what is written.
  truncate -s 320M "$scratch_image"
  attach_image scratch_dev "$scratch_image"
  make_fs "$scratch_kind" "$scratch_dev"
  scratch_mnt=$scratch/$round
  replay_mnt=$scratch/$round-replay
  mount_own "$scratch_dev" "$scratch_mnt"
  if [[ $scratch_kind == btrfs ]]; then
    on_exit "forget_btrfs '$scratch_dev' '$scratch_image'"
  fi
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
  [[ $scratch_kind != btrfs ]] || forget_btrfs "$dev" "$image"
  detach_own "$dev" "$image"
}

# Cuts the power of the scratch file system, keeps what its device held at
# that moment in $replay_image, and takes the scratch device down.
power_loss() {
  require_own_mount "$scratch_mnt" "$scratch_dev" "$scratch_image"
  if [[ $scratch_kind == btrfs ]]; then
    cp --reflink=always "$scratch_image" "$replay_image"
  else
    xfs_io -x -c shutdown "$scratch_mnt"
    cp --sparse=always "$scratch_image" "$replay_image"
  fi
  take_down "$scratch_mnt" "$scratch_dev" "$scratch_image"
}

# Runs the kind's checker on a device, its output in the log file given:
# `repair` as a boot would (e2fsck -fy, ext4 only), `read-only` to look
# (e2fsck -fn, xfs_repair -n, btrfs check --readonly). Sets fsck_status to
# its exit status and returns 0 where it judged the file system; where it
# could not (e2fsck's operational errors, 8 and up; a checker that could not
# open the device), tries again while the device is held, and then prints
# its log and who holds the device, and returns 1: that is the test's
# failure, not the file system's. (A btrfs that "cannot open file system"
# is damaged: that is a verdict.)
fsck_status=0
fs_check() {
  local kind=$1 mode=$2 dev=$3 log=$4 tries
  for ((tries = 1; tries <= 10; tries++)); do
    fsck_status=0
    case $kind:$mode in
      ext4*:repair) e2fsck -fy "$dev" >"$log" 2>&1 || fsck_status=$? ;;
      ext4*:read-only) e2fsck -fn "$dev" >"$log" 2>&1 || fsck_status=$? ;;
      xfs:read-only) xfs_repair -n "$dev" >"$log" 2>&1 || fsck_status=$? ;;
      # Without --force it first looks at every mount in the table, and
      # fails at a FUSE mount whose daemon has died, anyone's; the device
      # is the test's own, unmounted.
      btrfs:read-only) btrfs check --readonly --force "$dev" >"$log" 2>&1 || fsck_status=$? ;;
      *) fail "no $mode check for $kind" ;;
    esac
    if [[ $kind == ext4* ]]; then
      ((fsck_status < 8)) && return 0
    elif ((fsck_status == 0)) ||
      ! grep -qiE 'cannot open (device|/dev/)|couldn.t open|resource busy|contains a mounted|currently mounted|could not check mount status' "$log"; then
      return 0
    fi
    sleep "0.$((tries < 10 ? tries : 9))"
  done
  echo "--- the checker could not check $dev ($fsck_status); what it said:" >&2
  cat "$log" >&2
  echo "--- who holds $dev:" >&2
  holders_of "$dev" | sed 's/^/    /' >&2
  return 1
}

# Mounts the image of the power loss at $replay_mnt, which replays the
# journal or log. Ext4 without a journal is first checked and repaired with
# e2fsck -fy, as a boot would; what it said is in $replay_fsck_log.
replay() {
  replay_fsck_log=$scratch/replay-fsck.log
  : >"$replay_fsck_log"
  replay_image=$(realpath "$replay_image")
  attach_image replay_dev "$replay_image"
  if [[ $scratch_kind == ext4-nojournal ]]; then
    fs_check "$scratch_kind" repair "$replay_dev" "$replay_fsck_log" ||
      fail "$scratch_kind: e2fsck could not check the image ($fsck_status), which says nothing of the image"
    # 1 and 2 say that it repaired what it found; 4, that it could not.
    if ((fsck_status >= 4)); then
      cat "$replay_fsck_log"
      fail "$scratch_kind: e2fsck could not repair the image ($fsck_status)"
    fi
  fi
  mount_own "$replay_dev" "$replay_mnt"
  if [[ $scratch_kind == btrfs ]]; then
    on_exit "forget_btrfs '$replay_dev' '$replay_image'"
  fi
}

# Takes the replayed image down and removes both images.
replay_done() {
  take_down "$replay_mnt" "$replay_dev" "$replay_image"
  rm -f "$scratch_image" "$replay_image"
}

# Unmounts the replayed image and prints what its checker finds, reading
# only; for the diagnosis of a failure.
replay_fsck_report() {
  unmount_image "$replay_mnt" "$replay_dev" "$replay_image"
  echo "--- read-only check of the replayed image:"
  fs_check "$scratch_kind" read-only "$replay_dev" "$scratch/report-fsck.log" || true
  cat "$scratch/report-fsck.log"
}

# Crash states at the block level. The block write log (tests/harness/blocklog.cc)
# serves an image as the file "disk" of a FUSE mount of its own, for a loop
# device to sit on; it records the writes and flushes that reach it, or
# serves crash states rebuilt from such a record. A test names the program in
# $blocklog.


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

# Inode numbers and paths of the users' trees under a folder, staging folders
# left out, and so are an overlay's whiteouts (character devices 0/0): they
# are the overlay's, shared by hard links that it makes and removes itself.
user_inodes() {
  find "$1" -path '*/users/*' -not -path '*/users/.quorvel-staging-*' \
    -not -type c -printf '%i %P\n' 2>/dev/null
}

# Prints what e2fsck, by its log, repaired in a user's tree: the users are
# named by the pattern (alice|bob), their trees' inodes listed in the file as
# user_inodes prints them. What it may mend after a power loss is its own
# bookkeeping (counts, bitmaps, the unused inode area of a group) and the
# hidden staging folders of runs cut short. Of a folder it finds unconnected,
# it names the folder it was in by its own guess, which can be any folder
# (even bob's for the meta of a staging folder): such a folder is known by
# its inode alone.
e2fsck_user_damage() {
  local log=$1 inodes_file=$2 names=$3 inodes
  inodes=$(awk '{ print $1 }' "$inodes_file" | sort -u | paste -sd'|')
  grep -vE "unused inodes area|count wrong|bitmap differences|Padding at end" "$log" |
    sed -E 's/ \(was in [^)]*\)$//' |
    grep -E "/users/($names)|Entry '($names)'|[Ii]node ($inodes)([^0-9]|$)|\(($inodes)\)" ||
    true
}

# Overlays. Every overlay of the test's own shows this name as its source in
# the mount table, so that no other overlay is ever unmounted.
readonly overlay_source=quorvel-overlay-$$
declare -A _overlay_points=()

# Skips unless the kernel knows overlayfs.
need_overlay() { need_kernel_fs overlay; }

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
