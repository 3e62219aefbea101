#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds a project that adds quorvel from its sources, by FetchContent from
# this tree and by add_subdirectory, and checks that quorvel stays a guest
# there: the consumer includes <quorvel/repository.h> and nothing else of
# quorvel's, and quorvel builds no tests or benchmarks, needs no GoogleTest,
# and leaves the build type and the install folders to the project. The
# consumer must make a whole user. A cross build names its toolchain file,
# and the emulator that runs its programs, in QUORVEL_TOOLCHAIN_FILE and
# QUORVEL_EMULATOR.
#
#   subproject_test.sh <source dir> <C++ compiler> [<C++ flags>]
source "$1/tests/lib/plumbing.sh"
src=$1 cxx=$2 flags=${3:-} toolchain=()
[[ -z "${QUORVEL_TOOLCHAIN_FILE:-}" ]] ||
  toolchain=(--toolchain "$QUORVEL_TOOLCHAIN_FILE")
read -ra emulator <<<"${QUORVEL_EMULATOR:-}"
need_tools cmake

for added_by in FetchContent add_subdirectory; do
  build=$scratch/$added_by
  # GoogleTest made unfindable: quorvel must not look for it.
  quietly cmake -S "$src/cmake/subproject" -B "$build" "${toolchain[@]}" \
    -DQUORVEL_SOURCE_DIR="$src" -DQUORVEL_ADDED_BY="$added_by" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ||
    fail "the project that adds quorvel by $added_by did not configure"
  cache=$build/CMakeCache.txt
  [[ "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")" == "" ]] ||
    fail "quorvel set the build type: $(grep ^CMAKE_BUILD_TYPE "$cache")"
  [[ "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$cache")" == lib ]] ||
    fail "quorvel chose the libdir: $(grep ^CMAKE_INSTALL_LIBDIR "$cache")"
  if grep -q '^BUILD_TESTING:' "$cache"; then
    fail "quorvel added BUILD_TESTING to the project's cache"
  fi
  targets=$(cmake --build "$build" --target help)
  for target in repository_test cli_test quorvel_testutil bench-floor; do
    if grep -qw -- "$target" <<<"$targets"; then
      fail "quorvel added its target $target to the project"
    fi
  done
  quietly cmake --build "$build" --target consumer ||
    fail "the consumer of quorvel by $added_by did not build"
  for header in testutil/testutil.h repository.h; do
    probe=${header//[\/.]/_}
    if cmake --build "$build" --target "$probe" >/dev/null 2>&1; then
      fail "a consumer by $added_by built with #include <$header>"
    fi
  done
  work=$scratch/work-$added_by
  mkdir "$work"
  (cd "$work" && "${emulator[@]}" "$build/consumer" users alice) ||
    fail "the consumer by $added_by could not make alice"
  [[ "$(manifest "$work/users/alice")" == "$(whole_user_manifest)" ]] ||
    fail "the consumer by $added_by made alice wrong"
  ok "a project that adds quorvel by $added_by builds only the library," \
    "includes <quorvel/repository.h> alone, keeps its own defaults," \
    "and made alice"
done
