#include "system.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zoltcli::platform {

#if defined(_WIN32)

bool SyncFile(std::FILE *file) { return _commit(_fileno(file)) == 0; }

void SyncDirectory(const std::filesystem::path &) {}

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

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

#endif

}  // namespace zoltcli::platform
