# THIRD_PARTY_NOTICES.txt: the copyright and licence texts of every library whose code a package
# carries (compiled in or linked statically), taken from the Debian packages the build used, so
# that the texts are those of the very versions compiled in.
#
#   zoltapi_third_party_notices(OUTPUT "WHAT=DEBIAN_PACKAGE" ...)
#
# A missing copyright file fails the configuration: a package without its notices must not be
# made.
function(zoltapi_third_party_notices output)
  set(text "Third-party notices\n\nThe zoltapi ${ZOLTAPI_VERSION} package carries code of the following libraries. Each\nsection is the copyright file of the Debian package the build took it from.\n")
  set(contents "")
  set(body "")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" at REVERSE)
    string(SUBSTRING "${entry}" 0 ${at} what)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${entry}" ${after} -1 package)
    set(copyright /usr/share/doc/${package}/copyright)
    if(NOT EXISTS ${copyright})
      message(FATAL_ERROR "${copyright} not found: THIRD_PARTY_NOTICES.txt needs the notices of ${what} "
                          "(install ${package}: bash scripts/setup.sh)")
    endif()
    file(READ ${copyright} licence)
    string(APPEND contents "  - ${what}: Debian package ${package}\n")
    string(APPEND body "\n\n==============================================================================\n${what}\n(Debian package ${package}, /usr/share/doc/${package}/copyright)\n==============================================================================\n\n${licence}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${copyright})
  endforeach()
  set(text "${text}\n${contents}${body}")
  if(WIN32)
    # Notepad of every Windows version shows the lines.
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${output} "${text}")
endfunction()
