// A backup as one download: the directory `zolt backup` writes (the files as NNNN.ext and
// manifest.json), packed as a tar, and read back from a tar or zip, in memory only: nothing of
// an uploaded archive reaches the disk of the machine zolt runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace zoltcli::serve {

// The tar of a backup directory named `top`.
Bytes BackupTar(const std::vector<NamedFile> &files, const std::string &top);

// The files of a backup archive (a tar, perhaps gzipped, or a zip) in the manifest's order,
// each checked against its size and SHA-256; throws Refusal(400) for anything else: another
// kind of archive, an entry that is a link or a device or whose path leaves the backup, a
// manifest that is not zolt's, a file that does not match it. `most_bytes` bounds what the
// archive may unpack to.
std::vector<NamedFile> ReadBackupArchive(const Bytes &archive, std::uint64_t most_bytes);

}  // namespace zoltcli::serve
