/*
 * Runs zolt's commands and reports on them. An editing command checks its arguments against the
 * device's present state, opens an EditPass, makes its changes through Device and calls Commit,
 * whose Device::Written result goes into the report. Info, List, Check and Get only read the
 * device. Where a command offers JSON, that choice is tested before quiet, so -q does not silence
 * it. Clock and Create work without a Context: the first calls the device library directly, the
 * second writes a new image file. Errors leave as exceptions, so the success messages are reached
 * only when the work is done.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "clock.h"
#include "device.h"
#include "edit_pass.h"
#include "file_kind.h"
#include "image_file.h"
#include "json_out.h"
#include "layout.h"
#include "platform.h"
#include "std_streams.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

// Only 1 takes the singular, so zero reads "0 files".
std::string Plural(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "131072 bytes (128 KiB)": exact first, the size a person reads after.
std::string Size(std::uint64_t bytes) {
  std::string text = Plural(bytes, "byte", "bytes");
  // A unit is added only when it divides the count exactly: 1572864 gives "(1536 KiB)", not 1.5
  // MiB, and 1500 gets no bracket at all.
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    text += " (" + std::to_string(bytes / (1024 * 1024)) + " MiB)";
  else if (bytes >= 1024 && bytes % 1024 == 0)
    text += " (" + std::to_string(bytes / 1024) + " KiB)";
  return text;
}

// "417 B", "407.4 KiB", "7.9 MiB": for reading at a glance, beside the exact count.
std::string Human(std::uint64_t bytes) {
  // Below 1 KiB the count is exact; above it one decimal is kept, so 417177 bytes read as 407.4
  // KiB.
  if (bytes < 1024) return std::to_string(bytes) + " B";
  char text[32];
  if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  return text;
}

// When the count is not exact, only its remainder by 256 is known: 260 units would show as 4,
// hence the note.
std::string Written(const Device::Written &written) {
  return Plural(written.units, "erase unit", "erase units") + " written" + (written.exact ? "" : " (count modulo 256)");
}

// errno holds the last failure only until another call changes it, so this belongs directly after
// the call that failed.
std::string Reason() { return std::strerror(errno); }

// Reads an input whole, but never more than `limit` bytes: a device or a pipe (/dev/zero) may
// not end, and a file too big for the device need not be read to be refused. *over is set when
// the input holds more. `status` is the input's, as the caller found it.
std::vector<std::uint8_t> ReadInput(const std::string &path, const std::filesystem::file_status &status,
                                    std::uintmax_t stated, std::uint64_t limit, bool *over) {
  // Standard input is handed the same limit and sets *over itself.
  if (path == "-") return ReadStandardInput(limit, over);
  *over = false;
  // A path that does not exist is no directory either; it passes here and fails at the open below,
  // where errno gives the reason.
  if (std::filesystem::is_directory(status)) throw Failure(path + ": is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Failure("cannot read " + path + ": " + Reason());
  std::vector<std::uint8_t> data;
  // A regular file's size is known: its bytes go into one block, not a chain of regrowths.
  // A size that is wrong (a file still growing, a pipe's 0) only costs a regrowth.
  if (stated > 0) data.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(stated, limit)));
  // Left uninitialised: only what a read filled is copied out.
  constexpr std::size_t kChunk = 64 * 1024;
  const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunk]);
  // The last, short read sets the stream's end and fail flags, but its bytes are still counted by
  // gcount and appended before the loop ends. An empty file makes one pass with nothing to append.
  while (file) {
    file.read(reinterpret_cast<char *>(chunk.get()), static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(file.gcount());
    // Tested before appending, so data never grows past the limit. An input of exactly `limit`
    // bytes is accepted, since the read after it brings 0 bytes. When *over is set, data holds
    // only a part of the input and must not be used as the file.
    if (data.size() + got > limit) {
      *over = true;
      break;
    }
    data.insert(data.end(), chunk.get(), chunk.get() + got);
  }
  // Reaching the end also sets the fail flag, so only bad() tells a real read error from a normal
  // finish.
  if (file.bad()) throw Failure("cannot read " + path + ": " + Reason());
  return data;
}

// Rounds up: with 4096-byte clusters, 1 byte takes 1 cluster, 4097 take 2 and an empty file takes
// none. cluster_size must not be 0.
std::uint64_t ClustersFor(std::uint64_t size, std::uint32_t cluster_size) {
  return (size + cluster_size - 1) / cluster_size;
}

}  // namespace

void Info(Context &context) {
  Device &device = context.device;
  const ZOLT1_Geometry &g = device.Geometry();
  // Widened before multiplying, so that the byte counts are worked out in 64 bits.
  const std::uint64_t unit_bytes = std::uint64_t{g.UnitSizeKB} * 1024;
  const std::uint64_t flash = unit_bytes * g.UnitCount;
  // A first data cluster at or past the end gives 0 instead of an unsigned difference that wraps
  // round.
  const unsigned data_clusters = g.FirstDataCluster < g.ClusterCount ? g.ClusterCount - g.FirstDataCluster : 0;
  // The guard keeps a geometry with cluster size 0 from causing a division by zero. Free bytes
  // that do not fill a cluster are dropped.
  const std::uint64_t free_clusters = g.ClusterSize != 0 ? device.FreeBytes() / g.ClusterSize : 0;
  if (context.output.json) {
    PrintJson(Json{{"device", platform::DeviceName()},
                   {"panel", {{"width", g.PanelWidth}, {"height", g.PanelHeight}}},
                   {"protected_num", g.ProtectedNum},
                   {"flash_bytes", flash},
                   {"unit_bytes", unit_bytes},
                   {"unit_count", g.UnitCount},
                   {"cluster_size", g.ClusterSize},
                   {"cluster_count", g.ClusterCount},
                   {"first_data_cluster", g.FirstDataCluster},
                   {"data_clusters", data_clusters},
                   {"table_cluster", g.TableCluster},
                   {"file_table_entries", g.FileTableSize},
                   {"files", device.FileCount()},
                   {"free_bytes", device.FreeBytes()},
                   {"free_clusters", free_clusters}});
    return;
  }
  std::printf("device        %s\n", platform::DeviceName().c_str());
  // The braces widen the geometry's fields to the unsigned that %u expects, and would refuse to
  // compile if a field could lose bits.
  std::printf("panel         %u x %u\n", unsigned{g.PanelWidth}, unsigned{g.PanelHeight});
  std::printf("ProtectedNum  %u\n", unsigned{g.ProtectedNum});
  std::printf("flash         %s in %s of %u KiB\n", Size(flash).c_str(),
              Plural(g.UnitCount, "erase unit", "erase units").c_str(), unsigned{g.UnitSizeKB});
  std::printf("clusters      %s each; %s, %u for file data from cluster %u\n",
              Plural(g.ClusterSize, "byte", "bytes").c_str(), Plural(g.ClusterCount, "cluster", "clusters").c_str(),
              data_clusters, unsigned{g.FirstDataCluster});
  std::printf("file table    %s at cluster %u\n", Plural(g.FileTableSize, "entry", "entries").c_str(),
              unsigned{g.TableCluster});
  std::printf("files         %u\n", unsigned{device.FileCount()});
  std::printf("free space    %s, %s\n", Size(device.FreeBytes()).c_str(),
              Plural(free_clusters, "cluster", "clusters").c_str());
}

void List(Context &context, bool kinds) {
  Device &device = context.device;
  const std::uint16_t count = device.FileCount();
  // Everything is gathered before anything is printed, so an exception on the way leaves standard
  // output without half a listing.
  std::vector<std::uint32_t> sizes(count);
  // Stays empty when kinds are not wanted, so each later use of found is guarded by `kinds`.
  std::vector<FileKind> found(kinds ? count : 0);
  std::uint64_t used = 0;
  for (std::uint16_t n = 0; n < count; ++n) {
    sizes[n] = device.FileSize(n);
    used += sizes[n];
    if (kinds) {
      // The contents are dropped after each file; only the kind is kept, so memory holds one file
      // at a time.
      const std::vector<std::uint8_t> data = device.Read(n);
      found[n] = SniffKind(data.data(), data.size());
    }
  }
  if (context.output.json) {
    Json files = Json::array();
    for (std::uint16_t n = 0; n < count; ++n) files.push_back(FileJson(n, sizes[n], kinds ? &found[n] : nullptr));
    PrintJson(files);
    return;
  }
  // JSON has already returned by now and shows an empty device as an empty array; only the listing
  // for people gets this hint.
  if (count == 0) {
    std::printf("no files on %s; %s free (zolt add FILE puts one there)\n", platform::DeviceName().c_str(),
                Human(device.FreeBytes()).c_str());
    return;
  }
  std::printf("%5s %10s %10s%s\n", "#", "bytes", "size", kinds ? "  kind" : "");
  for (std::uint16_t n = 0; n < count; ++n)
    std::printf("%5u %10lu %10s%s\n", unsigned{n}, static_cast<unsigned long>(sizes[n]), Human(sizes[n]).c_str(),
                kinds ? ("  " + found[n].Describe()).c_str() : "");
  std::printf("%s, %s in files, %s free\n", Plural(count, "file", "files").c_str(), Human(used).c_str(),
              Human(device.FreeBytes()).c_str());
}

int Check(Context &context) {
  // Kept in a list because JSON, the summary count and the return value all need it.
  const std::vector<std::string> problems = context.device.CheckTables();
  if (context.output.json) {
    PrintJson(Json{{"sound", problems.empty()}, {"problems", problems}});
  } else {
    for (const std::string &problem : problems) std::printf("%s\n", problem.c_str());
    if (problems.empty()) {
      // Quiet drops only the good news. Problems and their count are still printed, and the return
      // value is the same either way.
      if (!context.output.quiet)
        std::printf("the file and cluster tables are sound (%s)\n",
                    Plural(context.device.FileCount(), "file", "files").c_str());
    } else {
      std::printf("%s: editing commands refuse this device until it is mended (--force edits it anyway, at the "
                  "risk of spreading the damage)\n",
                  Plural(problems.size(), "problem", "problems").c_str());
    }
  }
  return problems.empty() ? 0 : 1;
}

void Add(Context &context, const std::vector<std::string> &paths) {
  Device &device = context.device;
  // Everything is read and measured before the first change.
  std::vector<std::vector<std::uint8_t>> files;
  // Counts the bytes of the inputs as they are, without rounding to clusters; the rounded need is
  // worked out once all are read.
  std::uint64_t total_bytes = 0;
  for (const std::string &path : paths) {
    // One look at the input, for its kind and its size.
    std::error_code error;
    // With an error code these calls do not throw. A path that cannot be examined goes on with a
    // stated size of 0, and ReadInput then reports why it cannot be opened.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    std::uintmax_t stated = 0;
    if (!error && std::filesystem::is_regular_file(status)) stated = std::filesystem::file_size(path, error);
    if (error) stated = 0;
    // A file known to be too large is refused before it is opened.
    if (stated > kMaxFileSize)
      throw Failure(path + ": " + Size(stated) + ", more than the " + std::to_string(kMaxFileSize) +
                    " bytes a file on the device can hold");
    // No input can take more than the free space left by the ones before it.
    const std::uint64_t free_left = device.FreeBytes() > total_bytes ? device.FreeBytes() - total_bytes : 0;
    // The smaller bound decides. With 10000 bytes free and 6000 already read, the next input may
    // bring 4000, provided kMaxFileSize is not lower still.
    const std::uint64_t limit = std::min<std::uint64_t>(kMaxFileSize, free_left);
    bool over = false;
    files.push_back(ReadInput(path, status, stated, limit, &over));
    // The bound that applied picks the message; if both are equal, the file size limit is the one
    // named.
    if (over && limit == kMaxFileSize)
      throw Failure(path + ": more than the " + std::to_string(kMaxFileSize) + " bytes a file on the device can hold");
    if (over)
      throw Failure("not enough free space: " + path + " alone holds more than the " + Size(free_left) +
                    " the device has left for it");
    total_bytes += files.back().size();
  }
  const ZOLT1_Geometry &geometry = device.Geometry();
  const std::uint32_t table_entries = geometry.FileTableSize;
  // Taken as 0 when the table is full, since the unsigned subtraction must not go below zero.
  const std::uint64_t room = table_entries > device.FileCount() ? table_entries - device.FileCount() : 0;
  if (files.size() > room)
    throw Failure("the file table is full: it has " + Plural(table_entries, "entry", "entries") + ", " +
                  std::to_string(device.FileCount()) + " in use, so " + Plural(room, "more file fits", "more files fit") +
                  ", not " + std::to_string(files.size()));
  // The byte check above is not enough, because each file takes whole clusters. Two 1-byte files
  // pass it with 4096 bytes free, yet need 8192 with 4096-byte clusters. This sum is also the
  // progress bar's total.
  std::uint64_t clusters = 0;
  for (const auto &data : files) clusters += ClustersFor(data.size(), geometry.ClusterSize);
  const std::uint64_t needed = clusters * geometry.ClusterSize;
  if (needed > device.FreeBytes())
    throw Failure("not enough free space: the files take " + Size(needed) + " in whole clusters, the device has " +
                  Size(device.FreeBytes()) + " free");

  // Read before the first Add, which raises the count. The new files are numbered from here in the
  // order of the paths: with 3 files present, 2 more become 3 and 4.
  const std::uint16_t first_number = device.FileCount();
  if (context.dry_run) {
    // A dry run applies the same force setting to the table check, and returns before an EditPass
    // exists.
    device.RequireSoundTables(context.force);
    std::printf("would add %s (%s) as file%s %u%s; nothing written\n", Plural(files.size(), "file", "files").c_str(),
                Size(total_bytes).c_str(), files.size() == 1 ? "" : "s", unsigned{first_number},
                files.size() == 1 ? "" : (" to " + std::to_string(first_number + files.size() - 1)).c_str());
    return;
  }
  // From here until Commit an exception ends the edit without a commit.
  EditPass pass(context);
  {
    // The bar lives only in this block, so its destructor clears the terminal line before the
    // commit starts. A single file gets no bar.
    ProgressBar bar(context.terminal_progress && files.size() > 1);
    bar.Start("adding", clusters, "clusters");
    // The monitor keeps a bare pointer to the bar. Both ways out of the block must reset it, or a
    // later trace line would advance a bar that no longer exists.
    context.monitor.FollowClusters(&bar);
    try {
      for (const auto &data : files) device.Add(data);
    } catch (...) {
      // Reset before rethrowing, because the rethrow destroys the bar.
      context.monitor.FollowClusters(nullptr);
      throw;
    }
    context.monitor.FollowClusters(nullptr);
  }
  const Device::Written written = pass.Commit();
  if (context.output.json) {
    Json added = Json::array();
    // The sizes come from the data read earlier, so the report needs no further look at the
    // device.
    for (std::size_t i = 0; i < files.size(); ++i)
      added.push_back(FileJson(static_cast<std::uint16_t>(first_number + i), static_cast<std::uint32_t>(files[i].size())));
    PrintJson(Json{{"added", added}, {"units_written", written.units}, {"units_exact", written.exact}});
    return;
  }
  if (context.output.quiet) return;
  const std::string numbers = files.size() == 1
                                  ? "file " + std::to_string(first_number)
                                  : "files " + std::to_string(first_number) + " to " +
                                        std::to_string(first_number + files.size() - 1);
  std::printf("added %s (%s) as %s; %s\n", Plural(files.size(), "file", "files").c_str(), Size(total_bytes).c_str(),
              numbers.c_str(), Written(written).c_str());
}

void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out) {
  // An unknown number fails before the tables are checked or any output is opened.
  context.device.CheckNumber(number);
  // A damaged chain still reads (the library follows it as far as it goes), but the bytes may
  // be another file's or too few: the user is told before relying on them.
  const std::string mine = "file " + std::to_string(number) + ": ";
  for (const std::string &problem : context.device.CheckTables()) {
    // Only a problem about this file's own entry counts, one that begins with "FileTable[", closes
    // the index and names the file directly after. For file 5, "FileTable[7] file 5: " has its
    // first "] " at 11 and the name at 13, so it matches. A line that names file 5 further on does
    // not, and the colon keeps file 5 apart from file 51.
    const std::size_t at = problem.find(mine);
    if (at != std::string::npos && problem.rfind("FileTable[", 0) == 0 && problem.find("] ") + 2 == at)
      std::fprintf(stderr, "zolt: warning: file %u may not read back as it was stored: %s; run zolt check\n",
                   unsigned{number}, problem.c_str());
  }
  const std::vector<std::uint8_t> data = context.device.Read(number);
  // Raw bytes on a terminal would be taken as its commands; "-o -" says they are wanted anyway.
  if (!out && StdoutIsTerminal() && !LooksLikeText(data))
    throw Failure("file " + std::to_string(number) + " is binary and standard output is a terminal; -o FILE writes it "
                  "to a file, -o - to the terminal anyway");
  if (!out || *out == "-") {
    // Must come before the first byte is written, or a platform that translates line ends would
    // alter the contents.
    platform::BinaryStdout();
    // An empty file skips fwrite, since its data pointer may be null. The flush brings out errors
    // that buffering would otherwise hide until after the command had returned.
    if ((!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) || std::fflush(stdout) != 0)
      throw Failure("cannot write file " + std::to_string(number) + " to standard output: " + Reason());
    return;
  }
  // This has to precede the open, which empties its target and would destroy the device image.
  if (platform::IsDeviceFile(*out))
    throw Failure("cannot write " + *out + ": it is the device's own image (" + platform::DeviceName() + ")");
  // Opened only after the device file has been read, so a failed read leaves an existing target as
  // it was.
  std::ofstream file(*out, std::ios::binary | std::ios::trunc);
  if (!file) throw Failure("cannot write " + *out + ": " + Reason());
  file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // Flushing and closing by hand shows late failures, such as a full disk, before success is
  // reported. Each step is skipped once one has failed, so that errno is not overwritten by a
  // later call.
  if (file) file.flush();
  if (file) file.close();
  if (!file) throw Failure("cannot write " + *out + ": " + Reason());
  if (!context.output.quiet)
    std::printf("file %u: %s written to %s\n", unsigned{number}, Size(data.size()).c_str(), out->c_str());
}

void Remove(Context &context, std::vector<std::uint16_t> numbers) {
  Device &device = context.device;
  // Sorting allows the deletions to run from the top, and removing repeats keeps a number from
  // being used twice: 5, 2, 5 becomes 2, 5 and is deleted as 5, then 2. A second deletion of 5
  // would hit whichever file had moved into its place. The list must not be empty, as the last
  // message reads its front.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // All numbers are checked before the pass opens, so one bad number means nothing is deleted.
  for (std::uint16_t n : numbers) device.CheckNumber(n);
  EditPass pass(context);
  // Highest first: deleting a file renumbers the files behind it.
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) device.Delete(*n);
  const Device::Written written = pass.Commit();
  if (context.output.json) {
    // The numbers are those from before the deletion, sorted and without repeats, while "files" is
    // the count left afterwards.
    PrintJson(Json{{"deleted", numbers}, {"files", device.FileCount()}, {"units_written", written.units},
                   {"units_exact", written.exact}});
    return;
  }
  if (context.output.quiet) return;
  std::string list;
  for (std::uint16_t n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
  std::printf("deleted %s %s; %s\n", numbers.size() == 1 ? "file" : "files", list.c_str(), Written(written).c_str());
  // Numbers are positions: the files behind the first one deleted have moved up.
  if (numbers.front() < device.FileCount())
    std::printf("files from %u on are numbered anew (zolt ls shows them)\n", unsigned{numbers.front()});
}

void Swap(Context &context, std::uint16_t a, std::uint16_t b) {
  Device &device = context.device;
  // Both numbers are checked before they are compared, so swapping a missing file with itself is
  // still an error.
  device.CheckNumber(a);
  device.CheckNumber(b);
  // Returns before a pass is opened, so no commit and no flash write happen for a swap that
  // changes nothing.
  if (a == b) {
    if (!context.output.quiet) std::printf("file %u stays where it is; nothing written\n", unsigned{a});
    return;
  }
  EditPass pass(context);
  device.Swap(a, b);
  const Device::Written written = pass.Commit();
  if (!context.output.quiet) std::printf("swapped files %u and %u; %s\n", unsigned{a}, unsigned{b}, Written(written).c_str());
}

void Clear(Context &context) {
  Device &device = context.device;
  // Taken first, as the count is gone after DeleteAll. An empty device still goes through the pass
  // and reports 0 files.
  const unsigned before = device.FileCount();
  EditPass pass(context);
  device.DeleteAll();
  const Device::Written written = pass.Commit();
  if (!context.output.quiet) std::printf("deleted all %s; %s\n", Plural(before, "file", "files").c_str(), Written(written).c_str());
}

ClockTime ClockTarget(const ClockOptions &options) {
  ClockTime time;
  // Only the presence of `set` is looked at; `now` plays no part, since the host's time is what
  // remains without it.
  if (options.set) {
    const auto parsed = ParseClock(*options.set);
    if (!parsed) throw UsageError("not a clock time: \"" + *options.set + "\" (want \"YYYY-MM-DD HH:MM:SS\")");
    time = *parsed;
  } else {
    time = LocalNow();
  }
  // Applied last, so it replaces the day worked out from the date: 2024-03-05 is a Tuesday, but
  // with weekday 0 the clock gets Sunday and keeps the date.
  if (options.weekday) time.weekday = *options.weekday;
  return time;
}

void ShowClock(const ClockOptions &options) {
  // No device call is made here, so this works with no device present. The message speaks of the
  // host's time, so `set` must be absent.
  const ClockTime time = ClockTarget(options);
  std::printf("the host's local time is %s, %s (weekday %d); zolt clock --now sets the device clock to it, "
              "zolt clock --set \"YYYY-MM-DD HH:MM:SS\" to another\n",
              FormatClock(time).c_str(), WeekdayName(time.weekday), time.weekday);
}

void Clock(const ClockOptions &options, const Output &output) {
  // Settled before the device is looked for, so a malformed time is reported as a usage error even
  // with no device.
  const ClockTime time = ClockTarget(options);
  if (ZOLT1_GetDevice() != 1) throw Failure(platform::NoDeviceMessage());
  std::string reason;
  // Success takes two steps: the library accepts the words, then KeepWrites makes them last. The
  // second is not tried when the first fails.
  const bool taken = ZOLT1_SetRTC(PackDate(time), PackTime(time)) == 1;
  if (!taken || !platform::KeepWrites(&reason)) {
    bool restored = false;
    // Either failure gives up the pending writes. The reason from KeepWrites goes first; the text
    // from AbandonWrites is used only when there is none, as when the library refused the time.
    const std::string abandoned = platform::AbandonWrites(&restored);
    if (reason.empty()) reason = abandoned;
    throw Failure("the device did not keep the clock" + (reason.empty() ? "" : ": " + reason));
  }
  if (!output.quiet)
    std::printf("clock set to %s, %s (weekday %d)\n", FormatClock(time).c_str(), WeekdayName(time.weekday), time.weekday);
}

void Create(const std::string &path, const emu::Geometry &geometry, bool force) {
  // An empty string means the geometry can be used. Nothing on disk has been touched yet.
  const std::string problem = GeometryProblem(geometry);
  if (!problem.empty()) throw Failure("unusable geometry: " + problem);
  std::error_code error;
  // With force the existence test is skipped and the old image stays in place until the rename
  // replaces it.
  if (!force && std::filesystem::exists(path, error)) throw Failure(path + " exists; --force replaces it");
  std::string message;
  // No run may be writing the image this replaces, and no journal of it may outlive it to be
  // played back onto the new one.
  if (!platform::HoldImage(path, &message)) throw Failure(message);
  // Written beside the target under a name no one else uses, then renamed, so that a failed
  // create never leaves half an image nor touches another file.
  std::random_device random;
  std::string partial;
  // Draws a new name until one is free. The suffix is 17 characters, a dot, eight hex digits and
  // ".partial", so it fits the buffer with its terminator.
  do {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.partial", random());
    partial = path + suffix;
  } while (std::filesystem::exists(partial, error));
  if (!emu::CreateImage(partial, geometry, "OVRA", "Pelnavio Display", &message)) {
    // The error code form does not throw, so a failed cleanup cannot hide the message about the
    // image itself.
    std::filesystem::remove(partial, error);
    throw Failure(message);
  }
  std::filesystem::rename(partial, path, error);
  if (error) {
    // Copied before the cleanup, because remove overwrites `error` with its own result.
    const std::string reason = error.message();
    std::filesystem::remove(partial, error);
    throw Failure("cannot create " + path + ": " + reason);
  }
  // Printed after the rename, so the path named here is the finished image and not the partial
  // one.
  std::printf("created %s: %s flash in %s of %u KiB, %s of %s, %s\n", path.c_str(),
              Size(geometry.FlashBytes()).c_str(), Plural(geometry.UnitCount, "erase unit", "erase units").c_str(),
              unsigned{geometry.UnitSizeKB}, Plural(geometry.ClusterCount, "cluster", "clusters").c_str(),
              Plural(geometry.ClusterSize, "byte", "bytes").c_str(),
              Plural(geometry.FileTableSize, "file-table entry", "file-table entries").c_str());
}

}  // namespace zoltcli
