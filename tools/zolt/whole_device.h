// Work on the device as a whole: every file out to a directory and back, files put at a
// position, and the questions and dry runs that keep a destructive command from surprising
// anyone. Each edit is still one commit, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "device.h"
#include "std_streams.h"

namespace zoltcli {

// The inputs of `add` as files: a directory stands for the files in it, in name order (with
// `recursive`, those of its subdirectories too, by whole path); "-" is standard input and
// stays. Anything that cannot be read as a file (a FIFO, a dangling link, a device) is refused
// here, before the device is touched.
std::vector<std::string> ExpandAddInputs(const std::vector<std::string> &inputs, bool recursive);

// How a destructive command learns that it may go on.
struct Consent {
  bool yes = false;      // --yes
  bool dry_run = false;  // --dry-run: say what would change, change nothing
};

// False when the user said no. On a terminal the question is asked on standard error and read
// from standard input; elsewhere only --yes lets the command go on.
bool Confirm(const std::string &question, const Consent &consent);

void ClearAsked(Context &context, const Consent &consent);
void RemoveOrSay(Context &context, const std::vector<std::uint16_t> &numbers, bool dry_run);
void Move(Context &context, std::uint16_t from, std::uint16_t to, bool dry_run);

struct BackupOptions {
  std::optional<std::string> contact_sheet;  // a PNG path, beside the files
};
// Every file to DIR under its number and kind ("0003.jpg"), written then flushed, the
// manifest last: a directory without "manifest.json" is no backup.
void GetAll(Context &context, const std::string &dir);
void Backup(Context &context, const std::string &dir, const BackupOptions &options);
// The set of a backup, checked against its manifest first, replaces every file of the device
// in one commit.
void Restore(Context &context, const std::string &dir, const Consent &consent);

}  // namespace zoltcli
