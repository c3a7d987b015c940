// The device as zolt sees it: the exports of zoltapi.h and nothing else, in the order the
// library asks for (mount first, edits on the image, one commit last).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "zoltapi.h"

namespace zoltcli {

// A command cannot go on; the message is what the user reads.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The command line asks for something that cannot be (exit status 2, where a failure is 1).
struct UsageError : Failure {
  using Failure::Failure;
};

// The largest file the file table's 24-bit size field can record.
inline constexpr std::uint32_t kMaxFileSize = 0xFFFFFF;

// How a commit that failed part-way waits for the device to come back and writes it again.
struct Reconnect {
  unsigned seconds = 0;         // how long it waits; 0: it does not
  std::function<void()> pause;  // lets one second pass
  bool terminal = false;        // the countdown redraws one line on a terminal
};

// How a commit is made sure of on a device that may store other bytes than it is sent or vanish
// part-way: the real one. (An image's writes fail where they fail, and its journal undoes them.)
struct Safeguards {
  unsigned verify_rounds = 0;  // 0: no read-back; else how often units that differ are sent again
  std::string kept_path;       // where the commit waits until the device holds it; "": not kept
  std::string identity;        // the device's SCSI identity, recorded with the kept commit
};

struct KeptCommit;

class Device {
 public:
  Device(TraceMonitor &monitor, ProgressBar &bar, Reconnect reconnect = {})
      : monitor_(monitor), bar_(bar), reconnect_(std::move(reconnect)) {}

  // ZOLT1_Detect, with a message that tells a missing device from one that would not mount.
  void Mount();
  // Drops every change made to the image since the mount by mounting again.
  void Drop();

  std::uint16_t FileCount() const { return files_; }
  std::uint32_t FreeBytes() const { return free_bytes_; }

  // The geometry the mount was built with (ZOLT1_GetGeometry): no device command.
  const ZOLT1_Geometry &Geometry() const { return geometry_; }
  // The size of file `number` from the file table alone (ZOLT1_GetFileSize).
  std::uint32_t FileSize(std::uint16_t number) const;

  // The library's table check (ZOLT1_CheckTable): one line per problem, none when the tables
  // are sound. Reads no file data and sends no device command.
  std::vector<std::string> CheckTables();
  // Before an edit: throws when the tables are damaged, since a commit on them spreads the
  // damage (a formatted table erases every file); with `force` it only warns.
  void RequireSoundTables(bool force);

  std::vector<std::uint8_t> Read(std::uint16_t number);
  // The file in the block the library read it into, freed by the library: no copy of it.
  struct Block {
    struct Free {
      void operator()(std::uint8_t *block) const;
    };
    std::unique_ptr<std::uint8_t, Free> bytes;
    std::uint32_t size = 0;
  };
  Block ReadBlock(std::uint16_t number);
  void Add(const std::vector<std::uint8_t> &data) { Add(data.data(), data.size()); }
  void Add(const std::uint8_t *data, std::size_t size);
  void Delete(std::uint16_t number);
  void Swap(std::uint16_t a, std::uint16_t b);
  void DeleteAll();

  struct Written {
    unsigned units = 0;
    bool exact = true;  // false: only the library's count modulo 256 was known
  };
  // ZOLT1_Update, with interrupts held while it runs. When it fails part-way on a device that
  // can come back, the image in memory still holds every change: the device is waited for
  // and ZOLT1_Update runs again (no new mount, which would read what the failed commit left).
  // Throws when the device was not found, or a write failed and could not be made good; on
  // the emulated image the writes are then rolled back.
  Written Commit() { return Commit(true); }
  // The signal held during the last commit, 0 when none came.
  int HeldInterrupt() const { return held_interrupt_; }
  // A commit of this run reached the device (and, on an image, lasts).
  bool Committed() const { return committed_; }

  // From now on every commit is read back, and kept on disk until the device holds it.
  void Guard(Safeguards safeguards) { safeguards_ = std::move(safeguards); }
  // The real device's guards, once it is mounted: three rounds of sending again what reads back
  // wrong, and the commit kept in the user's state directory, under the device's identity.
  void GuardAsRealDevice(const std::string &identity);
  // A commit of this device waits in its kept file for zolt resume.
  bool CommitWaiting() const;
  const Safeguards &Guarded() const { return safeguards_; }
  // Puts a kept commit back into the image of a fresh mount and commits it (read back, as every
  // guarded commit). Throws, writing nothing, when the device is not the one it was kept for.
  Written Resume(const KeptCommit &commit);

  // Throws unless `number` names a file.
  void CheckNumber(std::uint16_t number) const;

 private:
  void Refresh();
  bool Attempt(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen);
  bool WaitAndRetry(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen);
  // Writes what the next commit sends to the kept commit's file; false when nothing is dirty.
  bool Keep();
  Written Commit(bool keep);
  // The read-back rounds after a commit: false with the units that still differ, and *gone
  // when a round's rewrite found no device (nor did the wait).
  bool ReadBack(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen,
                std::vector<std::uint16_t> *differing, bool *gone);
  std::string KeptNotice() const;
  Safeguards safeguards_;
  bool kept_ = false;
  TraceMonitor &monitor_;
  ProgressBar &bar_;
  Reconnect reconnect_;
  int held_interrupt_ = 0;
  bool committed_ = false;
  std::uint16_t files_ = 0;
  std::uint32_t free_bytes_ = 0;
  ZOLT1_Geometry geometry_{};
};

// The table check's problems (Device::CheckTables) that are with file `number`'s chain.
std::vector<std::string> ProblemsOfFile(const std::vector<std::string> &problems, std::uint16_t number);

}  // namespace zoltcli
