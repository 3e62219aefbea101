#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A users that the members of a group may write, and one of them hostile: a
# run of root's makes the user newbie while the member (tests/harness/member.sh, an
# account of its own by number alone) swaps entries under the run's staging
# name, or renames another account's user to a staging name before the
# advised clean-up. strace holds the run at the call before which the member
# acts, for long enough that the member always gets there first. Each attack
# is tried in a users that is group-writable (2775) and in one that is also
# sticky (3775). On the bindfs rows the work folder is mounted twice with
# bindfs, which serves a call on an open folder by the path it last knew: the
# run works through the first mount and the member renames through the
# second, behind the first one's back. In every case:
#   - the folders of the third account, carol, are as they were, if perhaps
#     under another name: nothing was written in them, none was removed;
#   - the run exits 0 only where users/newbie is the staging folder that it
#     made, whole;
#   - in a sticky users, the run makes newbie whole, and every user of
#     carol's stands under its own name.
#
# Usage: hostile_member_test.sh QUORVEL_CLI MANUAL_PAGE
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI MANUAL_PAGE"
cli=$(realpath "$1")
need_root
need_fuse
need_tools strace setpriv man bindfs findmnt
umask 022

readonly member=4242 group=4242 carol=4243
# Long enough that the member, which polls the run's trace, always acts while
# the run is held; short enough to keep the table quick.
readonly hold=1000000
# The clean-up of staging folders that the manual page advises, as its
# example shows it, run in the folder that holds users.
advised_cleanup=$(MANWIDTH=1000 man -l "$2" 2>/dev/null |
  sed -n '/^ *\$ find users /,/+$/p' | sed 's/^ *\$ //')
[[ -n $advised_cleanup ]] || fail "the manual page shows no clean-up with find"
cleanup() { bash -c "$advised_cleanup"; }
# The member must reach the folders the test makes, and its own script,
# which is copied there: the source tree may sit in a folder closed to others.
chmod 0755 "$scratch"
member_script=$scratch/member.sh
install -m 0755 "$(dirname "$0")/harness/member.sh" "$member_script"

# Which of a run's openat calls opens its staging folder, read off a run of
# its own: a build with sanitizers opens files of its own before main.
staging_open=$(
  mkdir -p "$scratch/count/users" && cd "$scratch/count" &&
    strace -qq -e trace=openat -o "$scratch/count/trace" "$cli" new counted \
      2>/dev/null &&
    grep -nE -m 1 '^openat\([^,]+, "\.quorvel-staging-' "$scratch/count/trace" |
    cut -d: -f1
) || true
[[ -n $staging_open ]] || fail "a run's trace shows no open of its staging folder"

# Each case: the attack, the calls of the run that strace holds (held while
# the member acts), carol's folder that the member uses, and where the run
# and the member work (local: in the folder itself; bindfs: through two
# mounts of it).
cases=(
  "folder-before-open|mkdirat:delay_exit=$hold:when=1|carol-private|local"
  "symlink-before-open|mkdirat:delay_exit=$hold:when=1 openat:delay_exit=$hold:when=$staging_open|carol-empty|local"
  "tree-before-rename|renameat2:delay_enter=$hold:when=1|carol-private|local"
  "symlink-before-rename|renameat2:delay_enter=$hold:when=1|carol-private|local"
  "name-then-swap|renameat2:delay_enter=$hold:when=1|carol|local"
  "name-then-swap|renameat2:delay_enter=$hold:when=1|carol|bindfs"
  "user-to-staging||carol|local"
)

# Carol's folders, one per line: inode, name and the manifest's digest.
carol_folders() {
  local entry
  for entry in "$1"/* "$1"/.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    [[ $(stat -c %u "$entry") == "$carol" ]] || continue
    printf '%s %s %s\n' "$(stat -c %i "$entry")" "${entry##*/}" \
      "$(manifest "$entry" | sha256sum | cut -c1-16)"
  done | sort
}

# Makes the work folder of one case: users, with carol's whole user carol, a
# private folder with a file in it, and an empty one.
set_up() {
  local work=$1 mode=$2
  mkdir -p "$work/users" "$work/member"
  chown "$member:$group" "$work/member"
  chown "root:$group" "$work/users"
  chmod "$mode" "$work/users"
  (cd "$work" && "$cli" new carol 2>/dev/null) || fail "could not make carol"
  manifest "$work/users/carol" >"$work/whole"
  mkdir -m 0700 "$work/users/carol-private" "$work/users/carol-empty"
  echo "dear diary" >"$work/users/carol-private/diary"
  chown -R "$carol:$carol" "$work/users/carol" "$work/users/carol-private" \
    "$work/users/carol-empty"
}

# The victim and member processes still running, by pid: only these are
# ended when the test ends early, so that no pid reused since is touched.
declare -A running=()
stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
on_exit stop_running

# Runs the member's attack through the folder MEMBER_AT, and beside it, where
# `holds` names calls, root's run of `new newbie` under strace through RUN_AT;
# sets `status` to the run's exit status.
attack() {
  local work=$1 attack=$2 holds=$3 foreign=$4 run_at=$5 member_at=$6 \
    injections=() call victim member_pid
  for call in $holds; do injections+=(-e "inject=$call"); done
  : >"$work/trace"
  if [[ -n $holds ]]; then
    (cd "$run_at" && exec strace -qq -o "$work/trace" "${injections[@]}" \
      "$cli" new newbie 2>"$work/stderr") &
    victim=$!
    running[$victim]=victim
  fi
  setpriv --reuid="$member" --regid="$group" --clear-groups \
    bash "$member_script" "$attack" "$member_at/users" "$work/trace" \
    "$member_at/users/$foreign" "$work/member/record" >"$work/member.log" 2>&1 &
  member_pid=$!
  running[$member_pid]=member
  status=0
  wait "$member_pid" || status=$?
  unset "running[$member_pid]"
  ((status == 0)) ||
    fail "$attack: the member failed: $(one_line_of "$work/member.log")"
  if [[ -n $holds ]]; then
    wait "$victim" || status=$?
    unset "running[$victim]"
  else
    (cd "$run_at" && cleanup)
  fi
}

one_line_of() { tr '\n' ';' <"$1"; }

# A run killed before its move leaves a whole staging folder, which the
# clean-up must remove.
leave_staging() {
  local work=$1
  # In a shell of its own, which says on its standard error that it was
  # killed.
  (
    cd "$work"
    strace -qq -o /dev/null -e inject=renameat2:signal=SIGKILL "$cli" new leftover || true
  ) 2>/dev/null
  compgen -G "$work/users/.quorvel-staging-*" >/dev/null ||
    fail "the killed run left no staging folder"
}

check_case() {
  local work=$1 attack=$2 sticky=$3 before=$4 after own newbie
  after=$(carol_folders "$work/users")
  # Names may change in a users that is not sticky; contents may not.
  [[ $(cut -d' ' -f1,3 <<<"$after") == "$(cut -d' ' -f1,3 <<<"$before")" ]] ||
    fail "$attack, $where, $sticky: carol's folders changed or went:" \
      "before: $(tr '\n' ';' <<<"$before") after: $(tr '\n' ';' <<<"$after")"
  if [[ $attack == user-to-staging ]]; then
    ! compgen -G "$work/users/.quorvel-staging-*" >/dev/null ||
      [[ $(stat -c %u "$work/users"/.quorvel-staging-*) != 0 ]] ||
      fail "$attack, $where, $sticky: the clean-up left root's staging folder"
  else
    own=$(cat "$work/member/record" 2>/dev/null) ||
      fail "$attack, $where, $sticky: the member never saw the run's staging folder"
    if ((status == 0)); then
      newbie=$(stat -c %i "$work/users/newbie" 2>/dev/null) || newbie=none
      [[ $newbie == "$own" ]] ||
        fail "$attack, $where, $sticky: the run exited 0, but users/newbie" \
          "($newbie) is not its staging folder ($own)"
      # carol was made by the same command in the same users, whose setgid
      # bit its folders took, as newbie's do.
      [[ $(manifest "$work/users/newbie") == "$(cat "$work/whole")" ]] ||
        fail "$attack, $where, $sticky: users/newbie is not a whole user"
    fi
  fi
  if [[ $sticky == shared ]]; then
    grep -q '^member: ' "$work/member.log" ||
      fail "$attack, $where, $sticky: every move of the member's was refused," \
        "so nothing was tested: $(one_line_of "$work/member.log")"
  else
    [[ $after == "$before" ]] ||
      fail "$attack, $where, $sticky: carol's folders were moved:" \
        "before: $(tr '\n' ';' <<<"$before") after: $(tr '\n' ';' <<<"$after")"
    if [[ $attack == name-then-swap ]]; then
      [[ $status == 1 && $(tail -n 1 "$work/stderr") == "User already exists" ]] ||
        fail "$attack, $where, $sticky: the run, whose user's name the member took," \
          "exited $status: $(tail -n 1 "$work/stderr")"
    elif [[ $attack != user-to-staging ]]; then
      ((status == 0)) ||
        fail "$attack, $where, $sticky: the run exited $status: $(tail -n 1 "$work/stderr")"
    fi
  fi
}

for sticky in shared sticky; do
  mode=2775
  [[ $sticky == shared ]] || mode=3775
  for entry in "${cases[@]}"; do
    IFS='|' read -r attack holds foreign where <<<"$entry"
    work=$scratch/$attack-$where-$sticky
    set_up "$work" "$mode"
    [[ $attack != user-to-staging ]] || leave_staging "$work"
    run_at=$work member_at=$work
    if [[ $where == bindfs ]]; then
      run_at=$work.run member_at=$work.member
      mount_bindfs "$work" "$run_at"
      mount_bindfs "$work" "$member_at"
    fi
    before=$(carol_folders "$work/users")
    attack "$work" "$attack" "$holds" "$foreign" "$run_at" "$member_at"
    check_case "$work" "$attack" "$sticky" "$before"
    said=""
    if [[ -s $work/stderr ]]; then
      said=$(tail -n 1 "$work/stderr" | grep -v '^new <name>' || true)
    fi
    what="run exit $status${said:+ ($said)}"
    [[ $attack != user-to-staging ]] || what="clean-up exit $status"
    ok "$attack, $where, users $mode: $what;" \
      "$(grep -c '^member: ' "$work/member.log" || true) of the member's moves went" \
      "through; carol's folders untouched"
  done
done
