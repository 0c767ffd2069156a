# Run by CPack after it installed a package's files into its staging folder:
# strips every ELF file the way Debian's dh_strip does (no symbol table, no
# compiler identification or .note section). Dynamic symbols stay: the
# client's watchdog names functions in its stack dumps through them.
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(stripped 0)
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(
    COMMAND "${CPACK_OVIRA_STRIP}" --remove-section=.comment --remove-section=.note
            --strip-unneeded "${file}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip ${file}: ${err}")
  endif()
  math(EXPR stripped "${stripped} + 1")
endforeach()
message(STATUS "Stripped ${stripped} programs in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
