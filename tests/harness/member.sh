#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A hostile member of the group that may write a shared users, for
# hostile_member_test.sh. Run as the member, it waits until the trace of
# another account's run shows the call that the run is held at, then moves
# entries of users about as any member may. A sticky users refuses most of
# these moves; each is tried all the same, and what went through is said.
#
# Usage: member.sh ATTACK USERS TRACE FOREIGN RECORD
#   ATTACK   folder-before-open, same-owner-before-open, symlink-before-open,
#            folder-after-check, tree-before-rename, symlink-before-rename,
#            name-then-swap or user-to-staging
#   FOREIGN  the folder that is swapped in (or, for user-to-staging, the
#            user that is renamed)
#   RECORD   a file that gets the inode number of the run's staging folder
# The paths may be relative to the folder the member starts in, which is
# all it needs to reach: the folders above it may be closed to the member.
set -uo pipefail

(($# == 5)) || {
  echo "usage: $0 ATTACK USERS TRACE FOREIGN RECORD" >&2
  exit 2
}
attack=$1 users=$2 trace=$3 foreign=$4 record=$5
readonly staging_made='^mkdirat\([0-9]+, "\.quorvel-staging-[0-9a-f]{16}", 0755\) = 0'

# Waits until a line of the run's trace matches the pattern; strace writes a
# held call's line before it holds it.
await() {
  local i
  for ((i = 0; i < 2000; i++)); do
    grep -qE -- "$1" "$trace" 2>/dev/null && return 0
    sleep 0.005
  done
  echo "member: the run's trace never showed $1" >&2
  exit 1
}

# Tries one move; a refusal is no failure of the member.
try() {
  if "$@" 2>/dev/null; then
    echo "member: $*"
  else
    echo "member, refused: $*"
  fi
}

# The name of the run's staging folder, once it is made, and its inode in
# RECORD: that folder, and no other, is the run's own.
staging_name() {
  local name
  await "$staging_made"
  name=$(grep -oE -m 1 -- "$staging_made" "$trace" | grep -oE '\.quorvel-staging-[0-9a-f]{16}')
  # Gone already, it was moved by the run, which was then no longer held.
  stat -c %i "$users/$name" >"$record" || {
    echo "member: the run's staging folder was gone when the member came" >&2
    exit 1
  }
  echo "$name"
}

case $attack in
  folder-before-open | same-owner-before-open)
    await "$staging_made.*\(DELAYED\)"
    name=$(staging_name) || exit 1
    try mv -T "$users/$name" "$users/aside"
    try mv -T "$foreign" "$users/$name"
    ;;
  symlink-before-open)
    # The open fails on the link; the clean-up after it then finds an empty
    # folder of someone else's under the name.
    await "$staging_made.*\(DELAYED\)"
    name=$(staging_name) || exit 1
    try mv -T "$users/$name" "$users/aside"
    try ln -s "$foreign" "$users/$name"
    await '^openat\([0-9]+, "\.quorvel-staging-.*\(DELAYED\)'
    if [[ -L $users/$name ]]; then
      try rm "$users/$name"
      try mv -T "$foreign" "$users/$name"
    fi
    ;;
  folder-after-check)
    # Held at the making of meta, once the open folder was shown to be the
    # run's own.
    await '^mkdirat\([0-9]+, "meta"'
    name=$(staging_name) || exit 1
    try mv -T "$users/$name" "$users/aside"
    try mv -T "$foreign" "$users/$name"
    ;;
  tree-before-rename | symlink-before-rename)
    await '^renameat2?\([0-9]+, "\.quorvel-staging-'
    name=$(staging_name) || exit 1
    try mv -T "$users/$name" "$users/aside"
    if [[ $attack == tree-before-rename ]]; then
      try mv -T "$foreign" "$users/$name"
    else
      try ln -s "$foreign" "$users/$name"
    fi
    ;;
  name-then-swap)
    # The user's name taken first fails the run's move; its clean-up then
    # finds FOREIGN under the staging name.
    await '^renameat2?\([0-9]+, "\.quorvel-staging-'
    name=$(staging_name) || exit 1
    user=$(grep -oE -m 1 '^renameat2?\([0-9]+, "\.quorvel-staging-[0-9a-f]{16}", [0-9]+, "[^"]+"' "$trace" |
      sed -E 's/.*"([^"]+)"$/\1/')
    mkdir "$users/$user" || exit 1
    try mv -T "$users/$name" "$users/aside"
    try mv -T "$foreign" "$users/$name"
    ;;
  user-to-staging)
    try mv -T "$foreign" "$users/.quorvel-staging-00000000deadbeef"
    ;;
  *)
    echo "member: no such attack: $attack" >&2
    exit 2
    ;;
esac
