#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A power loss leaves the user's folder whole or absent, never partial, and
# leaves a user already there as he was. Every case has a folder of its own
# as the working directory of its run, on a scratch file system of the kind
# given, and starts beside an existing user bob, or as the first user of a
# repository. The cases come in three rounds, each on a fresh file system
# that loses its power once, right after the round's last run:
#
#   killed     a run killed at each of its system calls in turn (strace
#              fault injection), from both starting states;
#   done-bob   a completed run beside bob;
#   done-first a completed run as the first user.
#
# The completed runs have rounds of their own, so that no later run's
# flushes save them. After the replay, each case's tree is checked, and the
# run is retried: where alice is absent it must make her whole, where she is
# whole it must say "User already exists".
#
# Usage: power_loss_test.sh QUORVEL_CLI ext4|ext4-nojournal|xfs|btrfs
#
# The broken copies of mutations/ (flush-users-after-move, flush-none and
# others) show it failing without the command's flushes.
#
# With QUORVEL_TEST_BUDGET (seconds; CTest sets it well inside the
# time-out), the killed runs stop once half of the budget left is spent, the
# runs killed at a flush, at the rename or at the call after one going
# first; the completed runs always run. The test says how many cases of how
# many it ran, and "PARTIAL" where some were left. A round with a failed
# check, or at hand when the test stops on an error or a signal, leaves the
# image as its power loss left it and its list of cases in the folder that
# the line "kept for replay:" names (QUORVEL_KEEP, or a new quorvel-kept.*
# in TMPDIR).

source "$(dirname "$0")/lib/plumbing.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI ext4|ext4-nojournal|xfs|btrfs"
cli=$(realpath "$1")
kind=$2
need_fs "$kind"
need_tools strace
umask 022

# Calls that the C library makes on its own, whatever the program does.
readonly LIBC_CALLS='^(exit_group|mmap|munmap|mremap|madvise|brk)$'
readonly FLUSH_CALLS='^(fsync|fdatasync|sync_file_range|syncfs|sync)$'

failures=0
flunk() {
  echo "FAIL: $kind: $*"
  failures=$((failures + 1))
}

whole=$(whole_user_manifest)

# Runs a command in a folder; sets run_status and keeps its stderr in
# $scratch/stderr, off the file system under test.
run_in() {
  local dir=$1
  shift
  run_status=0
  # The outer subshell takes the shell's note of a killed child.
  (cd "$dir" && "$@" </dev/null 2>"$scratch/stderr") 2>/dev/null || run_status=$?
}

# Traces one run from the starting state (bob or first) and writes its calls
# from the program's own start on, one per line, as "name total k": the
# call's name, its occurrence in the whole run (what strace's when= counts),
# and its occurrence after the C library's start.
trace_calls() {
  local start=$1
  local dir=$scratch_mnt/trace-$start
  mkdir -p "$dir"
  [[ $start == first ]] || run_in "$dir" "$cli" new bob
  run_in "$dir" strace -o "$scratch/trace-$start.txt" "$cli" new alice
  ((run_status == 0)) || fail "the traced run exited $run_status"
  awk -v libc="$LIBC_CALLS" '
    /^[a-z_0-9]+\(/ {
      name = substr($0, 1, index($0, "(") - 1)
      total[name]++
      if (name == "poll") started = 1
      if (!started || name ~ libc) next
      mine[name]++
      print name, total[name], mine[name]
    }' "$scratch/trace-$start.txt"
}

# Writes the killed cases of a starting state, one line each: folder,
# starting state, the tree expected after the power loss, and the call the
# run is killed at (name, strace's count, occurrence after the start).
# Killed up to the rename, the run leaves no user; killed after its last
# flush, a whole one; killed between them, either.
killed_cases() {
  local start=$1 calls=$scratch/calls-$1 rename last_flush name total k i=0 expect
  trace_calls "$start" >"$calls"
  rename=$(awk '$1 ~ /^rename/ { print NR; exit }' "$calls")
  last_flush=$(awk -v f="$FLUSH_CALLS" '$1 ~ f { n = NR } END { print n + 0 }' "$calls")
  [[ -n $rename ]] || fail "the traced run has no rename"
  while read -r name total k; do
    i=$((i + 1))
    if ((i <= rename)); then
      expect=absent
    elif ((i > last_flush && last_flush > rename)); then
      expect=whole
    else
      expect=whole_or_absent
    fi
    echo "$start-killed-$i $start $expect $name $total $k"
  done <"$calls"
}

# Sets up a case's folder: bob beside, made by the command, or no users
# folder at all.
prepare_case() {
  local dir=$1 start=$2
  mkdir -p "$dir"
  [[ $start == bob ]] || return 0
  run_in "$dir" "$cli" new bob
  ((run_status == 0)) || fail "making bob in $dir exited $run_status"
  [[ $(manifest "$dir/users/bob") == "$whole" ]] || fail "bob in $dir is not whole"
}

# Runs a case: the completed run, or the run
# killed at its call.
run_case() {
  local dir=$scratch_mnt/$1 name=${4:-} total=${5:-} k=${6:-}
  if [[ -z $name ]]; then
    run_in "$dir" "$cli" new alice
    ((run_status == 0)) || fail "$1: the completed run exited $run_status"
    return
  fi
  run_in "$dir" strace -qq -o /dev/null \
    -e "inject=$name:signal=SIGKILL:when=$total" "$cli" new alice
  # 137 is strace's own death by SIGKILL, which it passes on from the run.
  ((run_status == 137)) ||
    fail "$1: the run was not killed at $name #$k (exit $run_status)"
}

# Finds what e2fsck repaired inside a user's tree, and notes it in
# repaired[case] for each case's check. The users' trees are known by their
# inode numbers from before the power loss and after the replay.
declare -A repaired
read_fsck_log() {
  repaired=()
  [[ $kind == ext4-nojournal ]] || return 0
  local damage number path
  user_inodes "$replay_mnt" | cat - "$scratch/inodes-before" | sort -u >"$scratch/inodes"
  damage=$(e2fsck_user_damage "$replay_fsck_log" "$scratch/inodes" 'alice|bob')
  if [[ -z $damage ]]; then
    ok "$kind: $1, then power lost: e2fsck repaired nothing in a user's folder ($(grep -c 'Fix? yes' "$replay_fsck_log") fixes, all to its own counts and bitmaps or to staging folders)"
    return 0
  fi
  echo "--- e2fsck repaired users' folders:"
  echo "$damage"
  echo "--- all that e2fsck said:"
  cat "$replay_fsck_log"
  for number in $(grep -oE "[Ii]node [0-9]+|\([0-9]+\)" <<<"$damage" | tr -dc '0-9\n' | sort -u); do
    while read -r path; do
      repaired[${path%%/*}]+=" ${path#*/}"
    done < <(awk -v n="$number" '$1 == n { print $2 }' "$scratch/inodes")
  done
}

# Checks one case's tree after the power loss, and retries its run. Prints
# one line saying what it checked, or what went wrong and the tree found.
check_case() {
  local dir=$replay_mnt/$1 start=$2 expect=${3//_/ } name=${4:-} k=${6:-}
  local label problem="" found entry retry bob_note=""
  if [[ $start == bob ]]; then label="bob beside, "; else label="first user, "; fi
  if [[ -z $name ]]; then
    label+="completed run, then power lost"
  else
    label+="killed at $name #$k, then power lost"
  fi

  found=$(user_state "$dir/users/alice" "$whole")
  [[ $expect == *"$found"* ]] || problem="alice $found where $expect was expected"
  [[ -z ${repaired[$1]:-} ]] || problem+="${problem:+; }e2fsck had to repair${repaired[$1]}"
  if [[ $start == bob ]]; then
    if [[ $(manifest "$dir/users/bob" 2>&1) == "$whole" ]]; then
      bob_note=", bob as he was"
    else
      problem+="${problem:+; }bob changed"
    fi
  fi
  if [[ -d $dir/users ]]; then
    for entry in "$dir"/users/* "$dir"/users/.[!.]*; do
      [[ -e $entry || -L $entry ]] || continue
      entry=${entry##*/}
      [[ $entry == alice || $entry == bob || $entry =~ $STAGING_NAME ]] ||
        problem+="${problem:+; }unexpected entry users/$entry"
    done
  elif [[ $start == bob ]]; then
    problem+="${problem:+; }users is gone"
  fi

  if [[ -z $problem ]]; then
    run_in "$dir" "$cli" new alice
    if [[ $found == absent ]]; then
      retry="retry made her whole"
      ((run_status == 0)) || problem="the retry exited $run_status"
      [[ $(manifest "$dir/users/alice" 2>&1) == "$whole" ]] ||
        problem+="${problem:+; }the retry did not make alice whole"
    else
      retry='retry said "User already exists"'
      ((run_status == 1)) || problem="the retry exited $run_status"
      [[ $(tail -n 1 "$scratch/stderr") == "User already exists" ]] ||
        problem+="${problem:+; }the retry said: $(tail -n 1 "$scratch/stderr")"
      [[ $(manifest "$dir/users/alice") == "$whole" ]] ||
        problem+="${problem:+; }the retry changed alice"
    fi
  fi

  if [[ -z $problem ]]; then
    ok "$kind: $label: alice $found, $retry$bob_note"
  else
    flunk "$label: $problem"
    echo "--- tree found in $dir:"
    find "$dir" -printf '%M %s %p\n' | LC_ALL=C sort -k3
  fi
}

# Runs a round, named first, on the scratch file system that is up: sets up
# the cases listed in the file given second, makes that durable, runs them,
# cuts the power, replays, and checks each case. Where the test has a
# budget and the third argument is "budgeted", the runs stop once half of
# what was left of it when the round began is spent, so that the power
# loss, the checks and the later rounds fit; only the cases that ran are
# checked. The image as the power loss left it is kept for replay where a
# check fails or the test stops.
round() {
  local what=$1 cases=$2 line dir start before=$failures ran=$2.ran run_until="" lost
  [[ -z $test_budget || ${3:-} != budgeted ]] || run_until=$(((SECONDS + test_budget) / 2))
  while read -r dir start _; do
    prepare_case "$scratch_mnt/$dir" "$start"
  done <"$cases"
  sync -f "$scratch_mnt"
  : >"$ran"
  while read -r line; do
    [[ -z $run_until ]] || ((SECONDS < run_until)) || break
    # shellcheck disable=SC2086
    run_case $line
    echo "$line" >>"$ran"
  done <"$cases"
  cases_run=$((cases_run + $(wc -l <"$ran")))
  cases_total=$((cases_total + $(wc -l <"$cases")))
  user_inodes "$scratch_mnt" >"$scratch/inodes-before"
  power_loss
  lost=$scratch/${what//[^a-z]/-}.img
  cp --sparse=always --reflink=auto "$replay_image" "$lost"
  on_abort "keep_for_replay '$kind-${what//[^a-z]/-}' '$lost' '$ran'"
  replay
  read_fsck_log "$what"
  while read -r line; do
    # shellcheck disable=SC2086
    check_case $line
  done <"$ran"
  if ((failures > before)); then
    keep_for_replay "$kind-${what//[^a-z]/-}" "$lost" "$ran"
    replay_fsck_report
  fi
  replay_done
  rm -f "$lost"
}

# Puts first the cases killed at a flush or a rename, or at the call right
# after one: there the tree expected changes.
boundaries_first() {
  awk -v f="$FLUSH_CALLS" '
    { line[NR] = $0; call[NR] = $4 }
    END {
      for (i = 1; i <= NR; i++) {
        first = call[i] ~ f || call[i] ~ /^rename/ || (i > 1 && (call[i - 1] ~ f || call[i - 1] ~ /^rename/))
        print (first ? 1 : 2), line[i]
      }
    }' "$1" | sort -s -n -k1,1 | cut -d' ' -f2-
}

cases_run=0 cases_total=0
scratch_up "$kind" killed
{
  killed_cases bob
  killed_cases first
} >"$scratch/killed-cases-in-turn"
boundaries_first "$scratch/killed-cases-in-turn" >"$scratch/killed-cases"
round "killed runs" "$scratch/killed-cases" budgeted

for start in bob first; do
  scratch_up "$kind" "done-$start"
  echo "$start-done $start whole" >"$scratch/done-$start-cases"
  round "completed run ($start)" "$scratch/done-$start-cases"
done

echo "$kind: $cases_run of $cases_total cases run and checked, $failures failed"
((failures == 0)) || fail "$kind: $failures checks failed"
((cases_run == cases_total)) ||
  echo "$kind: PARTIAL: out of time (QUORVEL_TEST_BUDGET=$test_budget s): every completed run checked, $((cases_total - cases_run)) of the killed runs not (those at a flush or the rename went first); run it alone to check them all"
