#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the source package in debian/ with dpkg-buildpackage, from a copy of
# the tree, into a folder that the other tests of the packages read.
#
#   dpkg_build_test.sh <source dir> <packages dir>
source "$1/tests/lib/plumbing.sh"
source "$1/cmake/debian.sh"
src=$1 packages=$2

rm -rf "$packages"
mkdir -p "$packages"
copy_tree "$src" "$packages/quorvel"
(
  umask 022
  export TZ=UTC LC_ALL=C
  build_packages "$packages/quorvel"
)
changes=$(changes_of "$packages/quorvel")

# Every file that the build made, as the .changes lists them.
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
expected="quorvel_${version}.dsc
quorvel_${version}.tar.xz
quorvel_${version}_${arch}.buildinfo"
for package in "${DEBIAN_BINARY_PACKAGES[@]}"; do
  expected+=$'\n'"${package}_${version}_${arch}.deb"
done
listed=$(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' \
  "$changes" | sort)
[[ "$listed" == "$(sort <<<"$expected")" ]] ||
  fail "the .changes lists: $listed"
ok "dpkg-buildpackage built the source package and" \
  "${DEBIAN_BINARY_PACKAGES[*]}, as ${changes##*/} lists them"
