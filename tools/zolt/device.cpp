#include "device.h"

#include "platform.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

// Keeps the tool's trial edits out of the trace and the progress bar, and ends them whatever
// happens.
class MutedTrace {
 public:
  explicit MutedTrace(TraceMonitor &monitor) : monitor_(monitor), was_(monitor.Muted()) { monitor_.SetMuted(true); }
  ~MutedTrace() { monitor_.SetMuted(was_); }

 private:
  TraceMonitor &monitor_;
  bool was_;
};

}  // namespace

void Device::Refresh() {
  files_ = ZOLT1_GetTotal();
  free_bytes_ = ZOLT1_GetFreeSpace();
}

void Device::Mount() {
  if (ZOLT1_Detect() == 1) {
    Refresh();
    return;
  }
  // Detect finds the device first; asking again tells which of its steps failed.
  if (ZOLT1_GetDevice() == 1)
    throw Failure(platform::DeviceName() +
                  ": the device answers but its flash cannot be mounted (unusable geometry or a failed read)");
  throw Failure("no device found");
}

void Device::Drop() {
  if (ZOLT1_Detect() != 1) throw Failure("the device went away; nothing was written");
  Refresh();
}

const Device::Capacity &Device::Probe() {
  if (capacity_) return *capacity_;
  Capacity capacity;
  {
    MutedTrace muted(monitor_);
    const std::uint8_t byte = 0;
    std::uint32_t added = 0;
    // One byte takes one whole cluster, so the free space shrinks by exactly the cluster size.
    if (free_bytes_ != 0 && ZOLT1_AddFile(0, &byte, 1) == 1) {
      ++added;
      capacity.cluster_size = free_bytes_ - ZOLT1_GetFreeSpace();
    }
    // Empty files take no cluster, only an entry each, until the library refuses one.
    while (files_ + added < 0xFFFF && ZOLT1_AddFile(0, &byte, 0) == 1) ++added;
    capacity.table_entries = files_ + added;
    Drop();
  }
  capacity_ = capacity;
  return *capacity_;
}

void Device::CheckNumber(std::uint16_t number) const {
  if (number >= files_) {
    throw Failure("no file " + std::to_string(number) + ": the device holds " + std::to_string(files_) +
                  (files_ == 1 ? " file" : " files") + (files_ != 0 ? " (0 to " + std::to_string(files_ - 1) + ")" : ""));
  }
}

std::vector<std::uint8_t> Device::Read(std::uint16_t number) {
  CheckNumber(number);
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  if (ZOLT1_ReadFile(number, &block, &size) != 1) throw Failure("file " + std::to_string(number) + " cannot be read");
  std::vector<std::uint8_t> data(block, block + size);
  ZOLT1_FreeBuffer(block);
  return data;
}

void Device::Add(const std::vector<std::uint8_t> &data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint8_t empty = 0;
  if (ZOLT1_AddFile(0, data.empty() ? &empty : data.data(), size) != 1)
    throw Failure("the library refused a file of " + std::to_string(size) + " bytes");
  ++files_;
}

void Device::Delete(std::uint16_t number) {
  CheckNumber(number);
  if (ZOLT1_DeleteFile(number) != 1) throw Failure("file " + std::to_string(number) + " cannot be deleted");
  --files_;
}

void Device::Swap(std::uint16_t a, std::uint16_t b) {
  CheckNumber(a);
  CheckNumber(b);
  // Entry indices: after a mount the live entries stand at the front of the table in file
  // order, so a file's number is its index.
  ZOLT1_SwapOrder(a, b);
}

void Device::DeleteAll() {
  ZOLT1_DeleteAll();
  files_ = 0;
}

Device::Written Device::Commit() {
  std::string error;
  const auto layout = platform::KnownLayout();
  bar_.Start("writing", layout ? layout->unit_count : 0, "units");
  monitor_.BeginCommit(&bar_);
  std::uint8_t written = 0, dirty = 0;
  const bool ok = ZOLT1_Update(&written, &dirty) == 1;
  const TraceMonitor::CommitSeen seen = monitor_.EndCommit();
  bar_.Finish();

  if (!ok) {
    if (seen.started && !seen.device_found) throw Failure("no device found when writing; nothing was written");
    throw Failure("writing to the device failed after " + std::to_string(written) +
                  " erase units were written; its file system may be damaged");
  }
  if (!platform::KeptWrites(&error)) throw Failure(error);

  // The library counts in one byte. Its trace names every unit it rewrites, so when the trace
  // reached the tool the exact number is known; the byte must agree with it modulo 256.
  const unsigned traced = seen.table_erased ? seen.units_rewritten + 1 : 0;
  if (seen.started && traced % 256 == written) return {traced, true};
  const bool wraps = !layout || layout->unit_count > 255;
  return {written, !wraps};
}

}  // namespace zoltcli
