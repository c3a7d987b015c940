#include "image_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace zoltcli {
namespace {

// How long a run waits for another one on the same image to finish.
constexpr auto kLockWait = std::chrono::seconds(5);

// Journal: a header, then one record per part of the image, each followed by the part's
// original bytes. The nonce keeps a record of another journal from ever passing for one of
// this; the checksum finds a record the run was killed while writing.
//
// Version 2 adds a record for a part that held erased flash (every byte 0xFF), with no bytes
// after it: most of what a run overwrites is free space, and 64 KiB of 0xFF to write, flush and
// checksum per unit was most of the journal's cost. The flag is the length's top bit, which no
// part reaches (a part is the header or one erase unit); the checksum covers it. Version 1
// journals, left by an earlier zolt, are still played back.
constexpr char kJournalMagicV1[8] = {'Z', 'O', 'L', 'T', 'J', 'N', 'L', '1'};
constexpr char kJournalMagic[8] = {'Z', 'O', 'L', 'T', 'J', 'N', 'L', '2'};
constexpr std::size_t kJournalHeaderBytes = 32;  // magic, nonce, image size, reserved
constexpr std::size_t kRecordBytes = 16;         // offset (8), length (4), checksum (4)
constexpr std::uint32_t kErasedPart = 0x80000000u;
// The most bytes of the image journaled in one batch, ahead of the run's writes (64 units of
// 64 KiB): every unit of them is read, and a unit that is not erased is kept whole.
constexpr std::uint64_t kMostAheadBytes = 4 << 20;

std::string Reason() { return std::strerror(errno); }

void PutLe(std::uint8_t *out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(const std::uint8_t *in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

std::uint32_t Checksum(std::uint64_t nonce, const std::uint8_t *record, const std::uint8_t *data, std::size_t length) {
  std::uint8_t seed[8];
  PutLe(seed, nonce, 8);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, seed, sizeof seed);
  crc = crc32(crc, record, 12);  // offset and length
  // zlib takes at most a uInt at a time; a part is one erase unit, far less.
  crc = crc32(crc, data, static_cast<uInt>(length));
  return static_cast<std::uint32_t>(crc);
}

bool WriteAt(int fd, const std::uint8_t *bytes, std::size_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Bytes read; fewer than asked only at the end of the file. -1 on an error.
ssize_t ReadAt(int fd, std::uint8_t *bytes, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Flash bytes that are all erased. The journal asks this of every unit it keeps and the store
// of every write, and an erased unit is read to its end: memcmp against a block of 0xFF runs
// at the speed of the C library's widest compare.
bool AllErased(const std::uint8_t *bytes, std::size_t length) {
  static const auto erased = [] {
    std::array<std::uint8_t, 4096> block;
    block.fill(0xFF);
    return block;
  }();
  for (std::size_t at = 0; at < length; at += erased.size()) {
    const std::size_t n = std::min(erased.size(), length - at);
    if (std::memcmp(bytes + at, erased.data(), n) != 0) return false;
  }
  return true;
}

// A file's data and what is needed to read it back (its size), not its times: the image and
// the journal are read by offset and length, never by date.
bool Flush(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A directory's entries: fsync, since a directory has no data of its own in this sense.
bool FlushDirectory(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The directory entry of a journal made or deleted is itself a write that must reach the
// disk: without it a power cut could bring back a deleted journal or lose a new one.
bool FlushDirectoryOf(const std::string &path, std::string *error) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open directory " + directory + ": " + Reason();
    return false;
  }
  // Some file systems cannot flush a directory at all; they keep no state to lose there.
  const bool ok = FlushDirectory(fd) || errno == EINVAL;
  if (!ok) *error = "cannot flush directory " + directory + ": " + Reason();
  close(fd);
  return ok;
}

// Who holds a lock on this file, from the kernel's table of locks.
std::string Holder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  std::ifstream locks("/proc/locks");
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, id;
    fields >> number >> kind;
    if (kind == "->") continue;  // a process waiting for the lock, not holding it
    fields >> advisory >> mode >> pid >> id;
    if (kind != "FLOCK" || id != wanted || pid == std::to_string(getpid())) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return "process " + pid + (name.empty() ? "" : " (" + name + ")");
  }
  return "";
}

}  // namespace

ImageStore::~ImageStore() {
  // A journal still open here belongs to a run that neither committed nor rolled back; it
  // stays on disk, and the next open plays it back.
  if (journal_fd_ >= 0) close(journal_fd_);
  if (fd_ >= 0) close(fd_);
}

bool ImageStore::Lock(int operation, std::string *error) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (flock(fd_, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = "cannot lock image " + path_ + ": " + Reason();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string holder = Holder(fd_);
  *error = "image " + path_ + " is in use by " + (holder.empty() ? "another process" : holder) +
           "; try again when it has finished";
  return false;
}

bool ImageStore::Open(const std::string &path, Access access, std::string *notice, std::string *error) {
  path_ = path;
  struct stat st {};
  // Anything else could block the open (a FIFO) or never end (a device).
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *error = "image " + path + " is not a regular file";
    return false;
  }
  const int mode = access == Access::kWrite ? O_RDWR : O_RDONLY;
  for (;;) {
    fd_ = open(path.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = (access == Access::kWrite && errno != ENOENT ? "cannot write to image " : "cannot open image ") +
               path + ": " + Reason();
      return false;
    }
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "image " + path + " is not a regular file";
      return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    if (!Lock(access == Access::kWrite ? LOCK_EX : LOCK_SH, error)) return false;
    // The run waited for may have replaced the image (create --force): the lock must be on
    // the file the name gives now.
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) break;
    close(fd_);
    fd_ = -1;
  }

  // A journal seen under a lock is one whose run has ended: only the holder of the exclusive
  // lock keeps a live one. Playing it back needs that lock, and write access.
  struct stat journal {};
  if (stat(JournalPath().c_str(), &journal) == 0) {
    if (access == Access::kRead && !Lock(LOCK_EX, error)) return false;
    int writer = fd_;
    if (access == Access::kRead) {
      writer = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (writer < 0) {
        *error = "image " + path + " has an interrupted run to roll back (" + JournalPath() +
                 ") but cannot be written: " + Reason();
        return false;
      }
    }
    if (fstat(fd_, &st) != 0) {
      *error = "cannot read image " + path + ": " + Reason();
      return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    const bool played = stat(JournalPath().c_str(), &journal) != 0 || PlayBack(writer, notice, error);
    if (writer != fd_) close(writer);
    if (!played) return false;
    if (access == Access::kRead && !Lock(LOCK_SH, error)) return false;
  }
  if (fstat(fd_, &st) != 0) {
    *error = "cannot read image " + path + ": " + Reason();
    return false;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool ImageStore::Read(std::uint64_t offset, std::uint8_t *bytes, std::size_t length, std::string *error) const {
  const ssize_t n = ReadAt(fd_, bytes, length, offset);
  if (n == static_cast<ssize_t>(length)) return true;
  *error = "cannot read image " + path_ + ": " + (n < 0 ? Reason() : "it ends early");
  return false;
}

ImageStore::Part ImageStore::PartAt(std::uint64_t offset) const {
  if (offset < flash_offset_ || unit_bytes_ == 0) return {0, flash_offset_ != 0 ? flash_offset_ : size_};
  const std::uint64_t unit = (offset - flash_offset_) / unit_bytes_;
  return {flash_offset_ + unit * unit_bytes_, unit_bytes_};
}

std::uint64_t ImageStore::IndexOf(const Part &part) const {
  return part.offset < flash_offset_ || unit_bytes_ == 0 ? 0 : 1 + (part.offset - flash_offset_) / unit_bytes_;
}

bool ImageStore::Journal(const Part &part, std::string *error) {
  auto index_of = [this](const Part &p) { return IndexOf(p); };
  auto journaled = [this](std::uint64_t i) { return i < journaled_.size() && journaled_[i]; };
  const std::uint64_t index = index_of(part);
  if (journaled(index)) return true;
  // Every batch of records costs a flush of the journal, the dearest step of a run. A commit
  // writes its units in order, so when this unit is the one just after the last batch the
  // journal takes twice as many units ahead as last time (up to kMostAheadBytes): an 8 MB file
  // then costs seven flushes, not one per unit. A unit journaled and never written is rolled
  // back to the bytes it already holds.
  std::vector<Part> parts{part};
  if (index > 0) {
    const auto most_ahead = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kMostAheadBytes / unit_bytes_));
    ahead_ = index == next_after_batch_ ? std::min(ahead_ * 2, most_ahead) : 1;
    for (std::uint64_t i = 1; i < ahead_; ++i) {
      const Part next{part.offset + i * unit_bytes_, unit_bytes_};
      if (next.offset + next.length > size_) break;
      if (!journaled(index + i)) parts.push_back(next);
    }
    next_after_batch_ = index + ahead_;
  }
  const std::string journal = JournalPath();
  // The header of a new journal goes out in the same write as its first records.
  const bool made_now = journal_fd_ < 0;
  std::size_t most = made_now ? kJournalHeaderBytes : 0;
  for (const Part &p : parts) most += kRecordBytes + p.length;
  // Reused from batch to batch, and never cleared: every byte written out is set below first.
  if (records_capacity_ < most) {
    records_.reset(new std::uint8_t[most]);
    records_capacity_ = most;
  }
  std::size_t used = 0;
  if (made_now) {
    struct stat st {};
    fstat(fd_, &st);
    journal_fd_ = open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0666);
    if (journal_fd_ < 0) {
      *error = "cannot create journal " + journal + ": " + Reason();
      return false;
    }
    nonce_ = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}() ^
             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint8_t *header = records_.get();
    std::memset(header, 0, kJournalHeaderBytes);
    std::memcpy(header, kJournalMagic, sizeof kJournalMagic);
    PutLe(header + 8, nonce_, 8);
    PutLe(header + 16, size_, 8);
    journal_end_ = 0;
    used = kJournalHeaderBytes;
  }
  // A new journal that did not reach the disk whole is taken away again: nothing of the image
  // was written yet, and a later batch starts a journal of its own rather than writing its
  // records where this one's header should be.
  auto fail = [&](const std::string &message) {
    *error = message;
    if (made_now) {
      close(journal_fd_);
      journal_fd_ = -1;
      unlink(journal.c_str());
    }
    return false;
  };
  for (const Part &p : parts) {
    std::uint8_t *record = records_.get() + used;
    std::uint8_t *data = record + kRecordBytes;
    std::string read_error;
    if (!Read(p.offset, data, p.length, &read_error)) return fail(read_error);
    const bool erased = AllErased(data, p.length);
    PutLe(record, p.offset, 8);
    PutLe(record + 8, p.length | (erased ? kErasedPart : 0), 4);
    PutLe(record + 12, Checksum(nonce_, record, data, erased ? 0 : p.length), 4);
    used += kRecordBytes + (erased ? 0 : p.length);
    const std::uint64_t i = index_of(p);
    if (erased_.size() <= i) erased_.resize(i + 1);
    erased_[i] = erased;
  }
  if (!WriteAt(journal_fd_, records_.get(), used, journal_end_)) return fail("cannot write journal " + journal + ": " + Reason());
  if (!Flush(journal_fd_)) return fail("cannot flush journal " + journal + ": " + Reason());
  std::string directory_error;
  if (made_now && !FlushDirectoryOf(journal, &directory_error)) return fail(directory_error);
  journal_end_ += used;
  for (const Part &p : parts) {
    const std::uint64_t i = index_of(p);
    if (journaled_.size() <= i) journaled_.resize(i + 1);
    journaled_[i] = true;
  }
  return true;
}

bool ImageStore::Write(std::uint64_t offset, const std::uint8_t *bytes, std::size_t length, std::string *error) {
  if (offset + length > size_) {
    *error = "write beyond the end of image " + path_;
    return false;
  }
  // An erase over flash the image already holds erased changes nothing on disk: a unit of free
  // space is erased, then programmed, and only the program needs writing. Known only for a
  // part the journal read in this run, under the exclusive lock.
  const bool erasing = AllErased(bytes, length);
  bool changes = !erasing;
  for (std::uint64_t at = offset; at < offset + length;) {
    const Part part = PartAt(at);
    if (!Journal(part, error)) return false;
    const std::uint64_t i = IndexOf(part);
    if (!erasing && i < erased_.size()) erased_[i] = false;
    changes = changes || i >= erased_.size() || !erased_[i];
    at = part.offset + part.length;
  }
  if (!changes) return true;
  if (!WriteAt(fd_, bytes, length, offset)) {
    *error = "cannot write image " + path_ + ": " + Reason();
    return false;
  }
  return true;
}

bool ImageStore::Commit(std::string *error) {
  if (!Changed()) return true;
  if (!Flush(fd_)) {
    *error = "cannot flush image " + path_ + ": " + Reason();
    return false;
  }
  // The journal stays open until it is gone, so that a failure here can still roll back.
  if (unlink(JournalPath().c_str()) != 0) {
    *error = "cannot delete journal " + JournalPath() + ": " + Reason();
    return false;
  }
  close(journal_fd_);
  journal_fd_ = -1;
  journaled_.clear();
  erased_.clear();
  next_after_batch_ = 0;
  // The run has taken effect; should the deletion itself not reach the disk, a power cut
  // brings the journal back and with it the image as before the run, which is still whole.
  std::string flushed;
  if (!FlushDirectoryOf(JournalPath(), &flushed)) warning = flushed;
  return true;
}

bool ImageStore::Rollback(std::string *error) {
  if (!Changed()) return true;
  close(journal_fd_);
  journal_fd_ = -1;
  journaled_.clear();
  erased_.clear();
  next_after_batch_ = 0;
  std::string notice;
  return PlayBack(fd_, &notice, error);
}

bool ImageStore::PlayBack(int image_fd, std::string *notice, std::string *error) {
  const std::string journal = JournalPath();
  const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read journal " + journal + ": " + Reason();
    return false;
  }
  std::uint8_t header[kJournalHeaderBytes];
  const ssize_t got = ReadAt(fd, header, sizeof header, 0);
  unsigned restored = 0;
  bool ok = got >= 0;
  if (!ok) *error = "cannot read journal " + journal + ": " + Reason();
  // A journal without a whole header was cut short before anything of the image was touched:
  // its header reaches the disk before the first write of the image.
  const bool v1 = ok && got == static_cast<ssize_t>(sizeof header) &&
                  std::memcmp(header, kJournalMagicV1, sizeof kJournalMagicV1) == 0;
  const bool v2 = ok && got == static_cast<ssize_t>(sizeof header) &&
                  std::memcmp(header, kJournalMagic, sizeof kJournalMagic) == 0;
  if (v1 || v2) {
    const std::uint64_t nonce = GetLe(header + 8, 8);
    if (GetLe(header + 16, 8) != size_) {
      *error = "journal " + journal + " is not of image " + path_ + " (it was made for an image of " +
               std::to_string(GetLe(header + 16, 8)) + " bytes); move one of them away";
      ok = false;
    }
    std::uint64_t at = kJournalHeaderBytes;
    std::vector<std::uint8_t> data;
    while (ok) {
      std::uint8_t record[kRecordBytes];
      if (ReadAt(fd, record, sizeof record, at) != static_cast<ssize_t>(sizeof record)) break;
      const std::uint64_t offset = GetLe(record, 8), field = GetLe(record + 8, 4);
      const bool erased = v2 && (field & kErasedPart) != 0;
      const std::uint64_t length = erased ? field & ~std::uint64_t{kErasedPart} : field;
      if (length == 0 || offset > size_ || length > size_ - offset) break;
      const std::uint64_t stored = erased ? 0 : length;
      data.resize(length);
      if (erased) {
        std::fill(data.begin(), data.end(), std::uint8_t{0xFF});
      } else if (ReadAt(fd, data.data(), length, at + kRecordBytes) != static_cast<ssize_t>(length)) {
        break;
      }
      // The record the run was writing when it stopped: its part of the image was not yet touched.
      if (Checksum(nonce, record, data.data(), stored) != GetLe(record + 12, 4)) break;
      if (!WriteAt(image_fd, data.data(), length, offset)) {
        *error = "cannot roll back image " + path_ + " from " + journal + ": " + Reason();
        ok = false;
        break;
      }
      ++restored;
      at += kRecordBytes + stored;
    }
    if (ok && restored > 0 && !Flush(image_fd)) {
      *error = "cannot flush image " + path_ + " while rolling it back: " + Reason();
      ok = false;
    }
  }
  close(fd);
  if (!ok) return false;
  if (unlink(journal.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot delete journal " + journal + " after rolling back: " + Reason();
    return false;
  }
  if (!FlushDirectoryOf(journal, error)) return false;
  *notice = "image " + path_ + ": rolled back an interrupted run (" + std::to_string(restored) +
            (restored == 1 ? " part" : " parts") + " restored from " + journal + ")";
  return true;
}

}  // namespace zoltcli
