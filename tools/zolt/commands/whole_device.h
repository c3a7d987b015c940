// Work on the device as a whole: every file out to a directory and back. Each edit is still
// one commit, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"

namespace zoltcli {

struct BackupOptions {
  std::optional<std::string> contact_sheet;  // a PNG path, beside the files
};
// Every file to DIR under its number and kind ("0003.jpg"), written then flushed, the
// manifest last: a directory without "manifest.json" is no backup. A file whose chain the
// table check finds damaged is saved with a warning and marked in the manifest, and the
// status is then 1.
int GetAll(Context &context, const std::string &dir);
int Backup(Context &context, const std::string &dir, const BackupOptions &options);
// The set of a backup, checked against its manifest first, replaces every file of the device
// in one commit; `yes` answers the question before it.
void Restore(Context &context, const std::string &dir, bool yes);

}  // namespace zoltcli
