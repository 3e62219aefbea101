# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What the tests of the Debian packages share: a clean copy of the tree, and a
# build of the source package in debian/ from it. Sourced after
# tests/lib/plumbing.sh.

# The packages that debian/ builds, besides the source package.
# shellcheck disable=SC2034 # for the scripts that source this file
readonly DEBIAN_BINARY_PACKAGES=(quorvel-cli libquorvel-dev quorvel-cli-dbgsym)

# Copies the files that git tracks in the work tree `source`, as they stand
# there with the changes not yet committed, to the new folder `copy`. Nothing
# else of the work tree comes along: no build folder of whatever name, no
# file left over by a run; a new file is packed once it is added to git.
copy_tree() {
  local source=$1 copy=$2 file
  git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    skip "$source is not a git work tree, whose files the packages are built from"
  mkdir "$copy"
  # A tracked file removed from the work tree but not yet from git stays out.
  git -C "$source" ls-files -z --cached |
    while IFS= read -r -d '' file; do
      [[ -e "$source/$file" ]] && printf '%s\0' "$file"
    done | tar -C "$source" --null -T - -cf - | tar -C "$copy" -xpf -
}

# Builds the source and binary packages of the tree `tree` with
# dpkg-buildpackage, which writes them beside the tree. The suite is not run
# again inside (nocheck), as it is this suite that is running.
build_packages() {
  local tree=$1
  need_tools dpkg-buildpackage dh dh_auto_configure git
  (
    cd "$tree" || exit
    DEB_BUILD_OPTIONS=nocheck quietly dpkg-buildpackage -us -uc -Pnocheck
  )
}

# The .changes file of the packages built beside the tree `tree`.
changes_of() {
  local found=("$1"/../quorvel_*.changes)
  [[ -f "${found[0]}" && ${#found[@]} -eq 1 ]] ||
    fail "no single .changes beside $1: ${found[*]}"
  realpath "${found[0]}"
}
