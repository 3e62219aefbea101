#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with cpack and runs lintian on both at its most
# demanding (pedantic, and informational tags too). Any tag that the packages
# do not override fails, and so does an override without a comment that says
# why: lintian shows that comment beside the overridden tag.
#
#   lintian_test.sh <build dir> <build type> <sanitized|unsanitized>
set -euo pipefail
# shellcheck source=../tests/outcome.sh
source "$(dirname "$0")/../tests/outcome.sh"
build=$1 build_type=$2 sanitizers=$3

# Only a build that would be shipped is held to what Debian asks of one; the
# others skip, in CI too.
check_build() {
  need_tools lintian
  if [[ "$sanitizers" == sanitized ]]; then
    skip_inapplicable "a build with the sanitizers is not one to package"
  fi
  case $build_type in
    Release | RelWithDebInfo | MinSizeRel) ;;
    *) skip_inapplicable \
      "a $build_type build is not optimized, and so not fortified" ;;
  esac
}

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

check_build
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >/dev/null
packages=("$tmp"/*.deb)
((${#packages[@]} == 2)) || fail "cpack made: ${packages[*]##*/}"

for package in "${packages[@]}"; do
  dpkg-deb -x "$package" "$tmp/root"
done
for overrides in "$tmp"/root/usr/share/lintian/overrides/*; do
  [[ -e "$overrides" ]] || continue
  check_reasons "$overrides"
  echo "every override in ${overrides##*/} gives its reason"
done

# lintian warns on standard error that it runs as root; a failure of its own
# shows as its exit status.
lintian --pedantic --display-info --display-experimental --show-overrides \
  --fail-on none "${packages[@]}" >"$tmp/report" 2>"$tmp/errors" ||
  fail "lintian failed: $(cat "$tmp/errors")"
cat "$tmp/report"
if grep -Ev '^(N|O): ' "$tmp/report" | grep -q .; then
  fail "lintian has findings that no override answers"
fi
echo "lintian, pedantic, finds nothing but overridden tags in" \
  "${packages[*]##*/}"
