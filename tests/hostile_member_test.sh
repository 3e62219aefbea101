#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A users that the members of a group may write, and one of them hostile: a
# run of root's makes the user newbie while the member (tests/harness/member.sh, an
# account of its own by number alone) swaps entries under the run's staging
# name, or renames another account's user to a staging name before the
# advised clean-up. strace holds the run at the call before which the member
# acts, for long enough that the member gets there first. Each attack is
# tried in a users that is group-writable (2775) and in one that is also
# sticky (3775), on a local disk and on bindfs: there the work folder is
# mounted twice, the run works through the first mount and the member
# through the second, behind the first one's back, and bindfs serves a call
# on an open folder by the path it last knew. In every case:
#   - the folders that are not the run's (carol's, root's folder notes and
#     the member's empty folder) are as they were, if perhaps under another
#     name, but for the one the documents say a run on bindfs writes into;
#   - the run exits 0 only where users/newbie is the staging folder that it
#     made, whole, and writes one line after the header where it fails;
#   - in 2775 the run exits 1 with the line, and leaves the folder swapped
#     in as it was or with root's files, that `cases` and `on_bindfs` give;
#   - in 3775 every move of the member's on another's entry is refused, the
#     run makes newbie whole, and every folder stands under its own name.
#
# Each row of 2775 but name-then-swap's, and symlink-before-open's on
# bindfs, fails on a broken copy of staging_tree.cc (or, for the clean-up,
# of the manual page); on bindfs the run's rename fails where a folder was
# swapped in after the check, so there the look after a failed rename stops
# the attack:
#   folder-before-open, carol's empty folder swapped in before the open:
#     local, the owner check of CheckOwnFolder skipped; bindfs, that and a
#     failed rename taken as moved without the look that the user's name
#     holds the tree, at once (the first stops it where the kernel's cached
#     attributes are gone by the open, the second where they still show the
#     run's folder, and either may happen);
#   same-owner-before-open, a folder of root's that holds a file: both, the
#     emptiness check (HoldsNothing) of CheckOwnFolder skipped;
#   symlink-before-open: local, the owner look of RemoveIfEmptyAndOurs
#     skipped; bindfs, none: the open fails on the link where the kernel's
#     cached entry for the staging name is gone by then (a second after the
#     mkdir, as long as the hold), and follows it to carol's folder where it
#     still stands; the owner check then looks again by the name, once the
#     cached attributes are gone, and refuses carol's folder, which the
#     member has put there in the link's place, or, where the member has not
#     done so yet, gets the link's attributes, and the kernel, which will
#     not see a folder turn into a link, fails it with EIO. Any of the three
#     may happen;
#   folder-after-check, the member's empty folder swapped in after the
#     check, tree-before-rename, symlink-before-rename: local, the look
#     after the rename skipped; bindfs, a failed rename taken as moved;
#   name-then-swap: none, as the rename refuses the name the member took
#     (RENAME_NOREPLACE, which the in-process tests hold);
#   user-to-staging: both, the manual's clean-up without -user.
# mutations/ names each row in a line "# Each:" of its entry.
# QUORVEL_HOSTILE_ROWS, an extended regular expression, runs only the rows
# whose line of the output it matches ("name-then-swap, bindfs, users 2775").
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
# The member is given its script and the run's trace by descriptor, and
# starts in the folder it works in, with paths relative to it: the folders
# above the scratch folder, TMPDIR's own among them, may be closed to others.
member_script=$(dirname "$0")/harness/member.sh
[[ -r $member_script ]] || fail "no member script at $member_script"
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

# The refusal of a staging folder that is not the one the run made.
readonly not_its_own="^Staging folder is not this run's own$"
# The look after the move, which finds something else under the user's name.
readonly moved_other="^Another entry was moved to the user's name$"

# Each case: the attack, the calls of the run that strace holds (held while
# the member acts), the folder that the member swaps in or renames, and the
# last line the run ends with in a users that is not sticky (an extended
# regular expression; none for the clean-up).
cases=(
  "folder-before-open;mkdirat:delay_exit=$hold:when=1;carol-empty;$not_its_own"
  "same-owner-before-open;mkdirat:delay_exit=$hold:when=1;notes;$not_its_own"
  "symlink-before-open;mkdirat:delay_exit=$hold:when=1 openat:delay_exit=$hold:when=$staging_open;carol-empty;^Could not create user: Not a directory$"
  "folder-after-check;mkdirat:delay_enter=$hold:when=2;member-empty;$moved_other"
  "tree-before-rename;renameat2:delay_enter=$hold:when=1;carol-private;$moved_other"
  "symlink-before-rename;renameat2:delay_enter=$hold:when=1;carol-private;$moved_other"
  "name-then-swap;renameat2:delay_enter=$hold:when=1;carol;^User already exists$"
  "user-to-staging;;carol;"
)
# Where bindfs, in a users that is not sticky, ends a run otherwise: each
# outcome it may have, one a line, as what the folder swapped in then holds
# ("as it was", or "root's files" where the run wrote into it), a bar, and
# the run's last line. Which one a swap before the open gets depends on
# whether the kernel still holds the attributes of the run's own folder
# under the staging name (a second, by default) when the run opens it.
declare -A on_bindfs=(
  [folder-before-open]="as it was|$not_its_own
root's files|$moved_other
root's files|$not_its_own"
  [symlink-before-open]="as it was|^(Could not create user: (Not a directory|Input/output error)|Staging folder is not this run's own)$"
  [folder-after-check]="root's files|$moved_other
root's files|$not_its_own"
  [tree-before-rename]="as it was|$not_its_own"
  [symlink-before-rename]="as it was|$not_its_own
as it was|^Could not create user: Invalid argument$"
  [name-then-swap]="as it was|^User already exists$"
)

# The folders that must come through as they were, one per line: inode, name
# and the manifest's digest. They are carol's, root's folder notes and the
# member's empty folder; all but the one given by inode, where the run may
# write.
kept_folders() {
  local entry inode
  for entry in "$1"/* "$1"/.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    inode=$(stat -c %i "$entry")
    [[ $inode != "${2:-}" ]] || continue
    [[ $(stat -c %u "$entry") == "$carol" || $inode == "${inode_of[notes]}" ||
      $inode == "${inode_of[member-empty]}" ]] || continue
    printf '%s %s %s\n' "$(stat -c %i "$entry")" "${entry##*/}" \
      "$(manifest "$entry" | sha256sum | cut -c1-16)"
  done | sort
}

# Makes the work folder of one case: users, with carol's whole user carol, a
# private folder of hers with a file in it, and an empty one; a folder of
# root's, the run's own account, with a file in it, notes; and an empty
# folder of the member's. Sets inode_of each of these by name.
set_up() {
  local work=$1 mode=$2
  mkdir -p "$work/users" "$work/member"
  chown "$member:$group" "$work/member"
  chown "root:$group" "$work/users"
  chmod "$mode" "$work/users"
  (cd "$work" && "$cli" new carol 2>/dev/null) || fail "could not make carol"
  manifest "$work/users/carol" >"$work/whole"
  mkdir -m 0700 "$work/users/carol-private" "$work/users/carol-empty" \
    "$work/users/notes"
  echo "dear diary" >"$work/users/carol-private/diary"
  echo "root's own" >"$work/users/notes/todo"
  chown -R "$carol:$carol" "$work/users/carol" "$work/users/carol-private" \
    "$work/users/carol-empty"
  mkdir -m 0755 "$work/users/member-empty"
  chown "$member:$group" "$work/users/member-empty"
  local name
  for name in carol carol-private carol-empty notes member-empty; do
    inode_of[$name]=$(stat -c %i "$work/users/$name")
  done
}
declare -A inode_of=()

# The victim and member processes still running, by pid: only these are
# ended when the test ends early, so that no pid reused since is touched.
declare -A running=()
stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
}
on_exit stop_running

# Runs the member's attack in the folder MEMBER_AT, and beside it, where
# `holds` names calls, root's run of `new newbie` under strace in RUN_AT;
# sets `status` to the run's exit status. Both folders show the work folder.
attack() {
  local work=$1 attack=$2 holds=$3 foreign=$4 run_at=$5 member_at=$6 \
    injections=() call victim member_pid
  for call in $holds; do injections+=(-e "inject=$call"); done
  : >"$work/trace"
  : >"$work/stderr"
  if [[ -n $holds ]]; then
    (cd "$run_at" && exec strace -qq -o "$work/trace" "${injections[@]}" \
      "$cli" new newbie 2>"$work/stderr") &
    victim=$!
    running[$victim]=victim
  fi
  # The trace is read in the folder itself, never through a mount, where
  # the kernel may show the member a size of a second ago.
  (cd "$member_at" && exec setpriv --reuid="$member" --regid="$group" \
    --clear-groups bash /dev/fd/3 "$attack" users /dev/fd/4 "users/$foreign" \
    member/record) 3<"$member_script" 4<"$work/trace" >"$work/member.log" 2>&1 &
  member_pid=$!
  running[$member_pid]=member
  status=0
  wait "$member_pid" || status=$?
  unset "running[$member_pid]"
  ((status == 0)) ||
    row_fails "the member failed: $(one_line_of "$work/member.log")"
  if [[ -n $holds ]]; then
    wait "$victim" || status=$?
    unset "running[$victim]"
  else
    (cd "$run_at" && cleanup)
  fi
}

one_line_of() { tr '\n' ';' <"$1"; }

# Fails the case at hand, named as its line of the output names it.
row_fails() { fail "$attack, $where, users $mode: $*"; }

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

# What the folder swapped in, found by its inode, holds after the case: as
# it was, or, where the run wrote into it by the path that bindfs last knew,
# root's files: the layout of a user, owned by root.
foreign_holds() {
  local work=$1 folder
  folder=$(find "$work/users" -mindepth 1 -maxdepth 1 -inum "${inode_of[$foreign]}")
  if [[ -z $folder ]]; then
    echo "gone"
  elif [[ $(manifest "$folder" | sha256sum) == "$foreign_was" ]]; then
    echo "as it was"
  elif [[ $(stat -c %u "$folder/meta/VERSION" "$folder/meta/base.html" \
    "$folder/public" 2>/dev/null | sort -u) == 0 ]]; then
    echo "root's files"
  else
    echo "other entries: $(find "$folder" -mindepth 1 -printf '%P ' | sort | one_line_of /dev/stdin)"
  fi
}

# Sets foreign_state to what the folder swapped in holds.
check_case() {
  local work=$1 said=$2 before=$3 after own newbie lines
  after=$(kept_folders "$work/users" "$spared")
  # Names may change in a users that is not sticky; contents may not.
  [[ $(cut -d' ' -f1,3 <<<"$after") == "$(cut -d' ' -f1,3 <<<"$before")" ]] ||
    row_fails "folders that are not the run's changed or went:" \
      "before: $(tr '\n' ';' <<<"$before") after: $(tr '\n' ';' <<<"$after")"
  if [[ $attack == user-to-staging ]]; then
    ! compgen -G "$work/users/.quorvel-staging-*" >/dev/null ||
      [[ $(stat -c %u "$work/users"/.quorvel-staging-*) != 0 ]] ||
      row_fails "the clean-up left root's staging folder"
  else
    own=$(cat "$work/member/record" 2>/dev/null) ||
      row_fails "the member never saw the run's staging folder"
    if ((status == 0)); then
      newbie=$(stat -c %i "$work/users/newbie" 2>/dev/null) || newbie=none
      [[ $newbie == "$own" ]] ||
        row_fails "the run exited 0, but users/newbie ($newbie) is not its" \
          "staging folder ($own)"
      # carol was made by the same command in the same users, whose setgid
      # bit its folders took, as newbie's do.
      [[ $(manifest "$work/users/newbie") == "$(cat "$work/whole")" ]] ||
        row_fails "users/newbie is not a whole user"
    fi
    lines=$(wc -l <"$work/stderr")
    ((lines == 3 + (status != 0))) ||
      row_fails "the run wrote $lines lines: $(one_line_of "$work/stderr")"
  fi
  foreign_state=$(foreign_holds "$work")
  if [[ $mode == 2775 ]]; then
    grep -q '^member: ' "$work/member.log" ||
      row_fails "every move of the member's was refused, so nothing was" \
        "tested: $(one_line_of "$work/member.log")"
    if [[ $attack == user-to-staging ]]; then
      [[ $foreign_state == "as it was" ]] || row_fails "users/$foreign holds $foreign_state"
      return
    fi
    [[ $status == 1 ]] || row_fails "the run exited $status ($said)"
    while IFS= read -r outcome; do
      [[ $foreign_state == "${outcome%%|*}" && $said =~ ${outcome#*|} ]] && break
      outcome=""
    done <<<"$outcomes"
    [[ -n $outcome ]] ||
      row_fails "the run said [$said] and users/$foreign holds $foreign_state," \
        "neither of which is one of: $(one_line_of <(echo "$outcomes"))"
    # Refused at the check, a run makes nothing under the user's name.
    [[ ${outcome#*|} != "$not_its_own" || ! -e $work/users/newbie ]] ||
      row_fails "the run refused its staging folder, but made users/newbie"
  else
    ! grep -q '^member: ' "$work/member.log" ||
      row_fails "a move of the member's went through: $(one_line_of "$work/member.log")"
    [[ $foreign_state == "as it was" ]] || row_fails "users/$foreign holds $foreign_state"
    [[ $after == "$before" ]] ||
      row_fails "folders that are not the run's were moved:" \
        "before: $(tr '\n' ';' <<<"$before") after: $(tr '\n' ';' <<<"$after")"
    if [[ $attack == name-then-swap ]]; then
      [[ $status == 1 && $said == "User already exists" ]] ||
        row_fails "the run, whose user's name the member took, exited" \
          "$status ($said)"
    elif [[ $attack != user-to-staging ]]; then
      ((status == 0)) || row_fails "the run exited $status ($said)"
    fi
  fi
}

rows=${QUORVEL_HOSTILE_ROWS:-.} ran=0
for mode in 2775 3775; do
  for entry in "${cases[@]}"; do
    IFS=';' read -r attack holds foreign on_local <<<"$entry"
    for where in local bindfs; do
      [[ "$attack, $where, users $mode" =~ $rows ]] || continue
      ran=$((ran + 1))
      outcomes="as it was|$on_local"
      [[ $where == local || $mode != 2775 || -z ${on_bindfs[$attack]:-} ]] ||
        outcomes=${on_bindfs[$attack]}
      work=$scratch/$attack-$where-$mode
      set_up "$work" "$mode"
      foreign_was=$(manifest "$work/users/$foreign" | sha256sum)
      # A folder that the run may write into is left out of the folders kept.
      spared=""
      [[ $outcomes != *"root's files|"* ]] || spared=${inode_of[$foreign]}
      [[ $attack != user-to-staging ]] || leave_staging "$work"
      run_at=$work member_at=$work
      if [[ $where == bindfs ]]; then
        run_at=$work.run member_at=$work.member
        mount_bindfs "$work" "$run_at"
        mount_bindfs "$work" "$member_at"
      fi
      before=$(kept_folders "$work/users" "$spared")
      attack "$work" "$attack" "$holds" "$foreign" "$run_at" "$member_at"
      said=$(tail -n +4 "$work/stderr")
      check_case "$work" "$said" "$before"
      what="run exit $status${said:+ ($said)}"
      [[ $attack != user-to-staging ]] || what="clean-up exit $status"
      [[ -z $spared ]] || what+="; users/$foreign holds $foreign_state"
      ok "$attack, $where, users $mode: $what;" \
        "$(grep -c '^member: ' "$work/member.log" || true) of the member's moves went" \
        "through; the folders not the run's${spared:+, but users/$foreign,} untouched"
    done
  done
done
((ran > 0)) || fail "no row matches QUORVEL_HOSTILE_ROWS=$rows"
