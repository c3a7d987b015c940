// What the page edits: the device's files as a list that the page changes step by step, kept in
// the library's image and nowhere else until the write. Every step is checked against the
// device (its table, its clusters) before the image changes, and can be taken back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue.h"
#include "console.h"
#include "device.h"
#include "file_kind.h"
#include "json_out.h"

namespace zoltcli::serve {

using Bytes = std::vector<std::uint8_t>;

// A request the page may not make, or one that cannot be done now; `status` is the HTTP one.
struct Refusal : std::runtime_error {
  Refusal(int status, const std::string &message) : std::runtime_error(message), status(status) {}
  int status;
};

// One file of the list. `id` stays with the file while numbers change, so that the page keeps
// its thumbnail; files not yet written carry their bytes.
struct Entry {
  std::uint64_t id = 0;
  std::string name;  // "" where nothing knows it
  std::uint32_t size = 0;
  std::uint64_t original_size = 0;  // of the file as uploaded, when fitting made this one
  FileKind kind;
  int written_as = -1;  // its number on the device as last written; -1: new
  std::shared_ptr<const Bytes> data;
};

// A file of a backup, by name.
struct NamedFile {
  std::string name;
  Bytes data;
};

// Where a write stands, as the page shows it.
struct WriteProgress {
  enum class State { kIdle, kWriting, kWaiting, kDone, kFailed };
  State state = State::kIdle;
  std::uint64_t done = 0, total = 0;
  unsigned units_written = 0;
  std::string message;
};

class Session {
 public:
  // `device` is mounted; `bar` is the one the device reports its commits to.
  Session(Device &device, ProgressBar &bar);

  // The whole state as the page draws it.
  Json State();
  std::uint64_t MostUploadBytes();  // the largest file an add can take now, as it is
  // The largest picture an add reads to fit it: its result is checked against the room left.
  static constexpr std::uint64_t kMostFitInput = 64u * 1024 * 1024;

  // The edits. Each one throws Refusal and changes nothing when it cannot be done.
  // `fit`: pictures made for the panel first.
  Json Add(const std::string &name, Bytes data, bool fit);
  void Remove(const std::vector<std::uint64_t> &numbers);
  void Order(const std::vector<std::uint64_t> &order);
  void Replace(std::vector<NamedFile> files);  // a restored backup in place of every file
  void Undo();                                 // the last edit
  void Discard();                              // every edit since the last write
  bool Pending() const { return !history_.empty(); }

  // The files as the page shows them, for a backup: names, bytes.
  std::vector<NamedFile> Files();
  // The thumbnail of the file with `id`, cached; empty with *why when it cannot be drawn.
  Bytes Thumbnail(std::uint64_t id, std::string *why);

  // Writes every pending edit in one commit. Runs on the thread that calls it, reporting to
  // Progress(); the caller holds the session's lock.
  void Write();
  // Called first, so that the write is reported as started before its thread runs.
  void BeginWrite();
  WriteProgress Progress();
  // The signal (Ctrl-C, a request to terminate) that came during the last write and was held
  // until it ended; 0 when none came.
  int HeldInterrupt() const { return device_.HeldInterrupt(); }
  // Called each second of the device's wait (of `seconds` in all) for a device that went away
  // during a write.
  void Waiting(unsigned seconds);

  // Taken around every call above but Progress.
  std::mutex lock;

 private:
  void Apply(const std::vector<Entry> &target);
  void Step(std::vector<Entry> target);
  std::uint64_t Clusters(std::uint64_t bytes) const;
  std::uint64_t UsedBytes(const std::vector<Entry> &entries) const;
  void CheckFits(const std::vector<Entry> &target) const;
  void RequireEditable() const;
  void SetProgress(WriteProgress::State state, const std::string &message);

  Device &device_;
  std::vector<Entry> entries_;               // as the page shows them, and as the library's image holds them
  std::vector<Entry> written_;               // as the device holds them
  std::vector<std::vector<Entry>> history_;  // the lists before each pending edit
  std::uint64_t capacity_ = 0;               // bytes of every data cluster
  std::uint64_t next_id_ = 1;
  struct Cached {
    std::uint64_t id;
    Bytes png;
    std::string why;
  };
  std::vector<Cached> thumbnails_;
  std::vector<std::string> damage_;  // the table check's problems at the start
  // The names files were added under, kept on this computer: read at the start, and told the
  // new ones once they are written. Opened when first needed; without it files have no names.
  zoltpic::Catalogue *Names(bool create);
  std::unique_ptr<zoltpic::Catalogue> names_;
  bool names_tried_ = false;
  bool stale_ = false;  // a write failed: the image must be read again before the next edit

  std::mutex progress_lock_;
  WriteProgress progress_;
  unsigned waited_ = 0;  // seconds of this write spent waiting for the device
};

}  // namespace zoltcli::serve
