# SPDX-License-Identifier: Apache-2.0
# The fuzzer of the path clean-up and the name check. It builds the library's
# source itself, so that libFuzzer sees the coverage of that code.
option(QUORVEL_FUZZ "Build the libFuzzer target path_fuzzer (needs clang)" OFF)
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang; configure with CXX=clang++")
  endif()
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  # The library's own sources, built with the fuzzer's flags; without
  # liburing, which no input reaches.
  add_executable(path_fuzzer fuzz/path_fuzzer.cc ${QUORVEL_LIBRARY_SOURCES})
  target_include_directories(path_fuzzer PRIVATE ${PROJECT_SOURCE_DIR})
  # As under QUORVEL_SANITIZE, the sanitizers check the string functions
  # better than _FORTIFY_SOURCE would.
  target_compile_options(path_fuzzer PRIVATE ${fuzz_flags} -U_FORTIFY_SOURCE)
  target_link_options(path_fuzzer PRIVATE ${fuzz_flags})
endif()
