# SPDX-License-Identifier: Apache-2.0
# Run by CPack once the files are staged: Debian packages carry manual pages
# compressed, by gzip -9n so that the same sources give the same package.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
