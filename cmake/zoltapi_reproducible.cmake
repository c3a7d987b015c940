# Two builds of one tree give the same bytes, wherever the tree and the build directory lie:
# the PE link time stamp is left out, and the paths the compiler writes into the debug data and
# assertion texts are relative to the source tree (gdb's `directory` points it at a checkout).
# The build directory, where the compiler runs, is mapped to ".", the name the debug data gives it.
#
# Included from the top-level CMakeLists.txt for WIN32 builds, before any target.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=;-ffile-prefix-map=${CMAKE_BINARY_DIR}=.>")
add_link_options(-Wl,--no-insert-timestamp)

# binutils' strip and objcopy stamp the PE header they write with the current time unless
# SOURCE_DATE_EPOCH says otherwise: 0, as the linker leaves it. The install's strip (and so
# CPack's) goes through this wrapper.
set(ZOLTAPI_REPRODUCIBLE_ENV ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zoltapi-strip CONTENT "#!/bin/sh\nSOURCE_DATE_EPOCH=0 exec '${CMAKE_STRIP}' \"$@\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/zoltapi-strip PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                         WORLD_READ WORLD_EXECUTE)
set(CMAKE_STRIP ${CMAKE_BINARY_DIR}/zoltapi-strip)
