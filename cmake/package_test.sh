#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages with cpack and checks their contents and metadata
# with dpkg-deb; the command from the package must run.
#
#   package_test.sh <build dir> <source dir> <version> <static|dynamic>
set -euo pipefail
build=$1 source=$2 version=$3 linking=$4
if ! command -v dpkg-deb >/dev/null; then
  echo "SKIP: dpkg-deb is not installed"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >/dev/null
arch=$(dpkg --print-architecture)
cli=$tmp/quorvel-cli_${version}_$arch.deb
dev=$tmp/libquorvel-dev_${version}_$arch.deb
[[ -f "$cli" && -f "$dev" ]] || fail "missing packages: $(ls "$tmp")"

files() { dpkg-deb -c "$1" | awk '$6 !~ /\/$/ { print $6 }' | sort; }
[[ "$(files "$cli")" == "./usr/bin/quorvel-cli
./usr/share/man/man1/quorvel-cli.1.gz" ]] ||
  fail "quorvel-cli holds: $(files "$cli")"
[[ "$(files "$dev")" == "./usr/include/quorvel/repository.h
./usr/lib/cmake/quorvel/quorvel-config-version.cmake
./usr/lib/cmake/quorvel/quorvel-config.cmake
./usr/lib/cmake/quorvel/quorvel-targets-"*".cmake
./usr/lib/cmake/quorvel/quorvel-targets.cmake
./usr/lib/libquorvel.a" ]] || fail "libquorvel-dev holds: $(files "$dev")"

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
  static) [[ -z "$depends" ]] || fail "a static command depends on: $depends" ;;
  dynamic) [[ "$depends" == *libc6* ]] || fail "Depends lacks libc6: $depends" ;;
  *) fail "unknown linking: $linking" ;;
esac

dpkg-deb -x "$cli" "$tmp/root"
cmp <(gzip -dc "$tmp/root/usr/share/man/man1/quorvel-cli.1.gz") \
  "$source/cmd/quorvel-cli/quorvel-cli.1" || fail "the manual page differs"
mkdir "$tmp/work"
(cd "$tmp/work" && "$tmp/root/usr/bin/quorvel-cli" new alice 2>/dev/null) ||
  fail "the packaged command could not make alice"
[[ "$(cat "$tmp/work/users/alice/meta/VERSION")" == 0.0.1 ]] ||
  fail "the packaged command made a wrong VERSION"
echo "packaged: $(basename "$cli") $(basename "$dev")"
