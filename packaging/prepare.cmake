# Run by cpack over the installed tree before it packs it.

# Without dpkg-shlibdeps (and file, with which cpack finds the programs),
# cpack would make a package that depends on nothing.
foreach(tool dpkg-shlibdeps file)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "cpack -G DEB needs ${tool} for the package's dependencies: .ci/install package")
  endif()
endforeach()

# Stripped as dh_strip does it: no .comment or .note sections either.
find_program(STRIP NAMES ${CPACK_STRIP_COMMAND} strip REQUIRED)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/sbin/*")
foreach(p ${programs})
  execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note ${p}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
