// The picture commands: sync (the device made to hold a folder's pictures) and sort. Each works
// out everything it will do before the first change and ends in one commit, or in none when
// nothing is to change.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "edit_pass.h"
#include "folder.h"
#include "inputs.h"
#include "json_out.h"
#include "order.h"
#include "output.h"
#include "pictures.h"
#include "text.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

namespace fs = std::filesystem;

// The swaps that give `order`, made on the device (not yet committed).
void Reorder(Device &device, const std::vector<unsigned> &order) {
  // Entry i of the order is the present number of the file that is to end at position i, so {2, 0,
  // 1} puts file 2 first. The caller has an EditPass open and commits afterwards.
  for (auto [a, b] : zoltpic::SwapsFor(order)) device.Swap(std::uint16_t(a), std::uint16_t(b));
}

// Rounds up to whole clusters: with 4096-byte clusters, 4096 bytes take 1 and 4097 take 2. A
// cluster size of zero gives 0 instead of a division by zero.
std::uint64_t Clusters(std::uint64_t size, std::uint32_t cluster_size) {
  return cluster_size != 0 ? (size + cluster_size - 1) / cluster_size : 0;
}

// Run reads the whole folder into memory, plans by content digest, checks for room, and only then
// opens an EditPass. Each Failure thrown in Run itself comes before the first Delete, Add or Swap,
// which is why the messages can say that nothing changed.
struct SyncCommand final : Command {
  std::string dir;
  FitChoice fit;
  bool all_files = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("DIR", dir, "the folder whose pictures the device is to hold, in name order")->required();
    DefineFitOptions(command, fit);
    command.add_flag("--all-files", all_files, "hidden files and system junk (.DS_Store, Thumbs.db) count too");
    command.add_flag("--dry-run", invocation.output.dry_run, "say what would be added, removed and reordered");
    command.add_flag("--json", invocation.output.json, "one JSON object: the plan, and the units written");
    command.add_flag("--force", invocation.force, "edit a device whose file table the check finds damaged");
    Examples(command,
             {"zolt sync ~/Pictures/frame", "zolt sync --fit photos/", "zolt sync --fit=cover --dry-run photos/"});
  }

  int Run(Context &context) override {
    Device &device = context.device;
    const ZOLT1_Geometry &geometry = device.Geometry();
    zoltpic::FolderListing listing;
    try {
      listing = zoltpic::ListFolder(fs::u8path(dir), all_files);
    } catch (const fs::filesystem_error &error) {
      throw Failure("cannot read " + dir + ": " + error.code().message());
    }
    // Notes go to stderr, so that with --json standard output carries nothing but the object.
    if (!listing.Note().empty() && !context.output.quiet)
      std::fprintf(stderr, "zolt: %s: %s\n", dir.c_str(), PrintableName(listing.Note()).c_str());
    // The folder's pictures, read and (with --fit) fitted: what the device is to hold.
    std::vector<Prepared> wanted;
    std::vector<std::string> skipped;
    for (const zoltpic::FolderEntry &entry : listing.files) {
      bool over = false;
      // A file over the limit ends the sync instead of being skipped: going on without it would
      // remove or leave out a picture that the folder does hold.
      std::vector<std::uint8_t> data = ReadUpTo(entry.path.string(), kMostInput, &over);
      if (over) throw Failure(entry.path.string() + ": larger than " + Human(kMostInput) + "; nothing changed");
      // Judged by the bytes, not by the file's extension. A file that is no picture is noted and
      // passed over.
      if (zoltpic::SniffFormat(data.data(), data.size()) == zoltpic::Format::Unknown) {
        skipped.push_back(entry.name);
        continue;
      }
      // The qualifier is needed, because the member Prepare that commands inherit would hide the
      // free function here. The bytes are moved in, so from here on input.data is the picture and
      // data must not be used.
      Prepared input = zoltcli::Prepare(entry.name, entry.path.string(), std::move(data), fit, geometry.PanelWidth,
                                        geometry.PanelHeight);
      // Tested after Prepare, since it is the prepared size that must fit: a picture too large as
      // it stands may pass once --fit has made it smaller.
      if (input.data.size() > kMaxFileSize)
        throw Failure(entry.path.string() + ": " + Size(input.data.size()) +
                      ", more than a file on the device can hold");
      // The folder's order is kept, and the indexes in plan.add refer to this vector.
      wanted.push_back(std::move(input));
    }
    if (!skipped.empty() && !context.output.quiet)
      std::fprintf(stderr, "zolt: %s: %s not pictures, not synced (%s%s)\n", dir.c_str(),
                   Plural(skipped.size(), "file", "files").c_str(), PrintableName(skipped.front()).c_str(),
                   skipped.size() > 1 ? ", ..." : "");
    // What the device holds, by content.
    std::vector<std::string> on_device, wanted_digests;
    std::vector<std::uint32_t> device_sizes;
    // Reads each file in full. Comparing by content means that a picture renamed in the folder
    // still matches its copy on the device. The sizes are kept for the reckoning of free space
    // below.
    for (std::uint16_t n = 0; n < device.FileCount(); ++n) {
      on_device.push_back(Names::Digest(device.Read(n)));
      device_sizes.push_back(device.FileSize(n));
    }
    // The digest is of the prepared bytes, so with --fit the device is compared with the fitted
    // pictures, not with the originals.
    for (const Prepared &input : wanted) wanted_digests.push_back(Names::Digest(input.data));
    // plan.remove holds device file numbers and plan.add indexes into wanted. plan.order uses the
    // numbering that exists once the removals and additions are done.
    const zoltpic::SyncPlan plan = zoltpic::PlanSync(on_device, wanted_digests);
    // Room: the files that stay and the new ones, in whole clusters, and their table entries.
    std::uint64_t free_after = device.FreeBytes(), needed = 0;
    // A removed file gives back whole clusters: 5000 bytes in 4096-byte clusters free 8192.
    // Counting them before the new files are charged matches the edits below, where Delete comes
    // before Add.
    for (unsigned n : plan.remove) free_after += Clusters(device_sizes[n], geometry.ClusterSize) * geometry.ClusterSize;
    for (std::size_t i : plan.add)
      needed += Clusters(wanted[i].data.size(), geometry.ClusterSize) * geometry.ClusterSize;
    // wanted is the final set, kept and added together, so its size is the number of table entries
    // needed after the sync.
    if (wanted.size() > geometry.FileTableSize)
      throw Failure(dir + " holds " + Plural(wanted.size(), "picture", "pictures") + "; the device's file table has " +
                    Plural(geometry.FileTableSize, "entry", "entries") + "; nothing changed");
    // New pictures that take exactly the space left are accepted.
    if (needed > free_after)
      throw Failure("not enough free space: the new pictures take " + Size(needed) + ", the device would have " +
                    Size(free_after) + " free" +
                    (fit.enabled ? "" : " (--fit makes pictures for the panel, much smaller)") + "; nothing changed");
    Names names(context.output.verbose);
    // "N  NAME" for each picture added, where it ends up; the JSON of the same.
    Json added = Json::array();
    std::string lines;
    for (std::size_t k = 0; k < plan.add.size(); ++k) {
      const Prepared &input = wanted[plan.add[k]];
      // The number an added file has before the reordering: removals close the gaps and additions
      // go to the end. With 5 files on the device and 2 removed, the first addition is number 3
      // and the second is 4.
      const unsigned appended_as = unsigned(on_device.size() - plan.remove.size() + k);
      // Where that number stands in plan.order is the final position: in {3, 0, 1, 4, 2}, file 3
      // ends at 0 and file 4 at 3.
      const std::size_t position = std::find(plan.order.begin(), plan.order.end(), appended_as) - plan.order.begin();
      Json file{{"number", position}, {"name", input.name}, {"size", input.data.size()}};
      if (input.what == Prepared::What::kFitted) file["original_size"] = input.original_size;
      added.push_back(file);
      lines += Format("%5zu  %s  (%s)\n", position, PrintableName(input.name).c_str(), Became(input).c_str());
    }
    // One shape for all three outcomes, so that a script reads the same keys whether the sync
    // wrote, had nothing to do or was a dry run. Only the units differ.
    const auto document = [&](unsigned long units, bool exact) {
      return Json{{"kept", wanted.size() - plan.add.size()},
                  {"added", added},
                  {"removed", plan.remove},
                  {"units_written", units},
                  {"units_exact", exact}};
    };
    const std::string counts = Format("%zu kept, %zu added, %zu removed", wanted.size() - plan.add.size(),
                                      plan.add.size(), plan.remove.size());
    // Returns before an EditPass exists, so a folder already in sync causes no commit.
    if (!plan.Changes()) {
      // Names may have changed (a renamed file): the catalogue follows the folder.
      if (!context.output.dry_run)
        for (const Prepared &input : wanted) names.Remember(input.data, input.name, input.source, input.original_size);
      Report(context.output, document(0, true),
             dir + " and the device are in sync (" + Plural(wanted.size(), "picture", "pictures") +
                 "); nothing written\n");
      return 0;
    }
    if (context.output.dry_run) {
      // A dry run opens no EditPass, so it asks for the table check itself. A plan is not shown
      // for a device with damaged tables unless --force is given.
      device.RequireSoundTables(context.force);
      Report(context.output, document(0, true), "would sync " + dir + ": " + counts + "; nothing written\n" + lines);
      return 0;
    }
    EditPass pass(context);
    // Highest number first, because each deletion moves the later files down by one. To remove 1
    // and 3, deleting 1 first would turn old file 3 into 2, and the next Delete would hit old file
    // 4. This relies on plan.remove being in ascending order.
    for (auto n = plan.remove.rbegin(); n != plan.remove.rend(); ++n) device.Delete(std::uint16_t(*n));
    // Must follow the deletions: the check for room counted their clusters as free, and the
    // numbers in plan.order assume they are done.
    for (std::size_t i : plan.add) device.Add(wanted[i].data);
    // Last of the edits, since plan.order refers to the numbers the files have after the deletions
    // and additions.
    Reorder(device, plan.order);
    const Device::Written written = pass.Commit();
    // Names are recorded once Commit has returned, not before. The loop covers the kept pictures
    // too, as one of them may have been renamed in the folder.
    for (const Prepared &input : wanted) names.Remember(input.data, input.name, input.source, input.original_size);
    Report(context.output, document(written.units, written.exact),
           lines + "synced " + dir + ": " + counts + "; " + Written(written) + "\n");
    return 0;
  }

  // 268435456 bytes, the limit on the file as read. kMaxFileSize is applied separately to the
  // prepared result.
  static constexpr std::uint64_t kMostInput = 256ull << 20;  // a picture to fit may be larger than a file on the device
};

// Run builds one key for each file, sorts a list of file numbers by those keys, and hands that
// list to Reorder. The files themselves are moved only by the swaps.
struct SortCommand final : Command {
  std::string by;
  bool reverse = false;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_option("--by", by, "name (as added), size, kind (format), or date (taken, from EXIF)")
        ->required()
        ->check(CLI::IsMember({"name", "size", "kind", "date"}));
    command.add_flag("--reverse", reverse, "largest, latest or last first");
    command.add_flag("--dry-run", invocation.output.dry_run, "show the new order; write nothing");
    command.add_flag("--json", invocation.output.json, "one JSON object: the new order and the units written");
    command.add_flag("--force", invocation.force, "edit a device whose file table the check finds damaged");
    Examples(command, {"zolt sort --by name", "zolt sort --by date", "zolt sort --by size --reverse"});
  }

  int Run(Context &context) override {
    Device &device = context.device;
    const unsigned count = device.FileCount();
    // Each file's key; files without one (no name, no date) go last, in their present order.
    struct Key {
      // number is used for size and text for the other three. missing can be set only for name and
      // date, so size and kind have a key for each file.
      bool missing = false;
      std::string text;
      std::uint64_t number = 0;
    };
    std::vector<Key> keys(count);
    Names names(context.output.verbose);
    for (std::uint16_t n = 0; n < count; ++n) {
      // Sorting by size needs no file contents; the other keys read each file in full.
      if (by == "size") {
        keys[n].number = device.FileSize(n);
        continue;
      }
      const std::vector<std::uint8_t> data = device.Read(n);
      const zoltpic::Header header = zoltpic::ReadHeader(data.data(), data.size());
      if (by == "kind") {
        keys[n].text = zoltpic::FormatName(header.format);
      } else if (by == "date") {
        // The date is compared as text, just as ReadHeader gives it.
        keys[n].missing = !header.taken.has_value();
        keys[n].text = header.taken.value_or("");
      } else {
        // The catalogue is asked by content, so the bytes have to be read even though only the
        // name is wanted.
        const std::optional<std::string> name = names.Of(data);
        keys[n].missing = !name.has_value();
        keys[n].text = name.value_or("");
      }
    }
    std::vector<unsigned> order(count);
    for (unsigned i = 0; i < count; ++i) order[i] = i;
    // Being stable, the sort leaves files with equal keys in their present order, so sorting a
    // second time changes nothing.
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
      const Key &x = keys[a], &y = keys[b];
      // Decided before reverse is looked at, so files without a key come last in both directions.
      if (x.missing != y.missing) return y.missing;
      if (x.missing) return false;
      const bool less = by == "size"   ? x.number < y.number
                        : by == "name" ? zoltpic::NaturalLess(x.text, y.text)
                                       : x.text < y.text;
      // This is less with its operands exchanged, not its negation. The negation would be true for
      // equal keys, which breaks the strict ordering std::stable_sort requires. It also keeps ties
      // in their present order under --reverse.
      const bool greater = by == "size"   ? y.number < x.number
                           : by == "name" ? zoltpic::NaturalLess(y.text, x.text)
                                          : y.text < x.text;
      return reverse ? greater : less;
    });
    unsigned missing = 0;
    for (const Key &key : keys) missing += key.missing;
    if (missing != 0 && !context.output.quiet && !context.output.json)
      std::fprintf(stderr, "zolt: %s without a %s, placed last\n", Plural(missing, "file", "files").c_str(),
                   by == "date" ? "date taken (EXIF)" : "name in the catalogue");
    // order is a permutation of 0 to count - 1, so it is ascending exactly when no file moves. An
    // empty device and a single file end here too.
    const bool changes = !std::is_sorted(order.begin(), order.end());
    std::string text;
    for (unsigned n : order) text += (text.empty() ? "" : " ") + std::to_string(n);
    const auto document = [&](unsigned long units, bool exact) {
      return Json{{"order", order}, {"units_written", units}, {"units_exact", exact}};
    };
    if (!changes) {
      Report(context.output, document(0, true), "the files are already in " + by + " order; nothing written\n");
      return 0;
    }
    if (context.output.dry_run) {
      // As in sync, the dry run asks for the table check itself because it opens no EditPass.
      device.RequireSoundTables(context.force);
      Report(context.output, document(0, true), "would sort by " + by + ": " + text + "; nothing written\n");
      return 0;
    }
    EditPass pass(context);
    Reorder(device, order);
    const Device::Written written = pass.Commit();
    Report(context.output, document(written.units, written.exact),
           "sorted by " + by + ": " + text + "; " + Written(written) + "\n");
    return 0;
  }
};

const CommandRow kRows[] = {
    Row<SyncCommand>("sync", "make the device hold exactly a folder's pictures, in name order, in one write",
                     Needs::kEdit),
    Row<SortCommand>("sort", "order the files by name, size, kind or date, in one write", Needs::kEdit),
};

}  // namespace

const Family kPictures = kRows;

}  // namespace zoltcli
