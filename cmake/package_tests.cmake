# SPDX-License-Identifier: Apache-2.0
# The tests of what is shipped: the install and the CMake package and
# pkg-config file, quorvel as another project's subproject, and the Debian
# packages.
list(JOIN QUORVEL_SANITIZER_FLAGS " " consumer_flags)
# Each builds programs against the library and runs them; a cross build
# needs its toolchain file and an emulator for that.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(consumer_skip "${emulated_skip}")
endif()
quorvel_add_test(InstallsALibraryThatCMakeAndPkgConfigFind
  "${consumer_skip}"
  bash ${PROJECT_SOURCE_DIR}/cmake/install_test.sh
    ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR}
    ${CMAKE_CXX_COMPILER} "${consumer_flags}")
quorvel_add_test(BuildsAsAProjectsSubproject "${consumer_skip}"
  bash ${PROJECT_SOURCE_DIR}/cmake/subproject_test.sh
    ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER} "${consumer_flags}")
if(CMAKE_CROSSCOMPILING)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  # A configure of an existing build that names the toolchain file again
  # by a relative path leaves that path in the cache, and these tests
  # configure in folders of their own. CMake looks for it in the build
  # tree first, then in the source tree.
  set(toolchain ${CMAKE_TOOLCHAIN_FILE})
  foreach(base ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    if(NOT IS_ABSOLUTE "${toolchain}" AND EXISTS ${base}/${toolchain})
      set(toolchain ${base}/${toolchain})
    endif()
  endforeach()
  set_tests_properties(InstallsALibraryThatCMakeAndPkgConfigFind
    BuildsAsAProjectsSubproject PROPERTIES ENVIRONMENT
    "QUORVEL_TOOLCHAIN_FILE=${toolchain};QUORVEL_EMULATOR=${emulator}")
endif()

# The Debian source package in debian/, built with dpkg-buildpackage from
# a clean copy of the files that git tracks (cmake/debian.sh), once for all
# the tests of what it makes. It is built as debian/rules says, whatever the
# options of this build.
option(QUORVEL_PACKAGE_TESTS
  "Test the Debian packages, which the tests build from this tree" ON)
if(NOT QUORVEL_PACKAGE_TESTS)
  set(package_skip "the tests of the packages are off \
(QUORVEL_PACKAGE_TESTS), as in the packages' own build")
elseif(CMAKE_CROSSCOMPILING)
  set(package_skip "a cross build: the native build tests the packages")
endif()
set(packages ${PROJECT_BINARY_DIR}/debian-packages)
quorvel_add_test(BuildsTheDebianPackages "${package_skip}"
  bash ${PROJECT_SOURCE_DIR}/cmake/dpkg_build_test.sh
    ${PROJECT_SOURCE_DIR} ${packages})
quorvel_add_test(PackagesTheCommandForDebian "${package_skip}"
  bash ${PROJECT_SOURCE_DIR}/cmake/package_test.sh
    ${packages} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
quorvel_add_test(LintianFindsNothingThePackagesDoNotOverride
  "${package_skip}"
  bash ${PROJECT_SOURCE_DIR}/cmake/lintian_test.sh
    ${packages} ${PROJECT_SOURCE_DIR})
quorvel_add_test(RebuildsTheSamePackagesElsewhereAndLater "${package_skip}"
  bash ${PROJECT_SOURCE_DIR}/cmake/reproducible_test.sh
    ${PROJECT_SOURCE_DIR} ${packages})
set_tests_properties(BuildsTheDebianPackages PROPERTIES
  FIXTURES_SETUP quorvel_debian_packages)
set_tests_properties(PackagesTheCommandForDebian
  LintianFindsNothingThePackagesDoNotOverride
  RebuildsTheSamePackagesElsewhereAndLater PROPERTIES
  FIXTURES_REQUIRED quorvel_debian_packages)
