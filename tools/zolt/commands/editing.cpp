// The editing commands: add, rm, swap, move and clear. Each reads and checks everything it can
// before the first change, and ends in one commit, or in none when any step fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "edit_pass.h"
#include "folder.h"
#include "inputs.h"
#include "json_out.h"
#include "kept_commit.h"
#include "numbers.h"
#include "order.h"
#include "output.h"
#include "pictures.h"
#include "platform.h"
#include "text.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

namespace fs = std::filesystem;

std::uint64_t ClustersFor(std::uint64_t size, std::uint32_t cluster_size) {
  return (size + cluster_size - 1) / cluster_size;
}

// The most zolt reads of one picture to fit it: a large photo's file is larger than any file
// on the device, and only what fitting makes of it must fit there.
constexpr std::uint64_t kMostPictureInput = 256ull << 20;

// The numbers once each, in increasing order, every one checked to name a file.
std::vector<std::uint16_t> CheckedOnce(const Device &device, std::vector<std::uint16_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (std::uint16_t n : numbers) device.CheckNumber(n);
  return numbers;
}

std::string List(const std::vector<std::uint16_t> &numbers) {
  std::string list;
  for (std::uint16_t n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
  return list;
}

}  // namespace

// The inputs of `add` as files: a directory stands for the files in it as a file manager shows
// them (folder.h: natural name order, hidden files and system junk left out unless
// `all_files`, a file reached by two names once; with `recursive`, its subfolders' files too);
// "-" is standard input and stays. What is left out is said on standard error. Anything that
// cannot be read as a file (a FIFO, a dangling link, a device) is refused here, before the
// device is touched.
std::vector<AddInput> ExpandAddInputs(const std::vector<std::string> &inputs, bool recursive, bool all_files) {
  std::vector<AddInput> files;
  bool stdin_taken = false;
  for (const std::string &input : inputs) {
    if (input == "-") {
      if (stdin_taken) throw Failure("standard input (\"-\") can be added once per command");
      stdin_taken = true;
      files.push_back({input, ""});
      continue;
    }
    std::error_code error;
    if (!fs::is_directory(input, error)) {
      files.push_back({input, zoltpic::Utf8Name(fs::path(input))});  // add reads it and names what is wrong with it
      continue;
    }
    zoltpic::FolderListing listing;
    try {
      listing = zoltpic::ListFolder(fs::path(input), all_files, recursive);
    } catch (const fs::filesystem_error &e) {
      throw Failure("cannot read " + input + ": " + e.code().message());
    }
    if (!listing.other.empty()) {
      const fs::path bad = fs::path(input) / listing.other.front();
      std::error_code e;
      if (fs::is_symlink(fs::symlink_status(bad, e)) && !fs::exists(bad, e))
        throw Failure(bad.string() + ": a dangling symbolic link; nothing added");
      throw Failure(bad.string() + ": not a regular file (a FIFO, socket or device); nothing added");
    }
    if (!listing.Note().empty())
      std::fprintf(stderr, "zolt: %s: %s\n", input.c_str(), PrintableName(listing.Note()).c_str());
    if (!recursive && !listing.folders.empty())
      std::fprintf(stderr, "zolt: %s: add -r adds what its folders hold\n", input.c_str());
    if (listing.files.empty()) throw Failure(input + ": holds no files to add");
    for (const zoltpic::FolderEntry &entry : listing.files) files.push_back({entry.path.string(), entry.name});
  }
  return files;
}

std::vector<AddInput> ReadAddInputs(std::vector<AddInput> inputs, bool fitting) {
  // A picture to fit may be larger than a file on the device: only what fitting makes of it
  // must fit there.
  const std::uint64_t limit = fitting ? kMostPictureInput : kMaxFileSize;
  for (AddInput &input : inputs) {
    const std::string &path = input.path;
    if (path != "-") {
      // Opened before its size is looked at: a file that cannot be read tells nothing of itself.
      platform::InputFile file;
      if (!file.Open(path)) {
        const std::string reason = Reason();
        std::error_code error;
        // Where a directory does not open as a file (Windows), it is still named as one.
        if (fs::is_directory(path, error)) throw Failure(path + ": is a directory");
        throw Failure("cannot read " + path + ": " + reason);
      }
      platform::InputFile::Kind kind{};
      if (!file.Look(&kind, &input.stamp)) throw Failure("cannot read " + path + ": " + Reason());
      if (kind == platform::InputFile::Kind::kDirectory) throw Failure(path + ": is a directory");
      if (kind == platform::InputFile::Kind::kRegular) {
        if (input.stamp.size > limit)
          throw Failure(path + ": " + Size(input.stamp.size) + ", more than the " + std::to_string(limit) + " bytes " +
                        (fitting ? "zolt reads of a picture to fit" : "a file on the device can hold"));
        // Its signature only, which tells a picture from other files before the edit; the
        // rest is read when its turn comes.
        std::uint8_t head[32];
        const std::int64_t got = file.Read(head, sizeof head);
        if (got < 0) throw Failure("cannot read " + path + ": " + Reason());
        input.format = zoltpic::SniffFormat(head, static_cast<std::size_t>(got));
        continue;
      }
    }
    input.data = ReadUpTo(path, limit, &input.over);
    input.read = true;
  }
  return inputs;
}

std::vector<AddInput> ReadAddInputs(const std::vector<std::string> &paths) {
  std::vector<AddInput> inputs;
  for (const std::string &path : paths) inputs.push_back({path, path == "-" ? "-" : zoltpic::Utf8Name(fs::path(path))});
  return ReadAddInputs(std::move(inputs), false);
}

namespace {

// "41.6 MiB (43622400 bytes)".
std::string Amount(std::uint64_t bytes) { return Human(bytes) + " (" + std::to_string(bytes) + " bytes)"; }

}  // namespace

void Add(Context &context, std::vector<AddInput> inputs, const AddOptions &options) {
  Device &device = context.device;
  const ZOLT1_Geometry &geometry = device.Geometry();
  const std::uint32_t cluster = geometry.ClusterSize;
  if (options.at && *options.at > device.FileCount())
    throw Failure("--at " + std::to_string(*options.at) + ": the device holds " +
                  Plural(device.FileCount(), "file", "files") + ", so a position from 0 to " +
                  std::to_string(device.FileCount()) + " (the end)");
  // Everything is measured, and what is fitted read and fitted, before the first change. A
  // regular file that goes on as it is needs only its size for the checks: it is read when its
  // turn comes, into one block shared by all of them, so that no input is held beside the
  // others and no fresh memory is touched for each.
  struct Planned {
    Prepared input;                   // input.data: its bytes, unless `later`
    const AddInput *later = nullptr;  // a regular file read (and found unchanged) in its turn
    std::uint64_t size = 0;           // what goes on the device
  };
  std::vector<Planned> files;
  std::uint64_t needed = 0;  // in whole clusters
  for (AddInput &in : inputs) {
    const std::string &path = in.path;
    const std::uint64_t stated = in.read ? in.data.size() : in.stamp.size;
    if (!options.fit.enabled && stated > kMaxFileSize)
      throw Failure(path + ": " + Size(stated) + ", more than the " + std::to_string(kMaxFileSize) +
                    " bytes a file on the device can hold");
    if (!options.fit.enabled && !in.read) {
      Planned later;
      later.input.name = in.name;
      later.input.source = path;
      later.input.original_size = stated;
      later.input.format = in.format;
      later.input.what =
          in.format == zoltpic::Format::Unknown ? Prepared::What::kNotPicture : Prepared::What::kAsIs;
      later.later = &in;
      later.size = stated;
      needed += ClustersFor(stated, cluster) * cluster;
      files.push_back(std::move(later));
      continue;
    }
    const std::uint64_t limit = options.fit.enabled ? kMostPictureInput : kMaxFileSize;
    bool over = in.over;
    std::vector<std::uint8_t> data = in.read ? std::move(in.data) : ReadUpTo(path, limit, &over, stated);
    if (over)
      throw Failure(path + ": more than the " + std::to_string(limit) + " bytes " +
                    (options.fit.enabled ? "zolt reads of a picture to fit" : "a file on the device can hold"));
    Prepared input = Prepare(path == "-" ? "-" : in.name, path, std::move(data), options.fit, geometry.PanelWidth,
                             geometry.PanelHeight);
    if (input.data.size() > kMaxFileSize)
      throw Failure(path + ": " + Size(input.data.size()) +
                    (input.what == Prepared::What::kAsIs ? "" : " as it goes on") + ", more than the " +
                    std::to_string(kMaxFileSize) + " bytes a file on the device can hold");
    needed += ClustersFor(input.data.size(), cluster) * cluster;
    const std::uint64_t size = input.data.size();
    files.push_back({std::move(input), nullptr, size});
  }
  const std::size_t count = files.size();
  // Pictures among other files: the others are added as they are, with a word.
  std::vector<std::string> not_pictures;
  bool any_picture = false;
  for (const Planned &file : files) {
    if (file.input.what == Prepared::What::kNotPicture)
      not_pictures.push_back(file.input.name);
    else
      any_picture = true;
  }
  if (any_picture && !not_pictures.empty() && !context.output.quiet)
    std::fprintf(stderr, "zolt: %s not %s, added as %s: %s%s\n",
                 Plural(not_pictures.size(), "file is", "files are").c_str(),
                 not_pictures.size() == 1 ? "a picture" : "pictures", not_pictures.size() == 1 ? "it is" : "they are",
                 PrintableName(not_pictures.front()).c_str(), not_pictures.size() > 1 ? ", ..." : "");
  for (const Planned &file : files)
    if (file.input.what == Prepared::What::kNotDecoded && !context.output.quiet)
      std::fprintf(stderr, "zolt: %s: not fitted, added as it is: %s\n", PrintableName(file.input.name).c_str(),
                   file.input.note.c_str());

  const std::uint32_t table_entries = geometry.FileTableSize;
  const std::uint64_t room = table_entries > device.FileCount() ? table_entries - device.FileCount() : 0;
  if (count > room || needed > device.FreeBytes()) {
    // How many of them, in order, would fit: in clusters and in table entries.
    std::size_t fitting = 0;
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < count && fitting < room; ++i) {
      const std::uint64_t size = files[i].size;
      if (used + ClustersFor(size, cluster) * cluster > device.FreeBytes()) break;
      used += ClustersFor(size, cluster) * cluster;
      ++fitting;
    }
    std::string message = count > room
                              ? "the file table is full: it has " + Plural(table_entries, "entry", "entries") + ", " +
                                    std::to_string(device.FileCount()) + " in use, so " +
                                    Plural(room, "more file fits", "more files fit") + ", not " + std::to_string(count)
                              : "not enough free space: the " + Plural(count, "file takes ", "files take ") +
                                    Amount(needed) + " in whole clusters, the device has " +
                                    Amount(device.FreeBytes()) + " free, so the first " + std::to_string(fitting) +
                                    " of them fit";
    if (count > room && needed > device.FreeBytes())
      message += "; they also take " + Amount(needed) + ", the device has " + Amount(device.FreeBytes()) + " free";
    // What --fit would make of it, when they are pictures: fitted for real, one at a time.
    if (!options.fit.enabled && any_picture) {
      FitChoice fit = options.fit;
      fit.enabled = true;
      std::uint64_t fitted_needed = 0;
      std::size_t fitted_count = 0;
      for (const AddInput &in : inputs) {
        bool over = false;
        std::vector<std::uint8_t> data = ReadUpTo(in.path, kMostPictureInput, &over);
        if (over || in.path == "-") continue;
        const Prepared p = Prepare(in.name, in.path, std::move(data), fit, geometry.PanelWidth, geometry.PanelHeight);
        fitted_needed += ClustersFor(p.data.size(), cluster) * cluster;
        ++fitted_count;
      }
      message += "; with --fit (pictures made for the " + std::to_string(geometry.PanelWidth) + "x" +
                 std::to_string(geometry.PanelHeight) + " panel) they would take " + Amount(fitted_needed) +
                 (fitted_needed <= device.FreeBytes() && count <= room ? ", and all of them fit" : ", still too much");
      (void)fitted_count;
    }
    throw Failure(message);
  }

  const std::uint16_t first_number = options.at ? *options.at : device.FileCount();
  std::uint64_t total_bytes = 0, saved = 0;
  for (const Planned &file : files) {
    total_bytes += file.size;
    if (file.input.original_size > file.size) saved += file.input.original_size - file.size;
  }
  // "N  NAME" for every file, with what fitting made of it.
  std::string lines;
  Json added = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Prepared &input = files[i].input;
    const unsigned number = unsigned(first_number + i);
    const std::string name = PrintableName(input.name);
    lines += options.fit.enabled ? Format("%5u  %s  (%s)\n", number, name.c_str(), Became(input).c_str())
                                 : Format("%5u  %s\n", number, name.c_str());
    Json file = FileJson(static_cast<std::uint16_t>(number), static_cast<std::uint32_t>(files[i].size));
    file["name"] = input.name;
    if (input.what == Prepared::What::kFitted) file["original_size"] = input.original_size;
    added.push_back(file);
  }
  const std::string numbers = files.size() == 1 ? "file " + std::to_string(first_number)
                                                : "files " + std::to_string(first_number) + " to " +
                                                      std::to_string(first_number + files.size() - 1);
  const std::string moved = options.at && *options.at < device.FileCount()
                                ? " (files from " + std::to_string(*options.at) + " on move up " +
                                      Plural(files.size(), "place", "places") + ")"
                                : "";
  const std::string what = Plural(files.size(), "file", "files") + " (" + Size(total_bytes) + ") as " + numbers + moved;
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, Json{{"added", added}}, "would add " + what + "; nothing written\n" + lines);
    return;
  }
  EditPass pass(context);
  // The digests the catalogue of names keys on, of the files read in their turn: their bytes
  // are not kept past it.
  std::vector<std::string> digests(files.size());
  {
    std::uint64_t clusters = needed / std::max<std::uint32_t>(cluster, 1);
    ProgressBar bar(context.terminal_progress && files.size() > 1);
    bar.Start("adding", clusters, "clusters");
    context.monitor.FollowClusters(&bar);
    InputBlock block;
    try {
      for (std::size_t i = 0; i < files.size(); ++i) {
        const Planned &file = files[i];
        if (file.later == nullptr) {
          device.Add(file.input.data);
          continue;
        }
        // A file that changed since it was measured is refused whole: the edit is dropped.
        const std::size_t size = ReadAsLookedAt(file.later->path, file.later->stamp, &block, "; nothing added");
        device.Add(block.Data(), size);
        if (file.input.source != "-") digests[i] = Names::Digest(block.Data(), size);
      }
    } catch (...) {
      context.monitor.FollowClusters(nullptr);
      throw;
    }
    context.monitor.FollowClusters(nullptr);
  }
  if (options.at) {
    // The new files, appended, taken to their place in the same commit.
    const unsigned before = device.FileCount() - unsigned(files.size());
    std::vector<unsigned> order;
    for (unsigned n = 0; n < *options.at; ++n) order.push_back(n);
    for (unsigned n = before; n < device.FileCount(); ++n) order.push_back(n);
    for (unsigned n = *options.at; n < before; ++n) order.push_back(n);
    for (auto [a, b] : zoltpic::SwapsFor(order)) device.Swap(std::uint16_t(a), std::uint16_t(b));
  }
  const Device::Written written = pass.Commit();
  Names names(context.output.verbose);
  names.BeginBatch();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Prepared &input = files[i].input;
    if (input.source == "-") continue;
    std::error_code error;
    const fs::path source = fs::absolute(input.source, error);
    names.RememberDigest(files[i].later != nullptr ? digests[i] : Names::Digest(input.data), input.name,
                         error ? input.source : source.string(), input.original_size);
  }
  names.EndBatch();
  Report(context.output, Json{{"added", added}, {"units_written", written.units}, {"units_exact", written.exact}},
         lines + "added " + what + (options.fit.enabled ? "; fitting saved " + Human(saved) : "") + "; " +
             Written(written) + "\n");
}

void Remove(Context &context, std::vector<std::uint16_t> requested) {
  Device &device = context.device;
  if (context.output.dry_run) device.RequireSoundTables(context.force);
  const std::vector<std::uint16_t> numbers = CheckedOnce(device, std::move(requested));
  const std::string what = std::string(numbers.size() == 1 ? "file " : "files ") + List(numbers);
  if (context.output.dry_run) {
    const unsigned left = device.FileCount() - static_cast<unsigned>(numbers.size());
    Report(context.output, Json{{"deleted", numbers}, {"files", left}},
           "would delete " + what + ", leaving " + Plural(left, "file", "files") + "; nothing written\n");
    return;
  }
  EditPass pass(context);
  // Highest first: deleting a file renumbers the files behind it.
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) device.Delete(*n);
  const Device::Written written = pass.Commit();
  std::string text = "deleted " + what + "; " + Written(written) + "\n";
  // Numbers are positions: the files behind the first one deleted have moved up.
  if (numbers.front() < device.FileCount())
    text += Format("files from %u on are numbered anew (zolt ls shows them)\n", unsigned{numbers.front()});
  Report(context.output,
         Json{{"deleted", numbers},
              {"files", device.FileCount()},
              {"units_written", written.units},
              {"units_exact", written.exact}},
         text);
}

void Swap(Context &context, std::uint16_t a, std::uint16_t b) {
  Device &device = context.device;
  device.CheckNumber(a);
  device.CheckNumber(b);
  const Json swapped = Json::array({a, b});
  if (a == b) {
    Report(context.output, Json{{"swapped", swapped}, {"units_written", 0}, {"units_exact", true}},
           Format("file %u stays where it is; nothing written\n", unsigned{a}));
    return;
  }
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, Json{{"swapped", swapped}},
           Format("would swap files %u and %u; nothing written\n", unsigned{a}, unsigned{b}));
    return;
  }
  EditPass pass(context);
  device.Swap(a, b);
  const Device::Written written = pass.Commit();
  Report(context.output, Json{{"swapped", swapped}, {"units_written", written.units}, {"units_exact", written.exact}},
         Format("swapped files %u and %u; %s\n", unsigned{a}, unsigned{b}, Written(written).c_str()));
}

void Clear(Context &context) {
  Device &device = context.device;
  const unsigned before = device.FileCount();
  std::vector<unsigned> numbers(before);
  for (unsigned n = 0; n < before; ++n) numbers[n] = n;
  const std::string what = "all " + Plural(before, "file", "files");
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, Json{{"deleted", numbers}, {"files", 0}}, "would delete " + what + "; nothing written\n");
    return;
  }
  EditPass pass(context);
  device.DeleteAll();
  const Device::Written written = pass.Commit();
  Report(context.output,
         Json{{"deleted", numbers}, {"files", 0}, {"units_written", written.units}, {"units_exact", written.exact}},
         "deleted " + what + "; " + Written(written) + "\n");
}

namespace {

// Puts file `from` at position `to`, the files between moving one place towards where it was.
void Move(Context &context, std::uint16_t from, std::uint16_t to) {
  Device &device = context.device;
  device.CheckNumber(from);
  device.CheckNumber(to);
  const Json moved = {{"moved", from}, {"to", to}};
  if (from == to) {
    Json document = moved;
    document["units_written"] = 0;
    document["units_exact"] = true;
    Report(context.output, document, Format("file %u stays where it is; nothing written\n", unsigned{from}));
    return;
  }
  const unsigned low = std::min(from, to) + (from < to ? 1 : 0), high = std::max(from, to) - (from > to ? 1 : 0);
  const int shift = from < to ? -1 : 1;
  const std::string others = low == high ? "file " + std::to_string(low) + " becomes " + std::to_string(low + shift)
                                         : "files " + std::to_string(low) + " to " + std::to_string(high) + " become " +
                                               std::to_string(low + shift) + " to " + std::to_string(high + shift);
  const std::string what = Format("file %u to %u (%s)", unsigned{from}, unsigned{to}, others.c_str());
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, moved, "would move " + what + "; nothing written\n");
    return;
  }
  EditPass pass(context);
  for (unsigned k = from; k != to; k = from < to ? k + 1 : k - 1)
    device.Swap(static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(from < to ? k + 1 : k - 1));
  const Device::Written written = pass.Commit();
  Json document = moved;
  document["units_written"] = written.units;
  document["units_exact"] = written.exact;
  Report(context.output, document, "moved " + what + "; " + Written(written) + "\n");
}

// Puts every file at a new place: `order` holds the current numbers in their new order, each
// file once. Swaps bring each position its file in turn, all in one commit.
void Order(Context &context, const std::vector<std::uint16_t> &order) {
  Device &device = context.device;
  const std::uint16_t count = device.FileCount();
  for (std::uint16_t n : order) device.CheckNumber(n);
  if (order.size() != count)
    throw Failure("order needs every file's number once, in its new place: the device holds " +
                  Plural(count, "file", "files") + ", " + std::to_string(order.size()) + " given");
  std::vector<std::uint16_t> now(count);  // now[place]: the file there, by its number before
  for (std::uint16_t n = 0; n < count; ++n) now[n] = n;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> swaps;
  for (std::uint16_t place = 0; place < count; ++place) {
    if (now[place] == order[place]) continue;
    std::uint16_t from = place;
    while (now[from] != order[place]) ++from;
    swaps.emplace_back(place, from);
    std::swap(now[place], now[from]);
  }
  unsigned moved = 0;
  for (std::uint16_t place = 0; place < count; ++place) moved += order[place] != place;
  std::string list;
  for (std::uint16_t n : order) list += (list.empty() ? "" : ", ") + std::to_string(n);
  const Json document = {{"order", order}, {"moved", moved}};
  if (swaps.empty()) {
    Json same = document;
    same["units_written"] = 0;
    same["units_exact"] = true;
    Report(context.output, same, "the files are in that order already; nothing written\n");
    return;
  }
  const std::string what = Plural(moved, "file", "files") + " to new places, in the order " + list;
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, document, "would move " + what + "; nothing written\n");
    return;
  }
  EditPass pass(context);
  for (const auto &[a, b] : swaps) device.Swap(a, b);
  const Device::Written written = pass.Commit();
  Json done = document;
  done["units_written"] = written.units;
  done["units_exact"] = written.exact;
  Report(context.output, done, "moved " + what + "; " + Written(written) + "\n");
}

void ForceFlag(CLI::App &command, Invocation &invocation) {
  command.add_flag("--force", invocation.force, "edit a device whose file table the check finds damaged");
}

struct AddCommand final : Command {
  std::vector<std::string> paths;
  std::vector<AddInput> inputs;
  bool recursive = false, all_files = false;
  AddOptions options;
  std::uint16_t at = 0;
  CLI::Option *at_option = nullptr;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("FILE", paths, "files to add; a directory adds its files in name order, - standard input")
        ->required()
        ->type_name("FILE");
    command.add_flag("-r,--recursive", recursive, "with a directory, the files of its subdirectories too");
    command.add_flag("--all-files", all_files,
                     "with a directory, hidden files and system junk (.DS_Store, Thumbs.db) too");
    DefineFitOptions(command, options.fit);
    at_option = command.add_option("--at", at, "the number the first new file takes; the files from there move up")
                    ->transform(Decimal());
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be added; write nothing");
    command.add_flag("--json", invocation.output.json, "one JSON object: the files added and the units written");
    ForceFlag(command, invocation);
    Examples(command, {"zolt add photo.jpg", "zolt add one.png two.png three.png", "zolt add --fit photos/",
                       "zolt add --fit=cover --quality 90 IMG_1030.JPG", "zolt add --at 0 title.jpg",
                       "zolt add -r pictures/", "convert in.png jpg:- | zolt add -", "zolt add --dry-run pictures/"});
  }
  // Directories become their files, and the inputs are opened or read, before the device is
  // touched (and its lock taken).
  void Prepare(Invocation &) override {
    inputs = ReadAddInputs(ExpandAddInputs(paths, recursive, all_files), options.fit.enabled);
    if (at_option->count() != 0) options.at = at;
  }
  int Run(Context &context) override {
    Add(context, std::move(inputs), options);
    return 0;
  }
};

struct RemoveCommand final : Command {
  std::vector<std::string> words;
  std::vector<std::uint16_t> numbers;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("N", words, "file numbers: 3, a range 10-12, a list 1,4,7")->required();
    command.add_flag("--json", invocation.output.json, "one JSON object: the numbers deleted and the units written");
    ForceFlag(command, invocation);
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be deleted; write nothing");
    Examples(command, {"zolt rm 3", "zolt rm 0 1 2", "zolt rm 10-12 15", "zolt rm --dry-run 0 1 2"});
  }
  void Prepare(Invocation &) override { numbers = FileNumbers(words); }
  int Run(Context &context) override {
    Remove(context, numbers);
    return 0;
  }
};

struct SwapCommand final : Command {
  std::uint16_t a = 0, b = 0;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("A", a, "file number")->required()->transform(Decimal());
    command.add_option("B", b, "file number")->required()->transform(Decimal());
    command.add_flag("--json", invocation.output.json, "one JSON object: the two numbers and the units written");
    ForceFlag(command, invocation);
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be swapped; write nothing");
    Examples(command, {"zolt swap 0 4"});
  }
  int Run(Context &context) override {
    Swap(context, a, b);
    return 0;
  }
};

struct MoveCommand final : Command {
  std::uint16_t from = 0, to = 0;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("N", from, "file number")->required()->transform(Decimal());
    command.add_option("TO", to, "its new number")->required()->transform(Decimal());
    command.add_flag("--json", invocation.output.json, "one JSON object: the move and the units written");
    ForceFlag(command, invocation);
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would move; write nothing");
    Examples(command, {"zolt move 5 0", "zolt move --dry-run 0 9"});
  }
  int Run(Context &context) override {
    Move(context, from, to);
    return 0;
  }
};

struct ClearCommand final : Command {
  bool yes = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json, "one JSON object: the numbers deleted and the units written");
    ForceFlag(command, invocation);
    command.add_flag("-y,--yes", yes, "delete without asking; needed where no terminal can be asked");
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be deleted; write nothing");
    Examples(command, {"zolt clear", "zolt clear --yes", "zolt clear --dry-run"});
  }
  int Run(Context &context) override {
    const unsigned count = context.device.FileCount();
    if (!context.output.dry_run) {
      // Damaged tables are refused before the question, not after its answer.
      if (!context.force) context.device.RequireSoundTables(false);
      // With no file to lose there is nothing to ask.
      if (count != 0 && !Confirm("delete all " + Plural(count, "file", "files") + " on the device?", yes))
        throw Failure("not confirmed; nothing deleted");
    }
    Clear(context);
    return 0;
  }
};

// Finishes a commit the real device broke off, from the copy kept on disk, once the device is
// back: it must be the same device (identity, geometry, ProtectedNum, the units the commit left
// alone), and the commit is read back like any other.
struct ResumeCommand final : Command {
  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json,
                     "one JSON object: whether a commit was kept, its units and the units written");
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be written; write nothing");
    Examples(command, {"zolt resume", "zolt resume --dry-run", "zolt resume --json"});
  }
  int Run(Context &context) override {
    Device &device = context.device;
    const std::string &path = device.Guarded().kept_path;
    // Nothing kept is a finished state, not a failure: a script asks and goes on.
    const Json nothing = {{"resumed", false}, {"kept", path.empty() ? Json(nullptr) : Json(path)}};
    if (path.empty()) {
      Report(context.output, nothing, Format("nothing to resume: %s keeps no commit\n", platform::DeviceName().c_str()));
      return 0;
    }
    KeptCommit commit;
    std::string error;
    switch (LoadKeptCommit(path, &commit, &error)) {
      case KeptState::kNone:
        Report(context.output, nothing, "nothing to resume: no unfinished commit is kept for this device\n");
        return 0;
      case KeptState::kDamaged:
        throw Failure(error + "; it is left where it is: check the device (zolt check), then move it away");
      case KeptState::kLoaded: break;
    }
    const unsigned units = static_cast<unsigned>(commit.units.size());
    if (context.output.dry_run) {
      Report(context.output, Json{{"resumed", false}, {"kept", path}, {"units", units}},
             Format("would finish the commit kept in %s: %s; nothing written\n", path.c_str(),
                    Plural(units, "erase unit", "erase units").c_str()));
      return 0;
    }
    const Device::Written written = device.Resume(commit);
    device.Drop();
    Report(context.output,
           Json{{"resumed", true},
                {"kept", path},
                {"units", units},
                {"files", device.FileCount()},
                {"units_written", written.units},
                {"units_exact", written.exact}},
           Format("finished the commit kept in %s: the device holds %s; %s\n", path.c_str(),
                  Plural(device.FileCount(), "file", "files").c_str(), Written(written).c_str()));
    return 0;
  }
};

struct OrderCommand final : Command {
  std::vector<std::string> words;
  std::vector<std::uint16_t> order;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("N", words, "every file's number, in its new order (ranges such as 9-0 count down)")->required();
    command.add_flag("--json", invocation.output.json, "one JSON object: the order and the units written");
    ForceFlag(command, invocation);
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would move; write nothing");
    Examples(command, {"zolt order 2 0 1", "zolt order 4-0", "zolt order 1 0 2-9", "zolt order --dry-run 3 2 1 0"});
  }
  // A file named twice is wrong whatever the device holds.
  void Prepare(Invocation &) override {
    order = FileNumbers(words);
    std::vector<bool> seen(0x10000);
    for (std::uint16_t n : order) {
      if (seen[n]) throw UsageError("order names file " + std::to_string(n) + " twice; every file goes in one place");
      seen[n] = true;
    }
  }
  int Run(Context &context) override {
    Order(context, order);
    return 0;
  }
};

constexpr CommandRow kRows[] = {
    Row<AddCommand>("add", "add files in the order given, then write them to the device", Needs::kEdit),
    Row<RemoveCommand>("rm", "delete files by number", Needs::kEdit),
    Row<SwapCommand>("swap", "exchange the places of two files", Needs::kEdit),
    Row<ClearCommand>("clear", "delete every file (asks first on a terminal)", Needs::kEdit),
    Row<MoveCommand>("move", "put file N at position TO, the files between moving up or down one place", Needs::kEdit),
    Row<OrderCommand>("order", "put every file in a new order, given as the files' numbers in that order", Needs::kEdit),
    Row<ResumeCommand>("resume", "finish a commit the device broke off (unplugged), kept on disk until it is back",
                       Needs::kEdit),
};

}  // namespace

const Family kEditing{kRows};

}  // namespace zoltcli
