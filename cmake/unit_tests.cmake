# SPDX-License-Identifier: Apache-2.0
# The library's tests in GoogleTest, and what the tests share (testutil/).
add_library(quorvel_testutil STATIC testutil/testutil.cc)
target_include_directories(quorvel_testutil PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorvel_testutil PUBLIC GTest::gtest)

add_executable(testutil_test testutil/testutil_test.cc)
target_link_libraries(testutil_test PRIVATE
  quorvel_testutil GTest::gtest_main)
gtest_discover_tests(testutil_test)

add_executable(repository_test repository_test.cc)
target_link_libraries(repository_test PRIVATE
  quorvel::quorvel quorvel_testutil GTest::gtest_main)
gtest_discover_tests(repository_test)

# The library under faults that its tests make in this process, through the
# table of system calls, and the table's own promises.
foreach(test repository_fault_test posix_test)
  add_executable(${test} ${test}.cc)
  target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${test} PRIVATE
    quorvel::quorvel quorvel_testutil GTest::gtest_main)
  gtest_discover_tests(${test})
endforeach()

add_executable(path_test path_test.cc)
target_include_directories(path_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(path_test PRIVATE quorvel::quorvel GTest::gtest_main)
gtest_discover_tests(path_test)

add_executable(flush_test flush_test.cc)
target_include_directories(flush_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(flush_test PRIVATE
  quorvel::quorvel quorvel_testutil GTest::gtest_main)
target_compile_definitions(flush_test PRIVATE
  QUORVEL_HAVE_LIBURING=$<BOOL:${QUORVEL_HAVE_LIBURING}>)
# The test sees which way a list went through its own wrapper of the
# library's call of liburing.
if(QUORVEL_HAVE_LIBURING)
  target_link_options(flush_test PRIVATE LINKER:--wrap=io_uring_submit_and_wait)
endif()
gtest_discover_tests(flush_test)

# The library's boundary to the system, and its dropped errors, read off its
# sources.
quorvel_add_test(TheLibraryCallsTheSystemThroughItsTableAlone ""
  bash ${PROJECT_SOURCE_DIR}/cmake/system_calls_test.sh ${PROJECT_SOURCE_DIR})
foreach(row dropped-error short-undo-list)
  quorvel_add_test(TheLibrarysBuildRefuses.${row} ""
    bash ${PROJECT_SOURCE_DIR}/cmake/build_refusals_test.sh ${row}
      ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}
      ${PROJECT_BINARY_DIR}/include ${QUORVEL_LIBRARY_ERROR_FLAGS})
endforeach()
