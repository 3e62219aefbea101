#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs lintian at its most demanding (pedantic, and informational and
# experimental tags too) on everything that dpkg_build_test.sh built, as its
# .changes lists it: the source package and every binary package. Any tag
# that the packages do not override fails, and so does an override without a
# comment that says why: lintian shows that comment beside the overridden tag.
#
#   lintian_test.sh <packages dir> <source dir>
source "$2/tests/lib/plumbing.sh"
source "$2/cmake/debian.sh"
packages=$1 src=$2
need_tools lintian

# Fails unless every override in the file `overrides` follows a comment.
check_reasons() {
  local overrides=$1 line reason=""
  while IFS= read -r line; do
    case $line in
      "#"*) reason=yes ;;
      "") reason="" ;;
      *) [[ -n "$reason" ]] || fail "no reason is given for: $line" ;;
    esac
  done <"$overrides"
}

for overrides in "$src"/debian/*lintian-overrides \
  "$src"/debian/source/lintian-overrides; do
  [[ -e "$overrides" ]] || continue
  check_reasons "$overrides"
  ok "every override in ${overrides#"$src"/} gives its reason"
done

changes=$(changes_of "$packages/quorvel")
# lintian warns on standard error that it runs as root; a failure of its own
# shows as its exit status.
lintian --pedantic --display-info --display-experimental --show-overrides \
  --fail-on none "$changes" >"$scratch/report" 2>"$scratch/errors" ||
  fail "lintian failed: $(cat "$scratch/errors")"
cat "$scratch/report"
# Read whole, since under pipefail a grep -q that stops early fails the pipe.
if [[ -n "$(grep -Ev '^(N|O): ' "$scratch/report")" ]]; then
  fail "lintian has findings that no override answers"
fi
ok "lintian, pedantic, finds nothing but overridden tags in the source" \
  "package and the binary packages of ${changes##*/}"
