// The whole device at once: every file out to a directory with a manifest, and a backup's set
// back in one commit. Also get --all, which saves the files as a backup does.
#include "whole_device.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "edit_pass.h"
#include "file_kind.h"
#include "inputs.h"
#include "json_out.h"
#include "output.h"
#include "pictures.h"
#include "platform.h"
#include "preview.h"
#include "sha256.h"
#include "system.h"
#include "text.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char *kManifestName = "manifest.json";
constexpr const char *kManifestFormat = "zolt backup";
constexpr int kManifestVersion = 1;

std::string Files(std::uint64_t n) { return Plural(n, "file", "files"); }

// The directory a whole device goes to: new, or empty, so that nothing in it is replaced and
// nothing foreign ends up in the set. Every file then goes into the directory as it was
// checked (platform::Directory), never through a link planted in it afterwards.
void OpenEmptyDirectory(platform::Directory &directory, const fs::path &dir) {
  std::string error;
  bool empty = false;
  if (!directory.Open(dir, true, &error) || !directory.Empty(&empty, &error)) throw Failure(error);
  if (!empty) throw Failure(dir.string() + ": not empty; give a new or empty directory");
}

// Written, flushed and synced, so that a backup that says it is complete is on the disk.
void WriteDurably(platform::Directory &directory, const std::string &name, const Bytes &data) {
  std::string error;
  if (!directory.WriteNew(name, data.data(), data.size(), &error)) throw Failure(error);
}

struct Saved {
  std::uint16_t number;
  std::string name;
  std::uint32_t size;
  std::string sha256;
  std::string kind;
  std::vector<std::string> damage;      // the table check's problems with this file's chain
  std::optional<std::string> added_as;  // the name the catalogue remembers for it
};

// Every file of the device into `dir`; the bytes are kept when a contact sheet wants them. A
// file whose chain the table check finds damaged is saved as it reads, with a warning, and
// marked: its bytes may be another file's, or too few.
std::vector<Saved> SaveAll(Context &context, platform::Directory &directory, const fs::path &dir,
                           std::vector<Bytes> *kept) {
  Device &device = context.device;
  OpenEmptyDirectory(directory, dir);
  const std::vector<std::string> problems = device.CheckTables();
  std::vector<Saved> saved;
  ProgressBar bar(context.terminal_progress && device.FileCount() > 1);
  bar.Start("saving", device.FileCount(), "files");
  Names names(context.output.verbose);
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
    Bytes data = device.Read(n);
    const FileKind kind = SniffKind(data.data(), data.size());
    Saved entry{n,
                BackupName(n, kind),
                static_cast<std::uint32_t>(data.size()),
                Sha256Hex(data.data(), data.size()),
                kind.name,
                ProblemsOfFile(problems, n),
                names.Of(data)};
    WriteDurably(directory, entry.name, data);
    for (const std::string &problem : entry.damage)
      std::fprintf(stderr, "zolt: warning: file %u was saved as it reads, which may not be as it was stored: %s\n",
                   unsigned{n}, problem.c_str());
    saved.push_back(std::move(entry));
    if (kept != nullptr) kept->push_back(std::move(data));
    bar.Advance();
  }
  bar.Finish();
  return saved;
}

unsigned Damaged(const std::vector<Saved> &saved) {
  return static_cast<unsigned>(
      std::count_if(saved.begin(), saved.end(), [](const Saved &s) { return !s.damage.empty(); }));
}

Json ManifestFiles(const std::vector<Saved> &saved) {
  Json files = Json::array();
  for (const Saved &s : saved) {
    Json entry = {{"number", s.number}, {"name", s.name}, {"size", s.size}, {"sha256", s.sha256}, {"kind", s.kind}};
    if (!s.damage.empty()) entry["damaged"] = s.damage;
    if (s.added_as) entry["added_as"] = *s.added_as;
    files.push_back(std::move(entry));
  }
  return files;
}

// After the files are written: a set with damaged files ends in failure, so that a script does
// not take it for a good copy.
int SavedStatus(const std::vector<Saved> &saved) {
  const unsigned damaged = Damaged(saved);
  if (damaged == 0) return 0;
  std::fprintf(stderr, "zolt: %s saved from damaged chains; run zolt check\n", Files(damaged).c_str());
  return 1;
}

std::uint64_t TotalBytes(const std::vector<Saved> &saved) {
  std::uint64_t total = 0;
  for (const Saved &s : saved) total += s.size;
  return total;
}

// A manifest entry's name must stay inside the backup's directory: a plain file name.
bool PlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool Hex64(const std::string &text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct ManifestEntry {
  std::string name;
  std::uint64_t size;
  std::string sha256;
  bool damaged;  // saved from a chain the table check found damaged
};

// How deeply a manifest's arrays and objects may nest: zolt writes three levels.
constexpr int kManifestDepth = 8;

// Deeper than `most` levels of arrays and objects, strings aside: checked on the text, before
// a parser builds (and recurses through) whatever the file holds.
bool NestsDeeper(const Bytes &text, int most) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const std::uint8_t c : text) {
    if (in_string) {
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
      --depth;
    }
  }
  return false;
}

// The manifest of the backup in `dir`, every entry checked for shape; no file is read yet, so
// that a set that cannot fit is refused before gigabytes are read.
std::vector<ManifestEntry> ReadManifest(platform::Directory &directory, const fs::path &dir) {
  const fs::path manifest_path = dir / kManifestName;
  std::string error;
  if (!directory.Open(dir, false, &error)) throw Failure(error);
  // Even a full table of 65535 entries makes a manifest of about 10 MiB; a larger one is not zolt's.
  bool too_long = false;
  Bytes text;
  if (!directory.ReadRegular(kManifestName, 64u * 1024 * 1024, &text, &too_long, &error)) {
    if (error == manifest_path.string() + ": missing")
      throw Failure(dir.string() + ": no " + kManifestName + "; not a complete zolt backup");
    throw Failure(error);
  }
  const auto bad = [&](const std::string &what) { return Failure(manifest_path.string() + ": " + what); };
  if (too_long) throw bad("more than 64 MiB; not a zolt backup manifest");
  if (NestsDeeper(text, kManifestDepth))
    throw bad("nested deeper than " + std::to_string(kManifestDepth) + " levels; not a zolt backup manifest");
  Json manifest = Json::parse(text.begin(), text.end(), nullptr, false);
  if (manifest.is_discarded()) throw bad("not valid JSON");
  if (!manifest.is_object() || manifest.value("format", Json()) != kManifestFormat)
    throw bad("not a zolt backup manifest");
  if (manifest.value("version", Json()) != kManifestVersion)
    throw bad("manifest version " + manifest.value("version", Json()).dump() + ", this zolt reads " +
              std::to_string(kManifestVersion));
  const Json &files = manifest["files"];
  if (!files.is_array()) throw bad("no list of files");
  std::vector<ManifestEntry> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json &entry = files[i];
    const std::string where = "entry " + std::to_string(i);
    if (!entry.is_object() || !entry.contains("number") || !entry["number"].is_number_unsigned() || entry["number"] != i)
      throw bad(where + ": the numbers must run 0, 1, 2, ... in order");
    if (!entry.contains("name") || !entry["name"].is_string() || !PlainName(entry["name"].get<std::string>()))
      throw bad(where + ": the name must be a plain file name in the backup's directory");
    if (!entry.contains("size") || !entry["size"].is_number_unsigned() ||
        entry["size"].get<std::uint64_t>() > kMaxFileSize)
      throw bad(where + ": the size must be a number of bytes up to " + std::to_string(kMaxFileSize));
    if (!entry.contains("sha256") || !entry["sha256"].is_string() || !Hex64(entry["sha256"].get<std::string>()))
      throw bad(where + ": the sha256 must be 64 lowercase hex digits");
    const bool damaged = entry.contains("damaged");
    if (damaged && (!entry["damaged"].is_array() || entry["damaged"].empty()))
      throw bad(where + ": \"damaged\" must list the table check's problems");
    entries.push_back({entry["name"].get<std::string>(), entry["size"].get<std::uint64_t>(),
                       entry["sha256"].get<std::string>(), damaged});
  }
  return entries;
}

// A backup's file, exactly as its manifest entry describes it.
Bytes ReadChecked(platform::Directory &directory, const fs::path &dir, const ManifestEntry &entry) {
  const fs::path path = dir / entry.name;
  bool over = false;
  Bytes data;
  std::string error;
  if (!directory.ReadRegular(entry.name, entry.size, &data, &over, &error)) throw Failure(error);
  if (over || data.size() != entry.size)
    throw Failure(path.string() + ": " + (over ? "more" : "fewer") + " bytes than the manifest's " +
                  std::to_string(entry.size) + "; the backup does not match its manifest");
  if (Sha256Hex(data.data(), data.size()) != entry.sha256)
    throw Failure(path.string() + ": SHA-256 differs from the manifest's; the backup does not match its manifest");
  return data;
}

std::uint64_t Clusters(std::uint64_t bytes, std::uint32_t cluster_size) {
  return cluster_size == 0 ? 0 : (bytes + cluster_size - 1) / cluster_size;
}

}  // namespace

std::string BackupName(std::uint16_t number, const FileKind &kind) {
  char name[16];
  std::snprintf(name, sizeof name, "%04u", unsigned{number});
  const char *extension = kind.name == "JPEG"   ? ".jpg"
                          : kind.name == "PNG"  ? ".png"
                          : kind.name == "GIF"  ? ".gif"
                          : kind.name == "BMP"  ? ".bmp"
                          : kind.name == "WebP" ? ".webp"
                                                : ".bin";
  return name + std::string(extension);
}

int GetAll(Context &context, const std::string &dir) {
  platform::Directory directory;
  const std::vector<Saved> saved = SaveAll(context, directory, dir, nullptr);
  // The files keep their numbers as names (a catalogue's name could clash or hold a path); the
  // names they were added under are listed beside them.
  std::string said;
  for (const Saved &s : saved)
    if (s.added_as) said += s.name + "  " + PrintableName(*s.added_as) + "\n";
  Report(context.output, Json{{"directory", dir}, {"bytes", TotalBytes(saved)}, {"files", ManifestFiles(saved)}},
         said + Format("%s (%llu bytes) written to %s\n", Files(saved.size()).c_str(),
                       static_cast<unsigned long long>(TotalBytes(saved)), dir.c_str()));
  return SavedStatus(saved);
}

int Backup(Context &context, const std::string &dir, const BackupOptions &options) {
  std::vector<Bytes> kept;
  platform::Directory directory;
  const std::vector<Saved> saved = SaveAll(context, directory, dir, options.contact_sheet ? &kept : nullptr);
  Json manifest = {{"format", kManifestFormat}, {"version", kManifestVersion}, {"files", ManifestFiles(saved)}};
  const std::string text = manifest.dump(2) + "\n";
  // Once the files are whole, and whole itself: a manifest names a set that is complete on
  // the disk. The contact sheet comes after it, so that a sheet that fails costs no backup.
  const std::string partial = std::string(kManifestName) + ".partial";
  WriteDurably(directory, partial, Bytes(text.begin(), text.end()));
  std::string error;
  if (!directory.RenameNew(partial, kManifestName, &error)) throw Failure(error);
  SheetWritten pictures;
  if (options.contact_sheet) {
    std::vector<SheetPicture> sheet;
    for (std::size_t i = 0; i < kept.size(); ++i)
      sheet.push_back({saved[i].number, &kept[i], saved[i].added_as.value_or("")});
    // Into the directory as checked, as every file of the backup; none without pictures.
    try {
      const Bytes png = ContactSheetPng(sheet, &pictures);
      if (!png.empty()) WriteDurably(directory, fs::path(*options.contact_sheet).filename().string(), png);
    } catch (const std::exception &failure) {
      throw Failure(std::string(failure.what()) + " (the backup itself is complete, with its " + kManifestName + ")");
    }
  }

  std::string said = Format("backed up %s (%llu bytes) to %s, with %s\n", Files(saved.size()).c_str(),
                            static_cast<unsigned long long>(TotalBytes(saved)), dir.c_str(), kManifestName);
  if (options.contact_sheet) said += SheetReport(pictures, *options.contact_sheet) + "\n";
  Report(
      context.output,
      Json{{"directory", dir},
           {"manifest", (fs::path(dir) / kManifestName).string()},
           {"bytes", TotalBytes(saved)},
           {"files", ManifestFiles(saved)},
           {"contact_sheet", options.contact_sheet && pictures.pictures != 0 ? Json(*options.contact_sheet) : nullptr}},
      said);
  return SavedStatus(saved);
}

void Restore(Context &context, const std::string &dir, bool yes) {
  Device &device = context.device;
  platform::Directory directory;
  const std::vector<ManifestEntry> set = ReadManifest(directory, dir);
  // A file saved from a damaged chain goes back only when asked: it may not be what was stored.
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!set[i].damaged) continue;
    if (!context.force)
      throw Failure("entry " + std::to_string(i) + " (" + set[i].name +
                    ") was saved from a damaged chain and may not "
                    "be the file that was stored; --force restores it anyway");
    std::fprintf(stderr,
                 "zolt: warning: entry %zu (%s) was saved from a damaged chain; restoring it anyway (--force)\n", i,
                 set[i].name.c_str());
  }
  std::uint64_t bytes = 0;
  for (const ManifestEntry &entry : set) bytes += entry.size;

  // Room once every file now on the device is gone: what is free, and what the files now use.
  const ZOLT1_Geometry &geometry = device.Geometry();
  std::uint64_t room = device.FreeBytes();
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
    std::uint32_t size = 0;
    if (ZOLT1_GetFileSize(n, &size) != 1) throw Failure("the size of file " + std::to_string(n) + " cannot be read");
    room += Clusters(size, geometry.ClusterSize) * geometry.ClusterSize;
  }
  std::uint64_t needed = 0;
  for (const ManifestEntry &entry : set) needed += Clusters(entry.size, geometry.ClusterSize) * geometry.ClusterSize;
  if (set.size() > geometry.FileTableSize)
    throw Failure("the backup does not fit: " + Files(set.size()) + ", the device's file table holds " +
                  std::to_string(geometry.FileTableSize));
  if (needed > room)
    throw Failure("the backup does not fit: its files take " + std::to_string(needed) +
                  " bytes in whole clusters, the device has " + std::to_string(room) + " once emptied");

  std::vector<Bytes> data;
  for (const ManifestEntry &entry : set) data.push_back(ReadChecked(directory, dir, entry));

  const unsigned before = device.FileCount();
  const std::string what = "restore " + Files(set.size()) + " (" + std::to_string(bytes) + " bytes) from " + dir;
  Json restored = Json::array();
  for (std::size_t i = 0; i < set.size(); ++i)
    restored.push_back(FileJson(static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(set[i].size)));
  const Json document = {{"directory", dir}, {"restored", restored}, {"bytes", bytes}, {"replaced", before}};
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, document,
           "would delete " + (before == 0 ? std::string("nothing") : "all " + Files(before)) + " and " + what +
               "; nothing written\n");
    return;
  }
  if (!context.force) device.RequireSoundTables(false);
  if (before != 0 && !Confirm("delete all " + Files(before) + " on the device and " + what + "?", yes))
    throw Failure("not confirmed; nothing changed");

  EditPass pass(context);
  device.DeleteAll();
  {
    ProgressBar bar(context.terminal_progress && set.size() > 1);
    bar.Start("restoring", set.size(), "files");
    for (const Bytes &file : data) {
      device.Add(file);
      bar.Advance();
    }
  }
  const Device::Written written = pass.Commit();
  Json done = document;
  done["units_written"] = written.units;
  done["units_exact"] = written.exact;
  Report(context.output, done,
         Format("restored %s (%llu bytes) from %s%s; %s\n", Files(set.size()).c_str(),
                static_cast<unsigned long long>(bytes), dir.c_str(),
                before == 0 ? "" : (" in place of " + Files(before)).c_str(), Written(written).c_str()));
}

namespace {

struct BackupCommand final : Command {
  std::string dir;
  bool contact_sheet = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("DIR", dir, "the backup's directory")->required()->type_name("DIR");
    command.add_flag("--json", invocation.output.json, "one JSON object: the directory, the manifest and its files");
    command.add_flag("--contact-sheet", contact_sheet, "also write DIR/contact-sheet.png of the pictures");
    Examples(command, {"zolt backup saved/", "zolt backup --contact-sheet saved/"});
  }
  std::string SheetPath() const { return dir + "/contact-sheet.png"; }
  void Prepare(Invocation &) override {
    if (contact_sheet) CheckPreviewTarget(SheetPath());
  }
  int Run(Context &context) override {
    BackupOptions options;
    if (contact_sheet) options.contact_sheet = SheetPath();
    return Backup(context, dir, options);
  }
};

struct RestoreCommand final : Command {
  std::string dir;
  bool yes = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("DIR", dir, "a directory made by zolt backup")->required()->type_name("DIR");
    command.add_flag("--json", invocation.output.json, "one JSON object: the files restored and the units written");
    command.add_flag("--force", invocation.force, "edit a device whose file table the check finds damaged");
    command.add_flag("-y,--yes", yes, "replace the files without asking");
    command.add_flag("--dry-run", invocation.output.dry_run,
                     "check the backup and say what would change; write nothing");
    Examples(command, {"zolt restore saved/", "zolt restore --dry-run saved/", "zolt restore --yes saved/"});
  }
  int Run(Context &context) override {
    Restore(context, dir, yes);
    return 0;
  }
};

constexpr CommandRow kRows[] = {
    Row<BackupCommand>("backup", "every file, in order, into a new or empty DIR with a manifest.json", Needs::kRead),
    Row<RestoreCommand>("restore", "replace every file with a backup's, in its order, in one write", Needs::kEdit),
};

}  // namespace

const Family kWholeDevice{kRows};

}  // namespace zoltcli
