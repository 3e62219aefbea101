# SPDX-License-Identifier: Apache-2.0
# Cross-builds for 64-bit Arm with Debian's cross compiler
# (g++-aarch64-linux-gnu), and runs the target's programs, the tests among
# them, under qemu's user-mode emulator (qemu-user-static or qemu-user):
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross compiler keeps the target's C library and headers in
# /usr/aarch64-linux-gnu, which is also where qemu finds a dynamic program's
# loader.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QUORVEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
  REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU_AARCH64}
  -L ${CMAKE_FIND_ROOT_PATH})
