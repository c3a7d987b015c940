// The system calls whose names differ between Windows and POSIX, for the code above the host.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace zoltcli::platform {

// The file's data on the disk (fsync, _commit); false with errno set when that failed.
bool SyncFile(std::FILE *file);
// The directory's entries on the disk, so that a rename in it lasts; nothing where the system
// keeps no such thing apart (Windows).
void SyncDirectory(const std::filesystem::path &dir);
// A new file at `path` for writing bytes, never one that is already there: null with errno set
// (EEXIST when something is).
std::FILE *CreateNewFile(const std::string &path);
// The broken-down local time of `when`.
std::tm LocalTime(std::time_t when);
// How long a commit waits for a real device that went away part-way: 120 s, or the whole
// seconds of $ZOLT_DEVICE_WAIT (0 to 3600) for a hub that takes longer to bring a device back,
// or a script that would rather fail at once and finish with `zolt resume` later. A value that
// is not such a number is said once and the 120 s kept.
unsigned DeviceWaitSeconds();
// The catalogue of picture names in the user's data directory: $XDG_DATA_HOME/zolt/, or
// ~/.local/share/zolt/ (on Windows %LOCALAPPDATA%\zolt\); empty when there is no such place.
std::string CataloguePath();

// What tells a file from the same file since changed: its size and its last change, and where
// the system has them its device and inode (a file replaced under its name is another file).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileStamp &) const = default;
};

// A file opened to be read from its start; closed when it goes. Opening never waits for a
// FIFO's writer, so that what is not a regular file can be told and refused or read otherwise.
class InputFile {
 public:
  enum class Kind { kRegular, kDirectory, kOther };
  InputFile() = default;
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  ~InputFile() { Close(); }

  // False with errno set.
  bool Open(const std::string &path);
  void Close();
  // What the open file is, and its stamp; false with errno set.
  bool Look(Kind *kind, FileStamp *stamp) const;
  // Up to `size` bytes from where the last read ended: fewer only at the end of the file; -1
  // with errno set when a read failed.
  std::int64_t Read(std::uint8_t *into, std::size_t size);

 private:
  int fd_ = -1;
};

// A directory the tool writes a set of files into (backup, get --all) or reads a set from
// (restore). The path is looked up once, when the directory is opened; every file after that is
// made or opened in the directory that was checked, never through a symbolic link and never
// over a file already there, as rsync and git treat a tree they write: a link planted in the
// directory after its check cannot send a write or a read elsewhere.
class Directory {
 public:
  Directory() = default;
  Directory(const Directory &) = delete;
  Directory &operator=(const Directory &) = delete;
  ~Directory();

  // Opens the directory at `path`, made first (with its parents) when missing and `create`.
  // False with the reason when it is missing or not a directory.
  bool Open(const std::filesystem::path &path, bool create, std::string *error);
  // Whether it holds no entries at all.
  bool Empty(bool *empty, std::string *error);
  // `name` (a plain file name) made anew with these bytes, flushed to the disk; false when
  // anything holds the name already, or the write failed.
  bool WriteNew(const std::string &name, const std::uint8_t *data, std::size_t size, std::string *error);
  // The bytes of `name`, a regular file reached without following a link, up to `limit`;
  // *over when it holds more. False with the reason, which never tells what the file holds
  // when it cannot be read.
  bool ReadRegular(const std::string &name, std::uint64_t limit, std::vector<std::uint8_t> *data, bool *over,
                   std::string *error);
  // `from` renamed `to`, where nothing holds `to` yet, and the directory flushed.
  bool RenameNew(const std::string &from, const std::string &to, std::string *error);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace zoltcli::platform
