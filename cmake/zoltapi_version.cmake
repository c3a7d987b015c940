# The version a Windows binary carries: a VERSIONINFO resource (file and product version,
# description, copyright) and the PE image version, both from the project version.
#
#   zoltapi_version_resource(TARGET FILENAME FILETYPE DESCRIPTION)
#     FILETYPE: 0x1 for a program, 0x2 for a DLL
#
# Included from the top-level CMakeLists.txt for WIN32 builds.
enable_language(RC)

set(ZOLTAPI_AUTHORS "The zoltapi authors")
# The LICENSE file's copyright line.
set(ZOLTAPI_COPYRIGHT "Copyright (c) 2026 ${ZOLTAPI_AUTHORS}. MIT License.")

function(zoltapi_version_resource target filename filetype description)
  set(ZOLTAPI_RC_FILENAME ${filename})
  set(ZOLTAPI_RC_FILETYPE ${filetype})
  set(ZOLTAPI_RC_DESCRIPTION ${description})
  get_filename_component(ZOLTAPI_RC_INTERNAL ${filename} NAME_WE)
  if(ZOLTAPI_VERSION MATCHES "-dev$")
    set(ZOLTAPI_RC_FILEFLAGS 0x2)
  else()
    set(ZOLTAPI_RC_FILEFLAGS 0x0)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${ZOLTAPI_RC_INTERNAL}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # CMake writes a target's VERSION into the image version, but for a program it also renames
  # the file (zolt.exe-1.0 and a link). So a program gets the linker flags, among its libraries
  # because CMake's own (from a VERSION of 0.0) come after the link options and would win.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE
      "-Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
  else()
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
endfunction()
