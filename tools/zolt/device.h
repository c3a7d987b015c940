// The device as zolt sees it: the fifteen exports of zoltapi.h and nothing else, in the order
// the library asks for (mount first, edits on the image, one commit last).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"

namespace zoltcli {

// A command cannot go on; the message is what the user reads.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest file the file table's 24-bit size field can record.
inline constexpr std::uint32_t kMaxFileSize = 0xFFFFFF;

class Device {
 public:
  Device(TraceMonitor &monitor, ProgressBar &bar) : monitor_(monitor), bar_(bar) {}

  // ZOLT1_Detect, with a message that tells a missing device from one that would not mount.
  void Mount();
  // Drops every change made to the image since the mount by mounting again.
  void Drop();

  std::uint16_t FileCount() const { return files_; }
  std::uint32_t FreeBytes() const { return free_bytes_; }

  // What the exports do not report but an edit must know before it starts: the cluster size
  // (unknown when no cluster is free) and how many entries the file table has. Found by trying
  // on the image and dropping the trial; the device is not written.
  struct Capacity {
    std::optional<std::uint32_t> cluster_size;
    std::uint32_t table_entries = 0;
  };
  const Capacity &Probe();

  std::vector<std::uint8_t> Read(std::uint16_t number);
  void Add(const std::vector<std::uint8_t> &data);
  void Delete(std::uint16_t number);
  void Swap(std::uint16_t a, std::uint16_t b);
  void DeleteAll();

  struct Written {
    unsigned units = 0;
    bool exact = true;  // false: only the library's count modulo 256 was known
  };
  // ZOLT1_Update. Throws when the device was not found or a write failed.
  Written Commit();

  // Throws unless `number` names a file.
  void CheckNumber(std::uint16_t number) const;

 private:
  void Refresh();
  TraceMonitor &monitor_;
  ProgressBar &bar_;
  std::uint16_t files_ = 0;
  std::uint32_t free_bytes_ = 0;
  std::optional<Capacity> capacity_;
};

}  // namespace zoltcli
