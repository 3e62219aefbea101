# SPDX-License-Identifier: Apache-2.0
# Run by CPack once the files are staged, to leave them as Debian's own tools
# would (dh_strip, dh_compress): manual pages and changelogs compressed, by
# gzip -9n so that the same sources give the same package, and no .comment
# section, which only names the compilers. CPACK_STRIP_FILES strips the
# command's symbols but neither this nor the static library's debugging data.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/share/man/man[1-9]/[^/]+\\.[1-9]$"
      OR file MATCHES "/share/doc/[^/]+/changelog$")
    execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    execute_process(COMMAND "${CPACK_QUORVEL_OBJCOPY}"
      --remove-section=.comment "${file}" COMMAND_ERROR_IS_FATAL ANY)
  elseif(magic STREQUAL "213c617263683e0a")
    execute_process(COMMAND "${CPACK_QUORVEL_OBJCOPY}"
      --enable-deterministic-archives --strip-debug --remove-section=.comment
      "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
