// The emulated device's image file as zolt keeps it: one writer at a time, every run a
// transaction.
//
// - A lock on the image for the whole run (flock): shared for a run that only reads, exclusive
//   for one that writes. A run that cannot get it within a few seconds names the process that
//   holds it and gives up.
// - A rollback journal beside the image ("IMAGE-journal"): before a part of the image (the
//   header, or one erase unit of the flash) is first overwritten in a run, its original bytes
//   (and those of the units after it, when the run writes its units in order) are appended to
//   the journal, a unit that holds erased flash as a record that says so, and the journal is
//   flushed to disk; only then is the image written. At the end of a run that succeeded the
//   image is flushed and the journal deleted, which is the moment the run takes effect. A journal found at open (a run was killed, the
//   machine lost power) is played back first, so the image holds exactly what it held before
//   that run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zoltcli {

class ImageStore {
 public:
  enum class Access { kRead, kWrite };

  ImageStore() = default;
  ImageStore(const ImageStore &) = delete;
  ImageStore &operator=(const ImageStore &) = delete;
  ~ImageStore();

  // Opens and locks the image and rolls back a journal left behind; *notice receives a line
  // for the user when it did. False with a message (which names the system's reason) when the
  // image is not a regular file, cannot be opened for `access`, is locked by another process,
  // or its journal cannot be played back.
  bool Open(const std::string &path, Access access, std::string *notice, std::string *error);

  const std::string &path() const { return path_; }
  std::string JournalPath() const { return path_ + "-journal"; }
  std::uint64_t Size() const { return size_; }
  bool Read(std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *error) const;

  // The parts the journal keeps whole: the header, then the flash unit by unit.
  void SetLayout(std::uint64_t flash_offset, std::uint32_t unit_bytes) {
    flash_offset_ = flash_offset;
    unit_bytes_ = unit_bytes;
  }

  // The firmware's write-through: journals what the write replaces, then writes.
  bool Write(std::uint64_t offset, const std::uint8_t *bytes, std::size_t length, std::string *error);

  // True once this run has changed the image (a journal is live).
  bool Changed() const { return journal_fd_ >= 0; }
  // Makes this run's writes last: flushes the image, then deletes the journal. A problem that
  // came after the deletion, when the run has taken effect, is left in `warning`.
  bool Commit(std::string *error);
  std::string warning;
  // Puts back what this run overwrote, from the journal, and deletes it. When that fails the
  // journal stays, and the next open plays it back.
  bool Rollback(std::string *error);

 private:
  struct Part {
    std::uint64_t offset, length;
  };
  Part PartAt(std::uint64_t offset) const;
  std::uint64_t IndexOf(const Part &part) const;  // 0: the header, then 1 + the unit
  bool Journal(const Part &part, std::string *error);
  bool PlayBack(int image_fd, std::string *notice, std::string *error);
  bool Lock(int operation, std::string *error);

  std::string path_;
  int fd_ = -1;
  int journal_fd_ = -1;
  std::uint64_t journal_end_ = 0;
  std::uint64_t nonce_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t flash_offset_ = 0;
  std::uint32_t unit_bytes_ = 0;
  std::vector<bool> journaled_;  // by part: its original bytes are in the journal
  std::vector<bool> erased_;     // by part, once journaled: the image holds it all 0xFF now
  std::unique_ptr<std::uint8_t[]> records_;  // the batch being written to the journal
  std::size_t records_capacity_ = 0;
  std::uint32_t ahead_ = 1;            // units in the last batch of the journal
  std::uint64_t next_after_batch_ = 0;  // the part just after it
};

}  // namespace zoltcli
