#include "device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kept_commit.h"
#include "platform.h"
#include "zoltapi.h"

namespace zoltcli {
void Device::Refresh() {
  files_ = ZOLT1_GetTotal();
  // Renewed only here, at a mount; the edits below adjust files_ themselves but leave this figure
  // as it was.
  free_bytes_ = ZOLT1_GetFreeSpace();
}

void Device::Mount() {
  if (ZOLT1_Detect() == 1) {
    if (ZOLT1_GetGeometry(&geometry_) != 1) throw Failure("the library mounted the device but gives no geometry");
    Refresh();
    return;
  }
  // Detect finds the device first; asking again tells which of its steps failed.
  if (ZOLT1_GetDevice() == 1)
    throw Failure(platform::DeviceName() +
                  ": the device answers but its flash cannot be mounted (unusable geometry or a failed read)");
  throw Failure(platform::NoDeviceMessage());
}

void Device::Drop() {
  // When this throws, files_ and free_bytes_ keep their old values; the EditPass destructor
  // swallows the Failure.
  if (ZOLT1_Detect() != 1) throw Failure("the device went away; nothing was written");
  Refresh();
}

std::uint32_t Device::FileSize(std::uint16_t number) const {
  CheckNumber(number);
  std::uint32_t size = 0;
  if (ZOLT1_GetFileSize(number, &size) != 1)
    throw Failure("file " + std::to_string(number) + " has no size in the file table");
  return size;
}

std::vector<std::string> Device::CheckTables() {
  std::vector<std::string> lines;
  monitor_.Capture(&lines);
  std::uint32_t problems = 0;
  const bool sound = ZOLT1_CheckTable(&problems) == 1;
  // The monitor holds a pointer to the local lines, so it must be detached before this function
  // returns.
  monitor_.Capture(nullptr);
  // The check's own frame around its problems: the opening lines and the closing count.
  std::vector<std::string> found;
  for (const std::string &line : lines)
    if (!line.empty() && line.rfind(">>>'", 0) != 0 && line.rfind("Table problems = ", 0) != 0) found.push_back(line);
  // Callers take an empty result for sound tables, so a failed check that named nothing still has
  // to yield a line: a count of 3 gives "3 problems, not named".
  if (!sound && found.empty())
    found.push_back(problems == 0 ? "the table check could not run" : std::to_string(problems) + " problems, not named");
  return found;
}

std::vector<std::string> ProblemsOfFile(const std::vector<std::string> &problems, std::uint16_t number) {
  // "FileTable[entry] file N: ..."
  const std::string mine = "file " + std::to_string(number) + ": ";
  std::vector<std::string> found;
  for (const std::string &problem : problems) {
    const std::size_t at = problem.find(mine);
    if (at != std::string::npos && problem.rfind("FileTable[", 0) == 0 && problem.find("] ") + 2 == at)
      found.push_back(problem);
  }
  return found;
}

void Device::RequireSoundTables(bool force) {
  const std::vector<std::string> problems = CheckTables();
  if (problems.empty()) return;
  // The first problem is quoted and the rest are counted: three problems give " (and 2 more)".
  const std::string more = problems.size() == 1 ? "" : " (and " + std::to_string(problems.size() - 1) + " more)";
  if (!force) throw Failure("the device's file table is damaged: " + problems.front() + more + "; run zolt check");
  std::fprintf(stderr, "zolt: warning: the device's file table is damaged: %s%s; editing it anyway (--force)\n",
               problems.front().c_str(), more.c_str());
}

void Device::CheckNumber(std::uint16_t number) const {
  if (number >= files_) {
    throw Failure("no file " + std::to_string(number) + ": the device holds " + std::to_string(files_) +
                  (files_ == 1 ? " file" : " files") +
                  (files_ != 0 ? " (0 to " + std::to_string(files_ - 1) + ")" : ""));
  }
}

std::vector<std::uint8_t> Device::Read(std::uint16_t number) {
  CheckNumber(number);
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  if (ZOLT1_ReadFile(number, &block, &size) != 1) throw Failure("file " + std::to_string(number) + " cannot be read");
  std::vector<std::uint8_t> data(block, block + size);
  // The library allocated the block, so it is handed back once the vector has its own copy.
  ZOLT1_FreeBuffer(block);
  return data;
}

void Device::Block::Free::operator()(std::uint8_t *block) const { ZOLT1_FreeBuffer(block); }

Device::Block Device::ReadBlock(std::uint16_t number) {
  CheckNumber(number);
  std::uint8_t *block = nullptr;
  Block read;
  if (ZOLT1_ReadFile(number, &block, &read.size) != 1)
    throw Failure("file " + std::to_string(number) + " cannot be read");
  read.bytes.reset(block);
  return read;
}

void Device::Add(const std::uint8_t *data, std::size_t bytes) {
  const auto size = static_cast<std::uint32_t>(bytes);
  const std::uint8_t empty = 0;
  // An add traces two lines a cluster, which the monitor reads only to print, capture or count
  // them: otherwise the library is spared formatting them.
  const bool read = monitor_.ReadsEveryLine();
  if (!read) platform::ReadTrace(false);
  const bool added = ZOLT1_AddFile(0, size == 0 ? &empty : data, size) == 1;
  if (!read) platform::ReadTrace(true);
  if (!added) throw Failure("the library refused a file of " + std::to_string(size) + " bytes");
  ++files_;
}

void Device::Delete(std::uint16_t number) {
  CheckNumber(number);
  if (ZOLT1_DeleteFile(number) != 1) throw Failure("file " + std::to_string(number) + " cannot be deleted");
  --files_;
}

void Device::Swap(std::uint16_t a, std::uint16_t b) {
  CheckNumber(a);
  CheckNumber(b);
  // Entry indices: after a mount the live entries stand at the front of the table in file
  // order, so a file's number is its index.
  ZOLT1_SwapOrder(a, b);
}

void Device::DeleteAll() {
  ZOLT1_DeleteAll();
  files_ = 0;
}

bool Device::Attempt(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen) {
  bar_.Start("writing", geometry_.UnitCount, "units");
  monitor_.BeginCommit(&bar_);
  const bool ok = ZOLT1_Update(written, dirty) == 1;
  *seen = monitor_.EndCommit();
  // seen is overwritten by each attempt, so Commit judges the last one.
  bar_.Finish();
  return ok;
}

bool Device::WaitAndRetry(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen) {
  std::fprintf(stderr, "zolt: the commit was interrupted; the device may show no files until it is written again\n");
  std::fprintf(stderr,
               "zolt: keep the device plugged in (or plug it in again): every file is written again when it "
               "is back\n");
  bool shown = false, failed_again = false;
  for (unsigned left = reconnect_.seconds; left > 0; --left) {
    if (reconnect_.terminal) {
      std::fprintf(stderr, "\rwaiting for the device: %u s left\033[K", left);
      shown = true;
    } else if (left == reconnect_.seconds || left % 10 == 0) {
      std::fprintf(stderr, "zolt: waiting for the device: %u s left\n", left);
    }
    std::fflush(stderr);
    // Discovery only: the geometry and the image stay those of the mount.
    if (ZOLT1_GetDevice() == 1) {
      if (shown) std::fprintf(stderr, "\r\033[K");
      shown = false;
      if (Attempt(written, dirty, seen)) {
        std::fprintf(stderr, "zolt: the device is back; the commit is complete\n");
        return true;
      }
      // Said once: a device that keeps failing would otherwise fill the screen.
      if (!failed_again) std::fprintf(stderr, "zolt: the commit was interrupted again; trying until the time is up\n");
      failed_again = true;
    }
    if (reconnect_.pause) reconnect_.pause();
  }
  if (shown) std::fprintf(stderr, "\r\033[K");
  return false;
}

namespace {

// The units a unit-state byte of ZOLT1_GetUnitStates names.
constexpr std::uint8_t kStateRead = 1, kStateDirty = 2;
// Units kept as evidence of which device this is: enough to tell two devices with the same
// files apart, few enough that keeping them costs nothing beside the commit.
constexpr std::size_t kMostEvidence = 64;

std::string UnitList(const std::vector<std::uint16_t> &units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i == 8) return out + " and " + std::to_string(units.size() - i) + " more";
    out += (i == 0 ? "" : ", ") + std::to_string(units[i]);
  }
  return out;
}

}  // namespace

bool Device::Keep() {
  const std::uint32_t unit_bytes = std::uint32_t{geometry_.UnitSizeKB} * 1024u;
  std::vector<std::uint8_t> states(geometry_.UnitCount);
  if (ZOLT1_GetUnitStates(states.data(), static_cast<std::uint32_t>(states.size())) != 1)
    throw Failure("the library gives no unit states; nothing was written");
  const std::uint32_t table = std::uint32_t{geometry_.TableCluster} * geometry_.ClusterSize / unit_bytes;
  KeptCommit commit;
  commit.identity = safeguards_.identity;
  commit.geometry = geometry_;
  std::vector<KeptCommit::Unit> evidence;
  const auto read = [&](std::uint16_t unit) {
    KeptCommit::Unit kept{unit, std::vector<std::uint8_t>(unit_bytes)};
    if (ZOLT1_ReadUnit(unit, kept.bytes.data(), unit_bytes) != 1)
      throw Failure("unit " + std::to_string(unit) + " of the image cannot be read; nothing was written");
    return kept;
  };
  bool dirty = false;
  for (std::uint32_t u = table; u < states.size(); ++u) dirty = dirty || states[u] == kStateDirty;
  if (!dirty) return false;
  // The table unit first, as the commit writes it: it is the unit the commit begins by erasing.
  commit.units.push_back(read(static_cast<std::uint16_t>(table)));
  for (std::uint32_t u = 0; u < states.size(); ++u) {
    const auto unit = static_cast<std::uint16_t>(u);
    if (u > table && states[u] == kStateDirty) commit.units.push_back(read(unit));
    if (u != table && states[u] == kStateRead && evidence.size() < kMostEvidence) {
      evidence.push_back(read(unit));
      commit.untouched.push_back(unit);
    }
  }
  commit.untouched_sha256 = UnitsSha256(evidence);
  std::string error;
  if (!SaveKeptCommit(safeguards_.kept_path, commit, &error))
    throw Failure("the commit cannot be kept until the device holds it: " + error + "; nothing was written");
  return true;
}

bool Device::ReadBack(std::uint8_t *written, std::uint8_t *dirty, TraceMonitor::CommitSeen *seen,
                      std::vector<std::uint16_t> *differing, bool *gone) {
  std::vector<std::uint16_t> units(256);
  for (unsigned round = 0;; ++round) {
    std::uint16_t count = 0;
    if (ZOLT1_VerifyUpdate(units.data(), static_cast<std::uint16_t>(units.size()), &count) == 1) return true;
    differing->assign(units.begin(), units.begin() + std::min<std::size_t>(count, units.size()));
    if (count > units.size()) differing->resize(count, 0);
    if (round == safeguards_.verify_rounds || count == 0) return false;
    const auto marked = static_cast<std::uint16_t>(std::min<std::size_t>(count, units.size()));
    std::fprintf(stderr, "zolt: the device does not hold what was written to unit%s %s; writing %s again\n",
                 count == 1 ? "" : "s", UnitList(*differing).c_str(), count == 1 ? "it" : "them");
    if (ZOLT1_MarkUnits(units.data(), marked) != 1) return false;
    if (!Attempt(written, dirty, seen) && (reconnect_.seconds == 0 || !WaitAndRetry(written, dirty, seen))) {
      *gone = true;
      return false;
    }
  }
}

Device::Written Device::Resume(const KeptCommit &commit) {
  const std::string kept = " than the one the commit kept in " + safeguards_.kept_path + " is for; nothing was written";
  if (commit.identity != safeguards_.identity)
    throw Failure("this device (" + safeguards_.identity + ") is another" + kept);
  if (std::memcmp(&commit.geometry, &geometry_, sizeof geometry_) != 0)
    throw Failure("this device has another geometry or ProtectedNum" + kept);
  const std::uint32_t unit_bytes = std::uint32_t{geometry_.UnitSizeKB} * 1024u;
  std::vector<KeptCommit::Unit> evidence;
  for (std::uint16_t unit : commit.untouched) {
    KeptCommit::Unit found{unit, std::vector<std::uint8_t>(unit_bytes)};
    if (ZOLT1_ReadUnit(unit, found.bytes.data(), unit_bytes) != 1)
      throw Failure("unit " + std::to_string(unit) + " of the device cannot be read; nothing was written");
    evidence.push_back(std::move(found));
  }
  if (UnitsSha256(evidence) != commit.untouched_sha256)
    throw Failure("the units the commit leaves alone hold other bytes on this device" + kept);
  for (const KeptCommit::Unit &unit : commit.units)
    if (ZOLT1_WriteUnit(unit.number, unit.bytes.data(), static_cast<std::uint32_t>(unit.bytes.size())) != 1)
      throw Failure("unit " + std::to_string(unit.number) +
                    " of the kept commit does not fit this device; nothing "
                    "was written");
  // The file is there already: keeping it again would only write the same units.
  return Commit(false);
}

void Device::GuardAsRealDevice(const std::string &identity) {
  Safeguards guards{3, "", identity};
  std::string error;
  // Without a state directory the commit is still read back; only a broken-off one cannot wait.
  if (!KeptCommitPath(identity, geometry_, &guards.kept_path, &error))
    std::fprintf(stderr, "zolt: warning: %s; a commit the device breaks off cannot be finished later\n", error.c_str());
  Guard(std::move(guards));
}

bool Device::CommitWaiting() const {
  if (safeguards_.kept_path.empty()) return false;
  KeptCommit commit;
  std::string error;
  return LoadKeptCommit(safeguards_.kept_path, &commit, &error) != KeptState::kNone;
}

std::string Device::KeptNotice() const {
  return "; the commit is kept in " + safeguards_.kept_path +
         ": zolt resume finishes it once the device is back, also after a reboot";
}

Device::Written Device::Commit(bool keep) {
  // On disk before the device's table unit is touched: a device that goes away then leaves
  // everything a later run needs to finish.
  kept_ = !safeguards_.kept_path.empty() && (!keep || Keep());
  std::uint8_t written = 0, dirty = 0;
  TraceMonitor::CommitSeen seen;
  // The library sets the dirty count before it erases anything; the interrupt notice reads it.
  platform::HoldInterrupts(&dirty);
  bool ok = Attempt(&written, &dirty, &seen);
  const bool waited = !ok && reconnect_.seconds != 0;
  if (waited) ok = WaitAndRetry(&written, &dirty, &seen);
  // What this command's report counts is its own commit, not the rounds that made it good.
  const std::uint8_t first_written = written;
  const TraceMonitor::CommitSeen first_seen = seen;
  std::vector<std::uint16_t> differing;
  bool gone = false;
  const bool held = !ok || safeguards_.verify_rounds == 0 || ReadBack(&written, &dirty, &seen, &differing, &gone);
  written = first_written;
  seen = first_seen;
  std::string error;
  if (ok && held && !platform::KeepWrites(&error)) ok = false;
  bool restored = true;
  std::string reason;
  if (!ok || !held) reason = platform::AbandonWrites(&restored);
  held_interrupt_ = platform::ReleaseInterrupts();

  // Units that cannot be read count as differing: a device that went away during the read-back
  // is told as gone, not as one that stores other bytes.
  if (ok && !held && gone) {
    throw Failure("the device went away while the commit was read back" +
                  (reconnect_.seconds != 0
                       ? " and did not come back within " + std::to_string(reconnect_.seconds) + " s"
                       : std::string()) +
                  "; it may show no files until the commit is finished" +
                  (kept_ ? KeptNotice() : ", and the changes of this command may be lost"));
  }
  if (ok && !held) {
    throw Failure(platform::DeviceName() + " does not hold what was written: unit" +
                  (differing.size() == 1 ? " " : "s ") + UnitList(differing) + " still differ" +
                  (differing.size() == 1 ? "s" : "") + " after " + std::to_string(safeguards_.verify_rounds) +
                  " rounds of writing " + (differing.size() == 1 ? "it" : "them") + " again" +
                  (kept_ ? KeptNotice() : ""));
  }
  if (!ok) {
    if (!error.empty()) reason = error + (restored ? "" : "; " + reason);
    if (seen.started && !seen.device_found && reason.empty() && !waited) {
      // Found by nobody: nothing was written, and nothing needs finishing.
      if (kept_) RemoveKeptCommit(safeguards_.kept_path, &error);
      throw Failure("no device found when writing; nothing was written");
    }
    if (waited)
      throw Failure("the device did not come back within " + std::to_string(reconnect_.seconds) + " s; " +
                    (kept_ ? "it may show no files until the commit is finished" + KeptNotice()
                           : "it may show no files until it is written again, and the changes of this command are "
                             "lost"));
    if (restored && !reason.empty())
      throw Failure("writing to " + platform::DeviceName() + " failed: " + reason + "; it holds what it held before");
    throw Failure("writing to the device failed after " + std::to_string(written) + " erase units were written" +
                  (reason.empty() ? "" : " (" + reason + ")") +
                  (kept_ ? KeptNotice() : "; its file system may be damaged"));
  }
  if (kept_ && !RemoveKeptCommit(safeguards_.kept_path, &error))
    std::fprintf(stderr, "zolt: warning: the commit is done, but its kept copy stays: %s; delete it by hand\n",
                 error.c_str());
  kept_ = false;

  committed_ = true;
  // The library counts in one byte. Its trace names every unit it rewrites, so when the trace
  // reached the tool the exact number is known; the byte must agree with it modulo 256.
  const unsigned traced = seen.table_erased ? seen.units_rewritten + 1 : 0;
  if (seen.started && traced % 256 == written) return {traced, true};
  const bool wraps = geometry_.UnitCount > 255;
  return {written, !wraps};
}

}  // namespace zoltcli
