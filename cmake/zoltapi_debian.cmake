# The Debian package of the Linux build: `cpack -G DEB` in the release tree (or
# scripts/package.sh) makes zolt_VERSION-1_ARCH.deb from what `cmake --install` lays out under
# /usr:
#
#   /usr/bin/zolt                                   the tool (the library linked in)
#   /usr/lib/libzoltapi.so.1, .so.1.2.0, .so       the library for applications (SONAME .so.1)
#   /usr/lib/zoltapi/libzoltemu.so, libhxbridge.so  its private hosts, found through its RUNPATH
#   /usr/lib/udev/rules.d/60-zoltapi.rules          the device's nodes for the user at the machine
#   /usr/share/man/man1/zolt.1.gz                   the manual page
#   /usr/share/bash-completion/completions/zolt     completion (zsh and fish beside it)
#   /usr/share/doc/zolt/copyright, changelog.gz, changelog.Debian.gz, ZOLT.md, USAGE.md
#   /usr/include/zoltapi.h, /usr/lib/pkgconfig/zoltapi.pc
#   /usr/share/lintian/overrides/zolt              the lintian tags that remain, explained
#
# Its maintainer scripts reload and trigger udev's rules on install and removal (debian/).
# Included from the top-level CMakeLists.txt for builds off Windows.

# Debian's spelling of the version: 1.2.0-dev is 1.2.0~dev, which sorts before 1.2.0.
string(REPLACE "-" "~" ZOLTAPI_DEBIAN_VERSION "${ZOLTAPI_VERSION}")
set(ZOLTAPI_DEBIAN_REVISION 1)
set(ZOLTAPI_MAINTAINER "zoltapi maintainers <maintainers@zoltapi.invalid>")

# The copyright file: the project's licence, then that of every library compiled into zolt or
# the libraries (static archives and header-only libraries; the shared ones are the package's
# dependencies and carry their own).
include(${CMAKE_CURRENT_LIST_DIR}/zoltapi_notices.cmake)
set(ZOLTAPI_DEBIAN_DOC ${CMAKE_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${ZOLTAPI_DEBIAN_DOC})
zoltapi_third_party_notices(${ZOLTAPI_DEBIAN_DOC}/notices
  "CLI11 (zolt's command line)=libcli11-dev"
  "nlohmann-json (zolt's JSON output)=nlohmann-json3-dev"
  "zlib (zolt's image journal and PNG files)=zlib1g-dev"
  "Nettle (zolt's SHA-256 of backups)=nettle-dev"
  "libjpeg-turbo (zolt's pictures)=libturbojpeg0-dev"
  "libpng (zolt's contact sheets and pictures)=libpng-dev"
  "libjpeg-turbo's libjpeg (zolt's picture decoder)=libjpeg62-turbo-dev"
  "giflib (zolt's picture decoder)=libgif-dev"
  "libwebp (zolt's picture decoder)=libwebp-dev"
  "stb (zolt's picture resizer)=libstb-dev"
  "SQLite (zolt's catalogue of names)=libsqlite3-dev"
  "The GCC runtime, libstdc++ (zolt, linked statically)=libstdc++-12-dev")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _zoltapi_licence)
file(READ ${ZOLTAPI_DEBIAN_DOC}/notices _zoltapi_notices)
file(WRITE ${ZOLTAPI_DEBIAN_DOC}/copyright
"zoltapi ${ZOLTAPI_VERSION}: zolt, libzoltapi.so and the emulated device.

Files: *
Copyright: 2026 The zoltapi authors
License: MIT

${_zoltapi_licence}

${_zoltapi_notices}")

# The changelogs, compressed as Debian keeps them (gzip -n: no name or time in the header, so the
# same sources give the same package).
find_program(ZOLTAPI_GZIP gzip REQUIRED)
string(TIMESTAMP _zoltapi_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${ZOLTAPI_DEBIAN_DOC}/changelog.Debian
"zolt (${ZOLTAPI_DEBIAN_VERSION}-${ZOLTAPI_DEBIAN_REVISION}) unstable; urgency=medium

  * zoltapi ${ZOLTAPI_VERSION}, packaged with CPack: see changelog.gz.

 -- ${ZOLTAPI_MAINTAINER}  ${_zoltapi_date}
")
foreach(_log changelog.Debian)
  execute_process(COMMAND ${ZOLTAPI_GZIP} -9nf ${ZOLTAPI_DEBIAN_DOC}/${_log} RESULT_VARIABLE _status)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${ZOLTAPI_DEBIAN_DOC}/changelog COPYONLY)
execute_process(COMMAND ${ZOLTAPI_GZIP} -9nf ${ZOLTAPI_DEBIAN_DOC}/changelog)
install(FILES ${ZOLTAPI_DEBIAN_DOC}/copyright ${ZOLTAPI_DEBIAN_DOC}/changelog.gz ${ZOLTAPI_DEBIAN_DOC}/changelog.Debian.gz
              ${PROJECT_SOURCE_DIR}/docs/ZOLT.md ${PROJECT_SOURCE_DIR}/docs/USAGE.md
        DESTINATION share/doc/zolt)

# The lintian tags that remain, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME zolt)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zolt)
set(CPACK_PACKAGE_VERSION ${ZOLTAPI_DEBIAN_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZOLTAPI_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_NAME zolt)
set(CPACK_DEBIAN_PACKAGE_VERSION ${ZOLTAPI_DEBIAN_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZOLTAPI_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOLTAPI_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manage the files on the USB display device")
# The summary is the first line; CPack indents these lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zolt lists, adds, reads, deletes and reorders the files on the USB display
device, backs them up and restores them, checks the device's file tables and
sets its clock, writing back only the erase units that changed.

The package also holds libzoltapi.so, the library zolt is built on, for
applications, with an emulated device whose flash is an image file, and the
udev rule that gives the user at the machine access to the device.")
# The shared libraries' own dependencies, the private ones included.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The same archive from the same tree.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/zoltapi_cpack_project.cmake)
set(CPACK_ZOLTAPI_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
