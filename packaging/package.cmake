# What a Debian package of glimmet holds besides the program: its manual
# page, changelog and copyright, compressed as Debian wants them; and
# cpack -G DEB, which packs what cmake --install puts in place.
find_program(GZIP gzip REQUIRED)
function(glimmet_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND sh -c "${GZIP} -9nc \"$1\" >\"$2\"" sh ${source} ${target}
    DEPENDS ${source} VERBATIM)
endfunction()

# The changelog's latest entry is this version's.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^glimmet \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins '${latest}', not glimmet (${PROJECT_VERSION})")
endif()

glimmet_gzip(${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
glimmet_gzip(${CMAKE_BINARY_DIR}/glimmet/glimmet.8 ${CMAKE_BINARY_DIR}/glimmet.8.gz)
add_custom_target(glimmet_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_BINARY_DIR}/glimmet.8.gz)
install(FILES ${CMAKE_BINARY_DIR}/glimmet.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimmet)
set(CPACK_PACKAGE_VENDOR "glimmet developers")
set(CPACK_PACKAGE_CONTACT "glimmet developers <dev@glimmet.invalid>")
# The summary, and the long description in lines within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the machine's video adapters")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "glimmet walks the kernel's device tree (sysfs on Linux) and prints, for
each display device whose identifiers it finds, its physical path, its PCI
bus/device/function and its vendor and device ids.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binary's own needs (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The tools that the dependencies need, checked; and the strip.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/prepare.cmake)
include(CPack)
