#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the contents and metadata of the Debian packages that
# dpkg_build_test.sh built, with dpkg-deb, and the command's linking and
# hardening with readelf; the command from the package must run.
#
#   package_test.sh <packages dir> <source dir> <version>
source "$2/tests/lib/plumbing.sh"
packages=$1 src=$2 version=$3
need_tools dpkg-deb dpkg-architecture readelf
arch=$(dpkg --print-architecture)
libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cli=$packages/quorvel-cli_${version}_$arch.deb
dev=$packages/libquorvel-dev_${version}_$arch.deb
dbgsym=$packages/quorvel-cli-dbgsym_${version}_$arch.deb
[[ -f "$cli" && -f "$dev" && -f "$dbgsym" ]] ||
  fail "missing packages in $packages: $(ls "$packages")"

# Each package's files and links, with their modes and owners.
contents() {
  dpkg-deb -c "$1" | awk '$6 !~ /\/$/ { print $1, $2, $6 }' | sort -k3
}
[[ "$(contents "$cli")" == "\
-rwxr-xr-x root/root ./usr/bin/quorvel-cli
-rw-r--r-- root/root ./usr/share/doc/quorvel-cli/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorvel-cli/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/quorvel-cli
-rw-r--r-- root/root ./usr/share/man/man1/quorvel-cli.1.gz" ]] ||
  fail "quorvel-cli holds: $(contents "$cli")"
[[ "$(contents "$dev")" == "\
-rw-r--r-- root/root ./usr/include/quorvel/repository.h
-rw-r--r-- root/root ./$libdir/cmake/quorvel/quorvel-config-version.cmake
-rw-r--r-- root/root ./$libdir/cmake/quorvel/quorvel-config.cmake
-rw-r--r-- root/root ./$libdir/cmake/quorvel/quorvel-targets-none.cmake
-rw-r--r-- root/root ./$libdir/cmake/quorvel/quorvel-targets.cmake
-rw-r--r-- root/root ./$libdir/libquorvel.a
-rw-r--r-- root/root ./$libdir/pkgconfig/quorvel.pc
-rw-r--r-- root/root ./usr/share/doc/libquorvel-dev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libquorvel-dev/copyright" ]] ||
  fail "libquorvel-dev holds: $(contents "$dev")"
# Every folder too is root's and 0755, whatever the umask of the build.
for package in "$cli" "$dev" "$dbgsym"; do
  odd=$(dpkg-deb -c "$package" |
    awk '$6 ~ /\/$/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  [[ -z "$odd" ]] || fail "${package##*/} has folders: $odd"
done
ok "both packages hold their files, the copyright and the changelog," \
  "with Debian's modes"

field() { dpkg-deb -f "$1" "$2"; }
for package in "$cli" "$dev"; do
  name=$(field "$package" Package)
  [[ "$(field "$package" Version)" == "$version" ]] ||
    fail "$name: Version: $(field "$package" Version)"
  [[ "$(field "$package" Architecture)" == "$arch" ]] ||
    fail "$name: Architecture: $(field "$package" Architecture)"
  [[ "$(field "$package" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "$name: Maintainer: $(field "$package" Maintainer)"
  description=$(field "$package" Description)
  [[ "$(wc -l <<<"$description")" -ge 2 && "$description" != " "* ]] ||
    fail "$name: Description needs a summary and a long text: $description"
done
[[ "$(field "$cli" Multi-Arch) $(field "$dev" Multi-Arch)" == "foreign same" ]] ||
  fail "Multi-Arch: $(field "$cli" Multi-Arch), $(field "$dev" Multi-Arch)"
# A static command needs nothing at run time, and names the sources of what
# it has linked in.
[[ -z "$(field "$cli" Depends)" ]] ||
  fail "the static command depends on: $(field "$cli" Depends)"
built_using=$(field "$cli" Built-Using)
for source_package in 'glibc' 'gcc-[0-9]+' 'liburing'; do
  [[ "$built_using" =~ (^|, )$source_package\ \(=\ [^\)]+\) ]] ||
    fail "Built-Using lacks $source_package: $built_using"
done
ok "the packages are quorvel-cli (Multi-Arch: foreign, built using" \
  "$built_using) and libquorvel-dev (Multi-Arch: same)"

root=$scratch/root
for package in "$cli" "$dev" "$dbgsym"; do
  dpkg-deb -x "$package" "$root"
done

# Debian's changelog and manual pages are compressed with gzip -9n, which
# leaves out the name and time, so that the same sources give the same bytes.
check_compressed() {
  local packaged=$1 original=$2
  cmp -s "$packaged" <(gzip -9nc "$original") ||
    fail "${packaged#"$root"/} is not $original compressed by gzip -9n"
}
check_compressed "$root/usr/share/man/man1/quorvel-cli.1.gz" \
  "$src/cmd/quorvel-cli/quorvel-cli.1"
for package in quorvel-cli libquorvel-dev; do
  doc=$root/usr/share/doc/$package
  check_compressed "$doc/changelog.gz" "$src/debian/changelog"
  cmp -s "$doc/copyright" "$src/debian/copyright" ||
    fail "$package's copyright differs from debian/copyright"
done
entry=$(gzip -dc "$root/usr/share/doc/quorvel-cli/changelog.gz" | head -n 1)
[[ "$entry" == "quorvel ($version) "* ]] ||
  fail "the changelog's latest entry is not for $version: $entry"
cmp -s "$root/usr/share/lintian/overrides/quorvel-cli" \
  "$src/debian/quorvel-cli.lintian-overrides" ||
  fail "the lintian overrides are not debian/quorvel-cli.lintian-overrides"
ok "changelog (latest entry $version) and manual page compressed by gzip -9n"

# What Debian's tools strip: the compilers' .comment, also in each object of
# the static library, and the debugging data, which the command's goes to
# quorvel-cli-dbgsym.
elf=$root/usr/bin/quorvel-cli
for file in "$elf" "$root/$libdir/libquorvel.a"; do
  sections=$(readelf -W -S "$file")
  if grep -qE ' \.(comment|debug_info) ' <<<"$sections"; then
    fail "${file#"$root"/} keeps a .comment or .debug_info section"
  fi
done
build_id=$(readelf -n "$elf" | awk '/Build ID:/ { print $3 }')
debug=$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
if [[ ! -f "$debug" ]] || ! grep -qF ' .debug_info ' <<<"$(readelf -W -S "$debug")"; then
  fail "quorvel-cli-dbgsym holds no debugging data for build ID $build_id"
fi
ok "no .comment or debugging data in the command or the library;" \
  "the command's is in quorvel-cli-dbgsym"

# A static PIE: no interpreter, relocated and made read-only at start.
type=$(readelf -h "$elf" | awk '$1 == "Type:" { print $2 }')
[[ "$type" == DYN ]] || fail "the command's ELF type is $type, not DYN"
# Each output is read whole before it is searched: under pipefail, a grep -q
# that stops at the first match would fail the pipeline, its writer cut off.
segments=$(readelf -l "$elf")
dynamic=$(readelf -d "$elf")
if grep -q 'Requesting program interpreter' <<<"$segments"; then
  fail "the command asks for a program interpreter"
fi
grep -q 'FLAGS_1.*NOW.*PIE' <<<"$dynamic" ||
  fail "the static PIE is not bound at start: $dynamic"
grep -q GNU_RELRO <<<"$segments" ||
  fail "the static PIE has no read-only segment after relocation"
# The compiler's options for each of the project's own sources, as the
# debugging data records them.
producers=$(readelf --debug-dump=info "$debug" 2>/dev/null |
  grep -o 'GNU C++.*')
(($(wc -l <<<"$producers") == 6)) ||
  fail "the command is not built of main.cc and the library's five sources: $producers"
while IFS= read -r producer; do
  for option in -fstack-protector-strong -fstack-clash-protection \
    -fcf-protection -fPI; do
    [[ "$producer" == *" $option"* ]] ||
      fail "compiled without $option: $producer"
  done
done <<<"$producers"
ok "the command is a static PIE, relocated and made read-only at start," \
  "compiled with its stack guarded and position-independent"

mkdir "$scratch/work"
(cd "$scratch/work" && "$elf" new alice 2>/dev/null) ||
  fail "the packaged command could not make alice"
expect_whole_user "$scratch/work/users/alice"
ok "packaged: ${cli##*/} ${dev##*/} ${dbgsym##*/}"
