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

// The name a file takes in a backup: its number, then the extension of its kind.
std::string BackupName(std::uint16_t number, const FileKind &kind) {
  char name[16];
  std::snprintf(name, sizeof name, "%04u", unsigned{number});
  const char *extension = kind.name == "JPEG" ? ".jpg"
                          : kind.name == "PNG" ? ".png"
                          : kind.name == "GIF" ? ".gif"
                          : kind.name == "BMP" ? ".bmp"
                                               : ".bin";
  return name + std::string(extension);
}

// Written, flushed and synced, so that a backup that says it is complete is on the disk.
void WriteDurably(const fs::path &path, const Bytes &data) {
  std::FILE *file = std::fopen(path.string().c_str(), "wb");
  if (file == nullptr) throw Failure("cannot write " + path.string() + ": " + Reason());
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
  ok = ok && std::fflush(file) == 0 && platform::SyncFile(file);
  const std::string reason = ok ? "" : Reason();
  if (std::fclose(file) != 0 && ok) throw Failure("cannot write " + path.string() + ": " + Reason());
  if (!ok) throw Failure("cannot write " + path.string() + ": " + reason);
}

// The directory a whole device goes to: new, or empty, so that nothing in it is replaced and
// nothing foreign ends up in the set.
void PrepareEmptyDirectory(const fs::path &dir) {
  std::error_code error;
  if (fs::exists(dir, error)) {
    if (!fs::is_directory(dir, error)) throw Failure(dir.string() + ": exists and is not a directory");
    if (!fs::is_empty(dir, error)) throw Failure(dir.string() + ": not empty; give a new or empty directory");
    if (error) throw Failure("cannot read " + dir.string() + ": " + error.message());
    return;
  }
  fs::create_directories(dir, error);
  if (error) throw Failure("cannot create " + dir.string() + ": " + error.message());
}

struct Saved {
  std::uint16_t number;
  std::string name;
  std::uint32_t size;
  std::string sha256;
  std::string kind;
};

// Every file of the device into `dir`; the bytes are kept when a contact sheet wants them.
std::vector<Saved> SaveAll(Context &context, const fs::path &dir, std::vector<Bytes> *kept) {
  Device &device = context.device;
  PrepareEmptyDirectory(dir);
  std::vector<Saved> saved;
  ProgressBar bar(context.terminal_progress && device.FileCount() > 1);
  bar.Start("saving", device.FileCount(), "files");
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
    Bytes data = device.Read(n);
    const FileKind kind = SniffKind(data.data(), data.size());
    const Saved entry{n, BackupName(n, kind), static_cast<std::uint32_t>(data.size()),
                      Sha256Hex(data.data(), data.size()), kind.name};
    WriteDurably(dir / entry.name, data);
    saved.push_back(entry);
    if (kept != nullptr) kept->push_back(std::move(data));
    bar.Advance();
  }
  bar.Finish();
  return saved;
}

Json ManifestFiles(const std::vector<Saved> &saved) {
  Json files = Json::array();
  for (const Saved &s : saved)
    files.push_back({{"number", s.number}, {"name", s.name}, {"size", s.size}, {"sha256", s.sha256}, {"kind", s.kind}});
  return files;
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
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads a regular file whole, refusing anything that is not one (a FIFO would block, a
// device would not end); more than `limit` bytes set *over.
Bytes ReadRegular(const fs::path &path, std::uint64_t limit, bool *over) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) throw Failure(path.string() + ": missing");
  if (!fs::is_regular_file(status)) throw Failure(path.string() + ": not a regular file");
  return ReadUpTo(path.string(), limit, over);
}

struct ManifestEntry {
  std::string name;
  std::uint64_t size;
  std::string sha256;
};

// The manifest of the backup in `dir`, every entry checked for shape; no file is read yet, so
// that a set that cannot fit is refused before gigabytes are read.
std::vector<ManifestEntry> ReadManifest(const fs::path &dir) {
  const fs::path manifest_path = dir / kManifestName;
  std::error_code error;
  if (!fs::is_directory(dir, error)) throw Failure(dir.string() + ": not a directory");
  if (!fs::exists(manifest_path, error))
    throw Failure(dir.string() + ": no " + kManifestName + "; not a complete zolt backup");
  // Even a full table of 65535 entries makes a manifest of about 10 MiB; a larger one is not zolt's.
  bool too_long = false;
  const Bytes text = ReadRegular(manifest_path, 64u * 1024 * 1024, &too_long);
  Json manifest = Json::parse(text.begin(), text.end(), nullptr, false);
  const auto bad = [&](const std::string &what) { return Failure(manifest_path.string() + ": " + what); };
  if (too_long) throw bad("more than 64 MiB; not a zolt backup manifest");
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
    if (!entry.is_object() || !entry.contains("number") || !entry["number"].is_number_unsigned() ||
        entry["number"] != i)
      throw bad(where + ": the numbers must run 0, 1, 2, ... in order");
    if (!entry.contains("name") || !entry["name"].is_string() || !PlainName(entry["name"].get<std::string>()))
      throw bad(where + ": the name must be a plain file name in the backup's directory");
    if (!entry.contains("size") || !entry["size"].is_number_unsigned() || entry["size"].get<std::uint64_t>() > kMaxFileSize)
      throw bad(where + ": the size must be a number of bytes up to " + std::to_string(kMaxFileSize));
    if (!entry.contains("sha256") || !entry["sha256"].is_string() || !Hex64(entry["sha256"].get<std::string>()))
      throw bad(where + ": the sha256 must be 64 lowercase hex digits");
    entries.push_back({entry["name"].get<std::string>(), entry["size"].get<std::uint64_t>(),
                       entry["sha256"].get<std::string>()});
  }
  return entries;
}

// A backup's file, exactly as its manifest entry describes it.
Bytes ReadChecked(const fs::path &dir, const ManifestEntry &entry) {
  const fs::path path = dir / entry.name;
  bool over = false;
  Bytes data = ReadRegular(path, entry.size, &over);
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

void GetAll(Context &context, const std::string &dir) {
  const std::vector<Saved> saved = SaveAll(context, dir, nullptr);
  Report(context.output, Json{{"directory", dir}, {"bytes", TotalBytes(saved)}, {"files", ManifestFiles(saved)}},
         Format("%s (%llu bytes) written to %s\n", Files(saved.size()).c_str(),
                static_cast<unsigned long long>(TotalBytes(saved)), dir.c_str()));
}

void Backup(Context &context, const std::string &dir, const BackupOptions &options) {
  std::vector<Bytes> kept;
  const std::vector<Saved> saved = SaveAll(context, dir, options.contact_sheet ? &kept : nullptr);
  unsigned pictures = 0;
  if (options.contact_sheet) {
    std::vector<SheetPicture> sheet;
    for (std::size_t i = 0; i < kept.size(); ++i) sheet.push_back({saved[i].number, &kept[i]});
    pictures = WriteContactSheet(sheet, *options.contact_sheet);
  }
  Json manifest = {{"format", kManifestFormat}, {"version", kManifestVersion}, {"files", ManifestFiles(saved)}};
  const std::string text = manifest.dump(2) + "\n";
  // Last and whole: a manifest names a set that is complete on the disk.
  const fs::path partial = fs::path(dir) / (std::string(kManifestName) + ".partial");
  WriteDurably(partial, Bytes(text.begin(), text.end()));
  std::error_code error;
  fs::rename(partial, fs::path(dir) / kManifestName, error);
  if (error) throw Failure("cannot write " + (fs::path(dir) / kManifestName).string() + ": " + error.message());
  platform::SyncDirectory(dir);

  std::string said = Format("backed up %s (%llu bytes) to %s, with %s\n", Files(saved.size()).c_str(),
                            static_cast<unsigned long long>(TotalBytes(saved)), dir.c_str(), kManifestName);
  if (options.contact_sheet)
    said += Format("contact sheet of %u %s written to %s\n", pictures, pictures == 1 ? "picture" : "pictures",
                   options.contact_sheet->c_str());
  Report(context.output,
         Json{{"directory", dir},
              {"manifest", (fs::path(dir) / kManifestName).string()},
              {"bytes", TotalBytes(saved)},
              {"files", ManifestFiles(saved)},
              {"contact_sheet", options.contact_sheet ? Json(*options.contact_sheet) : nullptr}},
         said);
}

void Restore(Context &context, const std::string &dir, bool yes) {
  Device &device = context.device;
  const std::vector<ManifestEntry> set = ReadManifest(dir);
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
  for (const ManifestEntry &entry : set) data.push_back(ReadChecked(dir, entry));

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
    command.add_option("DIR", dir, "the backup's directory")->required();
    command.add_flag("--json", invocation.output.json, "one JSON object: the directory, the manifest and its files");
    if (platform::DrawsPictures()) {
      command.add_flag("--contact-sheet", contact_sheet, "also write DIR/contact-sheet.png of the pictures");
      Examples(command, {"zolt backup saved/", "zolt backup --contact-sheet saved/"});
    } else {
      Examples(command, {"zolt backup saved/"});
    }
  }
  std::string SheetPath() const { return dir + "/contact-sheet.png"; }
  void Prepare(Invocation &) override {
    if (contact_sheet) CheckPreviewTarget(SheetPath());
  }
  int Run(Context &context) override {
    BackupOptions options;
    if (contact_sheet) options.contact_sheet = SheetPath();
    Backup(context, dir, options);
    return 0;
  }
};

struct RestoreCommand final : Command {
  std::string dir;
  bool yes = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("DIR", dir, "a directory made by zolt backup")->required();
    command.add_flag("--json", invocation.output.json, "one JSON object: the files restored and the units written");
    command.add_flag("--force", invocation.force, "edit a device whose file table the check finds damaged");
    command.add_flag("-y,--yes", yes, "replace the files without asking");
    command.add_flag("--dry-run", invocation.output.dry_run, "check the backup and say what would change; write nothing");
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
