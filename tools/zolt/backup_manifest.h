// A backup's manifest: what zolt backup writes beside the files, and what zolt restore and the
// page's archive upload accept. Both sides read and write it here, so that they never drift.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_kind.h"
#include "json_out.h"

namespace zoltcli {

inline constexpr const char *kManifestName = "manifest.json";
inline constexpr const char *kManifestFormat = "zolt backup";
inline constexpr int kManifestVersion = 1;
// Even a full table of 65535 entries makes a manifest of about 10 MiB; a larger one is not zolt's.
inline constexpr std::uint64_t kMostManifestBytes = 64u * 1024 * 1024;
// How deeply a manifest's arrays and objects may nest: zolt writes three levels.
inline constexpr int kManifestDepth = 8;

// One file of a backup, as its manifest lists it.
struct BackupEntry {
  std::uint32_t number = 0;  // its place in the set; a set may list more than a table holds
  std::string name;          // a plain file name in the backup's directory
  std::uint32_t size = 0;
  std::string sha256;                   // 64 lowercase hex digits
  std::string kind;                     // as SniffKind names it; not checked on reading
  std::vector<std::string> damaged;     // the table check's problems with the file's chain
  std::optional<std::string> added_as;  // the name the catalogue remembers for it
};

// The name a file takes in a backup: its number, then the extension of its kind ("0003.jpg").
std::string BackupName(std::uint16_t number, const FileKind &kind);

// The entry of file `number` holding `data`: its backup name, size, SHA-256 and kind.
BackupEntry DescribeBackupFile(std::uint16_t number, const std::uint8_t *data, std::size_t size);

// The manifest's "files" list, which --json reports show as well.
Json ManifestFiles(const std::vector<BackupEntry> &files);
// The manifest itself, as written to the disk or into an archive.
std::string ManifestText(const std::vector<BackupEntry> &files);

// What is wrong with a manifest, without saying where it is: the caller names the file.
struct BadManifest : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Said of a manifest longer than kMostManifestBytes, by whoever stopped reading it.
std::string ManifestTooLarge();
// The entries of a manifest's text, every one checked for shape (numbers in order, plain
// names, sizes a device file can have, SHA-256 digests); nesting is checked on the text before
// it is parsed. Throws BadManifest.
std::vector<BackupEntry> ParseManifest(const std::uint8_t *text, std::size_t size);

// Why `data` is not the file `entry` describes ("fewer bytes than the manifest's 40"), or
// empty when it is; `more` when the reader stopped at the entry's size with bytes still to come.
std::string Mismatch(const BackupEntry &entry, const std::uint8_t *data, std::size_t size, bool more = false);

}  // namespace zoltcli
