#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix, then builds and runs two
# programs that use the library there: a CMake project that finds it with
# find_package(quorvel), and a plain compile with pkg-config's flags. A cross
# build names its toolchain file, and the emulator that runs its programs, in
# QUORVEL_TOOLCHAIN_FILE and QUORVEL_EMULATOR.
#
#   install_test.sh <build dir> <source dir> <libdir> <C++ compiler>
#                   [<C++ flags>]
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"
# shellcheck source=../tests/lib/whole_user.sh
source "$(dirname "$0")/../tests/lib/whole_user.sh"
build=$1 source=$2 libdir=$3 cxx=$4 flags=${5:-}
toolchain=${QUORVEL_TOOLCHAIN_FILE:-}
read -ra emulator <<<"${QUORVEL_EMULATOR:-}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/quorvel-cli "$libdir/libquorvel.a" \
  include/quorvel/repository.h "$libdir/cmake/quorvel/quorvel-config.cmake" \
  "$libdir/cmake/quorvel/quorvel-config-version.cmake" \
  "$libdir/cmake/quorvel/quorvel-targets.cmake" "$libdir/pkgconfig/quorvel.pc" \
  share/man/man1/quorvel-cli.1; do
  [[ -f "$prefix/$file" ]] || fail "$file was not installed"
done

# Runs a program built here, under the emulator if there is one.
run() { "${emulator[@]}" "$@"; }

# Makes alice through `consumer` in a fresh folder, then fails to make her
# again.
check_consumer() {
  local consumer=$1 err
  rm -rf "$tmp/work" && mkdir "$tmp/work"
  (
    cd "$tmp/work"
    run "$consumer" users alice || fail "$consumer could not make alice"
    expect_whole_user users/alice
    if err=$(run "$consumer" users alice 2>&1); then
      fail "$consumer made alice twice"
    fi
    [[ "$err" == "User already exists" ]] || fail "the second run said: $err"
  )
}

# A toolchain keeps the search for packages to the target's own folders, so
# a cross build names the installed package's folder.
find=(-DCMAKE_PREFIX_PATH="$prefix")
[[ -z "$toolchain" ]] ||
  find=(--toolchain "$toolchain" -Dquorvel_DIR="$prefix/$libdir/cmake/quorvel")
cmake -S "$source/cmake/consumer" -B "$tmp/consumer" "${find[@]}" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
check_consumer "$tmp/consumer/consumer"
echo "find_package(quorvel) found the library, and its consumer made alice"

rm -rf "$tmp/work" && mkdir "$tmp/work"
(cd "$tmp/work" && run "$prefix/bin/quorvel-cli" new bob 2>/dev/null) ||
  fail "the installed command could not make bob"
[[ -d "$tmp/work/users/bob/public" ]] ||
  fail "the installed command did not make bob"
echo "the installed command made bob"

command -v pkg-config >/dev/null ||
  skip "pkg-config is not installed, so no consumer used its flags"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
version=$(pkg-config --modversion quorvel)
[[ "$version" == 0.0.1 ]] || fail "pkg-config says version $version"
[[ "$(pkg-config --variable=prefix quorvel)" == "$prefix" ]] ||
  fail "quorvel.pc names the prefix $(pkg-config --variable=prefix quorvel)"
# At the least standard that the library asks for, as the header must work
# there.
std=$(pkg-config --variable=cxx_std quorvel)
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
"$cxx" -std="$std" $flags -o "$tmp/pkg-config-consumer" \
  "$source/cmake/consumer/main.cc" $(pkg-config --cflags --libs quorvel) ||
  fail "the consumer did not build with pkg-config's flags"
check_consumer "$tmp/pkg-config-consumer"
echo "pkg-config gave the flags of quorvel $version, and its consumer," \
  "built at -std=$std, made alice"
