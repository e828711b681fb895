# cpack -G DEB: a Debian package of what cmake --install puts in place.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimmet)
set(CPACK_PACKAGE_VENDOR "glimmet developers")
set(CPACK_PACKAGE_CONTACT "glimmet developers <dev@glimmet.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the machine's video adapters")
# The long description, below the summary.
set(CPACK_PACKAGE_DESCRIPTION
    "glimmet walks the kernel's device tree (sysfs on Linux) and prints, for each display device whose identifiers it finds, its physical path, its PCI bus/device/function and its vendor and device ids.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the binary's own needs (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the program and its manual: the tests install nothing.
set(CPACK_STRIP_FILES ON)
include(CPack)
