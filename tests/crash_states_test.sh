#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every state a power cut can leave on a disk with a write cache leaves each
# user whole or absent, never partial, and leaves bob as he was. Each
# workload runs on a fresh file system of the kind given, on a loop device
# over the block write log (tests/harness/blocklog.cc), which records every write and
# every flush the file system sends to its disk. The crash states are then
# rebuilt from the log, as CrashMonkey does: per epoch (the writes between two
# flushes), all earlier epochs plus none, all, each prefix and a few seeded
# random subsets of the epoch's writes. Each state is mounted (ext4 without a
# journal after e2fsck -fy, as a boot would) and checked:
#
#   - bob is byte for byte and mode for mode as he was;
#   - each user is whole or absent, and nothing else is in users but hidden
#     staging folders;
#   - a run that exited 0 has its user whole in every state that holds all
#     the writes up to the last flush before the run ended;
#   - e2fsck repairs nothing in a user's tree, and a journaled file system
#     needs no repair after its journal is replayed (its checker, run after
#     the state was mounted and unmounted, finds nothing);
#   - a retry makes an absent user whole, and says "User already exists" for
#     a whole one.
#
# The workloads, each recorded from a file system with users and users/bob
# made and synced (except where there is no users yet):
#
#   bob          new alice beside bob;
#   first        new alice as the first user, with no users;
#   race         new alice, new carol and a second new alice, all at once;
#   failed-first a first run that makes users and then fails (new carol
#                under a limit of 0 on file size), then new alice.
#
# On an overlay row (overlay-ext4 and so on) the recorded disk holds the
# lower folder, with users and bob, and the upper and work folders of an
# overlay over it, through which every run goes and every state is checked;
# each workload starts beside bob, and "first" gives way to
#
#   again        new alice over the whiteout that deleting a lower alice,
#                who had files of her own, left through the overlay: the move
#                makes the new folder opaque, and where that does not reach
#                the disk the lower alice's files show through.
#
# Usage: crash_states_test.sh QUORVEL_CLI BLOCKLOG [overlay-]ext4|ext4-nojournal|xfs|btrfs
#
# QUORVEL_CRASH_SEED sets the seed of the random subsets (printed at the
# start, so that a rerun draws the same ones); QUORVEL_CRASH_RANDOM, how many
# random subsets per epoch (16 by default). Runs differ in their timing, and
# so do their records: a workload with a failed state, and the one at hand
# when the test stops on an error or a signal, leaves its base image, log,
# recorded image, list of states and a note of how to replay them (with
#   blocklog replay IMAGE LOG SEED RANDOM MOUNTPOINT
# and "state N" written to MOUNTPOINT/control) in the folder that the line
# "kept for replay:" names: QUORVEL_KEEP, or a new quorvel-kept.* in TMPDIR.
#
# All workloads are recorded first; their states are then judged in three
# tiers, each over every workload: the states at a flush (none of the writes,
# and each epoch whole), where a run's flushed user must be; the prefixes of
# each epoch; the other subsets. With QUORVEL_TEST_BUDGET (seconds; CTest
# sets it well inside the time-out), the test stops judging once it is
# spent, and says how many states of how many it judged: it fails, with no
# verdict, where not even every state at a flush was judged; where those
# were, its verdict holds for the states judged, and a line "PARTIAL" says
# how many were left.
#
# A checker or a mount that cannot open the state's device, since something
# holds it, is the harness's failure, not the state's: the test tries again
# for a while, then names who holds the device and stops. After each
# state's unmount it waits until no file system holds the device (blocklog
# released), since a file system that outlives its unmount is mounted again
# by the next state, with its cached tree, and read half written by the
# checker; the last line says how often it had to wait. The broken copies
# of mutations/ that name a row of it show it failing without one of the
# command's flushes.

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 3)) || fail "usage: $0 QUORVEL_CLI BLOCKLOG [overlay-]ext4|ext4-nojournal|xfs|btrfs"
cli=$(realpath "$1")
blocklog=$2
kind=$3
# The file system on the recorded disk: the whole repository's, or the
# upper's of an overlay.
fs=${kind#overlay-}
overlay=false
[[ $fs == "$kind" ]] || overlay=true
need_fs "$fs"
! $overlay || need_overlay
[[ -x $blocklog ]] || skip "the block write log was not built (it needs libfuse3-dev)"
need_fuse
need_tools blockdev
case $fs in
  ext4) need_tools e2fsck ;;
  xfs) need_tools xfs_repair ;;
esac
seed=${QUORVEL_CRASH_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
random=${QUORVEL_CRASH_RANDOM:-16}
# shellcheck disable=SC2034 # for take_down, in lib/plumbing.sh
scratch_kind=$fs
umask 022
echo "$kind: seed $seed (QUORVEL_CRASH_SEED=$seed draws the same subsets again), $random random subsets per epoch"

# The run that fails once it has made users: its first write of a file
# goes past this limit on file size.
readonly failing_label=x1

whole=$(whole_user_manifest)
state_mnt=$scratch/state-mnt
# Where the overlay of each mounted state is, on an overlay row.
state_ovl=$scratch/state-ovl
problems=$scratch/problems
failures=0
epochs_total=0
states_total=0

# Each workload: what is made before the recording, and its runs, given as
# "label name" with a label of its own per run; "&" between runs starts the
# next at once, "then" after the one before ended.
workload_setup() {
  case $overlay:$1 in
    *:again) echo again ;;
    true:* | *:bob | *:race) echo bob ;;
    *) echo none ;;
  esac
}
workload_runs() {
  case $1 in
    bob | again) echo "a1 alice" ;;
    first) echo "a1 alice" ;;
    race) echo "a1 alice & c1 carol & a2 alice" ;;
    failed-first) echo "$failing_label carol then a1 alice" ;;
  esac
}

# Runs one run of the workload in the repository, and
# then marks the log with its label and exit status.
run_and_mark() {
  local repo=$1 control=$2 label=$3 name=$4 status=0
  (
    cd "$repo" || exit
    [[ $label != "$failing_label" ]] || ulimit -f 0
    "$cli" new "$name" </dev/null >/dev/null 2>"$scratch/stderr-$label"
  ) || status=$?
  echo "$status" >"$scratch/status-$label"
  echo "mark $label=$status" >"$control"
}

# Makes the image from which the workload is recorded: a fresh file system,
# with users and bob where the workload starts beside him, synced and
# unmounted cleanly.
make_base() {
  local image=$1 setup=$2 dev mnt=$scratch/base-mnt
  truncate -s "$(image_size "$fs")" "$image"
  attach_image dev "$image"
  make_fs "$fs" "$dev"
  mount_own "$dev" "$mnt"
  if $overlay; then
    make_lower "$mnt" "$setup"
  elif [[ $setup == bob ]]; then
    mkdir "$mnt/users"
    (cd "$mnt" && "$cli" new bob >/dev/null) || fail "making bob exited $?"
    [[ $(manifest "$mnt/users/bob") == "$whole" ]] || fail "bob is not whole"
  fi
  sync -f "$mnt"
  user_inodes "$mnt" >"$scratch/bob-inodes"
  take_down "$mnt" "$dev" "$image"
}

# On an overlay row, lays out the disk's lower folder, with users and bob,
# and its upper and work folders. Where the setup is "again", the lower also
# holds an alice with files of her own, deleted through the overlay: the
# upper's users then holds her whiteout.
make_lower() {
  local mnt=$1 setup=$2 ovl=$scratch/base-ovl
  mkdir -p "$mnt/lower/users" "$mnt/upper" "$mnt/work"
  (cd "$mnt/lower" && "$cli" new bob >/dev/null) || fail "making bob exited $?"
  [[ $setup == again ]] || return 0
  (cd "$mnt/lower" && "$cli" new alice >/dev/null) || fail "making the lower alice exited $?"
  echo "notes of the deleted alice" >"$mnt/lower/users/alice/meta/notes"
  echo "page of the deleted alice" >"$mnt/lower/users/alice/public/index.html"
  make_overlay "$mnt/lower" "$mnt/upper" "$mnt/work" "$ovl"
  rm -r "$ovl/users/alice"
  unmount_overlay "$ovl"
  [[ -c $mnt/upper/users/alice && $(stat -c %t:%T "$mnt/upper/users/alice") == 0:0 ]] ||
    fail "deleting the lower alice through the overlay left no whiteout"
}

# Where the runs of a state mounted at $1 go: the mount, or an overlay over
# its folders mounted at $2.
repository_of() {
  if $overlay; then echo "$2"; else echo "$1"; fi
}

# Records the workload's runs on a copy of the base image, the work image,
# into the log; the unmount at the end is logged after the end of the runs.
record() {
  local workload=$1 log=$2 work=$3 fuse=$scratch/record
  local dev mnt=$scratch/record-mnt label name step pids=()
  blocklog_up record "$fuse" "$work" "$log"
  attach_image dev "$fuse/disk"
  mount_own "$dev" "$mnt" -o "$(mount_options "$fs")"
  if $overlay; then
    make_overlay "$mnt/lower" "$mnt/upper" "$mnt/work" "$scratch/record-ovl"
    # The overlay's mount empties its work folder; that reaches the disk
    # before the runs, as on a system where the overlay has long been up.
    sync -f "$mnt"
  fi
  echo "mark mounted" >"$fuse/control"
  # shellcheck disable=SC2046 # one word each
  set -- $(workload_runs "$workload")
  while (($# > 0)); do
    label=$1 name=$2
    shift 2
    step=${1:-then}
    (($# == 0)) || shift
    run_and_mark "$(repository_of "$mnt" "$scratch/record-ovl")" "$fuse/control" "$label" "$name" &
    pids+=($!)
    if [[ $step == "then" ]]; then
      wait "${pids[@]}"
      pids=()
    fi
  done
  ((${#pids[@]} == 0)) || wait "${pids[@]}"
  echo end >"$fuse/control"
  ! $overlay || unmount_overlay "$scratch/record-ovl"
  take_down "$mnt" "$dev" "$fuse/disk"
  blocklog_down "$fuse"
}

# The labels and user names of the workload's runs, one "label name" a line.
workload_users() {
  workload_runs "$1" | tr '&' '\n' | sed 's/ then /\n/g' | awk 'NF == 2 { print $1, $2 }'
}

# What the runs did while recorded, as far as the test can tell: the runs
# that must succeed did, and the race has one winner.
check_recording() {
  local workload=$1 label name status winners=0
  while read -r label name; do
    status=$(cat "$scratch/status-$label")
    case $workload:$label in
      failed-first:x1)
        ((status != 0)) || fail "$workload: the run past the limit on file size exited 0"
        ;;
      race:a*)
        ((status != 0)) || winners=$((winners + 1))
        ;;
      *)
        ((status == 0)) || fail "$workload: run $label ($name) exited $status while recorded: $(cat "$scratch/stderr-$label")"
        ;;
    esac
  done < <(workload_users "$workload")
  [[ $workload != race ]] || ((winners == 1)) ||
    fail "race: $winners of the two alice runs exited 0"
}

# Checks the state mounted at $mnt; prints its problems, one a line.
check_tree() {
  local workload=$1 covered=$2 mnt=$3 setup label name found status
  setup=$(workload_setup "$workload")
  if [[ $setup != none ]]; then
    [[ -d $mnt/users ]] || echo "users is gone"
    [[ $(manifest "$mnt/users/bob" 2>&1) == "$whole" ]] || echo "bob changed"
  fi
  declare -A users=()
  while read -r label name; do
    users[$name]=1
    found=$(user_state "$mnt/users/$name" "$whole")
    if [[ $found == partial ]]; then
      echo "$name is partial"
      continue
    fi
    status=$(cat "$scratch/status-$label")
    if [[ $found == absent && $status == 0 && ,$covered, == *",$label=0,"* ]]; then
      echo "$name is absent, though run $label exited 0 and every write up to its last flush is in"
    fi
  done < <(workload_users "$workload")
  [[ $setup == none ]] || users[bob]=1
  [[ -d $mnt/users ]] || return 0
  unexpected_entries "$mnt/users" users
}

# Retries each user's run in the state mounted at $mnt; prints its problems.
retry_users() {
  local workload=$1 mnt=$2 name before status
  for name in $(workload_users "$workload" | awk '{ print $2 }' | sort -u); do
    before=absent
    [[ ! -e $mnt/users/$name ]] || before=whole
    status=0
    (cd "$mnt" && "$cli" new "$name" </dev/null >/dev/null 2>"$scratch/stderr-retry") || status=$?
    if [[ $before == absent ]]; then
      ((status == 0)) || echo "the retry of $name exited $status: $(tail -n 1 "$scratch/stderr-retry")"
    else
      ((status == 1)) && [[ $(tail -n 1 "$scratch/stderr-retry") == "User already exists" ]] ||
        echo "the retry of whole $name exited $status: $(tail -n 1 "$scratch/stderr-retry")"
    fi
    [[ $(manifest "$mnt/users/$name" 2>&1) == "$whole" ]] ||
      echo "$name is not whole after the retry"
  done
}

# Checks one crash state, served on the loop device, mounted at $state_mnt;
# writes its problems, one a line, to the file $problems.
check_state() {
  local workload=$1 covered=$2 dev=$3 image=$4 mnt=$state_mnt status repo
  : >"$problems"
  if [[ $fs == ext4-nojournal ]]; then
    fs_check "$fs" repair "$dev" "$scratch/fsck.log" ||
      fail "$kind: e2fsck could not check state $current_state ($fsck_status): the harness failed, not the state"
    # 1 and 2 say that it repaired what it found; 4, that it could not.
    if ((fsck_status >= 4)); then
      echo "e2fsck could not repair it ($fsck_status):"
      grep -vE '^(Pass [0-9]|e2fsck [0-9]|$)' "$scratch/fsck.log" | head -n 5
      return
    fi >>"$problems"
  fi
  mount_state "$dev" "$mnt" || {
    echo "it does not mount: $(tail -n 1 "$scratch/mount.log")" >>"$problems"
    return
  }
  require_own_mount "$mnt" "$dev" "$image"
  if [[ $fs == ext4-nojournal ]]; then
    # A user's tree is bob's from before, and whatever is in a user's folder
    # now; the staging folders of runs cut short are e2fsck's to mend.
    user_inodes "$mnt" | cat - "$scratch/bob-inodes" >"$scratch/inodes"
    e2fsck_user_damage "$scratch/fsck.log" "$scratch/inodes" 'alice|bob|carol' |
      sed 's/^/e2fsck repaired a user: /' >>"$problems"
  fi
  repo=$(repository_of "$mnt" "$state_ovl")
  if $overlay && ! make_overlay "$mnt/lower" "$mnt/upper" "$mnt/work" "$repo" 2>"$scratch/mount.log"; then
    echo "the overlay does not mount: $(tail -n 1 "$scratch/mount.log")" >>"$problems"
  else
    check_tree "$workload" "$covered" "$repo" >>"$problems"
    [[ -s $problems ]] || retry_users "$workload" "$repo" >>"$problems"
    ! $overlay || unmount_overlay "$repo"
  fi
  unmount_image "$mnt" "$dev" "$image"
  wait_released "$dev"
  [[ $fs != btrfs ]] || forget_btrfs "$dev" "$image"
  # What the journal's replay left, and the retries made, must be sound.
  [[ $fs == ext4-nojournal ]] && return
  fs_check "$fs" read-only "$dev" "$scratch/fsck.log" ||
    fail "$kind: the checker could not check state $current_state ($fsck_status): the harness failed, not the state"
  if ((fsck_status != 0)); then
    echo "its checker finds damage after the journal's replay ($fsck_status):"
    grep -vE '^(Phase|        - |Pass [0-9]|e2fsck [0-9]|$)' "$scratch/fsck.log" | head -n 5
  fi >>"$problems"
}

# Mounts a state; where its device is busy, tries again for a while, and
# then says who holds it and fails: a state that cannot be mounted for that
# is the harness's failure, not the state's. Returns 1 where the state
# itself does not mount, with mount's words in $scratch/mount.log.
mount_state() {
  local dev=$1 mnt=$2 tries
  for ((tries = 1; tries <= 10; tries++)); do
    mount -o "$(mount_options "$fs")" "$dev" "$mnt" 2>"$scratch/mount.log" && return 0
    grep -qi busy "$scratch/mount.log" || return 1
    sleep "0.$tries"
  done
  cat "$scratch/mount.log" >&2
  holders_of "$dev" | sed 's/^/    /' >&2
  fail "$kind: state $current_state could not be mounted, its device is busy: the harness failed, not the state"
}

# Lists the workload's crash states by tier, one "tier n epoch subset
# covered" a line, tier by tier: 1 for the states at a flush (the image
# before the first write, and each epoch with all its writes), where a run
# that exited must have its user; 2 for each prefix of an epoch, as a disk
# that keeps its writes in order would leave; 3 for the other subsets.
list_states() {
  "$blocklog" states "$1" "$seed" "$random" | awk '
    {
      tier = 3
      if ($3 == "none" || $3 == "all") tier = 1
      else {
        set = $3
        sub(/^\{/, "", set)
        sub(/\}\/.*$/, "", set)
        count = split(set, position, ",")
        tier = 2
        for (i = 1; i <= count; i++) if (position[i] != i - 1) tier = 3
      }
      print tier, $0
    }' | sort -s -n -k1,1
}

# Replays the workload's crash states of one tier and checks each, until the
# test's budget is spent, which it notes in out_of_budget. After tier 1,
# with all its writes, the replay must be the work image as the recording
# left it.
out_of_budget=false
replay_tier() {
  local workload=$1 tier=$2 fuse=$scratch/replay dev t n epoch subset covered
  local states=$scratch/$workload.states
  grep -q "^$tier " "$states" || return 0
  blocklog_up replay "$fuse" "$scratch/$workload-base.img" "$scratch/$workload.log" "$seed" "$random"
  attach_image dev "$fuse/disk"
  mkdir -p "$state_mnt"
  on_exit "unmount_own '$state_mnt' '$dev'"
  while read -r t n epoch subset covered; do
    [[ $t == "$tier" ]] || continue
    if out_of_time 0; then
      out_of_budget=true
      break
    fi
    current_state=$n
    echo "state $n" >"$fuse/control"
    blockdev --flushbufs "$dev"
    check_state "$workload" "$covered" "$dev" "$fuse/disk"
    # A disk whose server has gone answers with errors that no state made.
    blocklog_serving "$fuse" ||
      fail "$kind: the block write log ended during state $n: the harness failed, not the state"
    judged[$workload]=$((${judged[$workload]} + 1))
    if [[ -s $problems ]]; then
      flunk "$workload: state $n (epoch $epoch, subset $subset, seed $seed):"
      sed 's/^/    /' "$problems"
      failed_states[$workload]+=" $n"
    fi
  done <"$states"
  current_state=""
  if ((tier == 1)) && ! $out_of_budget; then
    echo "state all" >"$fuse/control"
    blockdev --flushbufs "$dev"
    cmp -s "$dev" "$scratch/$workload-work.img" || {
      flunk "$workload: the base image with all the logged writes is not the recorded image"
      failed_states[$workload]+=" all"
    }
  fi
  detach_own "$dev" "$fuse/disk"
  blocklog_down "$fuse"
}

list_log() { "$blocklog" list "$1"; }

flunk() {
  echo "FAIL: $kind: $*"
  failures=$((failures + 1))
}

# Keeps what replays the workload's failed states, or the state the test
# was at when it stopped: its base image, its log, the image as the
# recording left it, its list of states, and how to replay them.
keep_workload() {
  local workload=$1 why=$2
  [[ -n $workload && -e $scratch/$workload-base.img ]] || return 0
  cat >"$scratch/$workload.replay" <<EOF
$kind: $workload: $why
seed $seed, $random random subsets per epoch; to serve state N (of $kind.$workload.states):
  blocklog replay $kind.$workload-base.img $kind.$workload.log $seed $random MOUNTPOINT &
  echo "state N" >MOUNTPOINT/control
then attach MOUNTPOINT/disk to a loop device and mount it.
EOF
  keep_for_replay "$kind" "$scratch/$workload-base.img" "$scratch/$workload.log" \
    "$scratch/$workload-work.img" "$scratch/$workload.replay" "$scratch/$workload.states"
}

# Keeps every workload with failed states.
keep_failed() {
  local workload
  for workload in "${!failed_states[@]}"; do
    keep_workload "$workload" "failed states:${failed_states[$workload]}"
  done
}

current_workload="" current_state=""
# shellcheck disable=SC2016 # expanded when the test stops
on_abort 'keep_failed; keep_workload "$current_workload" "the test stopped${current_state:+ at state $current_state}"'

declare -A judged=() failed_states=()
workloads=(bob first race failed-first)
! $overlay || workloads=(bob again race failed-first)
for workload in "${workloads[@]}"; do
  current_workload=$workload
  make_base "$scratch/$workload-base.img" "$(workload_setup "$workload")"
  cp --sparse=always "$scratch/$workload-base.img" "$scratch/$workload-work.img"
  record "$workload" "$scratch/$workload.log" "$scratch/$workload-work.img"
  check_recording "$workload"
  list_states "$scratch/$workload.log" >"$scratch/$workload.states"
  list_log "$scratch/$workload.log" | sed '/^end$/q' >"$scratch/records"
  epochs=$(awk '$4 != "none" { seen[$3] } END { print length(seen) }' "$scratch/$workload.states")
  n=$(wc -l <"$scratch/$workload.states")
  echo "$kind: $workload: $(grep -c '^write' "$scratch/records") writes," \
    "$(grep -c '^fsync' "$scratch/records") flushes, $epochs epochs, $n states"
  epochs_total=$((epochs_total + epochs))
  states_total=$((states_total + n))
  judged[$workload]=0
done

# Every workload's states at its flushes first, then the prefixes, then the
# other subsets: a test that runs out of time has judged what holds most.
tiers_done=0
for tier in 1 2 3; do
  for workload in "${workloads[@]}"; do
    current_workload=$workload
    replay_tier "$workload" "$tier"
    ! $out_of_budget || break 2
  done
  tiers_done=$tier
done
# shellcheck disable=SC2034 # read by the abort hook: every workload is judged
current_workload=""

judged_total=0
for workload in "${workloads[@]}"; do
  judged_total=$((judged_total + ${judged[$workload]}))
  echo "$kind: $workload: ${judged[$workload]} of $(wc -l <"$scratch/$workload.states") states judged"
done
echo "$kind: $epochs_total epochs, $judged_total of $states_total states judged, $failures failed (seed $seed);" \
  "$held_after_unmount times a state's device was still held after its unmount, and waited for"
((failures == 0)) || fail "$kind: $failures crash states failed"
((tiers_done > 0)) ||
  fail "$kind: out of time (QUORVEL_TEST_BUDGET=$test_budget s) before every state at a flush was judged: $judged_total of $states_total states judged, no verdict"
((judged_total == states_total)) ||
  echo "$kind: PARTIAL: out of time (QUORVEL_TEST_BUDGET=$test_budget s): every state at a flush judged$( ((tiers_done < 2)) || echo ', and every prefix'), $((states_total - judged_total)) other states not; run it alone to judge them all"
