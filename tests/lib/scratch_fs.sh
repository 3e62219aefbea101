# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Scratch file systems, crashed and replayed. The kinds are ext4,
# ext4-nojournal, xfs and btrfs. A test calls scratch_up, works in
# $scratch_mnt, calls power_loss and then replay, checks the tree in
# $replay_mnt, and calls replay_done before the next scratch_up. fs_check
# judges an image; user_inodes and e2fsck_user_damage tell what e2fsck
# mended of a user's tree.
#
# The power loss of ext4 and xfs is the shutdown ioctl without a log flush
# (xfs_io -x -c shutdown; without -f), after which the file system writes
# nothing more; the image is then copied, so that what the unmount does stays
# out of the picture. Btrfs has no shutdown ioctl on the kernels at hand (it
# answers ENOTTY) and device-mapper may be missing, so its power loss is a
# point-in-time copy of its device instead: its image lives on an xfs of the
# test's own, where a reflink copy (FICLONE) takes the image's lock and so
# catches exactly the writes that had reached the device, as a power cut
# would, before the file system is unmounted. Sourced by plumbing.sh.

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
    # shellcheck disable=SC2154 # set by cleanup.sh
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
