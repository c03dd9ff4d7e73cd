# The Debian package of the Linux command: `cpack -G DEB` in the build
# folder, after the build. It holds bin/uvcflags and its man page. Its
# run-time dependencies are read from the binary by dpkg-shlibdeps: none for
# the static build, libc6 (>= the version its symbols need) for a shared one.

set(CPACK_PACKAGE_NAME uvcflags)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "set the UVC flag of a vendor's USB cameras in an offline Windows installation")
set(CPACK_PACKAGE_DESCRIPTION
    "uvcflags edits the SYSTEM hive of a Windows installation that is not running\n\
(a mounted disk, a VM image, a rescue system): it sets UvcFlags to the\n\
REG_DWORD 16 in the driver key of each imaging device of one vendor, through\n\
the hive's transaction log, as Windows itself writes a hive.")
set(CPACK_PACKAGE_CONTACT "uvcflags maintainers <uvcflags@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
