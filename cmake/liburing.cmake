# SPDX-License-Identifier: Apache-2.0
# On btrfs the flushes before the move go out at once through io_uring, by
# Debian's liburing (liburing-dev). Where it is not found, as in a cross
# build without the target's copy, every file system gets them in turn.
# Sets QUORVEL_HAVE_LIBURING, and what quorvel.pc names of it.
find_path(QUORVEL_URING_INCLUDE_DIR liburing.h)
find_library(QUORVEL_URING_LIBRARY uring)
if(QUORVEL_URING_INCLUDE_DIR AND QUORVEL_URING_LIBRARY)
  set(QUORVEL_HAVE_LIBURING ON)
  target_compile_definitions(quorvel PRIVATE QUORVEL_HAVE_LIBURING=1)
  target_include_directories(quorvel SYSTEM PRIVATE
    ${QUORVEL_URING_INCLUDE_DIR})
  # By name, so that a static command links liburing.a. A static libquorvel
  # passes the name on to its users, in the CMake package and in quorvel.pc:
  # there in Libs, since no shared library of quorvel's would bring it.
  target_link_libraries(quorvel PRIVATE uring)
  get_target_property(quorvel_type quorvel TYPE)
  if(quorvel_type STREQUAL STATIC_LIBRARY)
    set(QUORVEL_PC_LIBS -luring)
  else()
    set(QUORVEL_PC_LIBS_PRIVATE -luring)
  endif()
else()
  set(QUORVEL_HAVE_LIBURING OFF)
  message(STATUS "liburing not found: every file system is flushed in turn")
endif()
