# Run by CPack after it made the packages: SHA256SUMS beside them, one "HASH  NAME" line per
# package, in the format `sha256sum -c SHA256SUMS` checks (and Get-FileHash can be compared with).
set(_lines "")
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${_package}" _hash)
  get_filename_component(_name "${_package}" NAME)
  string(APPEND _lines "${_hash}  ${_name}\n")
endforeach()
# The packages are hashed in CPack's staging folder, before it copies them to the output one.
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${_lines}")
