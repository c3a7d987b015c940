// SHA-256 of a file's bytes, as the lowercase hex that sha256sum prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zoltcli {

std::string Sha256Hex(const std::uint8_t *data, std::size_t size);

}  // namespace zoltcli
