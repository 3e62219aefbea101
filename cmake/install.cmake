# SPDX-License-Identifier: Apache-2.0
# Installed in two parts: the command with its manual page, and the library
# for C++ users, with a CMake package for find_package(quorvel) and a
# pkg-config file. A project that builds quorvel inside it installs the
# library only, and only when it asks to.
option(QUORVEL_INSTALL "Install the command and the library"
  ${PROJECT_IS_TOP_LEVEL})
if(NOT QUORVEL_INSTALL)
  return()
endif()
include(CMakePackageConfigHelpers)
set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
if(PROJECT_IS_TOP_LEVEL)
  install(TARGETS quorvel-cli
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  install(FILES cmd/quorvel-cli/quorvel-cli.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
endif()
install(TARGETS quorvel EXPORT quorvel-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES repository.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel COMPONENT dev)
install(EXPORT quorvel-targets NAMESPACE quorvel::
  DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/quorvel-config.cmake.in
  ${PROJECT_BINARY_DIR}/quorvel-config.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quorvel-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quorvel-config.cmake
  ${PROJECT_BINARY_DIR}/quorvel-config-version.cmake
  DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT dev)
# quorvel.pc names absolute paths, so it is written when installing, once
# the prefix is known.
install(CODE "
  set(QUORVEL_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/quorvel.pc.in\")
  set(QUORVEL_PC_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(QUORVEL_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUORVEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUORVEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUORVEL_PC_LIBS \"${QUORVEL_PC_LIBS}\")
  set(QUORVEL_PC_LIBS_PRIVATE \"${QUORVEL_PC_LIBS_PRIVATE}\")"
  SCRIPT cmake/install-pkg-config.cmake COMPONENT dev)
