// The emulated host's bookkeeping behind the seam functions: open handles, fault counters and
// the heap's and FormatMessageA's blocks. Shared by host.cpp and winapi.cpp only.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "host.h"

namespace emu {

struct Host::Impl {
  struct OpenHandle {
    bool volume = false;
    int drive = 0;     // physical drive number
    char letter = 0;   // volume letter, upper case
    DWORD access = 0;  // CreateFileA's desired access
    std::uint64_t position = 0;
  };
  std::map<std::uintptr_t, OpenHandle> handles;

  // Handle and window values keep counting across Reset(), so a value left over from an earlier
  // machine never names something on the new one.
  std::uintptr_t next_handle = 0x104;
  std::uintptr_t next_window = 0x10010;

  unsigned ioctl_calls = 0, ioctl_fail_at = 0, ioctl_short_at = 0;
  DWORD ioctl_fail_code = 0;
  std::uint32_t ioctl_short_bytes = 0;

  unsigned long heap_calls = 0, heap_fail_at = 0;
  bool heap_fail_all_after = false;

  // Live blocks and the machine (Reset() generation) that handed them out: a block from before
  // a Reset() is still real memory and is freed, but no longer counts.
  unsigned generation = 0;
  std::unordered_map<void *, unsigned> heap_blocks;
  std::unordered_map<void *, unsigned> local_blocks;

  // The drive a handle was opened on, as the machine is configured now.
  Drive &DriveOf(Host &host, const OpenHandle &h) {
    if (!h.volume) return host.physical[h.drive];
    auto it = host.volumes.find(h.letter);
    if (it != host.volumes.end()) return it->second;
    static Drive gone;
    gone = Drive::Absent();
    return gone;
  }
};

}  // namespace emu
