# Read by CPack before it packs (CPACK_PROJECT_CONFIG_FILE). Every file's time in the archives
# is SOURCE_DATE_EPOCH, so that two builds of one tree make the same archive to the byte: the
# environment's when given (the reproducible-builds convention), else the time of the commit
# the sources are at, else that of CHANGELOG.md (a tree without git).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_ZOLTAPI_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status ERROR_QUIET)
  if(NOT _status EQUAL 0 OR NOT _epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_ZOLTAPI_SOURCE_DIR}/CHANGELOG.md" _epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
endif()
