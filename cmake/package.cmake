# The Debian package of the Linux command: `cpack -G DEB` in the build
# folder, after the build (scripts/package does both, reproducibly). It
# holds bin/uvcflags, its man page and bash completion, and the files
# Debian asks of every package (debian/: copyright, changelog, the lintian
# tags judged and kept). Its run-time dependencies are read from the binary
# by dpkg-shlibdeps: none for the static build, libc6 (>= the version its
# symbols need) for a shared one.

# No address reaches the developers: ".invalid" says so in the form mail
# tools know (RFC 2606). Whoever hands the package out names themselves:
#   cmake --preset package -DUVCFLAGS_MAINTAINER="Name <address>"
set(UVCFLAGS_MAINTAINER "uvcflags developers <uvcflags@users.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The changelog's newest entry is this version's: a version raised in
# project() alone would ship a changelog that stops short of it.
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
file(STRINGS ${debian}/changelog changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "^uvcflags \\(([^)]*)\\) " changelog_head "${changelog_head}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: its newest entry is for version "
                      "'${CMAKE_MATCH_1}', not ${PROJECT_VERSION}: add an entry for it")
endif()

# Installed into the package only (component "debian", left out of a plain
# cmake --install). A native package's changelog is changelog.gz; gzip -n
# leaves the file's name and time out of it, so that two builds agree.
find_program(GZIP gzip)
if(GZIP)
  add_custom_command(OUTPUT changelog.gz
                     COMMAND ${GZIP} -9nc ${debian}/changelog > changelog.gz
                     DEPENDS ${debian}/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS changelog.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/uvcflags
          COMPONENT debian EXCLUDE_FROM_ALL)
else()
  message(WARNING "no gzip: a Debian package built here would have no changelog")
endif()
install(FILES ${debian}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/uvcflags
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME uvcflags
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME uvcflags)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "set the UVC flag of a vendor's USB cameras in an offline Windows installation")
set(CPACK_PACKAGE_DESCRIPTION
    "uvcflags edits the SYSTEM hive of a Windows installation that is not running\n\
(a mounted disk, a VM image, a rescue system): it sets UvcFlags to the\n\
REG_DWORD 16 in the driver key of each imaging device of one vendor, through\n\
the hive's transaction log, as Windows itself writes a hive.")
set(CPACK_PACKAGE_CONTACT "${UVCFLAGS_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Folders as Debian wants them, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Everything a plain install has, and the Debian files.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};uvcflags;ALL;/"
    "${CMAKE_BINARY_DIR};uvcflags;debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
