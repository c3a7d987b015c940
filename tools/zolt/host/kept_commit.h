// A commit kept on disk until the device has it: what the next run needs to finish a commit that
// the device broke off (unplugged, gone through a reboot), written before the device's table unit
// is touched and deleted once the device holds it, read back and compared.
//
// One file per device in the user's state directory ($XDG_STATE_HOME/zolt, else
// ~/.local/state/zolt; %LOCALAPPDATA%\zolt on Windows), named by the device's identity and
// geometry. It is trusted only whole: its last line is the SHA-256 of everything before it, so a
// file cut short or changed is refused, never played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zoltapi.h"

namespace zoltcli {

struct KeptCommit {
  // What identifies the device: its SCSI identity, its geometry (ProtectedNum among the words),
  // and the units the commit leaves alone that this run had read, with their SHA-256.
  std::string identity;
  ZOLT1_Geometry geometry{};
  std::vector<std::uint16_t> untouched;
  std::string untouched_sha256;
  // The units the commit writes, the table unit first, each UnitSizeKB x 1024 bytes.
  struct Unit {
    std::uint16_t number = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Unit> units;
};

// Where this device's kept commit lives. False with the reason when there is no state directory
// to be had (no HOME, no XDG_STATE_HOME).
bool KeptCommitPath(const std::string &identity, const ZOLT1_Geometry &geometry, std::string *path, std::string *error);

// Writes the commit whole (a new file flushed, then renamed over any older one, and the
// directory flushed), so that a crash leaves the old file or the new one, never a part.
bool SaveKeptCommit(const std::string &path, const KeptCommit &commit, std::string *error);

enum class KeptState { kNone, kLoaded, kDamaged };
// kNone: no file there. kDamaged: a file that is not whole, not this format or not a regular
// file, with what is wrong in *error; it is left where it is.
KeptState LoadKeptCommit(const std::string &path, KeptCommit *commit, std::string *error);

bool RemoveKeptCommit(const std::string &path, std::string *error);

// The SHA-256 of these units' bytes, in this order, each with its number: what the commit
// leaves alone, as a later run finds it on the device again.
std::string UnitsSha256(const std::vector<KeptCommit::Unit> &units);

}  // namespace zoltcli
