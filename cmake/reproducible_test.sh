#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages a second time and compares them, byte for byte, with
# those that dpkg_build_test.sh built: from a copy of the tree in another
# folder, by another user where the first was root, under another umask, with
# another time zone and locale, and hours later by the clock (faketime). The packages take their time from the
# top entry of debian/changelog, and nothing of the rest may show in them.
# Where they differ, diffoscope shows how.
#
#   reproducible_test.sh <source dir> <packages dir>
source "$1/tests/lib/plumbing.sh"
source "$1/cmake/debian.sh"
src=$1 first=$2
need_tools faketime

# The tree as the first build had it, under another folder, built under
# another umask, time zone and locale than the first (022, UTC, C), and, where
# the first was root's, by another user.
second=$scratch/elsewhere
mkdir "$second"
copy_tree "$src" "$second/quorvel"
builder=()
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  chmod 755 "$scratch"
  chown -R nobody:nogroup "$second"
  builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups
    env HOME="$second")
fi
(
  umask 077
  export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
  tree=$second/quorvel
  # Fourteen hours on, so that the day changes too.
  "${builder[@]}" faketime -f '+14h' bash -c "source '$tree/tests/lib/plumbing.sh'; \
    source '$tree/cmake/debian.sh'; build_packages '$tree'"
)

arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
files=("quorvel_${version}.dsc" "quorvel_${version}.tar.xz")
for package in "${DEBIAN_BINARY_PACKAGES[@]}"; do
  files+=("${package}_${version}_${arch}.deb")
done
if ((${#builder[@]} > 0)); then
  [[ "$(stat -c %U "$second/${files[2]}")" == nobody ]] ||
    fail "the second build was not nobody's"
fi
differ=()
for file in "${files[@]}"; do
  [[ -f "$first/$file" && -f "$second/$file" ]] || fail "$file was not built"
  cmp -s "$first/$file" "$second/$file" || differ+=("$file")
done
if ((${#differ[@]} > 0)); then
  for file in "${differ[@]}"; do
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$first/$file" "$second/$file" || true
    else
      echo "diffoscope is not installed; cmp says: " \
        "$(cmp "$first/$file" "$second/$file" || true)"
    fi
  done
  fail "the second build made other bytes: ${differ[*]}"
fi
ok "a second build elsewhere, ${builder:+as nobody, }under umask 077," \
  "TZ=Pacific/Kiritimati, LC_ALL=C.UTF-8 and 14 hours later, made the same" \
  "bytes: ${files[*]}"
