// The system calls whose names differ between Windows and POSIX, for the code above the host.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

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

}  // namespace zoltcli::platform
