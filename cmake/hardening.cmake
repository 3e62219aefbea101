# SPDX-License-Identifier: Apache-2.0
# Debian builds its own packages with these defences, and so do we by
# default; a packager who brings flags of their own turns this off. They are
# directory options, not the library target's, so that they never reach the
# exported targets and the projects that use them.
option(QUORVEL_HARDEN
  "Compile and link with the hardening flags of Debian's own packages" ON)
if(QUORVEL_HARDEN)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong)
  # Not every target has these (-fcf-protection is x86's), so each is used
  # where the compiler takes it.
  check_cxx_compiler_flag(-fstack-clash-protection QUORVEL_HAVE_STACK_CLASH)
  check_cxx_compiler_flag(-fcf-protection QUORVEL_HAVE_CF_PROTECTION)
  add_compile_options(
    $<$<BOOL:${QUORVEL_HAVE_STACK_CLASH}>:-fstack-clash-protection>
    $<$<BOOL:${QUORVEL_HAVE_CF_PROTECTION}>:-fcf-protection>)
  # _FORTIFY_SOURCE needs the optimizer, and under the sanitizers it would
  # route the string functions past their stricter checks.
  if(NOT QUORVEL_SANITIZE)
    set(QUORVEL_FORTIFY_CONFIGS Release RelWithDebInfo MinSizeRel)
    list(JOIN QUORVEL_FORTIFY_CONFIGS , fortify_configs)
    # A compiler or packager may define it already, at another level.
    add_compile_options(
      "$<$<CONFIG:${fortify_configs}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
