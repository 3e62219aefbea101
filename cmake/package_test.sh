#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with cpack and checks their contents and metadata
# with dpkg-deb, and the command's linking and hardening with readelf; the
# command from the package must run.
#
#   package_test.sh <build dir> <source dir> <version> <libdir>
#                   <static|static-pie|dynamic> [<lintian overrides>]
#
# The last argument is the overrides file that the command's package must
# carry, if any.
set -euo pipefail
# shellcheck source=../tests/outcome.sh
source "$(dirname "$0")/../tests/outcome.sh"
# shellcheck source=../tests/whole_user.sh
source "$(dirname "$0")/../tests/whole_user.sh"
build=$1 source=$2 version=$3 libdir=$4 linking=$5 overrides=${6:-}
need_tools dpkg-deb readelf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >/dev/null
arch=$(dpkg --print-architecture)
cli=$tmp/quorvel-cli_${version}_$arch.deb
dev=$tmp/libquorvel-dev_${version}_$arch.deb
[[ -f "$cli" && -f "$dev" ]] || fail "missing packages: $(ls "$tmp")"

files() { dpkg-deb -c "$1" | awk '$6 !~ /\/$/ { print $6 }' | sort; }
cli_files="./usr/bin/quorvel-cli
./usr/share/doc/quorvel-cli/changelog.gz
./usr/share/doc/quorvel-cli/copyright"
[[ -z "$overrides" ]] ||
  cli_files+=$'\n'./usr/share/lintian/overrides/quorvel-cli
cli_files+=$'\n'./usr/share/man/man1/quorvel-cli.1.gz
[[ "$(files "$cli")" == "$cli_files" ]] ||
  fail "quorvel-cli holds: $(files "$cli")"
[[ "$(files "$dev")" == "./usr/include/quorvel/repository.h
./usr/$libdir/cmake/quorvel/quorvel-config-version.cmake
./usr/$libdir/cmake/quorvel/quorvel-config.cmake
./usr/$libdir/cmake/quorvel/quorvel-targets-"*".cmake
./usr/$libdir/cmake/quorvel/quorvel-targets.cmake
./usr/$libdir/libquorvel.a
./usr/$libdir/pkgconfig/quorvel.pc
./usr/share/doc/libquorvel-dev/changelog.gz
./usr/share/doc/libquorvel-dev/copyright" ]] ||
  fail "libquorvel-dev holds: $(files "$dev")"
echo "both packages hold their files, the copyright and the changelog"

field() { dpkg-deb -f "$cli" "$1"; }
[[ "$(field Package)" == quorvel-cli ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is wrong"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[[ "$(wc -l <<<"$description")" -ge 2 && "$description" != " "* ]] ||
  fail "Description needs a summary and a long text: $description"
depends=$(field Depends)
case $linking in
  static | static-pie)
    [[ -z "$depends" ]] || fail "a static command depends on: $depends" ;;
  dynamic) [[ "$depends" == *libc6* ]] || fail "Depends lacks libc6: $depends" ;;
  *) fail "unknown linking: $linking" ;;
esac

for package in "$cli" "$dev"; do
  dpkg-deb -x "$package" "$tmp/root"
done
root=$tmp/root

# Debian's changelog and manual pages are compressed with gzip -9n, which
# leaves out the name and time, so that the same sources give the same bytes.
check_compressed() {
  local packaged=$1 original=$2
  cmp -s "$packaged" <(gzip -9nc "$original") ||
    fail "${packaged#"$root"/} is not $original compressed by gzip -9n"
}
check_compressed "$root/usr/share/man/man1/quorvel-cli.1.gz" \
  "$source/cmd/quorvel-cli/quorvel-cli.1"
for package in quorvel-cli libquorvel-dev; do
  doc=$root/usr/share/doc/$package
  check_compressed "$doc/changelog.gz" "$source/packaging/debian/changelog"
  cmp -s "$doc/copyright" "$source/packaging/debian/copyright" ||
    fail "$package's copyright differs from packaging/debian/copyright"
done
entry=$(gzip -dc "$root/usr/share/doc/quorvel-cli/changelog.gz" | head -n 1)
[[ "$entry" == "quorvel ($version) "* ]] ||
  fail "the changelog's latest entry is not for $version: $entry"
echo "changelog (latest entry $version) and manual page compressed by gzip -9n"
if [[ -n "$overrides" ]]; then
  cmp -s "$root/usr/share/lintian/overrides/quorvel-cli" "$overrides" ||
    fail "the lintian overrides are not $overrides"
fi

# What Debian's tools strip: the compilers' .comment, also in each object of
# the static library.
for file in usr/bin/quorvel-cli "usr/$libdir/libquorvel.a"; do
  if readelf -W -S "$root/$file" | grep -qF ' .comment '; then
    fail "$file keeps a .comment section"
  fi
done
echo "no .comment section in the command or the library"

elf=$root/usr/bin/quorvel-cli
type=$(readelf -h "$elf" | awk '$1 == "Type:" { print $2 }')
interpreter=$(readelf -l "$elf" | grep -c 'Requesting program interpreter' ||
  true)
case $linking in
  static) expected="EXEC 0" ;;
  static-pie) expected="DYN 0" ;;
  dynamic) expected="DYN 1" ;;
esac
[[ "$type $interpreter" == "$expected" ]] ||
  fail "a $linking command has ELF type $type and $interpreter interpreters"
if [[ $linking == static-pie ]]; then
  readelf -d "$elf" | grep -q 'FLAGS_1.*NOW.*PIE' ||
    fail "the static PIE is not bound at start: $(readelf -d "$elf")"
  readelf -l "$elf" | grep -q GNU_RELRO ||
    fail "the static PIE has no read-only segment after relocation"
  echo "the command is a static PIE, relocated and made read-only at start"
fi

mkdir "$tmp/work"
(cd "$tmp/work" && "$elf" new alice 2>/dev/null) ||
  fail "the packaged command could not make alice"
expect_whole_user "$tmp/work/users/alice"
echo "packaged: $(basename "$cli") $(basename "$dev")"
