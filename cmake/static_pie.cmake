# SPDX-License-Identifier: Apache-2.0
# Links quorvel-cli as a static PIE, with its relocations packed where a
# program so linked runs.

# CMake would follow -static-pie with its own -pie, which links the command
# dynamically again.
set_property(TARGET quorvel-cli PROPERTY POSITION_INDEPENDENT_CODE)
target_compile_options(quorvel-cli PRIVATE -fPIE)
target_link_options(quorvel-cli PRIVATE -static-pie)
# The relocation is nearly all that the hardening costs a run. Unused
# sections dropped leave fewer pointers to relocate, and packed relative
# relocations (glibc 2.36, binutils 2.38) fewer pages to read them from:
# together they halve that cost. Packed ones are used only where a program
# so linked runs, as an older C library would leave them undone.
set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie LINKER:-z,pack-relative-relocs)
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  # A linker that does not pack them for the target only warns, so the
  # program looks for them too.
  include(CheckCXXSourceRuns)
  check_cxx_source_runs([[
    #include <link.h>
    extern ElfW(Dyn) _DYNAMIC[];
    const char* volatile relocated = "x";
    int main() {
      for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_RELR) return relocated[0] == 'x' ? 0 : 1;
      }
      return 1;
    }]]
    QUORVEL_HAVE_PACKED_RELOCATIONS)
else()
  # A cross build with nothing to run the target's programs asks the
  # target's C library instead, which does the relocating of a static
  # program; glibc learned packed ones in 2.36.
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([[
    #include <cstdlib>
    #if !defined(__GLIBC__) || __GLIBC__ < 2 || \
        (__GLIBC__ == 2 && __GLIBC_MINOR__ < 36)
    #error "this C library leaves packed relocations undone"
    #endif
    int main() { return EXIT_SUCCESS; }]]
    QUORVEL_HAVE_PACKED_RELOCATIONS
    FAIL_REGEX "pack-relative-relocs ignored")
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
target_link_options(quorvel-cli PRIVATE LINKER:--gc-sections
  $<$<BOOL:${QUORVEL_HAVE_PACKED_RELOCATIONS}>:LINKER:-z,pack-relative-relocs>)
