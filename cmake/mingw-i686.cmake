# Cross toolchain for zoltapi.dll: 32-bit Windows with Debian's mingw-w64 (i686-w64-mingw32).
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# Debian ships each compiler in two thread models. The win32 one comes first: the posix model's
# libstdc++ is built on winpthreads and drags libwinpthread-1.dll into the import table, and the
# DLL may import system DLLs only. The library starts no threads, so it loses nothing.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZOLTAPI_MINGW_TRIPLE i686-w64-mingw32)

if(NOT ZOLTAPI_MINGW_SUFFIX)
  foreach(suffix -win32 -posix "")
    find_program(_zoltapi_mingw_gcc NAMES ${ZOLTAPI_MINGW_TRIPLE}-gcc${suffix} NO_CACHE)
    find_program(_zoltapi_mingw_gxx NAMES ${ZOLTAPI_MINGW_TRIPLE}-g++${suffix} NO_CACHE)
    if(_zoltapi_mingw_gcc AND _zoltapi_mingw_gxx)
      set(ZOLTAPI_MINGW_SUFFIX "${suffix}")
      break()
    endif()
    unset(_zoltapi_mingw_gcc)
    unset(_zoltapi_mingw_gxx)
  endforeach()
  if(NOT DEFINED ZOLTAPI_MINGW_SUFFIX)
    message(FATAL_ERROR "${ZOLTAPI_MINGW_TRIPLE}-gcc/g++ not found: install g++-mingw-w64-i686 "
                        "(bash scripts/setup.sh windows)")
  endif()
  # Cached so that try_compile's nested projects pick the same thread model.
  set(ZOLTAPI_MINGW_SUFFIX "${ZOLTAPI_MINGW_SUFFIX}" CACHE STRING "mingw-w64 compiler suffix (-win32, -posix or empty)")
endif()

set(CMAKE_C_COMPILER ${ZOLTAPI_MINGW_TRIPLE}-gcc${ZOLTAPI_MINGW_SUFFIX})
set(CMAKE_CXX_COMPILER ${ZOLTAPI_MINGW_TRIPLE}-g++${ZOLTAPI_MINGW_SUFFIX})
set(CMAKE_RC_COMPILER ${ZOLTAPI_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${ZOLTAPI_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOLTAPI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

