// The library's heap. Every block the library owns or hands out comes from here, so a caller's
// ZOLT1_FreeBuffer and the library agree on where a block goes back to.
#pragma once

#include <cstddef>

#include "win/win.h"

namespace zolt {

inline void *HeapAllocate(std::size_t bytes) {
  // Zero-byte requests still get a block that can be released.
  return win::HeapAlloc(win::GetProcessHeap(), 0, bytes == 0 ? 1 : bytes);
}

inline void HeapRelease(void *block) {
  if (block != nullptr) win::HeapFree(win::GetProcessHeap(), 0, block);
}

}  // namespace zolt
