/*
 * Builds the JSON manifest of a backup and turns such text back into entries, throwing BadManifest
 * at the first rule it breaks. For writing, each file's bytes become an entry, and the entries
 * become the list that the manifest text wraps. For reading, size and nesting are bounded on the
 * raw bytes before the parser runs, then the header and each entry are checked in turn. Comparing
 * a file's bytes with its entry is a separate step after parsing.
 */
#include "backup_manifest.h"

#include <algorithm>
#include <cstdio>

#include "device.h"
#include "sha256.h"

namespace zoltcli {
namespace {

// A manifest entry's name must stay inside the backup's directory: a plain file name.
bool PlainName(const std::string &name) {
  // The colon keeps out drive prefixes such as "C:x", which hold no slash. NUL needs its own
  // search, since the literal given to find_first_of ends there; JSON can carry one as an escape.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool Hex64(const std::string &text) {
  // Mismatch compares digests as text, so upper case is refused here instead of failing later as a
  // different digest.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Deeper than `most` levels of arrays and objects, strings aside: checked on the text, before
// a parser builds (and recurses through) whatever the file holds.
bool NestsDeeper(const std::uint8_t *text, std::size_t size, int most) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string and
      // brackets behind it stay uncounted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) return true;
    } else if (c == ']' || c == '}') {
      // Unbalanced text can take the count below zero; the parser rejects the stray bracket
      // itself.
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string BackupName(std::uint16_t number, const FileKind &kind) {
  char name[16];
  // Four digits are a minimum: 7 gives "0007", while 65535 keeps its five.
  std::snprintf(name, sizeof name, "%04u", unsigned{number});
  const char *extension = kind.name == "JPEG"   ? ".jpg"
                          : kind.name == "PNG"  ? ".png"
                          : kind.name == "GIF"  ? ".gif"
                          : kind.name == "BMP"  ? ".bmp"
                          : kind.name == "WebP" ? ".webp"
                                                : ".bin";
  return name + std::string(extension);
}

BackupEntry DescribeBackupFile(std::uint16_t number, const std::uint8_t *data, std::size_t size) {
  const FileKind kind = SniffKind(data, size);
  BackupEntry entry;
  entry.number = number;
  entry.name = BackupName(number, kind);
  entry.size = static_cast<std::uint32_t>(size);
  entry.sha256 = Sha256Hex(data, size);
  entry.kind = kind.name;
  return entry;
}

Json ManifestFiles(const std::vector<BackupEntry> &files) {
  Json list = Json::array();
  for (const BackupEntry &f : files) {
    Json entry = {{"number", f.number}, {"name", f.name}, {"size", f.size}, {"sha256", f.sha256}, {"kind", f.kind}};
    // Left out when empty, because ParseManifest refuses an empty "damaged" list.
    if (!f.damaged.empty()) entry["damaged"] = f.damaged;
    if (f.added_as) entry["added_as"] = *f.added_as;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string ManifestText(const std::vector<BackupEntry> &files) {
  const Json manifest = {{"format", kManifestFormat}, {"version", kManifestVersion}, {"files", ManifestFiles(files)}};
  // dump throws on a string that is not valid UTF-8, so names must be converted before they get
  // here.
  return manifest.dump(2) + "\n";
}

std::string ManifestTooLarge() {
  return "more than " + std::to_string(kMostManifestBytes / (1024 * 1024)) + " MiB; not a zolt backup manifest";
}

std::vector<BackupEntry> ParseManifest(const std::uint8_t *text, std::size_t size) {
  if (size > kMostManifestBytes) throw BadManifest(ManifestTooLarge());
  if (NestsDeeper(text, size, kManifestDepth))
    throw BadManifest("nested deeper than " + std::to_string(kManifestDepth) + " levels; not a zolt backup manifest");
  // With false as the last argument a syntax error yields a discarded value instead of the
  // parser's own exception, so callers see BadManifest.
  const Json manifest = Json::parse(text, text + size, nullptr, false);
  if (manifest.is_discarded()) throw BadManifest("not valid JSON");
  // value() throws on anything but an object, hence the order; a missing key becomes null and
  // simply compares unequal.
  if (!manifest.is_object() || manifest.value("format", Json()) != kManifestFormat)
    throw BadManifest("not a zolt backup manifest");
  if (manifest.value("version", Json()) != kManifestVersion)
    throw BadManifest("manifest version " + manifest.value("version", Json()).dump() + ", this zolt reads " +
                      std::to_string(kManifestVersion));
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) throw BadManifest("no list of files");
  std::vector<BackupEntry> entries;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Json &entry = (*files)[i];
    const auto bad = [i](const std::string &what) { return BadManifest("entry " + std::to_string(i) + ": " + what); };
    // The number must equal the position, which rules out gaps and duplicates: 0, 2 fails at entry
    // 1.
    if (!entry.is_object() || !entry.contains("number") || !entry["number"].is_number_unsigned() || entry["number"] != i)
      throw bad("the numbers must run 0, 1, 2, ... in order");
    if (!entry.contains("name") || !entry["name"].is_string() || !PlainName(entry["name"].get<std::string>()))
      throw bad("the name must be a plain file name in the backup's directory");
    // Compared as 64 bits before the cast below, which would otherwise turn 4294967297 into 1.
    // Negative and fractional numbers fail the unsigned test.
    if (!entry.contains("size") || !entry["size"].is_number_unsigned() ||
        entry["size"].get<std::uint64_t>() > kMaxFileSize)
      throw bad("the size must be a number of bytes up to " + std::to_string(kMaxFileSize));
    if (!entry.contains("sha256") || !entry["sha256"].is_string() || !Hex64(entry["sha256"].get<std::string>()))
      throw bad("the sha256 must be 64 lowercase hex digits");
    BackupEntry read;
    read.number = static_cast<std::uint32_t>(i);
    read.name = entry["name"].get<std::string>();
    read.size = static_cast<std::uint32_t>(entry["size"].get<std::uint64_t>());
    read.sha256 = entry["sha256"].get<std::string>();
    // A "kind" of another type is ignored, not refused, and the field stays empty; "added_as" is
    // treated alike.
    if (entry.contains("kind") && entry["kind"].is_string()) read.kind = entry["kind"].get<std::string>();
    if (entry.contains("damaged")) {
      const Json &damaged = entry["damaged"];
      if (!damaged.is_array() || damaged.empty() ||
          !std::all_of(damaged.begin(), damaged.end(), [](const Json &p) { return p.is_string(); }))
        throw bad("\"damaged\" must list the table check's problems");
      for (const Json &problem : damaged) read.damaged.push_back(problem.get<std::string>());
    }
    if (entry.contains("added_as") && entry["added_as"].is_string())
      read.added_as = entry["added_as"].get<std::string>();
    entries.push_back(std::move(read));
  }
  return entries;
}

std::string Mismatch(const BackupEntry &entry, const std::uint8_t *data, std::size_t size, bool more) {
  // A reader that stopped at the entry's size passes a matching `size`, so only `more` reveals the
  // excess. Lengths are compared first, which spares hashing.
  if (more || size > entry.size) return "more bytes than the manifest's " + std::to_string(entry.size);
  if (size < entry.size) return "fewer bytes than the manifest's " + std::to_string(entry.size);
  if (Sha256Hex(data, size) != entry.sha256) return "SHA-256 differs from the manifest's";
  return "";
}

}  // namespace zoltcli
