// An emulated device's image file as every writer keeps it (zolt, and the emulated host behind
// libzoltapi.so): one writer at a time, every run a transaction, and a journal trusted only
// when it proves it is this image's.
//
// - A lock on the image for the whole run (flock): shared for a run that only reads, exclusive
//   for one that writes. A run that cannot get it within a few seconds names the process that
//   holds it and gives up.
// - A rollback journal beside the image's real file (symbolic links resolved, so a run through
//   a link and one through the real name find the same journal): before a part of the image
//   (the header, or one erase unit of the flash) is first overwritten in a run, its original
//   bytes (and those of the erased units after it, and of the units after it that hold data
//   when the run writes its units in order) are appended to the journal with a header that
//   lists them, and flushed once; only then is the image written. At the end of a run that
//   succeeded the image is flushed and the journal's header rewritten to name no records and
//   flushed, which is the moment the run takes effect. That idle journal stays for the next
//   run to write into, so only an image's first run makes a name in the directory.
// - A journal found at open is played back only when it is whole and provably this image's:
//   a regular file (never followed through a link, never waited on), owned by the image's
//   owner, root or the user running now, naming the image's device, inode and size and holding
//   a copy of the header the image had when the journal began, with every record the image
//   relies on whole and its checksum (seeded with the journal's own nonce) right. A journal that
//   fails any of that is left where it is and the open fails, saying what is wrong and what to
//   do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

// Who holds a lock (flock) on this file, from the kernel's table of locks: "process PID (NAME)",
// or empty when no other process does or the table cannot be read. The image store and the
// tool's lock on a real device's nodes name the same way whoever is in the way.
std::string LockHolder(int fd);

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
  // or its journal cannot be trusted or played back.
  bool Open(const std::string &path, Access access, std::string *notice, std::string *error);

  // Before an image is made at `path` where none is: false with a message when a journal is
  // already there (a run on an image of that name was interrupted, and the image moved away).
  static bool NoJournalFor(const std::string &path, std::string *error);

  const std::string &path() const { return path_; }
  // Beside the image's real file.
  const std::string &JournalPath() const { return journal_path_; }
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
  // Makes this run's writes last: flushes the image, then makes the journal name no records. A
  // problem that came after that, when the run has taken effect, is left in `warning`.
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
  bool WriteJournalHeader(std::uint32_t flushed, std::uint64_t last_at, const std::uint8_t *last,
                          std::size_t last_count, std::string *error);
  bool StartJournal(std::string *error);
  bool ReuseJournal(std::string *error);
  bool BeginJournal(std::string *error);
  bool FindIdleJournal();  // true, noting which file, when the name holds an idle journal
  bool NameJournal(std::string *error);
  bool FindJournal(bool *found, std::string *error);
  bool PlayBack(int image_fd, std::string *notice, std::string *error);
  bool Lock(int operation, std::string *error);
  bool LocateJournal(std::string *error);
  std::string Directory() const;
  void ForgetRun();

  std::string path_;
  std::string journal_path_;  // beside the real file of the image
  std::string image_name_;    // the real file's name in directory_fd_
  std::string journal_name_;  // the journal's
  std::string unnamed_;       // the new journal's name until it is linked, where files must have one
  int directory_fd_ = -1;     // the directory of the image's real file
  int fd_ = -1;
  int journal_fd_ = -1;
  // A journal a committed run left under the name, naming no records: the next run writes its
  // own into that file rather than make a new name.
  bool idle_ = false;
  std::uint64_t idle_device_ = 0, idle_inode_ = 0;
  bool reused_ = false;  // this run's journal is that file
  std::uint64_t journal_end_ = 0;
  std::uint32_t journal_records_ = 0;
  std::uint64_t nonce_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0, inode_ = 0;
  std::uint32_t owner_ = 0;
  std::array<std::uint8_t, 64> head_copy_{};  // the image's first bytes when the journal began
  std::uint64_t flash_offset_ = 0;
  std::uint32_t unit_bytes_ = 0;
  std::vector<bool> journaled_;              // by part: its original bytes are in the journal
  std::vector<bool> erased_;                 // by part, once journaled: the image holds it all 0xFF now
  std::unique_ptr<std::uint8_t[]> records_;  // the batch being written to the journal
  std::size_t records_capacity_ = 0;
  std::uint32_t ahead_ = 1;             // units that hold data the last batch could take
  std::uint64_t next_after_batch_ = 0;  // the part just after it
};

}  // namespace emu
