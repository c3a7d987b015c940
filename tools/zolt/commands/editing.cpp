// The editing commands: add, rm, swap, move and clear. Each reads and checks everything it can
// before the first change, and ends in one commit, or in none when any step fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "edit_pass.h"
#include "inputs.h"
#include "kept_commit.h"
#include "platform.h"
#include "json_out.h"
#include "numbers.h"
#include "output.h"
#include "text.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

namespace fs = std::filesystem;

std::uint64_t ClustersFor(std::uint64_t size, std::uint32_t cluster_size) {
  return (size + cluster_size - 1) / cluster_size;
}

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

// The inputs of `add` as files: a directory stands for the files in it, in name order (with
// `recursive`, those of its subdirectories too, by whole path); "-" is standard input and
// stays. Anything that cannot be read as a file (a FIFO, a dangling link, a device) is refused
// here, before the device is touched.
std::vector<std::string> ExpandAddInputs(const std::vector<std::string> &inputs, bool recursive) {
  std::vector<std::string> files;
  bool stdin_taken = false;
  for (const std::string &input : inputs) {
    if (input == "-") {
      if (stdin_taken) throw Failure("standard input (\"-\") can be added once per command");
      stdin_taken = true;
      files.push_back(input);
      continue;
    }
    std::error_code error;
    if (!fs::is_directory(input, error)) {
      files.push_back(input);  // add reads it and names what is wrong with it
      continue;
    }
    std::vector<fs::path> found;
    const auto consider = [&](const fs::directory_entry &entry) {
      std::error_code e;
      const fs::file_status target = entry.status(e);
      const fs::file_status link = entry.symlink_status(e);
      if (fs::is_directory(target)) {
        // A link to a directory may lead back up; it is left, as find leaves it.
        if (!recursive || fs::is_symlink(link))
          std::fprintf(stderr, "zolt: %s: a directory, skipped%s\n", entry.path().string().c_str(),
                       recursive ? " (a link)" : " (add -r adds what it holds)");
        return;
      }
      if (fs::is_symlink(link) && !fs::exists(target))
        throw Failure(entry.path().string() + ": a dangling symbolic link; nothing added");
      if (!fs::is_regular_file(target))
        throw Failure(entry.path().string() + ": not a regular file (a FIFO, socket or device); nothing added");
      found.push_back(entry.path());
    };
    if (recursive) {
      fs::recursive_directory_iterator walk(input, error), end;
      if (error) throw Failure("cannot read " + input + ": " + error.message());
      for (; walk != end; walk.increment(error)) {
        if (error) break;
        consider(*walk);
      }
    } else {
      fs::directory_iterator list(input, error), end;
      if (error) throw Failure("cannot read " + input + ": " + error.message());
      for (; list != end; list.increment(error)) {
        if (error) break;
        consider(*list);
      }
    }
    if (error) throw Failure("cannot read " + input + ": " + error.message());
    if (found.empty()) throw Failure(input + ": holds no files to add");
    std::sort(found.begin(), found.end());
    for (const fs::path &path : found) files.push_back(path.string());
  }
  return files;
}

std::vector<AddInput> ReadAddInputs(const std::vector<std::string> &paths) {
  std::vector<AddInput> inputs;
  for (const std::string &path : paths) {
    AddInput input;
    input.path = path;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (path != "-" && fs::is_directory(status)) throw Failure(path + ": is a directory");
    if (path != "-" && fs::is_regular_file(status)) {
      // Opened before its size is looked at: a file that cannot be read tells nothing of itself.
      if (!std::ifstream(path, std::ios::binary)) throw Failure("cannot read " + path + ": " + Reason());
      const std::uintmax_t stated = fs::file_size(path, error);
      if (!error && stated > kMaxFileSize)
        throw Failure(path + ": " + Size(stated) + ", more than the " + std::to_string(kMaxFileSize) +
                      " bytes a file on the device can hold");
    } else {
      input.data = ReadUpTo(path, kMaxFileSize, &input.over);
      input.read = true;
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

void Add(Context &context, std::vector<AddInput> inputs) {
  Device &device = context.device;
  // Everything is read and measured before the first change.
  std::vector<std::vector<std::uint8_t>> files;
  std::uint64_t total_bytes = 0;
  for (AddInput &input : inputs) {
    const std::string &path = input.path;
    // No input can take more than the free space left by the ones before it.
    const std::uint64_t free_left = device.FreeBytes() > total_bytes ? device.FreeBytes() - total_bytes : 0;
    const std::uint64_t limit = std::min<std::uint64_t>(kMaxFileSize, free_left);
    bool over = input.over;
    if (input.read) {
      over = over || input.data.size() > limit;
      files.push_back(std::move(input.data));
    } else {
      std::error_code error;
      std::uintmax_t stated = fs::file_size(path, error);
      if (error) stated = 0;
      files.push_back(ReadUpTo(path, limit, &over, stated));
    }
    if (over && limit == kMaxFileSize)
      throw Failure(path + ": more than the " + std::to_string(kMaxFileSize) + " bytes a file on the device can hold");
    if (over)
      throw Failure("not enough free space: " + path + " alone holds more than the " + Size(free_left) +
                    " the device has left for it");
    total_bytes += files.back().size();
  }
  const ZOLT1_Geometry &geometry = device.Geometry();
  const std::uint32_t table_entries = geometry.FileTableSize;
  const std::uint64_t room = table_entries > device.FileCount() ? table_entries - device.FileCount() : 0;
  if (files.size() > room)
    throw Failure("the file table is full: it has " + Plural(table_entries, "entry", "entries") + ", " +
                  std::to_string(device.FileCount()) + " in use, so " + Plural(room, "more file fits", "more files fit") +
                  ", not " + std::to_string(files.size()));
  std::uint64_t clusters = 0;
  for (const auto &data : files) clusters += ClustersFor(data.size(), geometry.ClusterSize);
  const std::uint64_t needed = clusters * geometry.ClusterSize;
  if (needed > device.FreeBytes())
    throw Failure("not enough free space: the files take " + Size(needed) + " in whole clusters, the device has " +
                  Size(device.FreeBytes()) + " free");

  const std::uint16_t first_number = device.FileCount();
  Json added = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i)
    added.push_back(FileJson(static_cast<std::uint16_t>(first_number + i), static_cast<std::uint32_t>(files[i].size())));
  const std::string numbers = files.size() == 1
                                  ? "file " + std::to_string(first_number)
                                  : "files " + std::to_string(first_number) + " to " +
                                        std::to_string(first_number + files.size() - 1);
  const std::string what = Plural(files.size(), "file", "files") + " (" + Size(total_bytes) + ") as " + numbers;
  if (context.output.dry_run) {
    device.RequireSoundTables(context.force);
    Report(context.output, Json{{"added", added}}, "would add " + what + "; nothing written\n");
    return;
  }
  EditPass pass(context);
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
  Report(context.output, Json{{"added", added}, {"units_written", written.units}, {"units_exact", written.exact}},
         "added " + what + "; " + Written(written) + "\n");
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
         Json{{"deleted", numbers}, {"files", device.FileCount()}, {"units_written", written.units},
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
  bool recursive = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("FILE", paths, "files to add; a directory adds its files in name order, - standard input")
        ->required()
        ->type_name("FILE");
    command.add_flag("-r,--recursive", recursive, "with a directory, the files of its subdirectories too");
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be added; write nothing");
    command.add_flag("--json", invocation.output.json, "one JSON object: the files added and the units written");
    ForceFlag(command, invocation);
    Examples(command, {"zolt add photo.jpg", "zolt add one.png two.png three.png", "zolt add -r pictures/",
                       "convert in.png jpg:- | zolt add -", "zolt add --dry-run pictures/"});
  }
  std::vector<AddInput> inputs;
  // Directories become their files, and the inputs are opened or read, before the device is
  // touched (and its lock taken).
  void Prepare(Invocation &) override { inputs = ReadAddInputs(ExpandAddInputs(paths, recursive)); }
  int Run(Context &context) override {
    Add(context, std::move(inputs));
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
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be written; write nothing");
    Examples(command, {"zolt resume", "zolt resume --dry-run"});
  }
  int Run(Context &context) override {
    Device &device = context.device;
    const std::string &path = device.Guarded().kept_path;
    if (path.empty()) {
      if (!context.output.quiet)
        std::printf("nothing to resume: %s keeps no commit\n", platform::DeviceName().c_str());
      return 0;
    }
    KeptCommit commit;
    std::string error;
    switch (LoadKeptCommit(path, &commit, &error)) {
      case KeptState::kNone:
        if (!context.output.quiet) std::printf("nothing to resume: no unfinished commit is kept for this device\n");
        return 0;
      case KeptState::kDamaged:
        throw Failure(error + "; it is left where it is: check the device (zolt check), then move it away");
      case KeptState::kLoaded:
        break;
    }
    if (context.output.dry_run) {
      std::printf("would finish the commit kept in %s: %s; nothing written\n", path.c_str(),
                  Plural(static_cast<unsigned>(commit.units.size()), "erase unit", "erase units").c_str());
      return 0;
    }
    const Device::Written written = device.Resume(commit);
    device.Drop();
    if (!context.output.quiet)
      std::printf("finished the commit kept in %s: the device holds %s; %s\n", path.c_str(),
                  Plural(device.FileCount(), "file", "files").c_str(), Written(written).c_str());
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
