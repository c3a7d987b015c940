#include "folder.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace zoltpic {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualsLower(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) { return Lower(a) == b; });
}

std::string List(const std::vector<std::string> &names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > 3) text += ", ...";
  return text;
}

std::string Count(std::size_t n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Digit(a[i]) && Digit(b[j])) {
      // Numbers by value: leading zeros skipped, then the longer run is the larger.
      std::size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      std::size_t ei = si, ej = sj;
      while (ei < a.size() && Digit(a[ei])) ++ei;
      while (ej < b.size() && Digit(b[ej])) ++ej;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int order = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (order != 0) return order < 0;
      i = ei, j = ej;
      continue;
    }
    const char ca = Lower(a[i]), cb = Lower(b[j]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i, ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;  // equal but for case or leading zeros: still one order
}

bool IsJunk(std::string_view name) {
  static constexpr std::string_view kJunk[] = {".ds_store",  "thumbs.db", "desktop.ini", "ehthumbs.db",
                                               ".localized", "icon\r",    ".directory"};
  if (name.size() >= 2 && name[0] == '.' && name[1] == '_') return true;
  for (std::string_view junk : kJunk)
    if (EqualsLower(name, junk)) return true;
  return false;
}

bool IsHidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

std::string Utf8Name(const std::filesystem::path &path) {
  const std::u8string name = path.filename().u8string();
  return std::string(name.begin(), name.end());
}

std::string FolderListing::Note() const {
  std::vector<std::string> parts;
  if (!junk.empty()) parts.push_back(Count(junk.size(), "junk file") + " (" + List(junk) + ")");
  if (!hidden.empty()) parts.push_back(Count(hidden.size(), "hidden file") + " (" + List(hidden) + ")");
  if (!duplicates.empty()) {
    std::vector<std::string> names;
    for (const auto &[name, same] : duplicates) names.push_back(name + " = " + same);
    parts.push_back(Count(duplicates.size(), "second link") + " to a file already listed (" + List(names) + ")");
  }
  if (!folders.empty()) parts.push_back(Count(folders.size(), "folder") + " (" + List(folders) + ")");
  if (!other.empty()) parts.push_back(Count(other.size(), "entry") + " that is not a file (" + List(other) + ")");
  std::string note;
  for (std::size_t i = 0; i < parts.size(); ++i) note += (i ? ", " : "left out ") + parts[i];
  return note;
}

FolderListing ListFolder(const std::filesystem::path &dir, bool all_files, bool recursive) {
  namespace fs = std::filesystem;
  FolderListing listing;
  std::vector<FolderEntry> found;
  // Folders still to read, with the prefix their files' names take ("Trip/").
  std::vector<std::pair<fs::path, std::string>> pending = {{dir, ""}};
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const auto [folder, prefix] = pending[next];
    // The first folder's failure is the caller's to report; a subfolder's is noted.
    std::error_code error;
    fs::directory_iterator list(folder, error), end;
    if (error) {
      if (next == 0) throw fs::filesystem_error("cannot read the folder", folder, error);
      listing.other.push_back(prefix);
      continue;
    }
    for (; list != end; list.increment(error)) {
      if (error) break;
      const fs::directory_entry &entry = *list;
      const std::string name = prefix + Utf8Name(entry.path());
      const std::string leaf = Utf8Name(entry.path());
      std::error_code e;
      const fs::file_status status = entry.status(e);  // through links: a link to a picture is a picture
      if (e || !fs::exists(status)) {
        listing.other.push_back(name);
        continue;
      }
      if (fs::is_directory(status)) {
        if (!all_files && IsHidden(leaf)) continue;  // .git, .thumbnails: not a person's folder
        // A link to a folder may lead back up; it is left, as find leaves it.
        if (recursive && !fs::is_symlink(entry.symlink_status(e)))
          pending.push_back({entry.path(), name + "/"});
        else
          listing.folders.push_back(name);
        continue;
      }
      if (!fs::is_regular_file(status)) {
        listing.other.push_back(name);
        continue;
      }
      if (!all_files && IsJunk(leaf)) {
        listing.junk.push_back(name);
        continue;
      }
      if (!all_files && IsHidden(leaf)) {
        listing.hidden.push_back(name);
        continue;
      }
      found.push_back({entry.path(), name});
    }
    if (error) throw fs::filesystem_error("cannot read the folder", folder, error);
  }
  const auto natural = [](const FolderEntry &a, const FolderEntry &b) { return NaturalLess(a.name, b.name); };
  std::sort(found.begin(), found.end(), natural);
  // The same file by two names (a symbolic or a hard link): the name that is not a symbolic
  // link stays, else the first in order. Only files of one size can be one file, so few pairs
  // are compared.
  std::map<std::uintmax_t, std::vector<std::size_t>> by_size;
  std::vector<bool> dropped(found.size(), false);
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(found[i].path, error);
    if (error) continue;
    std::vector<std::size_t> &same_size = by_size[size];
    const bool link_i = fs::is_symlink(fs::symlink_status(found[i].path, error));
    bool duplicate = false;
    for (std::size_t &k : same_size) {
      if (!fs::equivalent(found[k].path, found[i].path, error) || error) continue;
      const bool link_k = fs::is_symlink(fs::symlink_status(found[k].path, error));
      if (link_k && !link_i) {  // the real name came later: it takes the earlier one's place
        dropped[k] = true;
        listing.duplicates.push_back({found[k].name, found[i].name});
        k = i;
      } else {
        dropped[i] = true;
        listing.duplicates.push_back({found[i].name, found[k].name});
      }
      duplicate = true;
      break;
    }
    if (!duplicate) same_size.push_back(i);
  }
  for (std::size_t i = 0; i < found.size(); ++i)
    if (!dropped[i]) listing.files.push_back(std::move(found[i]));
  for (auto *names : {&listing.junk, &listing.hidden, &listing.folders, &listing.other})
    std::sort(names->begin(), names->end(),
              [](const std::string &a, const std::string &b) { return NaturalLess(a, b); });
  return listing;
}

}  // namespace zoltpic
