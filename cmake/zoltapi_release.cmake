# The release of the Windows build, for application developers. `cmake --install --strip` and
# the CPack zip (`cpack -G ZIP` in the build tree, stripped) lay out:
#
#   README.txt                   what the package is, where to start
#   LICENSE, CHANGELOG.md
#   THIRD_PARTY_NOTICES.txt      the licences of the code compiled into zoltapi.dll and zolt.exe
#   bin/zoltapi.dll              stripped, with a debuglink to debug/zoltapi.dll.debug
#   bin/zolt.exe                 the command-line tool (tools/zolt), stripped
#   include/zoltapi.h
#   lib/libzoltapi.dll.a         import library for MinGW
#   lib/zoltapi.lib              import library for MSVC (short import format, from the .def)
#   lib/zoltapi.def              the exports and their ordinals, for making an import library
#   lib/cmake/zoltapi/           find_package(zoltapi) -> zoltapi::zoltapi
#   debug/zoltapi.dll.debug      the DLL's debug data, for gdb
#   docs/USAGE.md                calling the DLL from C, C#, Python and what VB6 would need
#   docs/ZOLT.md                 zolt.exe's exit statuses and JSON shapes
#
# SHA256SUMS is written beside the zip (sha256sum -c reads it).
# docs/USAGE.md lists the same files; tests/release checks the two agree.
# Included from the top-level CMakeLists.txt for WIN32 builds, after the zoltapi target.
include(CMakePackageConfigHelpers)

# MSVC's link.exe reads only the short import format, which GNU ld's libzoltapi.dll.a is not.
# llvm-dlltool writes it from the same .def that gives the DLL its names and ordinals.
find_program(ZOLTAPI_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT ZOLTAPI_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found: it makes lib/zoltapi.lib for MSVC (install llvm: "
                      "bash scripts/setup.sh windows)")
endif()
set(ZOLTAPI_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/zoltapi.lib)
add_custom_command(
  OUTPUT ${ZOLTAPI_MSVC_IMPLIB}
  COMMAND ${ZOLTAPI_DLLTOOL} -m i386 -d ${CMAKE_CURRENT_SOURCE_DIR}/src/zoltapi.def -l ${ZOLTAPI_MSVC_IMPLIB}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/zoltapi.def
  COMMENT "MSVC import library zoltapi.lib"
  VERBATIM)
add_custom_target(zoltapi_msvc_implib ALL DEPENDS ${ZOLTAPI_MSVC_IMPLIB})

# The DLL's debug data, kept apart before anything strips it: most of it is the static C++
# runtime's, and it doubles the DLL's size. Only read from the DLL, which stays as linked.
find_program(ZOLTAPI_OBJCOPY NAMES ${CMAKE_OBJCOPY} ${ZOLTAPI_MINGW_TRIPLE}-objcopy)
if(NOT ZOLTAPI_OBJCOPY)
  message(FATAL_ERROR "${ZOLTAPI_MINGW_TRIPLE}-objcopy not found (bash scripts/setup.sh windows)")
endif()
set(ZOLTAPI_DEBUG_FILE ${CMAKE_CURRENT_BINARY_DIR}/zoltapi.dll.debug)
# A step of its own rather than the DLL's post-build step, which only the directory that makes
# the DLL (src/) could add.
add_custom_command(OUTPUT ${ZOLTAPI_DEBUG_FILE}
  COMMAND ${ZOLTAPI_REPRODUCIBLE_ENV} ${ZOLTAPI_OBJCOPY} --only-keep-debug $<TARGET_FILE:zoltapi> ${ZOLTAPI_DEBUG_FILE}
  DEPENDS zoltapi
  COMMENT "Debug data of zoltapi.dll: zoltapi.dll.debug"
  VERBATIM)
add_custom_target(zoltapi_debug_file ALL DEPENDS ${ZOLTAPI_DEBUG_FILE})

install(TARGETS zoltapi RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${ZOLTAPI_DEBUG_FILE} DESTINATION debug)
# A stripped DLL names its debug file (and that file's CRC), so gdb takes the data from it
# when it lies beside the DLL. Not on an unstripped install, which carries the data itself.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E env SOURCE_DATE_EPOCH=0 \"${ZOLTAPI_OBJCOPY}\" --add-gnu-debuglink=zoltapi.dll.debug
                            \"\${CMAKE_INSTALL_PREFIX}/bin/zoltapi.dll\"
                    WORKING_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/debug\" RESULT_VARIABLE result)
    if(result)
      message(FATAL_ERROR \"objcopy --add-gnu-debuglink on bin/zoltapi.dll failed: \${result}\")
    endif()
  endif()")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/zoltapi.h DESTINATION include)
install(FILES ${ZOLTAPI_MSVC_IMPLIB} ${CMAKE_CURRENT_SOURCE_DIR}/src/zoltapi.def DESTINATION lib)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)

# README.txt at the root: the first file a Windows developer opens, with CRLF line ends so that
# Notepad of every Windows version shows its lines.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt
               @ONLY NEWLINE_STYLE CRLF)
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zoltapi_notices.cmake)
# The DLL and zolt.exe carry the GCC runtime and the mingw-w64 start-up code; zolt.exe also
# compiles in CLI11, nlohmann-json and stb (its picture decoders, resizer and writers).
zoltapi_third_party_notices(${CMAKE_CURRENT_BINARY_DIR}/THIRD_PARTY_NOTICES.txt
  "CLI11 (zolt.exe's command line)=libcli11-dev"
  "stb (zolt.exe's picture decoders, resizer, JPEG and PNG writers and font)=libstb-dev"
  "nlohmann-json (zolt.exe's JSON output)=nlohmann-json3-dev"
  "The GCC runtime, libgcc and libstdc++ (zoltapi.dll and zolt.exe, linked statically)=gcc-mingw-w64-base"
  "The mingw-w64 runtime's start-up code and import libraries (zoltapi.dll and zolt.exe)=mingw-w64-common")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/THIRD_PARTY_NOTICES.txt DESTINATION .)

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zoltapiConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfig.cmake @ONLY)
# The version file also compares pointer sizes, so a 64-bit application is told the package
# does not fit rather than failing at link time.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfigVersion.cmake
        DESTINATION lib/cmake/zoltapi)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/USAGE.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/ZOLT.md DESTINATION docs)

set(CPACK_GENERATOR ZIP)
# The zip is what `cmake --install --strip` lays out.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_NAME zoltapi)
set(CPACK_PACKAGE_VENDOR zoltapi)
set(CPACK_PACKAGE_FILE_NAME zoltapi-${ZOLTAPI_VERSION}-win32)
set(CPACK_PACKAGE_VERSION ${ZOLTAPI_VERSION})
# The same archive from the same tree (SOURCE_DATE_EPOCH), and SHA256SUMS beside it.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zoltapi_cpack_project.cmake)
set(CPACK_ZOLTAPI_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zoltapi_sha256sums.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "zoltapi.dll: the USB display device's flash file system for Windows applications")
include(CPack)
