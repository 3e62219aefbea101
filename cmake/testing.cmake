# SPDX-License-Identifier: Apache-2.0
# What every test of the suite needs: a way to register a test that skips,
# the reason a cross build gives, and GoogleTest. Where GoogleTest is not
# found, it says so, and the top file registers no test.

# Registers the test `name` that runs the command after the arguments, or,
# where `skip_reason` is not empty, one that skips with that reason.
function(quorvel_add_test name skip_reason)
  if(skip_reason)
    add_test(NAME ${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/skip.sh "${skip_reason}")
  else()
    add_test(NAME ${name} COMMAND ${ARGN})
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# A cross build runs the target's programs under an emulator, such as
# qemu's user mode, where the kernel cannot start them itself.
if(CMAKE_CROSSCOMPILING)
  set(emulated_skip "the command is built for ${CMAKE_SYSTEM_PROCESSOR}")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND emulated_skip " and runs only under an emulator")
  endif()
endif()

# Debian ships GoogleTest's library for its own architecture only; a cross
# build builds one from the sources that libgtest-dev ships.
set(QUORVEL_GTEST_SOURCE_DIR /usr/src/googletest
  CACHE PATH "GoogleTest's sources, for a cross build")
find_package(GTest QUIET)
if(NOT GTest_FOUND AND CMAKE_CROSSCOMPILING
    AND EXISTS ${QUORVEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${QUORVEL_GTEST_SOURCE_DIR} googletest
    EXCLUDE_FROM_ALL SYSTEM)
  # Its warnings are not ours to mend.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
elseif(NOT GTest_FOUND)
  # The command builds without GoogleTest. CI, which installs everything
  # the tests use, must not pass on a suite left out.
  if("$ENV{CI}" STREQUAL "true")
    set(gtest_missing FATAL_ERROR)
  else()
    set(gtest_missing NOTICE)
  endif()
  message(${gtest_missing} "GoogleTest was not found, so the tests are "
    "left out: install libgtest-dev (scripts/install-deps test), or "
    "configure with -DBUILD_TESTING=OFF to say so")
  return()
endif()
include(GoogleTest)
