// A folder of pictures as a person sees it in a file manager: hidden files and the junk that
// operating systems leave behind are not part of it, names sort as people count ("Holiday 7"
// before "Holiday 16", whatever the case), and a file reached by two names is one file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zoltpic {

// Natural, case-insensitive order: runs of digits compare as numbers; ties broken by the bytes,
// so the order is total and the same on every system.
bool NaturalLess(std::string_view a, std::string_view b);

// .DS_Store, Thumbs.db, desktop.ini, ._* (resource forks on foreign disks), and the like.
bool IsJunk(std::string_view name);
bool IsHidden(std::string_view name);

struct FolderEntry {
  std::filesystem::path path;
  std::string name;  // the file name (below the folder listed), UTF-8
};

struct FolderListing {
  std::vector<FolderEntry> files;         // in natural order
  std::vector<std::string> junk, hidden;  // left out (kept in `files` with all_files)
  std::vector<std::string> folders;       // not descended into (all of them without recursive)
  std::vector<std::string> other;         // neither file nor folder: devices, sockets, FIFOs, broken links
  std::vector<std::pair<std::string, std::string>> duplicates;  // (left out, the same file as)
  // "left out 2 junk files (.DS_Store, Thumbs.db), 1 hidden file (.secret)"; empty when nothing was.
  std::string Note() const;
};

// The regular files in `dir` (and with `recursive` in its subfolders, named "Sub/x.jpg",
// links to folders not followed), each once. Throws std::filesystem::filesystem_error when the
// folder cannot be read.
FolderListing ListFolder(const std::filesystem::path &dir, bool all_files, bool recursive = false);

std::string Utf8Name(const std::filesystem::path &path);

}  // namespace zoltpic
