# SPDX-License-Identifier: Apache-2.0
# The defaults that quorvel chooses when it is built on its own.

# Debian keeps a library in the folder of its architecture,
# lib/<triplet>, where pkg-config looks for it in a cross build too.
# GNUInstallDirs picks that for the prefix /usr only; it is taken for
# every prefix here, so that an install and the packages have one layout.
# The linker, pkg-config and find_package search it under /usr/local as
# well.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
    CACHE PATH "Object code libraries (lib)")
endif()
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()
