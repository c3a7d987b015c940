#include "image_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace emu {
namespace {

// How long a run waits for another one on the same image to finish.
constexpr auto kLockWait = std::chrono::seconds(5);

// Journal: a header, then one record per part of the image, each followed by the part's
// original bytes. The nonce keeps a record of another journal from ever passing for one of
// this; the checksum finds a record that is not whole.
//
// A part that held erased flash (every byte 0xFF) is a record with no bytes after it: most of
// what a run overwrites is free space, and 64 KiB of 0xFF to write, flush and checksum per unit
// was most of the journal's cost. The flag is the length's top bit, which no part reaches (a
// part is the header or one erase unit); the checksum covers it.
//
// Version 3 made a journal prove itself before it is played back. Its header names the image
// (device, inode, size, the first bytes as they were when the run began) and the journal
// file's owner, and has a checksum of its own. Journals of versions 1 and 2 (zolt 1.1.0 and
// earlier) cannot show whose they are, and are refused.
//
// Version 3 counted in its header the records that were whole on disk, raising the count only
// after the records were flushed: two flushes a batch. Version 4 writes a batch's records and
// the header that describes them together, and flushes once. Its header counts the records of
// the batches before the last (flushed before this header was written, so any fault in them is
// damage) and lists the last batch's records itself (offset, length, checksum of the original
// bytes). Whether a record of the last batch that is missing or does not check is the torn
// tail of a write that never reached the disk, or a record the image relies on that went bad,
// the image tells: a part is written only once the batch that keeps it is flushed, so a record
// the image still holds the bytes of (its checksum right over the image's bytes) was never
// needed, and one whose part has changed is damage, refused. A header torn while rewritten fails
// its checksum and is refused, with nothing lost.
constexpr char kJournalMagicV1[8] = {'Z', 'O', 'L', 'T', 'J', 'N', 'L', '1'};
constexpr char kJournalMagicV2[8] = {'Z', 'O', 'L', 'T', 'J', 'N', 'L', '2'};
constexpr char kJournalMagicV3[8] = {'Z', 'O', 'L', 'T', 'J', 'N', 'L', '3'};
constexpr char kJournalMagic[8] = {'Z', 'O', 'L', 'T', 'J', 'N', 'L', '4'};
// Header: magic (8), nonce (8), image size (8), image device (8), image inode (8), journal
// owner (4), records of the batches before the last (4), the image's first bytes (64); version
// 3 then has reserved (12) and its checksum (4) at 124, 128 bytes in all. Version 4: the last
// batch's first byte in the journal (8), its record count (4), reserved (4), its records'
// heads (16 each, at most kMostParts), its checksum in the last 4 of 2048 bytes.
constexpr std::size_t kV3HeaderBytes = 128, kV3ChecksumAt = 124;
constexpr std::size_t kJournalHeaderBytes = 2048;
constexpr std::size_t kNonceAt = 8, kSizeAt = 16, kDeviceAt = 24, kInodeAt = 32, kOwnerAt = 40, kCountAt = 44,
                      kImageHeadAt = 48, kLastAt = 112, kLastCountAt = 120, kDirectoryAt = 128,
                      kChecksumAt = kJournalHeaderBytes - 4;
constexpr std::size_t kImageHeadBytes = 64;
constexpr std::size_t kUnchangedHeadBytes = 32;  // an image's magic and geometry
constexpr std::size_t kRecordBytes = 16;         // offset (8), length (4), checksum (4)
constexpr std::uint32_t kErasedPart = 0x80000000u;
// The most bytes of the image read for one batch, ahead of the run's writes (64 units of
// 64 KiB): every unit of them is read, and a unit that is not erased is kept whole.
constexpr std::uint64_t kMostAheadBytes = 4 << 20;
// The most records in one batch: the last batch's are listed in the header.
constexpr std::size_t kMostParts = (kChecksumAt - kDirectoryAt) / kRecordBytes;
static_assert(kMostParts >= 64, "a batch holds at least 64 parts");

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

}  // namespace

std::string LockHolder(int fd) {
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

namespace {

// Some file systems cannot flush a directory at all; they keep no state to lose there.
bool FlushDirectoryFd(int fd) { return FlushDirectory(fd) || errno == EINVAL; }

std::uint32_t HeaderChecksum(const std::uint8_t *header, std::size_t checksum_at) {
  uLong crc = crc32(0L, Z_NULL, 0);
  return static_cast<std::uint32_t>(crc32(crc, header, static_cast<uInt>(checksum_at)));
}

// A journal whose run committed: whole, of this format, naming no records. It keeps nothing
// any image needs, whichever image it names.
bool IdleHeader(const std::uint8_t *header, ssize_t got) {
  return got >= static_cast<ssize_t>(kJournalHeaderBytes) && std::memcmp(header, kJournalMagic, 8) == 0 &&
         GetLe(header + kChecksumAt, 4) == HeaderChecksum(header, kChecksumAt) && GetLe(header + kCountAt, 4) == 0 &&
         GetLe(header + kLastCountAt, 4) == 0;
}

// The file under `name` in `directory_fd`, when it is a regular file (never followed through a
// link, never waited on) holding an idle journal.
bool IdleJournalAt(int directory_fd, const char *name, struct stat *st) {
  const int fd = openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint8_t header[kJournalHeaderBytes];
  const bool idle = fstat(fd, st) == 0 && S_ISREG(st->st_mode) &&
                    IdleHeader(header, ReadAt(fd, header, sizeof header, 0));
  close(fd);
  return idle;
}

// The directory and the name of what `path` names once every symbolic link is resolved; for a
// path that does not exist yet, its directory's real path and its own name.
bool RealDirectoryAndName(const std::string &path, std::string *directory, std::string *name, std::string *error) {
  std::string real;
  if (char *resolved = realpath(path.c_str(), nullptr)) {
    real = resolved;
    free(resolved);
  } else {
    const std::size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    char *resolved_parent = realpath(parent.c_str(), nullptr);
    if (resolved_parent == nullptr) {
      *error = "cannot find the directory of " + path + ": " + Reason();
      return false;
    }
    real = std::string(resolved_parent) + "/" + leaf;
    free(resolved_parent);
  }
  const std::size_t slash = real.find_last_of('/');
  *directory = slash == 0 ? "/" : real.substr(0, slash);
  *name = real.substr(slash + 1);
  return true;
}

std::string Quoted(const std::string &path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

ImageStore::~ImageStore() {
  // A journal still open here belongs to a run that neither committed nor rolled back; it
  // stays on disk, and the next open plays it back.
  if (journal_fd_ >= 0) close(journal_fd_);
  if (fd_ >= 0) close(fd_);
  if (directory_fd_ >= 0) close(directory_fd_);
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
  const std::string holder = LockHolder(fd_);
  *error = "image " + path_ + " is in use by " + (holder.empty() ? "another process" : holder) +
           "; try again when it has finished";
  return false;
}

// The journal is named after the image's real file and reached through that file's directory,
// held open: a link to the image, or a directory renamed under the run, never makes a second
// journal or points this one elsewhere.
bool ImageStore::LocateJournal(std::string *error) {
  std::string directory, name;
  if (!RealDirectoryAndName(path_, &directory, &name, error)) return false;
  if (directory_fd_ >= 0) close(directory_fd_);
  directory_fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd_ < 0) {
    *error = "cannot open directory " + directory + ": " + Reason();
    return false;
  }
  image_name_ = name;
  journal_name_ = name + "-journal";
  journal_path_ = (directory == "/" ? "/" : directory + "/") + journal_name_;
  return true;
}

std::string ImageStore::Directory() const {
  const std::size_t slash = journal_path_.find_last_of('/');
  return slash == 0 ? "/" : journal_path_.substr(0, slash);
}

bool ImageStore::NoJournalFor(const std::string &path, std::string *error) {
  std::string directory, name;
  if (!RealDirectoryAndName(path, &directory, &name, error)) return false;
  const std::string journal = (directory == "/" ? "/" : directory + "/") + name + "-journal";
  struct stat st {};
  if (lstat(journal.c_str(), &st) != 0 && errno == ENOENT) return true;
  // What a committed run leaves: an image made here writes its own journal into it.
  if (IdleJournalAt(AT_FDCWD, journal.c_str(), &st)) return true;
  *error = "a journal is at " + journal + " but no image at " + path +
           ": a run on an image of this name was interrupted, and the image has moved since. Put that image back at " +
           path +
           " (its next run plays the journal back), or move the journal away once you are sure no image needs it";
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
      *error = (access == Access::kWrite && errno != ENOENT ? "cannot write to image " : "cannot open image ") + path +
               ": " + Reason();
      return false;
    }
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "image " + path + " is not a regular file";
      return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    if (!Lock(access == Access::kWrite ? LOCK_EX : LOCK_SH, error)) return false;
    // The run waited for may have replaced the image (create --force): the lock must be on
    // the file the name gives now, and the journal beside that file.
    if (!LocateJournal(error)) return false;
    struct stat now {};
    if (fstatat(directory_fd_, image_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      break;
    close(fd_);
    fd_ = -1;
  }
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  owner_ = static_cast<std::uint32_t>(st.st_uid);

  // A journal seen under a lock is one whose run has ended: only the holder of the exclusive
  // lock keeps a live one. Playing it back needs that lock, and write access.
  bool found = false;
  if (!FindJournal(&found, error)) return false;
  // Only the holder of the exclusive lock changes the journal: under either lock an idle one
  // stays idle, and needs neither the exclusive lock nor write access.
  idle_ = found && FindIdleJournal();
  if (idle_) found = false;
  if (found) {
    if (access == Access::kRead && !Lock(LOCK_EX, error)) return false;
    int writer = fd_;
    if (access == Access::kRead) {
      writer = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      struct stat same {};
      if (writer >= 0 && (fstat(writer, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino)) {
        close(writer);
        writer = -1;
        errno = ESTALE;
      }
      if (writer < 0) {
        *error = "image " + path + " has an interrupted run to roll back (" + journal_path_ +
                 ") but cannot be written: " + Reason();
        return false;
      }
    }
    if (fstat(fd_, &st) != 0) {
      *error = "cannot read image " + path + ": " + Reason();
      if (writer != fd_) close(writer);
      return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    const bool played = PlayBack(writer, notice, error);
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

bool ImageStore::FindJournal(bool *found, std::string *error) {
  struct stat st {};
  if (fstatat(directory_fd_, journal_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *found = true;
    return true;
  }
  *found = false;
  if (errno == ENOENT) return true;
  *error = "cannot look for journal " + journal_path_ + ": " + Reason();
  return false;
}

bool ImageStore::FindIdleJournal() {
  struct stat st {};
  if (!IdleJournalAt(directory_fd_, journal_name_.c_str(), &st)) return false;
  idle_device_ = static_cast<std::uint64_t>(st.st_dev);
  idle_inode_ = static_cast<std::uint64_t>(st.st_ino);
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

// The header: the records of the batches before the last counted, the last batch's listed.
bool ImageStore::WriteJournalHeader(std::uint32_t flushed, std::uint64_t last_at, const std::uint8_t *last,
                                    std::size_t last_count, std::string *error) {
  std::uint8_t header[kJournalHeaderBytes] = {};
  std::memcpy(header, kJournalMagic, sizeof kJournalMagic);
  PutLe(header + kNonceAt, nonce_, 8);
  PutLe(header + kSizeAt, size_, 8);
  PutLe(header + kDeviceAt, device_, 8);
  PutLe(header + kInodeAt, inode_, 8);
  struct stat st {};
  if (fstat(journal_fd_, &st) != 0) {
    *error = "cannot read journal " + journal_path_ + ": " + Reason();
    return false;
  }
  PutLe(header + kOwnerAt, static_cast<std::uint32_t>(st.st_uid), 4);
  PutLe(header + kCountAt, flushed, 4);
  std::memcpy(header + kImageHeadAt, head_copy_.data(), kImageHeadBytes);
  PutLe(header + kLastAt, last_at, 8);
  PutLe(header + kLastCountAt, last_count, 4);
  if (last_count > 0) std::memcpy(header + kDirectoryAt, last, last_count * kRecordBytes);
  PutLe(header + kChecksumAt, HeaderChecksum(header, kChecksumAt), 4);
  if (!WriteAt(journal_fd_, header, kJournalHeaderBytes, 0)) {
    *error = "cannot write journal " + journal_path_ + ": " + Reason();
    return false;
  }
  return true;
}

// A new journal is written whole under no name, then linked under its own: the name never
// shows a journal without its header and first records, so an empty or cut-short file there is
// never one this store left, and linking fails rather than replace whatever holds the name.
bool ImageStore::StartJournal(std::string *error) {
  struct stat st {};
  fstat(fd_, &st);
  const mode_t mode = st.st_mode & 0666;
  unnamed_.clear();
#ifdef O_TMPFILE
  journal_fd_ = openat(directory_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#endif
  if (journal_fd_ < 0) {
    // A file system without unnamed files: a name of its own until the link.
    unnamed_ = journal_name_ + "." + std::to_string(getpid()) + ".new";
    journal_fd_ = openat(directory_fd_, unnamed_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (journal_fd_ < 0) {
    *error = "cannot create journal " + journal_path_ + ": " + Reason();
    unnamed_.clear();
    return false;
  }
  return BeginJournal(error);
}

// A journal open for this run, empty: a nonce of its own, so that no record of an earlier
// journal in the same file can pass for one of this run's.
bool ImageStore::BeginJournal(std::string *error) {
  nonce_ = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  journal_end_ = 0;
  journal_records_ = 0;
  // The image's first bytes as they were before this run wrote any of them.
  head_copy_.fill(0);
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(kImageHeadBytes, size_));
  return Read(0, head_copy_.data(), head, error);
}

// The idle journal found at open, written over from its start: no new name, so no flush of the
// directory. Only the file that was checked, still a regular file with one name, owned by the
// image's owner, root or this user.
bool ImageStore::ReuseJournal(std::string *error) {
  journal_fd_ = openat(directory_fd_, journal_name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (journal_fd_ < 0) {
    *error = "cannot open journal " + journal_path_ + ": " + Reason();
    return false;
  }
  struct stat st {};
  const auto uid = static_cast<std::uint32_t>(geteuid());
  std::string problem;
  if (fstat(journal_fd_, &st) != 0) {
    problem = Reason();
  } else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != idle_device_ ||
             static_cast<std::uint64_t>(st.st_ino) != idle_inode_) {
    problem = "it was replaced since the run began";
  } else if (st.st_nlink != 1) {
    problem = "it has " + std::to_string(st.st_nlink) + " names";
  } else if (st.st_uid != owner_ && st.st_uid != 0 && st.st_uid != uid) {
    problem = "it belongs to user " + std::to_string(st.st_uid) + ", who owns neither the image (user " +
              std::to_string(owner_) + ") nor this run";
  }
  if (!problem.empty()) {
    close(journal_fd_);
    journal_fd_ = -1;
    *error = "cannot write journal " + journal_path_ + ": " + problem +
             "; it holds no records (a run that ended left it), so move it away and run again";
    return false;
  }
  fcntl(journal_fd_, F_SETFL, fcntl(journal_fd_, F_GETFL) & ~O_NONBLOCK);
  reused_ = true;
  return BeginJournal(error);
}

bool ImageStore::NameJournal(std::string *error) {
  int linked = -1;
  if (unnamed_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(journal_fd_);
    linked = linkat(AT_FDCWD, self.c_str(), directory_fd_, journal_name_.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = linkat(directory_fd_, unnamed_.c_str(), directory_fd_, journal_name_.c_str(), 0);
    const int saved = errno;
    unlinkat(directory_fd_, unnamed_.c_str(), 0);
    unnamed_.clear();
    errno = saved;
  }
  if (linked != 0) {
    *error = errno == EEXIST
                 ? "cannot create journal " + journal_path_ + ": a file of that name appeared during the run"
                 : "cannot create journal " + journal_path_ + ": " + Reason();
    return false;
  }
  return true;
}

bool ImageStore::Journal(const Part &part, std::string *error) {
  auto index_of = [this](const Part &p) { return IndexOf(p); };
  auto journaled = [this](std::uint64_t i) { return i < journaled_.size() && journaled_[i]; };
  const std::uint64_t index = index_of(part);
  if (journaled(index)) return true;
  // Every batch of records costs a flush of the journal, the dearest step of a run, so a batch
  // takes units ahead of the one written now. Erased units ahead cost a record of 16 bytes
  // each and are taken until the first unit that holds data; units that hold data are kept
  // whole, so only a run that writes its units in order (this unit the one just after the last
  // batch) takes them, twice as many as last time: an 8 MB file onto free space is one batch,
  // and a unit rewritten in the midst of others' data does not journal its neighbours. A unit
  // journaled and never written is rolled back to the bytes it already holds.
  std::uint32_t most_ahead = 1;
  if (index > 0) {
    most_ahead = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kMostParts, std::max<std::uint64_t>(1, kMostAheadBytes / unit_bytes_)));
    ahead_ = index == next_after_batch_ ? std::min(ahead_ * 2, most_ahead) : 1;
  }
  const bool made_now = journal_fd_ < 0;
  // A new journal that did not reach the disk whole is taken away again: nothing of the image
  // was written yet, and a later batch starts a journal of its own.
  bool named = false;
  auto fail = [&](const std::string &message) {
    *error = message;
    if (made_now && journal_fd_ >= 0) {
      close(journal_fd_);
      journal_fd_ = -1;
      // A reused journal stays: what reached it is a batch whose parts the image never got.
      if (!reused_ && !unnamed_.empty()) unlinkat(directory_fd_, unnamed_.c_str(), 0);
      if (!reused_ && named) unlinkat(directory_fd_, journal_name_.c_str(), 0);
      unnamed_.clear();
      reused_ = false;
    }
    return false;
  };
  if (made_now) {
    reused_ = false;
    if (!(idle_ ? ReuseJournal(error) : StartJournal(error))) return fail(*error);
    journal_end_ = kJournalHeaderBytes;
  }
  // Reused from batch to batch, and never cleared: every byte written out is set below first.
  // An erased part's bytes are read where the next record goes, and overwritten by it.
  std::size_t used = 0;
  std::uint8_t directory[kMostParts * kRecordBytes];
  std::size_t parts = 0;
  std::vector<std::uint64_t> kept;
  std::uint64_t read_bytes = 0;
  for (std::uint64_t i = 0; i < most_ahead; ++i) {
    const Part p = i == 0 ? part : Part{part.offset + i * unit_bytes_, unit_bytes_};
    if (i > 0 && (p.offset + p.length > size_ || read_bytes + p.length > kMostAheadBytes)) break;
    if (i > 0 && journaled(index + i)) continue;
    if (records_capacity_ < used + kRecordBytes + p.length) {
      const std::size_t capacity = std::max<std::size_t>(used + kRecordBytes + p.length, 2 * records_capacity_);
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
      if (used > 0) std::memcpy(bigger.get(), records_.get(), used);
      records_ = std::move(bigger);
      records_capacity_ = capacity;
    }
    std::uint8_t *record = records_.get() + used;
    std::uint8_t *data = record + kRecordBytes;
    std::string read_error;
    if (!Read(p.offset, data, p.length, &read_error)) return fail(read_error);
    read_bytes += p.length;
    const bool erased = AllErased(data, p.length);
    // Past the units this run is known to write in order, only free space comes cheap.
    if (i >= ahead_ && !erased) break;
    PutLe(record, p.offset, 8);
    PutLe(record + 8, p.length | (erased ? kErasedPart : 0), 4);
    PutLe(record + 12, Checksum(nonce_, record, data, erased ? 0 : p.length), 4);
    std::memcpy(directory + parts * kRecordBytes, record, kRecordBytes);
    ++parts;
    used += kRecordBytes + (erased ? 0 : p.length);
    const std::uint64_t at = index_of(p);
    if (erased_.size() <= at) erased_.resize(at + 1);
    erased_[at] = erased;
    kept.push_back(at);
  }
  if (index > 0) next_after_batch_ = kept.back() + 1;
  // Records and the header that lists them, then one flush: whichever of the two writes a
  // power cut keeps, playback finds the records the image relies on whole.
  if (!WriteAt(journal_fd_, records_.get(), used, journal_end_))
    return fail("cannot write journal " + journal_path_ + ": " + Reason());
  std::string header_error;
  if (!WriteJournalHeader(journal_records_, journal_end_, directory, parts, &header_error)) return fail(header_error);
  if (!Flush(journal_fd_)) return fail("cannot flush journal " + journal_path_ + ": " + Reason());
  if (made_now && !reused_) {
    std::string name_error;
    if (!NameJournal(&name_error)) return fail(name_error);
    named = true;
    if (!FlushDirectoryFd(directory_fd_)) return fail("cannot flush directory " + Directory() + ": " + Reason());
  }
  journal_end_ += used;
  journal_records_ += static_cast<std::uint32_t>(parts);
  for (const std::uint64_t at : kept) {
    if (journaled_.size() <= at) journaled_.resize(at + 1);
    journaled_[at] = true;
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

void ImageStore::ForgetRun() {
  if (journal_fd_ >= 0) close(journal_fd_);
  journal_fd_ = -1;
  reused_ = false;
  journaled_.clear();
  erased_.clear();
  next_after_batch_ = 0;
  journal_records_ = 0;
  journal_end_ = 0;
}

bool ImageStore::Commit(std::string *error) {
  if (!Changed()) return true;
  if (!Flush(fd_)) {
    *error = "cannot flush image " + path_ + ": " + Reason();
    return false;
  }
  // The journal stays open until the run has taken effect, so that a failure here can still
  // roll back; and its header is rewritten only while the name still holds this run's journal.
  struct stat mine {
  }, named{};
  if (fstat(journal_fd_, &mine) != 0 ||
      fstatat(directory_fd_, journal_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino) {
    *error = "journal " + journal_path_ + " was moved or replaced during the run";
    return false;
  }
  // The header rewritten to name no records is the moment the run takes effect; the file stays
  // for the next run, so no run but the first makes or removes a name in the directory.
  if (!WriteJournalHeader(0, 0, nullptr, 0, error)) return false;
  idle_ = true;
  idle_device_ = static_cast<std::uint64_t>(mine.st_dev);
  idle_inode_ = static_cast<std::uint64_t>(mine.st_ino);
  // Should the header not reach the disk, a power cut brings the journal back and with it the
  // image as before the run, which is still whole.
  if (!Flush(journal_fd_)) {
    warning = "cannot flush journal " + journal_path_ + ": " + Reason();
  } else {
    // Its records are of no use now: cut back to the header, which is on disk naming none
    // (whichever length a power cut keeps, the next run writes over what is left).
    const int cut = ftruncate(journal_fd_, static_cast<off_t>(kJournalHeaderBytes));
    static_cast<void>(cut);
  }
  ForgetRun();
  return true;
}

bool ImageStore::Rollback(std::string *error) {
  if (!Changed()) return true;
  ForgetRun();
  std::string notice;
  return PlayBack(fd_, &notice, error);
}

bool ImageStore::PlayBack(int image_fd, std::string *notice, std::string *error) {
  const std::string &journal = journal_path_;
  const std::string resolve =
      ". Nothing was changed and the journal was left as it is. If no run on this image was "
      "interrupted, move the journal away (mv " +
      Quoted(journal) + " " + Quoted(journal + ".saved") + ") and check the image (zolt --image " + Quoted(path_) +
      " check); keep it until you are sure it is not this image's";
  auto refuse = [&](const std::string &what) {
    *error = "image " + path_ + " has a journal, " + journal + ", that cannot be played back: " + what + resolve;
    return false;
  };
  // Never through a link, and never waiting for a writer: a FIFO or a device under the name
  // is refused, not read.
  const int fd = openat(directory_fd_, journal_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return refuse("it cannot be read (" + Reason() + ")");
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return refuse("it cannot be read (" + Reason() + ")");
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  const auto uid = static_cast<std::uint32_t>(st.st_uid);
  if (uid != owner_ && uid != 0 && uid != static_cast<std::uint32_t>(geteuid())) {
    return refuse("it belongs to user " + std::to_string(uid) + ", who owns neither the image (user " +
                  std::to_string(owner_) + ") nor this run");
  }
  const auto journal_bytes = static_cast<std::uint64_t>(st.st_size);
  unsigned restored = 0;
  auto remove_journal = [&](std::string *message) {
    // Only the file just checked: a name replaced since is left alone.
    struct stat named {};
    if (fstatat(directory_fd_, journal_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
      *message = "journal " + journal + " was replaced while it was played back; it was left as it is";
      return false;
    }
    if (unlinkat(directory_fd_, journal_name_.c_str(), 0) != 0 && errno != ENOENT) {
      *message = "cannot delete journal " + journal + " after rolling back: " + Reason();
      return false;
    }
    idle_ = false;
    if (!FlushDirectoryFd(directory_fd_)) {
      *message = "cannot flush directory " + Directory() + ": " + Reason();
      return false;
    }
    return true;
  };
  // A journal is whole before it has its name: an empty file under the name is not one.
  if (journal_bytes == 0) return refuse("it is empty");
  std::uint8_t header[kJournalHeaderBytes];
  const ssize_t got = ReadAt(fd, header, sizeof header, 0);
  if (got < 0) return refuse("it cannot be read (" + Reason() + ")");
  const auto starts_with = [&](const char *magic) {
    return static_cast<std::size_t>(got) >= 8 && std::memcmp(header, magic, 8) == 0;
  };
  if (starts_with(kJournalMagicV1) || starts_with(kJournalMagicV2)) {
    return refuse(
        "it was made by zolt 1.1.0 or earlier, whose journals do not name their image (that version plays it back)");
  }
  // A journal of the version before, left by a run of an older zolt: its header counts every
  // record it relies on.
  const bool v3 = starts_with(kJournalMagicV3);
  if (!v3 && !starts_with(kJournalMagic)) {
    return refuse(static_cast<std::size_t>(got) < sizeof kJournalMagic
                      ? "it is cut short (" + std::to_string(got) + " bytes)"
                      : "it is not a zolt journal");
  }
  const std::size_t header_bytes = v3 ? kV3HeaderBytes : kJournalHeaderBytes;
  if (static_cast<std::size_t>(got) < header_bytes) {
    return refuse("it is cut short (" + std::to_string(got) + " bytes, less than its header)");
  }
  const std::size_t checksum_at = v3 ? kV3ChecksumAt : kChecksumAt;
  if (GetLe(header + checksum_at, 4) != HeaderChecksum(header, checksum_at)) return refuse("its header is damaged");
  const std::uint64_t nonce = GetLe(header + kNonceAt, 8);
  if (GetLe(header + kSizeAt, 8) != size_) {
    return refuse("it was made for an image of " + std::to_string(GetLe(header + kSizeAt, 8)) +
                  " bytes, and this one has " + std::to_string(size_));
  }
  if (GetLe(header + kDeviceAt, 8) != device_ || GetLe(header + kInodeAt, 8) != inode_) {
    return refuse("it was made for another file (device " + std::to_string(GetLe(header + kDeviceAt, 8)) + ", inode " +
                  std::to_string(GetLe(header + kInodeAt, 8)) + "; this image is device " + std::to_string(device_) +
                  ", inode " + std::to_string(inode_) + ")");
  }
  if (GetLe(header + kOwnerAt, 4) != uid) {
    return refuse("it was made by user " + std::to_string(GetLe(header + kOwnerAt, 4)) + " but belongs to user " +
                  std::to_string(uid));
  }
  const std::uint64_t flushed = GetLe(header + kCountAt, 4);
  const std::uint64_t last_at = v3 ? 0 : GetLe(header + kLastAt, 8);
  const std::uint64_t last_count = v3 ? 0 : GetLe(header + kLastCountAt, 4);
  const std::uint64_t count = flushed + last_count;
  if (last_count > kMostParts) return refuse("its header is damaged");

  // Every record the image relies on, checked whole before the first byte of the image is
  // written.
  struct Record {
    std::uint64_t at, offset, length;
    bool erased;
  };
  std::vector<Record> records;
  std::vector<std::uint8_t> data;
  std::uint64_t at = header_bytes;
  const std::uint8_t *head_copy = header + kImageHeadAt;
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(kImageHeadBytes, size_));
  bool holds_head = false;
  unsigned not_needed = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::string which = "record " + std::to_string(n + 1) + " of " + std::to_string(count);
    const bool in_last = n >= flushed;
    if (n == flushed && at != last_at) return refuse("its header does not match its records");
    // The record as the journal holds it, and, for the last batch, as its header lists it.
    std::uint8_t record[kRecordBytes];
    const std::uint8_t *listed = in_last ? header + kDirectoryAt + (n - flushed) * kRecordBytes : nullptr;
    const bool present = at + kRecordBytes <= journal_bytes;
    if (!in_last && !present) {
      return refuse("it is cut short (" + std::to_string(journal_bytes) + " bytes; " + which + " is missing)");
    }
    if (present && ReadAt(fd, record, sizeof record, at) != static_cast<ssize_t>(sizeof record)) {
      return refuse("it cannot be read (" + Reason() + ")");
    }
    const std::uint8_t *head_of = in_last ? listed : record;
    const std::uint64_t offset = GetLe(head_of, 8), field = GetLe(head_of + 8, 4);
    const bool erased = (field & kErasedPart) != 0;
    const std::uint64_t length = field & ~std::uint64_t{kErasedPart};
    if (length == 0 || offset > size_ || length > size_ - offset) return refuse(which + " is damaged");
    const std::uint64_t stored = erased ? 0 : length;
    bool whole = present && (!in_last || std::memcmp(record, listed, kRecordBytes) == 0) &&
                 at + kRecordBytes + stored <= journal_bytes;
    if (!in_last && !whole) {
      return refuse("it is cut short (" + std::to_string(journal_bytes) + " bytes; " + which + " is not whole)");
    }
    data.resize(length);
    if (whole) {
      if (erased) {
        std::fill(data.begin(), data.end(), std::uint8_t{0xFF});
      } else if (ReadAt(fd, data.data(), length, at + kRecordBytes) != static_cast<ssize_t>(length)) {
        return refuse("it cannot be read (" + Reason() + ")");
      }
      whole = Checksum(nonce, head_of, data.data(), stored) == GetLe(head_of + 12, 4);
      if (!whole && !in_last) return refuse(which + " is damaged");
    }
    if (!whole) {
      // The last batch's record did not reach the disk whole, or went bad since: needed only
      // if the run wrote over its part, which it does only after the batch is on disk.
      std::string read_error;
      if (!Read(offset, data.data(), length, &read_error)) return refuse(read_error);
      const bool unchanged = erased ? AllErased(data.data(), length) &&
                                          Checksum(nonce, head_of, data.data(), 0) == GetLe(head_of + 12, 4)
                                    : Checksum(nonce, head_of, data.data(), length) == GetLe(head_of + 12, 4);
      if (!unchanged) {
        return refuse(which + (present ? " is damaged" : " is missing") +
                      ", and the image no longer holds the bytes it kept");
      }
      ++not_needed;
    } else {
      if (offset == 0 && length >= head) {
        // The run rewrote the image's first bytes itself: the journal's copy of them must be
        // what this record puts back.
        if (std::memcmp(data.data(), head_copy, head) != 0) return refuse("its header does not match its records");
        holds_head = true;
      }
      records.push_back({at, offset, length, erased});
    }
    at += kRecordBytes + stored;
  }
  // The image's header as the journal began: all of it, or, when the run rewrote the header
  // (the clock, the identity), the magic and geometry no run changes.
  {
    std::uint8_t current[kImageHeadBytes];
    std::string read_error;
    if (!Read(0, current, head, &read_error)) return refuse(read_error);
    if (std::memcmp(current, head_copy, holds_head ? std::min(head, kUnchangedHeadBytes) : head) != 0) {
      return refuse("the image's header is not the one the journal was made for (another image copied over it?)");
    }
  }

  for (const Record &r : records) {
    data.resize(r.length);
    if (r.erased) {
      std::fill(data.begin(), data.end(), std::uint8_t{0xFF});
    } else if (ReadAt(fd, data.data(), r.length, r.at + kRecordBytes) != static_cast<ssize_t>(r.length)) {
      *error = "cannot read journal " + journal + ": " + Reason();
      return false;
    }
    if (!WriteAt(image_fd, data.data(), r.length, r.offset)) {
      *error = "cannot roll back image " + path_ + " from " + journal + ": " + Reason();
      return false;
    }
    ++restored;
  }
  if (restored > 0 && !Flush(image_fd)) {
    *error = "cannot flush image " + path_ + " while rolling it back: " + Reason();
    return false;
  }
  if (!remove_journal(error)) return false;
  *notice = "image " + path_ + ": rolled back an interrupted run (" + std::to_string(restored) +
            (restored == 1 ? " part" : " parts") + " restored from " + journal +
            (not_needed == 0 ? std::string()
                             : "; " + std::to_string(not_needed) + (not_needed == 1 ? " record was" : " records were") +
                                   " not whole, of parts the run had not yet written") +
            ")";
  return true;
}

}  // namespace emu
