# The release of the Windows build, for application developers. `cmake --install` and the CPack
# zip (`cpack -G ZIP` in the build tree) lay out:
#
#   bin/zoltapi.dll
#   include/zoltapi.h
#   lib/libzoltapi.dll.a         import library for MinGW
#   lib/zoltapi.lib              import library for MSVC (short import format, from the .def)
#   lib/cmake/zoltapi/           find_package(zoltapi) -> zoltapi::zoltapi
#   docs/USAGE.md                calling the DLL from C, C#, Python and what VB6 would need
#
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

install(TARGETS zoltapi RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/zoltapi.h DESTINATION include)
install(FILES ${ZOLTAPI_MSVC_IMPLIB} DESTINATION lib)

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zoltapiConfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfig.cmake @ONLY)
# The version file also compares pointer sizes, so a 64-bit application is told the package
# does not fit rather than failing at link time.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zoltapiConfigVersion.cmake
        DESTINATION lib/cmake/zoltapi)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/USAGE.md DESTINATION docs)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zoltapi)
set(CPACK_PACKAGE_VENDOR zoltapi)
set(CPACK_PACKAGE_FILE_NAME zoltapi-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "zoltapi.dll: the USB display device's flash file system for Windows applications")
include(CPack)
