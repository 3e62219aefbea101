# SPDX-License-Identifier: Apache-2.0
# Run when installing: writes quorvel.pc and installs it. A pkg-config file
# holds absolute paths, and only now is the prefix known (cmake --install
# --prefix, or /usr for the packages). Installs of one build may run at once,
# as the tests do, so each writes its own copy.
string(RANDOM LENGTH 16 tag)
set(staging "${QUORVEL_PC_BINARY_DIR}/pkgconfig-${tag}")
configure_file("${QUORVEL_PC_TEMPLATE}" "${staging}/quorvel.pc" @ONLY)
file(INSTALL "${staging}/quorvel.pc"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUORVEL_PC_LIBDIR}/pkgconfig")
file(REMOVE_RECURSE "${staging}")
