/*
 * Packs a list of files into a tar in memory, and unpacks an archive given as bytes back into such
 * a list. Packing streams the files through libarchive into one growing buffer and gathers the
 * manifest's entries on the way, so the manifest is written last. Unpacking takes two passes: the
 * first copies the regular files into a map by path, under limits on path, kind and size; the
 * second lets the manifest pick files from that map and checks them. Files the manifest does not
 * list are ignored.
 */
#include "backup_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>

#include "backup_manifest.h"

namespace zoltcli::serve {
namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive *)>;

// The sink libarchive writes to. `self` is the pointer given to archive_write_open, and the return
// value tells the library how many bytes were taken, so anything less than the full length would
// count as a short or failed write.
struct Writer {
  Bytes out;
  static la_ssize_t Write(archive *, void *self, const void *buffer, size_t length) {
    auto *bytes = static_cast<const std::uint8_t *>(buffer);
    static_cast<Writer *>(self)->out.insert(static_cast<Writer *>(self)->out.end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
  }
};

// A tar holds the header before the data, so the size has to be set first. A header that draws
// only a warning fails here too, since anything but ARCHIVE_OK throws. An empty file is a header
// alone.
void AddEntry(archive *a, const std::string &path, const Bytes &data, std::time_t when) {
  std::unique_ptr<archive_entry, void (*)(archive_entry *)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), path.c_str());
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_mtime(entry.get(), when, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
      (!data.empty() && archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())))
    throw Refusal(500, std::string("cannot make the backup archive: ") + archive_error_string(a));
}

// A path inside the archive that stays inside the backup: relative, no "..", no odd bytes.
bool SafePath(const std::string &path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos || path.find(':') != std::string::npos)
    return false;
  std::size_t start = 0;
  // For "a/.." the parts are "a" (start 0, end 1) and ".." (start 2, end 4), and the second
  // refuses the path. After the last part min turns npos into the path's length, and the next
  // start, one past that, ends the loop. Only a whole part counts, so "..a" passes.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7F) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Bytes BackupTar(const std::vector<NamedFile> &files, const std::string &top) {
  // Declared before the archive so that it is destroyed after it: freeing an archive that is still
  // open may write to the sink.
  Writer writer;
  ArchivePtr a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  // One block a file is enough; the default pads the archive to 10 KiB for tapes.
  archive_write_set_bytes_per_block(a.get(), 512);
  if (archive_write_open(a.get(), &writer, nullptr, &Writer::Write, nullptr) != ARCHIVE_OK)
    throw Refusal(500, std::string("cannot make the backup archive: ") + archive_error_string(a.get()));
  const std::time_t now = std::time(nullptr);
  std::vector<BackupEntry> list;
  for (std::size_t n = 0; n < files.size(); ++n) {
    const Bytes &data = files[n].data;
    BackupEntry entry = DescribeBackupFile(static_cast<std::uint16_t>(n), data.data(), data.size());
    AddEntry(a.get(), top + "/" + entry.name, data, now);
    // The name the file was added under, where it is known, as zolt backup records it.
    if (!files[n].name.empty()) entry.added_as = files[n].name;
    list.push_back(std::move(entry));
  }
  const std::string text = ManifestText(list);
  AddEntry(a.get(), top + "/" + kManifestName, Bytes(text.begin(), text.end()), now);
  // Closing writes what is still buffered and the tar's end marker into the writer, so it has to
  // come before `out` is returned. Left to archive_write_free, a failure would go unseen.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    throw Refusal(500, std::string("cannot make the backup archive: ") + archive_error_string(a.get()));
  return writer.out;
}

std::vector<NamedFile> ReadBackupArchive(const Bytes &archive_bytes, std::uint64_t most_bytes) {
  const auto bad = [](const std::string &what) { return Refusal(400, "not a zolt backup: " + what); };
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_gzip(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    throw bad(std::string("not a tar or zip archive (") + archive_error_string(a.get()) + ")");
  // Every regular file by its path; the manifest says which are the backup's.
  std::map<std::string, Bytes> found;
  std::uint64_t unpacked = 0;
  archive_entry *entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      throw bad(std::string("a damaged archive (") + archive_error_string(a.get()) + ")");
    const char *raw = archive_entry_pathname(entry);
    std::string path = raw != nullptr ? raw : "";
    if (!SafePath(path)) throw bad("the entry \"" + path + "\" has a path outside the backup");
    while (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    // A hard link can carry the type of a regular file, so the type alone does not tell; its link
    // target does.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      throw bad("the entry \"" + path + "\" is not a plain file (a link or a device)");
    // A zip written as a stream may give no size before the data; -1 passes the check below and
    // leaves the measuring to the reading loop.
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    const std::string_view manifest_name = kManifestName;
    const std::uint64_t limit = path.size() >= manifest_name.size() &&
                                        path.compare(path.size() - manifest_name.size(), manifest_name.size(),
                                                     manifest_name) == 0
                                    ? kMostManifestBytes
                                    : kMaxFileSize;
    if (size > static_cast<la_int64_t>(limit)) throw bad("the entry \"" + path + "\" is too large for the device");
    Bytes data;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      const la_ssize_t got = archive_read_data(a.get(), chunk, sizeof chunk);
      if (got < 0) throw bad(std::string("a damaged archive (") + archive_error_string(a.get()) + ")");
      if (got == 0) break;
      data.insert(data.end(), chunk, chunk + got);
      unpacked += static_cast<std::uint64_t>(got);
      // The announced size may be missing or wrong, and a small compressed upload can unpack to
      // far more than its own size, so the bytes themselves are counted: for this entry in `data`,
      // for all entries together in `unpacked`.
      if (data.size() > limit || unpacked > most_bytes) throw bad("it unpacks to more than the device can hold");
    }
    // Leading "./" is gone by now, so "./a" and "a" are the same entry; emplace keeps the first
    // and reports the second.
    if (!found.emplace(path, std::move(data)).second) throw bad("the entry \"" + path + "\" is in it twice");
  }

  // The manifest at the top, or in the one directory the archive holds.
  std::string dir;
  auto manifest_at = found.find(kManifestName);
  if (manifest_at == found.end()) {
    for (auto it = found.begin(); it != found.end(); ++it) {
      const std::size_t slash = it->first.find('/');
      // For "top/manifest.json" the slash is at 3, the rest matches and dir becomes "top/"; for
      // "a/b/manifest.json" the rest is "b/manifest.json" and does not match.
      if (slash != std::string::npos && it->first.substr(slash + 1) == kManifestName) {
        if (manifest_at != found.end()) throw bad("more than one manifest.json");
        manifest_at = it;
        dir = it->first.substr(0, slash + 1);
      }
    }
  }
  if (manifest_at == found.end()) throw bad("no manifest.json");
  const Bytes &text = manifest_at->second;
  std::vector<BackupEntry> entries;
  try {
    entries = ParseManifest(text.data(), text.size());
  } catch (const BadManifest &wrong) {
    throw bad(manifest_at->first + ": " + wrong.what());
  }
  std::vector<NamedFile> files;
  for (const BackupEntry &entry : entries) {
    const auto file = found.find(dir + entry.name);
    if (file == found.end()) throw bad(entry.name + " is in the manifest but not in the archive");
    const Bytes &data = file->second;
    const std::string wrong = Mismatch(entry, data.data(), data.size());
    if (!wrong.empty()) throw bad(file->first + ": " + wrong);
    // The bytes are what the broken chain gave, not the file that was on the device; the page
    // has no way to insist, so it leaves such a backup to the command that does.
    if (!entry.damaged.empty())
      throw Refusal(400, file->first + " was saved from a damaged chain (" + entry.damaged.front() +
                             "); zolt restore --force restores it as it is");
    // A label only, like any name the page shows.
    std::string added_as;
    for (unsigned char c : entry.added_as.value_or(""))
      if (c >= 0x20 && c != 0x7F && added_as.size() < 255) added_as += static_cast<char>(c);
    files.push_back({added_as, data});
  }
  return files;
}

}  // namespace zoltcli::serve
