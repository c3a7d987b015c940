# Prints the environment a test preset of CMakePresets.json sets, one NAME=value a line, so that
# a script runs a test binary exactly as `ctest --preset` would without spelling it again. The
# preset's own settings only: one that inherits its environment would need its parents read too.
#
#   cmake -DPRESET=linux-asan -P scripts/preset_environment.cmake
if(NOT DEFINED PRESET)
  message(FATAL_ERROR "usage: cmake -DPRESET=NAME -P scripts/preset_environment.cmake")
endif()
get_filename_component(_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(READ ${_root}/CMakePresets.json _presets)
string(JSON _count LENGTH "${_presets}" testPresets)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _name GET "${_presets}" testPresets ${_i} name)
  if(NOT _name STREQUAL PRESET)
    continue()
  endif()
  string(JSON _variables ERROR_VARIABLE _none LENGTH "${_presets}" testPresets ${_i} environment)
  if(_none OR _variables EQUAL 0)
    return()
  endif()
  math(EXPR _end "${_variables} - 1")
  foreach(_j RANGE ${_end})
    string(JSON _variable MEMBER "${_presets}" testPresets ${_i} environment ${_j})
    string(JSON _value GET "${_presets}" testPresets ${_i} environment ${_variable})
    # Standard output, which message() is not.
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_variable}=${_value}")
  endforeach()
  return()
endforeach()
message(FATAL_ERROR "CMakePresets.json has no test preset ${PRESET}")
