# SPDX-License-Identifier: Apache-2.0
# The command's tests, which start it as a program of its own
# (cmd/quorvel-cli/cli_test.cc, and fault_test.cc under strace), with the
# libraries they preload into a dynamically linked copy of it; and the
# checks of its manual page.

# Calls that take effect and still fail are shown by a library preloaded
# into the command, which needs a dynamically linked copy of it.
add_library(quorvel_late_error_shim MODULE testutil/late_error_shim.cc)
target_link_libraries(quorvel_late_error_shim PRIVATE ${CMAKE_DL_LIBS})
# It defines openat itself, which the fortified header would define too.
target_compile_options(quorvel_late_error_shim PRIVATE -U_FORTIFY_SOURCE)
# Which descriptors a ring flushes is seen by a library preloaded into the
# dynamically linked copy, which takes liburing.so.
if(QUORVEL_HAVE_LIBURING)
  add_library(quorvel_ring_requests_shim MODULE testutil/ring_requests_shim.cc)
  target_include_directories(quorvel_ring_requests_shim SYSTEM PRIVATE
    ${QUORVEL_URING_INCLUDE_DIR})
  target_link_libraries(quorvel_ring_requests_shim PRIVATE ${CMAKE_DL_LIBS})
endif()
if(QUORVEL_CLI_LINKING STREQUAL dynamic)
  set(QUORVEL_CLI_DYNAMIC_COPY quorvel-cli)
else()
  add_executable(quorvel-cli-dynamic cmd/quorvel-cli/main.cc)
  target_include_directories(quorvel-cli-dynamic PRIVATE
    ${PROJECT_SOURCE_DIR})
  target_link_libraries(quorvel-cli-dynamic PRIVATE quorvel::quorvel)
  set(QUORVEL_CLI_DYNAMIC_COPY quorvel-cli-dynamic)
endif()

# The command's tests start it as a program of its own: under an emulator,
# through a script that starts the emulator. A test that copies the
# program, to start it where the build tree cannot be reached, starts the
# emulator on the copy itself.
set(cli $<TARGET_FILE:quorvel-cli>)
set(emulator_words)
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  list(APPEND emulator_words "\"${word}\"")
endforeach()
list(JOIN emulator_words , emulator_words)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/quorvel-cli-emulated
    CONTENT "#!/bin/sh\nexec \"${emulator}\" \"${cli}\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(cli ${PROJECT_BINARY_DIR}/quorvel-cli-emulated)
endif()
foreach(test cli_test fault_test)
  add_executable(${test} cmd/quorvel-cli/${test}.cc)
  target_link_libraries(${test} PRIVATE quorvel_testutil GTest::gtest_main)
  target_compile_definitions(${test} PRIVATE
    QUORVEL_CLI="${cli}"
    QUORVEL_CLI_PROGRAM="$<TARGET_FILE:quorvel-cli>"
    QUORVEL_CLI_EMULATOR={${emulator_words}}
    QUORVEL_CLI_DYNAMIC=$<STREQUAL:${QUORVEL_CLI_LINKING},dynamic>
    QUORVEL_CLI_DYNAMIC_COPY="$<TARGET_FILE:${QUORVEL_CLI_DYNAMIC_COPY}>"
    QUORVEL_LATE_ERROR_SHIM="$<TARGET_FILE:quorvel_late_error_shim>")
  add_dependencies(${test} quorvel-cli ${QUORVEL_CLI_DYNAMIC_COPY}
    quorvel_late_error_shim)
endforeach()
if(CMAKE_CROSSCOMPILING)
  # The emulator needs open files of its own before the command starts,
  # and strace would see, and fail, the emulator's own calls.
  set(few_files LimitTest.WritesTheHeaderUnderALimitOfFewerThanThreeOpenFiles)
  gtest_discover_tests(cli_test TEST_FILTER -${few_files})
  quorvel_add_test(${few_files} "${emulated_skip}, which cannot start \
under a limit of fewer than three open files")
  quorvel_add_test(CommandUnderFaults "${emulated_skip}, whose own system \
calls strace would see and fail")
else()
  gtest_discover_tests(cli_test)
  # LeakSanitizer cannot work in a process that strace traces.
  gtest_discover_tests(fault_test PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

quorvel_add_test(ManualPageRendersWithoutWarnings ""
  bash ${PROJECT_SOURCE_DIR}/cmd/quorvel-cli/man_test.sh
    ${PROJECT_SOURCE_DIR}/cmd/quorvel-cli/quorvel-cli.1 ${PROJECT_VERSION})
quorvel_add_test(ReadmeCopiesAgreeWithTheManualPage ""
  bash ${PROJECT_SOURCE_DIR}/cmd/quorvel-cli/readme_man_test.sh
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/cmd/quorvel-cli/quorvel-cli.1)
quorvel_add_test(DocumentsQuoteTheManualPageAsItIs ""
  bash ${PROJECT_SOURCE_DIR}/cmd/quorvel-cli/documents_man_test.sh
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/cmd/quorvel-cli/quorvel-cli.1)
