/*
 * Implements file, directory, clock and environment access twice, one half being chosen when the
 * program is compiled: the Windows half works through paths and the C runtime, the POSIX half
 * through descriptors. A Directory has to be opened first, because its other methods start from
 * the path or descriptor that Open stored. An InputFile keeps one descriptor whose position moves
 * on with each Read, while Look asks about that same open file. Failures come back as false, null
 * or -1 with errno, or as a finished message in `*error`. The wait for a device is read from the
 * environment by code both halves share.
 */
#include "system.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zoltcli::platform {

#if defined(_WIN32)

// Only what has left the stdio buffer reaches the disk here, so fflush has to come before it, as
// WriteNew does.
bool SyncFile(std::FILE *file) { return _commit(_fileno(file)) == 0; }

void SyncDirectory(const std::filesystem::path &) {}

std::FILE *CreateNewFile(const std::string &path) {
  const int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE *file = _fdopen(fd, "wb");
  // _fdopen takes the descriptor over only when it succeeds; after a failure it still has to be
  // closed here.
  if (file == nullptr) _close(fd);
  return file;
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  // The Windows localtime_s takes the result first, the reverse of localtime_r.
  localtime_s(&local, &when);
  return local;
}

std::string CataloguePath() {
  const char *base = std::getenv("LOCALAPPDATA");
  return base != nullptr && *base != '\0' ? std::string(base) + "\\zolt\\catalogue.sqlite" : std::string();
}

// Windows: the same promises through paths, with exclusive creation; a reparse point planted
// in the directory is not looked for.
Directory::~Directory() {}

// Keeps the path and no handle, so each later method looks the path up again.
bool Directory::Open(const std::filesystem::path &path, bool create, std::string *error) {
  path_ = path;
  std::error_code failed;
  if (!std::filesystem::exists(path, failed) && create) std::filesystem::create_directories(path, failed);
  if (failed) {
    *error = "cannot create " + path.string() + ": " + failed.message();
    return false;
  }
  if (!std::filesystem::is_directory(path, failed)) {
    *error = path.string() + (std::filesystem::exists(path) ? ": exists and is not a directory" : ": not a directory");
    return false;
  }
  return true;
}

bool Directory::Empty(bool *empty, std::string *error) {
  std::error_code failed;
  *empty = std::filesystem::is_empty(path_, failed);
  if (failed) *error = "cannot read " + path_.string() + ": " + failed.message();
  return !failed;
}

bool Directory::WriteNew(const std::string &name, const std::uint8_t *data, std::size_t size, std::string *error) {
  const std::string shown = (path_ / name).string();
  // The "x" makes fopen fail when the name is already taken, instead of emptying the file that
  // holds it.
  std::FILE *file = std::fopen(shown.c_str(), "wbx");
  if (file == nullptr) {
    *error = "cannot write " + shown + ": " + std::strerror(errno);
    return false;
  }
  // With no bytes to write, fwrite is skipped, so `data` may be null when `size` is 0.
  bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  ok = ok && std::fflush(file) == 0 && SyncFile(file);
  // Closed even after a failed write, so that the stream is not leaked; an error that shows only
  // on closing fails the whole write.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) *error = "cannot write " + shown + ": " + std::strerror(errno);
  return ok;
}

bool Directory::ReadRegular(const std::string &name, std::uint64_t limit, std::vector<std::uint8_t> *data, bool *over,
                            std::string *error) {
  const std::filesystem::path path = path_ / name;
  std::error_code failed;
  // symlink_status describes a symbolic link itself rather than its target, so a link is refused
  // below as not a regular file.
  const auto status = std::filesystem::symlink_status(path, failed);
  if (failed || !std::filesystem::exists(status)) {
    *error = path.string() + ": missing";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *error = path.string() + ": not a regular file";
    return false;
  }
  std::FILE *file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  data->clear();
  *over = false;
  std::uint8_t chunk[64 * 1024];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) {
    // Passing the limit is not a failure: the method still returns true, with the chunks that
    // fitted in `*data`, so a caller has to look at `*over` as well.
    if (data->size() + n > limit) {
      *over = true;
      break;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
  const bool broken = std::ferror(file) != 0;
  std::fclose(file);
  if (broken) {
    *error = "cannot read " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Directory::RenameNew(const std::string &from, const std::string &to, std::string *error) {
  // MoveFile without replacing: rename fails on Windows when `to` exists.
  if (std::rename((path_ / from).string().c_str(), (path_ / to).string().c_str()) != 0) {
    *error = "cannot write " + (path_ / to).string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}


bool InputFile::Open(const std::string &path) {
  Close();
  fd_ = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  return fd_ >= 0;
}

void InputFile::Close() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

// st_mtime counts whole seconds here, so changed_ns moves in steps of 1000000000.
bool InputFile::Look(Kind *kind, FileStamp *stamp) const {
  struct _stat64 st {};
  if (_fstat64(fd_, &st) != 0) return false;
  *kind = (st.st_mode & _S_IFMT) == _S_IFREG ? Kind::kRegular
          : (st.st_mode & _S_IFMT) == _S_IFDIR ? Kind::kDirectory
                                               : Kind::kOther;
  // No inode here; a change of the file shows in its size or its time of last change.
  *stamp = FileStamp{static_cast<std::uint64_t>(st.st_size), std::int64_t{st.st_mtime} * 1000000000, 0, 0};
  return true;
}

std::int64_t InputFile::Read(std::uint8_t *into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // _read reports its count as an int, so one request is capped at 1 GiB; a read of 3 GiB takes
    // at least three rounds.
    const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 30));
    const int n = _read(fd_, into + done, ask);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

#else

bool SyncFile(std::FILE *file) { return fsync(fileno(file)) == 0; }

// Best effort: a directory that cannot be opened or flushed is passed over, and the caller is not
// told.
void SyncDirectory(const std::filesystem::path &dir) {
  const int fd = open(dir.string().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::FILE *CreateNewFile(const std::string &path) {
  // The umask takes bits away from 0666, leaving 0644 under a umask of 022. O_EXCL together with
  // O_CREAT is what refuses a name already there.
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE *file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

std::string CataloguePath() {
  // A relative $XDG_DATA_HOME is to be ignored, as the base directory convention says.
  const char *data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/zolt/catalogue.sqlite";
  const char *home = std::getenv("HOME");
  // $HOME has to be absolute too. With HOME=/root and no usable $XDG_DATA_HOME the result is
  // /root/.local/share/zolt/catalogue.sqlite; with neither it is empty.
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/zolt/catalogue.sqlite";
  return {};
}

Directory::~Directory() {
  if (fd_ >= 0) close(fd_);
}

// Tries the open first and makes the directory only after ENOENT, so an existing one costs a
// single call. The descriptor kept in fd_ is what the other methods work from, whatever later
// happens to the path; path_ then serves only for messages.
bool Directory::Open(const std::filesystem::path &path, bool create, std::string *error) {
  path_ = path;
  for (;;) {
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) return true;
    if (errno == ENOENT && create) {
      std::error_code made;
      std::filesystem::create_directories(path, made);
      if (!made) {
        // Cleared so that the directory is made at most once: if the second open finds nothing
        // again, the loop ends with an error instead of going round forever.
        create = false;
        continue;
      }
      *error = "cannot create " + path.string() + ": " + made.message();
      return false;
    }
    *error = errno == ENOTDIR  ? path.string() + ": exists and is not a directory"
             : errno == ENOENT ? path.string() + ": not a directory (nothing is there)"
                               : "cannot open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
}

bool Directory::Empty(bool *empty, std::string *error) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // fd_ stays open for the other methods.
  const int listing = dup(fd_);
  DIR *entries = listing < 0 ? nullptr : fdopendir(listing);
  if (entries == nullptr) {
    if (listing >= 0) close(listing);
    *error = "cannot read " + path_.string() + ": " + std::strerror(errno);
    return false;
  }
  // The duplicate shares its read position with fd_, so without this a second call would start
  // where the last listing stopped and could miss entries.
  rewinddir(entries);
  *empty = true;
  while (const dirent *entry = readdir(entries)) {
    const std::string name = entry->d_name;
    // Every directory lists "." and "..", so these two do not count as content.
    if (name != "." && name != "..") {
      *empty = false;
      break;
    }
  }
  closedir(entries);
  return true;
}

bool Directory::WriteNew(const std::string &name, const std::uint8_t *data, std::size_t size, std::string *error) {
  const std::string shown = (path_ / name).string();
  // O_EXCL refuses any holder of the name, even a symbolic link that points nowhere.
  const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == EEXIST ? "cannot write " + shown + ": something of that name appeared in the directory"
                             : "cannot write " + shown + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    // A signal that arrived before any byte was written is no failure; the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied to give the message below a
      // reason.
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close may overwrite errno. The earlier value is put back unless close itself was the first
  // step to fail, so the message names the first cause.
  const int saved = errno;
  if (close(fd) != 0 && ok)
    ok = false;
  else
    errno = saved;
  if (!ok) *error = "cannot write " + shown + ": " + std::strerror(errno);
  return ok;
}

bool Directory::ReadRegular(const std::string &name, std::uint64_t limit, std::vector<std::uint8_t> *data, bool *over,
                            std::string *error) {
  const std::string shown = (path_ / name).string();
  *over = false;
  // Non-blocking, so that a FIFO under the name is refused rather than waited on.
  const int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT  ? shown + ": missing"
             : errno == ELOOP ? shown + ": a symbolic link, which a backup never holds"
                              : "cannot read " + shown + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Asks the open descriptor rather than the name, so what is checked is the very file that is
  // read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = shown + ": not a regular file";
    close(fd);
    return false;
  }
  data->clear();
  // Only a hint that saves regrowth: the loop reads to the real end even if the size has changed,
  // and the cap keeps a huge file from reserving more than `limit`.
  data->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + shown + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    // With a limit of 100000 and a file of 150000 bytes read in full chunks, the first 65536 bytes
    // are kept; the second chunk would make 131072, so `*over` is set and `*data` stays at 65536.
    if (data->size() + static_cast<std::size_t>(n) > limit) {
      *over = true;
      break;
    }
    data->insert(data->end(), chunk, chunk + n);
  }
  close(fd);
  return true;
}

// Between the two steps the file has both names, so an interruption there loses nothing. Once the
// link is made the answer is true, whatever the removal and the flush return.
bool Directory::RenameNew(const std::string &from, const std::string &to, std::string *error) {
  // A link, then the old name's removal: unlike a rename it never replaces what holds `to`.
  if (linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) {
    *error = "cannot write " + (path_ / to).string() + ": " +
             (errno == EEXIST ? std::string("something of that name appeared in the directory") : std::strerror(errno));
    return false;
  }
  unlinkat(fd_, from.c_str(), 0);
  fsync(fd_);
  return true;
}

bool InputFile::Open(const std::string &path) {
  // Lets one object be used for several files in turn without leaking a descriptor.
  Close();
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd_ >= 0;
}

void InputFile::Close() {
  if (fd_ >= 0) close(fd_);
  // The -1 makes a repeated Close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

// Describes the open file, not whatever now holds its path. ReadAsLookedAt compares the stamp
// before and after reading to notice a file written to in between.
bool InputFile::Look(Kind *kind, FileStamp *stamp) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return false;
  *kind = S_ISREG(st.st_mode) ? Kind::kRegular : S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kOther;
  *stamp = FileStamp{static_cast<std::uint64_t>(st.st_size),
                     std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

// read may return less than was asked, so it is repeated until `size` bytes are in or the end is
// met: a 10-byte file asked for 16 gives 10, and the next call 0. ReadAsLookedAt relies on that 0
// when it probes for one byte more. After -1 the position may already have moved.
std::int64_t InputFile::Read(std::uint8_t *into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd_, into + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

#endif

namespace {

// Unset and empty both mean the default, without a warning; 0 is a valid answer.
unsigned ReadDeviceWait() {
  constexpr unsigned kDefault = 120, kMost = 3600;
  const char *text = std::getenv("ZOLT_DEVICE_WAIT");
  if (text == nullptr || *text == '\0') return kDefault;
  unsigned long seconds = 0;
  const char *at = text;
  // Stops as soon as the value passes kMost, so it cannot grow beyond 36009 and never overflows.
  for (; *at >= '0' && *at <= '9' && seconds <= kMost; ++at) seconds = seconds * 10 + static_cast<unsigned>(*at - '0');
  // Both tests are needed: "5s" stops at the "s" with 5, while "3601" is read to its end but is
  // too large. "99999" stops at 9999 with a digit left over.
  if (*at != '\0' || seconds > kMost) {
    std::fprintf(stderr, "zolt: warning: ZOLT_DEVICE_WAIT wants whole seconds from 0 to %u; waiting %u s\n", kMost,
                 kDefault);
    return kDefault;
  }
  return static_cast<unsigned>(seconds);
}

}  // namespace

unsigned DeviceWaitSeconds() {
  // A static local is set on the first call only, so the warning appears at most once and later
  // changes to the variable have no effect.
  static const unsigned seconds = ReadDeviceWait();
  return seconds;
}

}  // namespace zoltcli::platform
