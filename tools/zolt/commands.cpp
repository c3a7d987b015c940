#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "clock.h"
#include "device.h"
#include "edit_pass.h"
#include "image_file.h"
#include "layout.h"
#include "platform.h"
#include "whole_device.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

std::string Plural(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "131072 bytes (128 KiB)": exact first, the size a person reads after.
std::string Size(std::uint64_t bytes) {
  std::string text = Plural(bytes, "byte", "bytes");
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    text += " (" + std::to_string(bytes / (1024 * 1024)) + " MiB)";
  else if (bytes >= 1024 && bytes % 1024 == 0)
    text += " (" + std::to_string(bytes / 1024) + " KiB)";
  return text;
}

std::string Written(const Device::Written &written) {
  return Plural(written.units, "erase unit", "erase units") + " written" + (written.exact ? "" : " (count modulo 256)");
}

std::string Reason() { return std::strerror(errno); }

// Reads an input whole, but never more than `limit` bytes: a device or a pipe (/dev/zero) may
// not end, and a file too big for the device need not be read to be refused. *over is set when
// the input holds more.
std::vector<std::uint8_t> ReadInput(const std::string &path, std::uint64_t limit, bool *over) {
  if (path == "-") return ReadStandardInput(limit, over);
  *over = false;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw Failure(path + ": is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Failure("cannot read " + path + ": " + Reason());
  std::vector<std::uint8_t> data;
  std::vector<char> chunk(64 * 1024);
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (data.size() + got > limit) {
      *over = true;
      break;
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (file.bad()) throw Failure("cannot read " + path + ": " + Reason());
  return data;
}

std::uint64_t ClustersFor(std::uint64_t size, std::uint32_t cluster_size) {
  return (size + cluster_size - 1) / cluster_size;
}

}  // namespace

void Info(Context &context) {
  Device &device = context.device;
  std::uint16_t width = 0, height = 0;
  ZOLT1_GetWH(&width, &height);
  const unsigned protected_num = ZOLT1_GetProtNum();
  const Device::Capacity &capacity = device.Probe();
  const auto layout = platform::KnownLayout();

  std::printf("device        %s\n", platform::DeviceName().c_str());
  std::printf("panel         %u x %u\n", unsigned{width}, unsigned{height});
  std::printf("ProtectedNum  %u\n", protected_num);

  std::uint64_t flash = context.monitor.flash_bytes();
  if (flash == 0 && layout) flash = std::uint64_t{layout->unit_bytes} * layout->unit_count;
  std::string flash_line = flash != 0 ? Size(flash) : "size not reported";
  if (layout)
    flash_line += " in " + Plural(layout->unit_count, "erase unit", "erase units") + " of " +
                  std::to_string(layout->unit_bytes / 1024) + " KiB";
  else
    flash_line += "; the erase units are known only to the library";
  std::printf("flash         %s\n", flash_line.c_str());

  std::optional<std::uint32_t> cluster_size = capacity.cluster_size;
  if (!cluster_size && layout) cluster_size = layout->cluster_size;
  std::string cluster_line = cluster_size ? Plural(*cluster_size, "byte", "bytes") + " each"
                                          : "size unknown while no cluster is free";
  if (layout) {
    const unsigned data = layout->first_data_cluster < layout->cluster_count
                              ? layout->cluster_count - layout->first_data_cluster
                              : 0;
    cluster_line += "; " + Plural(layout->cluster_count, "cluster", "clusters") + ", " + std::to_string(data) +
                    " for file data from cluster " + std::to_string(layout->first_data_cluster);
  }
  std::printf("clusters      %s\n", cluster_line.c_str());
  std::string table_line = Plural(capacity.table_entries, "entry", "entries");
  if (layout) table_line += " at cluster " + std::to_string(layout->table_cluster);
  std::printf("file table    %s\n", table_line.c_str());
  std::printf("files         %u\n", unsigned{device.FileCount()});
  std::string free_line = Size(device.FreeBytes());
  if (cluster_size && *cluster_size != 0)
    free_line += ", " + Plural(device.FreeBytes() / *cluster_size, "cluster", "clusters");
  std::printf("free space    %s\n", free_line.c_str());
}

void List(Context &context, bool json) {
  Device &device = context.device;
  if (json) std::printf("[");
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
    const std::size_t size = device.Read(n).size();
    if (json)
      std::printf("%s{\"number\": %u, \"size\": %zu}", n == 0 ? "" : ", ", unsigned{n}, size);
    else
      std::printf("%5u %10zu\n", unsigned{n}, size);
  }
  if (json) std::printf("]\n");
}

void Add(Context &context, const std::vector<std::string> &paths) {
  Device &device = context.device;
  // Everything is read and measured before the first change.
  std::vector<std::vector<std::uint8_t>> files;
  std::uint64_t total_bytes = 0;
  for (const std::string &path : paths) {
    std::error_code error;
    const std::uintmax_t stated = std::filesystem::is_regular_file(path, error) ? std::filesystem::file_size(path, error) : 0;
    if (!error && stated > kMaxFileSize)
      throw Failure(path + ": " + Size(stated) + ", more than the " + std::to_string(kMaxFileSize) +
                    " bytes a file on the device can hold");
    // No input can take more than the free space left by the ones before it.
    const std::uint64_t free_left = device.FreeBytes() > total_bytes ? device.FreeBytes() - total_bytes : 0;
    const std::uint64_t limit = std::min<std::uint64_t>(kMaxFileSize, free_left);
    bool over = false;
    files.push_back(ReadInput(path, limit, &over));
    if (over && limit == kMaxFileSize)
      throw Failure(path + ": more than the " + std::to_string(kMaxFileSize) + " bytes a file on the device can hold");
    if (over)
      throw Failure("not enough free space: " + path + " alone holds more than the " + Size(free_left) +
                    " the device has left for it");
    total_bytes += files.back().size();
  }
  const Device::Capacity &capacity = device.Probe();
  const std::uint64_t room = capacity.table_entries > device.FileCount() ? capacity.table_entries - device.FileCount() : 0;
  if (files.size() > room)
    throw Failure("the file table is full: it has " + Plural(capacity.table_entries, "entry", "entries") + ", " +
                  std::to_string(device.FileCount()) + " in use, so " + Plural(room, "more file fits", "more files fit") +
                  ", not " + std::to_string(files.size()));
  std::uint64_t clusters = 0;
  if (capacity.cluster_size)
    for (const auto &data : files) clusters += ClustersFor(data.size(), *capacity.cluster_size);
  const std::uint64_t needed = capacity.cluster_size ? clusters * *capacity.cluster_size : total_bytes;
  if (needed > device.FreeBytes())
    throw Failure("not enough free space: the files take " + Size(needed) + (capacity.cluster_size ? " in whole clusters" : "") +
                  ", the device has " + Size(device.FreeBytes()) + " free");

  const std::uint16_t first_number = device.FileCount();
  if (context.dry_run) {
    std::printf("would add %s (%s) as file%s %u%s; nothing written\n", Plural(files.size(), "file", "files").c_str(),
                Size(total_bytes).c_str(), files.size() == 1 ? "" : "s", unsigned{first_number},
                files.size() == 1 ? "" : (" to " + std::to_string(first_number + files.size() - 1)).c_str());
    return;
  }
  EditPass pass(device);
  {
    ProgressBar bar(context.terminal_progress && files.size() > 1);
    bar.Start("adding", clusters, "clusters");
    context.monitor.FollowClusters(&bar);
    try {
      for (const auto &data : files) device.Add(data);
    } catch (...) {
      context.monitor.FollowClusters(nullptr);
      throw;
    }
    context.monitor.FollowClusters(nullptr);
  }
  const Device::Written written = pass.Commit();
  const std::string numbers = files.size() == 1
                                  ? "file " + std::to_string(first_number)
                                  : "files " + std::to_string(first_number) + " to " +
                                        std::to_string(first_number + files.size() - 1);
  std::printf("added %s (%s) as %s; %s\n", Plural(files.size(), "file", "files").c_str(), Size(total_bytes).c_str(),
              numbers.c_str(), Written(written).c_str());
}

void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out) {
  const std::vector<std::uint8_t> data = context.device.Read(number);
  // Raw bytes on a terminal would be taken as its commands; "-o -" says they are wanted anyway.
  if (!out && StdoutIsTerminal() && !LooksLikeText(data))
    throw Failure("file " + std::to_string(number) + " is binary and standard output is a terminal; -o FILE writes it "
                  "to a file, -o - to the terminal anyway");
  if (!out || *out == "-") {
    platform::BinaryStdout();
    if ((!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) || std::fflush(stdout) != 0)
      throw Failure("cannot write file " + std::to_string(number) + " to standard output: " + Reason());
    return;
  }
  if (platform::IsDeviceFile(*out))
    throw Failure("cannot write " + *out + ": it is the device's own image (" + platform::DeviceName() + ")");
  std::ofstream file(*out, std::ios::binary | std::ios::trunc);
  if (!file) throw Failure("cannot write " + *out + ": " + Reason());
  file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (file) file.flush();
  if (file) file.close();
  if (!file) throw Failure("cannot write " + *out + ": " + Reason());
  std::printf("file %u: %s written to %s\n", unsigned{number}, Size(data.size()).c_str(), out->c_str());
}

void Remove(Context &context, std::vector<std::uint16_t> numbers) {
  Device &device = context.device;
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (std::uint16_t n : numbers) device.CheckNumber(n);
  EditPass pass(device);
  // Highest first: deleting a file renumbers the files behind it.
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) device.Delete(*n);
  const Device::Written written = pass.Commit();
  std::string list;
  for (std::uint16_t n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
  std::printf("deleted %s %s; %s\n", numbers.size() == 1 ? "file" : "files", list.c_str(), Written(written).c_str());
}

void Swap(Context &context, std::uint16_t a, std::uint16_t b) {
  Device &device = context.device;
  device.CheckNumber(a);
  device.CheckNumber(b);
  if (a == b) {
    std::printf("file %u stays where it is; nothing written\n", unsigned{a});
    return;
  }
  EditPass pass(device);
  device.Swap(a, b);
  const Device::Written written = pass.Commit();
  std::printf("swapped files %u and %u; %s\n", unsigned{a}, unsigned{b}, Written(written).c_str());
}

void Clear(Context &context) {
  Device &device = context.device;
  const unsigned before = device.FileCount();
  EditPass pass(device);
  device.DeleteAll();
  const Device::Written written = pass.Commit();
  std::printf("deleted all %s; %s\n", Plural(before, "file", "files").c_str(), Written(written).c_str());
}

void Clock(const ClockOptions &options) {
  ClockTime time;
  if (options.set) {
    const auto parsed = ParseClock(*options.set);
    if (!parsed) throw Failure("not a clock time: \"" + *options.set + "\" (want \"YYYY-MM-DD HH:MM:SS\")");
    time = *parsed;
  } else {
    time = LocalNow();
  }
  if (options.weekday) time.weekday = *options.weekday;
  if (ZOLT1_GetDevice() != 1) throw Failure("no device found");
  std::string reason;
  const bool taken = ZOLT1_SetRTC(PackDate(time), PackTime(time)) == 1;
  if (!taken || !platform::KeepWrites(&reason)) {
    bool restored = false;
    const std::string abandoned = platform::AbandonWrites(&restored);
    if (reason.empty()) reason = abandoned;
    throw Failure("the device did not keep the clock" + (reason.empty() ? "" : ": " + reason));
  }
  std::printf("clock set to %s, %s (weekday %d)\n", FormatClock(time).c_str(), WeekdayName(time.weekday), time.weekday);
}

void Create(const std::string &path, const emu::Geometry &geometry, bool force) {
  const std::string problem = GeometryProblem(geometry);
  if (!problem.empty()) throw Failure("unusable geometry: " + problem);
  std::error_code error;
  if (!force && std::filesystem::exists(path, error)) throw Failure(path + " exists; --force replaces it");
  std::string message;
  // No run may be writing the image this replaces, and no journal of it may outlive it to be
  // played back onto the new one.
  if (!platform::HoldImage(path, &message)) throw Failure(message);
  // Written beside the target under a name no one else uses, then renamed, so that a failed
  // create never leaves half an image nor touches another file.
  std::random_device random;
  std::string partial;
  do {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.partial", random());
    partial = path + suffix;
  } while (std::filesystem::exists(partial, error));
  if (!emu::CreateImage(partial, geometry, "OVRA", "Pelnavio Display", &message)) {
    std::filesystem::remove(partial, error);
    throw Failure(message);
  }
  std::filesystem::rename(partial, path, error);
  if (error) {
    const std::string reason = error.message();
    std::filesystem::remove(partial, error);
    throw Failure("cannot create " + path + ": " + reason);
  }
  std::printf("created %s: %s flash in %s of %u KiB, %s of %s, %s\n", path.c_str(),
              Size(geometry.FlashBytes()).c_str(), Plural(geometry.UnitCount, "erase unit", "erase units").c_str(),
              unsigned{geometry.UnitSizeKB}, Plural(geometry.ClusterCount, "cluster", "clusters").c_str(),
              Plural(geometry.ClusterSize, "byte", "bytes").c_str(),
              Plural(geometry.FileTableSize, "file-table entry", "file-table entries").c_str());
}

}  // namespace zoltcli
