# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The shape of a whole new user, for the shell tests: sourced by plumbing.sh, and
# by the test scripts that need nothing else of it.

# The name of a staging folder, the only other entry a run may leave in
# users.
# shellcheck disable=SC2034 # for the scripts that source this file
STAGING_NAME='^\.quorvel-staging-[0-9a-f]{16}$'

# The tree under a folder, as one line per entry: mode, size for files, and
# path, and then a digest of each file's bytes. Folder sizes differ between
# file systems and say nothing about the content, so they are left out.
manifest() {
  (
    cd "$1" || exit
    find . \( -type f -printf '%M %s %P\n' \) -o -printf '%M %P\n' | LC_ALL=C sort
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum
  )
}

# The manifest of a whole new user under the shell's umask, built here by
# other means than the command, in the test's scratch folder where it has
# one.
whole_user_manifest() {
  local holder ref
  holder=$(mktemp -d "${scratch:-${TMPDIR:-/tmp}}/reference.XXXXXX")
  ref=$holder/user
  mkdir -p "$ref/meta" "$ref/public"
  printf '%s' '0.0.1' >"$ref/meta/VERSION"
  printf '%s' '<html><body>{{content}}</body></html>' >"$ref/meta/base.html"
  manifest "$ref"
  rm -rf "$holder"
}

# Says what the entry at the path is, against `$2`, the manifest of a whole
# user: "absent" where there is none, "whole", or "partial".
user_state() {
  if [[ ! -e $1 && ! -L $1 ]]; then
    echo absent
  elif [[ $(manifest "$1" 2>&1) == "$2" ]]; then
    echo whole
  else
    echo partial
  fi
}

# Prints a line for each entry of the users folder `$1` that is neither a
# key of the associative array named `$2` nor a staging folder.
unexpected_entries() {
  local -n _expected_names=$2
  local entry
  for entry in "$1"/* "$1"/.[!.]*; do
    [[ -e $entry || -L $entry ]] || continue
    entry=${entry##*/}
    [[ -n ${_expected_names[$entry]:-} || $entry =~ $STAGING_NAME ]] ||
      echo "unexpected entry users/${entry:0:40}"
  done
}

# Fails unless the folder is a whole new user, and says how it differs.
expect_whole_user() {
  local folder=$1 got want
  got=$(manifest "$folder")
  want=$(whole_user_manifest)
  [[ $got == "$want" ]] ||
    fail "$folder is not a whole new user:" \
      "$(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')"
}
