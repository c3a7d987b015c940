#include "system.h"

#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zoltcli::platform {

#if defined(_WIN32)

bool SyncFile(std::FILE *file) { return _commit(_fileno(file)) == 0; }

void SyncDirectory(const std::filesystem::path &) {}

std::FILE *CreateNewFile(const std::string &path) {
  const int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE *file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
  return file;
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

#else

bool SyncFile(std::FILE *file) { return fsync(fileno(file)) == 0; }

void SyncDirectory(const std::filesystem::path &dir) {
  const int fd = open(dir.string().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::FILE *CreateNewFile(const std::string &path) {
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

#endif

}  // namespace zoltcli::platform
