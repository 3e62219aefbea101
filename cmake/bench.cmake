# SPDX-License-Identifier: Apache-2.0
# The programs of the benchmark, bench/run, which builds them by name; none
# is built by default.

# The benchmark's floors: a static program that only starts and exits, one
# that makes a single small file durably, the least any durable creation
# costs, and one that makes a user's layout durably in place, the least a
# durable user costs.
set(bench_floors bench-floor bench-disk-floor bench-layout-floor)
add_executable(bench-floor EXCLUDE_FROM_ALL bench/floor.cc)
add_executable(bench-disk-floor EXCLUDE_FROM_ALL bench/disk-floor.cc)
add_executable(bench-layout-floor EXCLUDE_FROM_ALL bench/layout-floor.cc)
# They stay plain static programs whatever the options, so that every build
# is measured against the same floor.
foreach(floor ${bench_floors})
  target_link_options(${floor} PRIVATE -static)
endforeach()
set_target_properties(${bench_floors} PROPERTIES
  POSITION_INDEPENDENT_CODE OFF)
# The benchmark's timing driver, which runs the commands it compares in turn.
add_executable(bench-alternate EXCLUDE_FROM_ALL bench/alternate.cc)

# A copy of the command that the benchmark sets against quorvel-cli,
# compiled and linked as it is, but with its library built from the same
# sources without liburing.
function(quorvel_bench_copy name)
  add_library(${name}-library STATIC EXCLUDE_FROM_ALL
    ${QUORVEL_LIBRARY_SOURCES})
  target_include_directories(${name}-library PUBLIC
    ${PROJECT_BINARY_DIR}/include)
  add_executable(${name} EXCLUDE_FROM_ALL cmd/quorvel-cli/main.cc)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${name}-library)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS POSITION_INDEPENDENT_CODE)
    get_target_property(value quorvel-cli ${property})
    if(value)
      set_property(TARGET ${name} PROPERTY ${property} "${value}")
    else()
      set_property(TARGET ${name} PROPERTY ${property})
    endif()
  endforeach()
endfunction()
# Flushing in turn on every file system: the side set against the flushes
# together.
quorvel_bench_copy(bench-cli-in-turn)
