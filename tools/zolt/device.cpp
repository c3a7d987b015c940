#include "device.h"

#include <cstdio>

#include "platform.h"
#include "zoltapi.h"

namespace zoltcli {
void Device::Refresh() {
  files_ = ZOLT1_GetTotal();
  free_bytes_ = ZOLT1_GetFreeSpace();
}

void Device::Mount() {
  if (ZOLT1_Detect() == 1) {
    if (ZOLT1_GetGeometry(&geometry_) != 1) throw Failure("the library mounted the device but gives no geometry");
    Refresh();
    return;
  }
  // Detect finds the device first; asking again tells which of its steps failed.
  if (ZOLT1_GetDevice() == 1)
    throw Failure(platform::DeviceName() +
                  ": the device answers but its flash cannot be mounted (unusable geometry or a failed read)");
  throw Failure(platform::NoDeviceMessage());
}

void Device::Drop() {
  if (ZOLT1_Detect() != 1) throw Failure("the device went away; nothing was written");
  Refresh();
}

std::uint32_t Device::FileSize(std::uint16_t number) const {
  CheckNumber(number);
  std::uint32_t size = 0;
  if (ZOLT1_GetFileSize(number, &size) != 1) throw Failure("file " + std::to_string(number) + " has no size in the file table");
  return size;
}

std::vector<std::string> Device::CheckTables() {
  std::vector<std::string> lines;
  monitor_.Capture(&lines);
  std::uint32_t problems = 0;
  const bool sound = ZOLT1_CheckTable(&problems) == 1;
  monitor_.Capture(nullptr);
  // The check's own frame around its problems: the opening lines and the closing count.
  std::vector<std::string> found;
  for (const std::string &line : lines)
    if (!line.empty() && line.rfind(">>>'", 0) != 0 && line.rfind("Table problems = ", 0) != 0) found.push_back(line);
  if (!sound && found.empty())
    found.push_back(problems == 0 ? "the table check could not run" : std::to_string(problems) + " problems, not named");
  return found;
}

std::vector<std::string> ProblemsOfFile(const std::vector<std::string> &problems, std::uint16_t number) {
  // "FileTable[entry] file N: ..."
  const std::string mine = "file " + std::to_string(number) + ": ";
  std::vector<std::string> found;
  for (const std::string &problem : problems) {
    const std::size_t at = problem.find(mine);
    if (at != std::string::npos && problem.rfind("FileTable[", 0) == 0 && problem.find("] ") + 2 == at)
      found.push_back(problem);
  }
  return found;
}

void Device::RequireSoundTables(bool force) {
  const std::vector<std::string> problems = CheckTables();
  if (problems.empty()) return;
  const std::string more = problems.size() == 1 ? "" : " (and " + std::to_string(problems.size() - 1) + " more)";
  if (!force) throw Failure("the device's file table is damaged: " + problems.front() + more + "; run zolt check");
  std::fprintf(stderr, "zolt: warning: the device's file table is damaged: %s%s; editing it anyway (--force)\n",
               problems.front().c_str(), more.c_str());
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

bool Device::Attempt(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen) {
  bar_.Start("writing", geometry_.UnitCount, "units");
  monitor_.BeginCommit(&bar_);
  const bool ok = ZOLT1_Update(written, dirty) == 1;
  *seen = monitor_.EndCommit();
  bar_.Finish();
  return ok;
}

bool Device::WaitAndRetry(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen) {
  std::fprintf(stderr, "zolt: the commit was interrupted; the device may show no files until it is written again\n");
  std::fprintf(stderr, "zolt: keep the device plugged in (or plug it in again): every file is written again when it "
                       "is back\n");
  bool shown = false, failed_again = false;
  for (unsigned left = reconnect_.seconds; left > 0; --left) {
    if (reconnect_.terminal) {
      std::fprintf(stderr, "\rwaiting for the device: %u s left\033[K", left);
      shown = true;
    } else if (left == reconnect_.seconds || left % 10 == 0) {
      std::fprintf(stderr, "zolt: waiting for the device: %u s left\n", left);
    }
    std::fflush(stderr);
    // Discovery only: the geometry and the image stay those of the mount.
    if (ZOLT1_GetDevice() == 1) {
      if (shown) std::fprintf(stderr, "\r\033[K");
      shown = false;
      if (Attempt(written, dirty, seen)) {
        std::fprintf(stderr, "zolt: the device is back; the commit is complete\n");
        return true;
      }
      // Said once: a device that keeps failing would otherwise fill the screen.
      if (!failed_again) std::fprintf(stderr, "zolt: the commit was interrupted again; trying until the time is up\n");
      failed_again = true;
    }
    if (reconnect_.pause) reconnect_.pause();
  }
  if (shown) std::fprintf(stderr, "\r\033[K");
  return false;
}

Device::Written Device::Commit() {
  std::uint8_t written = 0, dirty = 0;
  TraceMonitor::CommitSeen seen;
  // The library sets the dirty count before it erases anything; the interrupt notice reads it.
  platform::HoldInterrupts(&dirty);
  bool ok = Attempt(&written, &dirty, &seen);
  const bool waited = !ok && reconnect_.seconds != 0;
  if (waited) ok = WaitAndRetry(&written, &dirty, &seen);
  std::string error;
  if (ok && !platform::KeepWrites(&error)) ok = false;
  bool restored = true;
  std::string reason;
  if (!ok) reason = platform::AbandonWrites(&restored);
  held_interrupt_ = platform::ReleaseInterrupts();

  if (!ok) {
    if (!error.empty()) reason = error + (restored ? "" : "; " + reason);
    if (seen.started && !seen.device_found && reason.empty())
      throw Failure("no device found when writing; nothing was written");
    if (waited)
      throw Failure("the device did not come back within " + std::to_string(reconnect_.seconds) +
                    " s; it may show no files until it is written again, and the changes of this command are lost");
    if (restored && !reason.empty())
      throw Failure("writing to " + platform::DeviceName() + " failed: " + reason + "; it holds what it held before");
    throw Failure("writing to the device failed after " + std::to_string(written) + " erase units were written" +
                  (reason.empty() ? "" : " (" + reason + ")") + "; its file system may be damaged");
  }

  committed_ = true;
  // The library counts in one byte. Its trace names every unit it rewrites, so when the trace
  // reached the tool the exact number is known; the byte must agree with it modulo 256.
  const unsigned traced = seen.table_erased ? seen.units_rewritten + 1 : 0;
  if (seen.started && traced % 256 == written) return {traced, true};
  const bool wraps = geometry_.UnitCount > 255;
  return {written, !wraps};
}

}  // namespace zoltcli
