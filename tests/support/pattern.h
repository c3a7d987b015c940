// The bytes of a test file: a xorshift stream from a seed, so that two files of different
// seeds differ in nearly every byte and no file is mistaken for padding (0xAA) or erased flash.
//
// Header-only and free of the host: the i686 end-to-end program compiles it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt_test {

inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace zolt_test
