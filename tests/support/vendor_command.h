// A vendor command block for the tests that talk to the emulated firmware directly: the
// signature, the opcode and two big-endian parameters, spelled out byte by byte rather than
// through the library's own constants, so that a test of the firmware does not share a mistake
// with what it tests.
//
// Header-only and free of the host.
#pragma once

#include <cstdint>
#include <vector>

namespace zolt_test {

inline std::vector<std::uint8_t> Vendor(std::uint8_t opcode, std::uint32_t p1 = 0, std::uint32_t p2 = 0) {
  std::vector<std::uint8_t> cdb(16, 0);
  cdb[0] = 0xCD;
  cdb[1] = 'K';
  cdb[2] = 'Q';
  cdb[4] = opcode;
  for (int i = 0; i < 4; ++i) {
    cdb[5 + i] = static_cast<std::uint8_t>(p1 >> (24 - 8 * i));
    cdb[9 + i] = static_cast<std::uint8_t>(p2 >> (24 - 8 * i));
  }
  return cdb;
}

}  // namespace zolt_test
