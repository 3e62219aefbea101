#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix, then configures, builds and runs
# a project that finds the library there with find_package(quorvel).
#
#   install_test.sh <build dir> <source dir> <C++ compiler> [<C++ flags>]
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/quorvel-cli lib/libquorvel.a include/quorvel/repository.h \
  lib/cmake/quorvel/quorvel-config.cmake \
  lib/cmake/quorvel/quorvel-config-version.cmake \
  lib/cmake/quorvel/quorvel-targets.cmake share/man/man1/quorvel-cli.1; do
  [[ -f "$prefix/$file" ]] || fail "$file was not installed"
done

cmake -S "$source/cmake/consumer" -B "$tmp/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
consumer=$tmp/consumer/consumer

mkdir "$tmp/work"
cd "$tmp/work"
"$consumer" users alice || fail "the consumer could not make alice"
[[ "$(cat users/alice/meta/VERSION)" == 0.0.1 ]] || fail "VERSION is wrong"
[[ "$(cat users/alice/meta/base.html)" == \
  '<html><body>{{content}}</body></html>' ]] || fail "base.html is wrong"
[[ -d users/alice/public && -z "$(ls -A users/alice/public)" ]] ||
  fail "public is not an empty folder"
if err=$("$consumer" users alice 2>&1); then
  fail "the consumer made alice twice"
fi
[[ "$err" == "User already exists" ]] || fail "the second run said: $err"

"$prefix/bin/quorvel-cli" new bob 2>/dev/null ||
  fail "the installed command could not make bob"
[[ -d users/bob/public ]] || fail "the installed command did not make bob"
echo "installed, found and used"
