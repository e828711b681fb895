# Run by cpack over the installed tree before it packs it.
find_program(STRIP NAMES ${CPACK_STRIP_COMMAND} strip REQUIRED)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/sbin/*")
foreach(p ${programs})
  execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note ${p}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
