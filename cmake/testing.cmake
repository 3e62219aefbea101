# SPDX-License-Identifier: Apache-2.0
# What every test of the suite needs: the ways to register a test, which
# give it the skip code, the reason a cross build gives, and GoogleTest.
# Where GoogleTest is not found, it says so, and the top file registers no
# test.

# Registers the test `name` that runs the command after the arguments, or,
# where `skip_reason` is not empty, one that skips with that reason. Every
# test but GoogleTest's, whose skips CTest reads off its output, is
# registered here or by quorvel_add_system_test, which comes here.
function(quorvel_add_test name skip_reason)
  # Read off ARGV#, an argument keeps its semicolons.
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "")
  if(skip_reason)
    add_test(NAME ${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/skip.sh "${skip_reason}")
  else()
    add_test(NAME ${name} COMMAND ${arg_UNPARSED_ARGUMENTS})
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  set_property(GLOBAL APPEND PROPERTY QUORVEL_REGISTERED_TESTS ${name})
endfunction()

# Registers a test of the command on the system itself:
#
#   quorvel_add_system_test(<name> [TIMEOUT <seconds>]
#     [PROPERTIES <property> <value>...] COMMAND <command>...)
#
# The properties are CTest's; a list value keeps its semicolons, and an
# ENVIRONMENT is added to, not replaced. The test skips by exit status 77 and
# runs with LeakSanitizer off, which cannot work in a process that strace
# traces. In a cross build, where the command is a foreign program that
# these tests start by themselves, its bash script skips instead.
function(quorvel_add_system_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "PROPERTIES;COMMAND")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_COMMAND)
    message(FATAL_ERROR "quorvel_add_system_test(${name}): the command "
      "goes after COMMAND, the other arguments after their keywords")
  endif()
  quorvel_add_test(${name} "" ${arg_COMMAND})
  if(arg_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    ASAN_OPTIONS=detect_leaks=0)
  if(CMAKE_CROSSCOMPILING)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "BASH_ENV=set:${PROJECT_SOURCE_DIR}/cmake/skip.sh"
      "QUORVEL_SKIP_REASON=set:the command is built for \
${CMAKE_SYSTEM_PROCESSOR}, which this test cannot start without an emulator")
  endif()
endfunction()

# Fails the configuration where a test of `dir` or a folder below it was
# registered by add_test alone: a skip of it would count as a failure.
function(quorvel_check_test_registrations dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  get_property(registered GLOBAL PROPERTY QUORVEL_REGISTERED_TESTS)
  foreach(test IN LISTS tests)
    if(NOT test IN_LIST registered)
      message(FATAL_ERROR "${dir}: the test ${test} was registered by "
        "add_test; register it by quorvel_add_system_test or "
        "quorvel_add_test (cmake/testing.cmake), which give it the skip code")
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    quorvel_check_test_registrations(${folder})
  endforeach()
endfunction()
cmake_language(DEFER CALL quorvel_check_test_registrations
  ${PROJECT_SOURCE_DIR})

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
