#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository shared by two client machines over GlusterFS: a distributed
# volume of one brick, mounted twice. Its FUSE mount answers
# renameat2(RENAME_NOREPLACE) with EINVAL, so every run here takes the path
# that looks for the user first and then renames plainly.
#
# Usage: glusterfs_test.sh <path to quorvel-cli>
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=shared_repository.sh
source "$(dirname "$0")/shared_repository.sh"

(($# == 1)) || fail "usage: $0 <path to quorvel-cli>"
cli=$(realpath "$1")
need_root
need_fuse
need_tools glusterd gluster glusterfs mount.glusterfs ip nsenter strace findmnt
# shellcheck source=glusterfs.sh
source "$(dirname "$0")/glusterfs.sh"

# Runs the command once in a case folder of the given view.
new_in() {
  local view=$1 folder=$2 name=$3
  local run=$scratch/runs/$folder-$name-${view##*/}
  mkdir -p "${run%/*}"
  if (cd "$view/$folder" && "$cli" new "$name" >"$run.out" 2>"$run.err"); then
    echo 0 >"$run.status"
  else
    echo $? >"$run.status"
  fi
  last_run=$run
}

# From an empty folder, the first user makes users and lays itself out
# exactly, and the second mount sees the same tree.
first_user_from_one_mount() {
  mkdir "$scratch/a/layout"
  new_in "$scratch/a" layout alice
  expect_run "$last_run" 0
  [[ $(stat -c %a "$scratch/b/layout/users") == 755 ]] ||
    fail "users was not made with mode 0755"
  expect_whole_everywhere layout alice
  expect_names_everywhere layout alice
  expect_alike_everywhere layout
  ok "glusterfs: new alice in an empty folder from mount A: users and the exact" \
    "layout (bytes, modes 0755/0644, public empty), seen alike from mount B"
}

# The same user again from the other machine is refused, and changes nothing.
same_user_from_the_other_mount() {
  local before
  before=$(tree_state "$scratch/a/layout")
  new_in "$scratch/b" layout alice
  expect_run "$last_run" 1 "User already exists"
  [[ "$(tree_state "$scratch/a/layout")" == "$before" &&
    "$(tree_state "$scratch/b/layout")" == "$before" ]] ||
    fail "a refused new alice changed the tree"
  ok "glusterfs: alice made on mount A, new alice from mount B: exit 1," \
    "\"User already exists\", tree unchanged in both views"
}

# The calls the fault cases aim at, from a trace of a run on the volume.
fallback_path_on_the_mount() {
  make_repository traced
  expect_fallback_rename "$scratch/a/traced" alice "$scratch/traced.strace"
  # The flush of users that follows the rename: the count of fsync calls up
  # to and including the first after the plain rename.
  fsync_after_rename=$(awk '
    /(^|[[:space:]])fsync\(/ { n++; if (moved) { print n; exit } }
    /(^|[[:space:]])renameat\(.* = 0$/ { moved = 1 }
  ' "$scratch/traced.strace")
  [[ -n $fsync_after_rename ]] ||
    fail "no fsync after the plain rename:" \
      "$(one_line <"$scratch/traced.strace")"
  ok "glusterfs: renameat2(RENAME_NOREPLACE) is answered EINVAL, then a plain" \
    "renameat moves the user in; the flush of users after it is fsync" \
    "call $fsync_after_rename"
}

# Kills a run from mount A at one call, checks the tree it leaves, and
# finishes the work with a retry from mount B. A killed run's staging folder
# may stay behind; it is hidden, and blocks nobody.
killed_run() {
  local fault=$1 injection=$2 leaves=$3 folder=killed-$4 status retry view left
  make_repository "$folder"
  # The shell's own word on the kill goes to the null device with the run's.
  status=$(cd "$scratch/a/$folder" && {
    strace -f -qq -o /dev/null -e "inject=$injection" "$cli" new alice &&
      echo 0 || echo $?
  } 2>/dev/null)
  ((status == 128 + 9)) || fail "killed at the $fault: the run ended with $status"
  case $leaves in
    absent)
      for view in "${check_views[@]}"; do
        [[ ! -e $view/$folder/users/alice && ! -L $view/$folder/users/alice ]] ||
          fail "killed at the $fault: alice stands in $view/$folder/users"
      done
      new_in "$scratch/b" "$folder" alice
      expect_run "$last_run" 0
      retry="makes her, whole"
      ;;
    whole)
      expect_whole_everywhere "$folder" alice
      new_in "$scratch/b" "$folder" alice
      expect_run "$last_run" 1 "User already exists"
      retry="says \"User already exists\""
      ;;
  esac
  expect_whole_everywhere "$folder" alice
  expect_alike_everywhere "$folder"
  left=$(names_in_users "$scratch/a/$folder" | grep -c '^\.quorvel-staging-' || true)
  ok "glusterfs: killed on mount A at the $fault: alice $leaves;" \
    "a retry from mount B $retry; alike in both views;" \
    "staging folders left by the killed run: $left"
}

umask 022
gluster_up
run_views=("$scratch/a" "$scratch/b")
check_views=("$scratch/a" "$scratch/b")

first_user_from_one_mount
same_user_from_the_other_mount
fallback_path_on_the_mount
race_for_one_name glusterfs 10 32
distinct_names glusterfs 40
# fault, injection, what the kill leaves, case folder
killed_run "plain rename" "renameat:signal=SIGKILL" absent rename
killed_run "flush of users after the rename" \
  "fsync:signal=SIGKILL:when=$fsync_after_rename" whole flush
