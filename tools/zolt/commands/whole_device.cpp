// The whole device at once: every file out to a directory with a manifest, and a backup's set
// back in one commit. Also get --all, which saves the files as a backup does.
#include "whole_device.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "backup_manifest.h"
#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "edit_pass.h"
#include "inputs.h"
#include "json_out.h"
#include "output.h"
#include "pictures.h"
#include "platform.h"
#include "preview.h"
#include "system.h"
#include "text.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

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

// Every file of the device into `dir`; the bytes are kept when a contact sheet wants them. A
// file whose chain the table check finds damaged is saved as it reads, with a warning, and
// marked: its bytes may be another file's, or too few.
std::vector<BackupEntry> SaveAll(Context &context, platform::Directory &directory, const fs::path &dir,
                                 std::vector<Bytes> *kept) {
  Device &device = context.device;
  OpenEmptyDirectory(directory, dir);
  const std::vector<std::string> problems = device.CheckTables();
  std::vector<BackupEntry> saved;
  ProgressBar bar(context.terminal_progress && device.FileCount() > 1);
  bar.Start("saving", device.FileCount(), "files");
  Names names(context.output.verbose);
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
    Bytes data = device.Read(n);
    BackupEntry entry = DescribeBackupFile(n, data.data(), data.size());
    entry.damaged = ProblemsOfFile(problems, n);
    entry.added_as = names.Of(data);
    WriteDurably(directory, entry.name, data);
    for (const std::string &problem : entry.damaged)
      std::fprintf(stderr, "zolt: warning: file %u was saved as it reads, which may not be as it was stored: %s\n",
                   unsigned{n}, problem.c_str());
    saved.push_back(std::move(entry));
    if (kept != nullptr) kept->push_back(std::move(data));
    bar.Advance();
  }
  bar.Finish();
  return saved;
}

unsigned Damaged(const std::vector<BackupEntry> &saved) {
  return static_cast<unsigned>(
      std::count_if(saved.begin(), saved.end(), [](const BackupEntry &s) { return !s.damaged.empty(); }));
}

// After the files are written: a set with damaged files ends in failure, so that a script does
// not take it for a good copy.
int SavedStatus(const std::vector<BackupEntry> &saved) {
  const unsigned damaged = Damaged(saved);
  if (damaged == 0) return 0;
  std::fprintf(stderr, "zolt: %s saved from damaged chains; run zolt check\n", Files(damaged).c_str());
  return 1;
}

std::uint64_t TotalBytes(const std::vector<BackupEntry> &saved) {
  std::uint64_t total = 0;
  for (const BackupEntry &s : saved) total += s.size;
  return total;
}

// The manifest of the backup in `dir`, every entry checked for shape; no file is read yet, so
// that a set that cannot fit is refused before gigabytes are read.
std::vector<BackupEntry> ReadManifest(platform::Directory &directory, const fs::path &dir) {
  const fs::path manifest_path = dir / kManifestName;
  std::string error;
  if (!directory.Open(dir, false, &error)) throw Failure(error);
  bool too_long = false;
  Bytes text;
  if (!directory.ReadRegular(kManifestName, kMostManifestBytes, &text, &too_long, &error)) {
    if (error == manifest_path.string() + ": missing")
      throw Failure(dir.string() + ": no " + kManifestName + "; not a complete zolt backup");
    throw Failure(error);
  }
  try {
    if (too_long) throw BadManifest(ManifestTooLarge());
    return ParseManifest(text.data(), text.size());
  } catch (const BadManifest &bad) {
    throw Failure(manifest_path.string() + ": " + bad.what());
  }
}

// A backup's file, exactly as its manifest entry describes it.
Bytes ReadChecked(platform::Directory &directory, const fs::path &dir, const BackupEntry &entry) {
  const fs::path path = dir / entry.name;
  bool over = false;
  Bytes data;
  std::string error;
  if (!directory.ReadRegular(entry.name, entry.size, &data, &over, &error)) throw Failure(error);
  const std::string wrong = Mismatch(entry, data.data(), data.size(), over);
  if (!wrong.empty()) throw Failure(path.string() + ": " + wrong + "; the backup does not match its manifest");
  return data;
}

std::uint64_t Clusters(std::uint64_t bytes, std::uint32_t cluster_size) {
  return cluster_size == 0 ? 0 : (bytes + cluster_size - 1) / cluster_size;
}

}  // namespace

int GetAll(Context &context, const std::string &dir) {
  platform::Directory directory;
  const std::vector<BackupEntry> saved = SaveAll(context, directory, dir, nullptr);
  // The files keep their numbers as names (a catalogue's name could clash or hold a path); the
  // names they were added under are listed beside them.
  std::string said;
  for (const BackupEntry &s : saved)
    if (s.added_as) said += s.name + "  " + PrintableName(*s.added_as) + "\n";
  Report(context.output, Json{{"directory", dir}, {"bytes", TotalBytes(saved)}, {"files", ManifestFiles(saved)}},
         said + Format("%s (%llu bytes) written to %s\n", Files(saved.size()).c_str(),
                       static_cast<unsigned long long>(TotalBytes(saved)), dir.c_str()));
  return SavedStatus(saved);
}

int Backup(Context &context, const std::string &dir, const BackupOptions &options) {
  std::vector<Bytes> kept;
  platform::Directory directory;
  const std::vector<BackupEntry> saved = SaveAll(context, directory, dir, options.contact_sheet ? &kept : nullptr);
  const std::string text = ManifestText(saved);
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
      sheet.push_back({static_cast<std::uint16_t>(saved[i].number), &kept[i], saved[i].added_as.value_or("")});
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
  const std::vector<BackupEntry> set = ReadManifest(directory, dir);
  // A file saved from a damaged chain goes back only when asked: it may not be what was stored.
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i].damaged.empty()) continue;
    if (!context.force)
      throw Failure("entry " + std::to_string(i) + " (" + set[i].name +
                    ") was saved from a damaged chain and may not "
                    "be the file that was stored; --force restores it anyway");
    std::fprintf(stderr,
                 "zolt: warning: entry %zu (%s) was saved from a damaged chain; restoring it anyway (--force)\n", i,
                 set[i].name.c_str());
  }
  std::uint64_t bytes = 0;
  for (const BackupEntry &entry : set) bytes += entry.size;

  // Room once every file now on the device is gone: what is free, and what the files now use.
  const ZOLT1_Geometry &geometry = device.Geometry();
  std::uint64_t room = device.FreeBytes();
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
    std::uint32_t size = 0;
    if (ZOLT1_GetFileSize(n, &size) != 1) throw Failure("the size of file " + std::to_string(n) + " cannot be read");
    room += Clusters(size, geometry.ClusterSize) * geometry.ClusterSize;
  }
  std::uint64_t needed = 0;
  for (const BackupEntry &entry : set) needed += Clusters(entry.size, geometry.ClusterSize) * geometry.ClusterSize;
  if (set.size() > geometry.FileTableSize)
    throw Failure("the backup does not fit: " + Files(set.size()) + ", the device's file table holds " +
                  std::to_string(geometry.FileTableSize));
  if (needed > room)
    throw Failure("the backup does not fit: its files take " + std::to_string(needed) +
                  " bytes in whole clusters, the device has " + std::to_string(room) + " once emptied");

  std::vector<Bytes> data;
  for (const BackupEntry &entry : set) data.push_back(ReadChecked(directory, dir, entry));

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
