// libFuzzer's entry point for one harness; ZOLT_FUZZ_ENTRY names it at build time.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return zolt_fuzz::ZOLT_FUZZ_ENTRY(data, size);
}
