// The reading commands: info, ls, check and get. They read the device and change nothing,
// so the image is opened for reading only.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backup_manifest.h"
#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "file_kind.h"
#include "json_out.h"
#include "numbers.h"
#include "output.h"
#include "pictures.h"
#include "platform.h"
#include "preview.h"
#include "std_streams.h"
#include "system.h"
#include "text.h"
#include "whole_device.h"
#include "zoltapi.h"

namespace zoltcli {

// The figures are worked out once, before the choice of format, so that the text and the JSON
// agree.
void Info(Context &context) {
  Device &device = context.device;
  const ZOLT1_Geometry &g = device.Geometry();
  // Widened to 64 bits before multiplying, so that neither this product nor the flash size below
  // is reckoned in a narrower type. A unit of 64 KiB gives 65536.
  const std::uint64_t unit_bytes = std::uint64_t{g.UnitSizeKB} * 1024;
  const std::uint64_t flash = unit_bytes * g.UnitCount;
  // The comparison guards an unsigned subtraction: a first data cluster beyond the count would
  // wrap round to a huge number, and gives 0 instead. With 2048 clusters and the first data
  // cluster at 12, the result is 2036.
  const unsigned data_clusters = g.FirstDataCluster < g.ClusterCount ? g.ClusterCount - g.FirstDataCluster : 0;
  // A geometry with a cluster size of zero reports no free clusters instead of dividing by zero.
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
  // The braces give %u the unsigned it expects, and they would stop compiling if the field became
  // a type that does not fit in one.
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

// Gathers everything first and prints afterwards, because the width of the name column depends on
// the longest name.
void List(Context &context, bool kinds, bool with_names) {
  Device &device = context.device;
  const ZOLT1_Geometry &g = device.Geometry();
  const std::uint16_t count = device.FileCount();
  std::vector<std::uint32_t> sizes(count);
  // found and names stay empty when their column was not asked for, so each access to them by
  // index must be behind kinds or with_names.
  std::vector<FileKind> found(kinds ? count : 0);
  std::vector<std::optional<std::string>> names(with_names ? count : 0);
  Names catalogue(context.output.verbose);
  std::uint64_t used = 0;
  for (std::uint16_t n = 0; n < count; ++n) {
    sizes[n] = device.FileSize(n);
    used += sizes[n];
    // A plain ls gets by with the sizes; contents are read only when a kind or a name is wanted.
    // One read serves both.
    if (kinds || with_names) {
      const std::vector<std::uint8_t> data = device.Read(n);
      if (kinds) found[n] = SniffKind(data.data(), data.size());
      if (with_names) names[n] = catalogue.Of(data);
    }
  }
  if (context.output.json) {
    Json files = Json::array();
    for (std::uint16_t n = 0; n < count; ++n) {
      // A null pointer tells FileJson that the kind was not looked at.
      Json file = FileJson(n, sizes[n], kinds ? &found[n] : nullptr);
      if (kinds && found[n].IsPicture()) {
        file["panel"] = PanelFit(found[n], g.PanelWidth, g.PanelHeight);
        file["orientation"] = found[n].orientation;
      }
      // null means that the catalogue has no name for the file. Without --names the key is absent
      // altogether.
      if (with_names) file["name"] = names[n] ? Json(*names[n]) : Json(nullptr);
      files.push_back(file);
    }
    PrintJson(files);
    return;
  }
  // Reached for text output only: with --json an empty device has already printed an empty array.
  if (count == 0) {
    std::printf("no files on %s; %s free (zolt add FILE puts one there)\n", platform::DeviceName().c_str(),
                Human(device.FreeBytes()).c_str());
    return;
  }
  std::printf("%5s %10s %10s%s%s\n", "#", "bytes", "size", with_names ? "  name" : "", kinds ? "  kind" : "");
  // Names in a column as wide as the longest (within reason), so that kinds line up after them.
  std::size_t width = 4;
  // Starts from 4, the width of the heading "name", and stops at 40, so that one very long name
  // does not push the kinds far to the right for the other lines.
  for (const auto &name : names) width = std::max(width, std::min<std::size_t>(name.value_or("-").size(), 40));
  for (std::uint16_t n = 0; n < count; ++n) {
    std::string extra;
    if (with_names) {
      const std::string name = PrintableName(names[n].value_or("-"));
      // Pads only when a kind follows. With a width of 12, a name of 7 bytes gets 5 spaces. A name
      // longer than the width gets none, where the bare unsigned subtraction would wrap.
      extra += "  " + name + (kinds ? std::string(width > name.size() ? width - name.size() : 0, ' ') : "");
    }
    if (kinds) {
      extra += "  " + found[n].Describe();
      const std::string fit = PanelFit(found[n], g.PanelWidth, g.PanelHeight);
      if (!fit.empty()) extra += " (" + fit + ")";
    }
    // The cast matches %lu, since the type behind uint32_t differs between platforms.
    std::printf("%5u %10lu %10s%s\n", unsigned{n}, static_cast<unsigned long>(sizes[n]), Human(sizes[n]).c_str(),
                extra.c_str());
  }
  std::printf("%s, %s in files, %s free\n", Plural(count, "file", "files").c_str(), Human(used).c_str(),
              Human(device.FreeBytes()).c_str());
}

// Returns the command's exit status, 1 when there are problems, whichever output format was
// chosen, so a script need not parse the text.
int Check(Context &context) {
  const std::vector<std::string> problems = context.device.CheckTables();
  if (context.output.json) {
    PrintJson(Json{{"sound", problems.empty()}, {"problems", problems}});
  } else {
    for (const std::string &problem : problems) std::printf("%s\n", problem.c_str());
    if (problems.empty()) {
      // quiet drops the good news only; problems are printed regardless.
      if (!context.output.quiet)
        std::printf("the file and cluster tables are sound (%s)\n",
                    Plural(context.device.FileCount(), "file", "files").c_str());
    } else {
      std::printf(
          "%s: editing commands refuse this device until it is mended (--force edits it anyway, at the "
          "risk of spreading the damage)\n",
          Plural(problems.size(), "problem", "problems").c_str());
    }
  }
  return problems.empty() ? 0 : 1;
}

// An empty out means that -o was not given, and "-" that standard output was asked for by name.
// Both write there, but only the first is refused for binary data on a terminal.
void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out) {
  // Comes before anything is read or opened, so a number refused here leaves an existing output
  // file as it was.
  context.device.CheckNumber(number);
  // A damaged chain still reads (the library follows it as far as it goes), but the bytes may
  // be another file's or too few: the user is told before relying on them.
  for (const std::string &problem : ProblemsOfFile(context.device.CheckTables(), number))
    std::fprintf(stderr, "zolt: warning: file %u may not read back as it was stored: %s; run zolt check\n",
                 unsigned{number}, problem.c_str());
  // Written out from the library's own block: an 8 MB file is not copied once more first.
  const Device::Block block = context.device.ReadBlock(number);
  // Points into block, which owns the bytes and must outlive the writes below.
  const std::uint8_t *data = block.bytes.get();
  const std::size_t size = block.size;
  // Raw bytes on a terminal would be taken as its commands; "-o -" says they are wanted anyway.
  if (!out && StdoutIsTerminal() && !LooksLikeText(data, size))
    throw Failure("file " + std::to_string(number) +
                  " is binary and standard output is a terminal; -o FILE writes it "
                  "to a file, -o - to the terminal anyway");
  if (!out || *out == "-") {
    // Must precede the first byte: on Windows a stream in text mode would write each newline byte
    // as two bytes and spoil the picture.
    platform::BinaryStdout();
    // The flush is part of the test because a full disk or a closed pipe may show only when the
    // buffer is written out. No report follows on this path, as it would mix with the file's
    // bytes.
    if ((size != 0 && std::fwrite(data, 1, size, stdout) != size) || std::fflush(stdout) != 0)
      throw Failure("cannot write file " + std::to_string(number) + " to standard output: " + Reason());
    return;
  }
  // Has to come before the stream is opened: std::ios::trunc empties the target at once, which
  // here would be the very image being read.
  if (platform::IsDeviceFile(*out))
    throw Failure("cannot write " + *out + ": it is the device's own image (" + platform::DeviceName() + ")");
  // An existing file is replaced, unlike in GetInto, which refuses to write over one.
  std::ofstream file(*out, std::ios::binary | std::ios::trunc);
  if (!file) throw Failure("cannot write " + *out + ": " + Reason());
  file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  // Each step runs only while the stream is good, so the first failure is the one reported.
  // Closing before the last test catches errors that appear only when the buffered bytes go out.
  if (file) file.flush();
  if (file) file.close();
  if (!file) throw Failure("cannot write " + *out + ": " + Reason());
  Report(context.output, Json{{"number", number}, {"size", size}, {"output", *out}},
         Format("file %u: %s written to %s\n", unsigned{number}, Size(size).c_str(), out->c_str()));
}

namespace {

// Files into a directory, each under the name a backup gives it ("0003.jpg"), none written over
// a file that is there already.
void GetInto(Context &context, std::vector<std::uint16_t> numbers, const std::string &dir) {
  Device &device = context.device;
  // Each file once, in the order asked.
  std::vector<bool> seen(0x10000);
  // Asking for 3, 1, 3, 2 leaves 3, 1, 2. seen has 65536 entries, one for each value of a 16-bit
  // number, so the index is in range even for numbers not yet checked. It is captured by reference
  // because the algorithm may copy the predicate.
  std::erase_if(numbers, [&seen](std::uint16_t n) {
    const bool again = seen[n];
    seen[n] = true;
    return again;
  });
  // The whole list is checked before the directory is made, so one bad number means that nothing
  // is written.
  for (std::uint16_t n : numbers) device.CheckNumber(n);
  std::error_code error;
  // Makes missing parents as well, and a directory that already exists is no error.
  std::filesystem::create_directories(dir, error);
  if (error || !std::filesystem::is_directory(dir))
    throw Failure("cannot make the directory " + dir + ": " + error.message());
  Json files = Json::array();
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::vector<std::uint8_t> data = device.Read(numbers[i]);
    const FileKind kind = SniffKind(data.data(), data.size());
    const std::string name = BackupName(numbers[i], kind);
    const std::string path = (std::filesystem::path(dir) / name).string();
    // i counts the files finished so far, so a failure on the third of five says "2 of 5 written".
    // Those two stay in the directory.
    const std::string done = " (" + std::to_string(i) + " of " + std::to_string(numbers.size()) + " written)";
    // errno is looked at directly after the failed call, before another call can change it, to
    // tell a name already taken from other failures.
    std::FILE *file = platform::CreateNewFile(path);
    if (file == nullptr && errno == EEXIST) throw Failure(path + " exists; get writes no file over another" + done);
    if (file == nullptr) throw Failure("cannot write " + path + ": " + Reason() + done);
    const bool written = (data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size()) &&
                         std::fflush(file) == 0;
    // Taken before fclose, which may set errno anew and hide why the write failed.
    const std::string reason = written ? "" : Reason();
    // fclose stands first so that it runs even after a failed write; with the operands the other
    // way round, the short circuit would leave the file open. The reason shown is that of the
    // write if it failed, otherwise that of the close.
    if (std::fclose(file) != 0 || !written)
      throw Failure("cannot write " + path + ": " + (written ? Reason() : reason) + done);
    files.push_back({{"number", numbers[i]}, {"name", name}, {"size", data.size()}, {"kind", kind.name}});
    bytes += data.size();
  }
  Report(context.output, Json{{"directory", dir}, {"bytes", bytes}, {"files", files}},
         Format("%s (%llu bytes) written to %s\n", Plural(numbers.size(), "file", "files").c_str(),
                static_cast<unsigned long long>(bytes), dir.c_str()));
}

// -o names a directory when it ends with a slash or is one.
bool IsDirectoryTarget(const std::string &out) {
  // With an error_code, is_directory answers false for a path it cannot examine instead of
  // throwing. So "pictures/" counts as a directory before it exists, while "pictures" does so only
  // once it is there. The test for an empty string must come first, because back() needs a
  // character.
  std::error_code error;
  return !out.empty() && out != "-" &&
         (out.back() == '/' || out.back() == '\\' || std::filesystem::is_directory(out, error));
}

struct InfoCommand final : Command {
  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json, "one JSON object (docs/ZOLT.md)");
    Examples(command, {"zolt info", "zolt info --json"});
  }
  int Run(Context &context) override {
    Info(context);
    return 0;
  }
};

struct ListCommand final : Command {
  bool kinds = false, names = false;
  // Empty when --preview is given without a file, so the text alone cannot tell whether the option
  // was used. Previewing() asks the option's count instead.
  std::string preview;
  CLI::Option *preview_option = nullptr;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json, "a JSON array of {number, size[, kind, width, height]}");
    command.add_flag("-k,--kinds", kinds,
                     "read every file to tell its kind (JPEG, PNG, GIF, BMP, WebP), its pixel size and whether it fits "
                     "the panel");
    command.add_flag("-n,--names", names, "the name each file was added under (zolt's catalogue on this computer)");
    preview_option = command
                         .add_option("--preview", preview,
                                     "also a contact sheet of the pictures: to this PNG, or without one shown on a "
                                     "terminal that shows pictures (kitty's graphics protocol)")
                         ->type_name("FILE")
                         ->expected(0, 1);
    Examples(command,
             {"zolt ls", "zolt ls --kinds", "zolt ls --names", "zolt ls --json", "zolt ls --preview sheet.png"});
  }
  bool Previewing() const { return preview_option != nullptr && preview_option->count() != 0; }
  void Prepare(Invocation &) override {
    // The target is checked in Prepare, which comes before Run, so an unusable one is refused
    // before the listing is printed.
    if (Previewing()) CheckPreviewTarget(preview);
  }
  int Run(Context &context) override {
    List(context, kinds, names);
    if (Previewing()) Preview(context, preview);
    return 0;
  }
};

struct CheckCommand final : Command {
  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json, "one JSON object: {sound, problems}");
    Examples(command, {"zolt check", "zolt check --json"});
  }
  int Run(Context &context) override { return Check(context); }
};

// words holds the arguments as typed. Prepare turns them into numbers, and IntoDirectory and Run
// rely on that having happened.
struct GetCommand final : Command {
  std::vector<std::string> words;
  std::vector<std::uint16_t> numbers;
  std::string out, all_dir;
  // Kept for their count(), which tells an option that was not given from one given an empty
  // value.
  CLI::Option *number_option = nullptr, *out_option = nullptr, *all_option = nullptr;

  void Define(CLI::App &command, Invocation &invocation) override {
    number_option = command.add_option("N", words, "file number; several (3-5, 1,4,7) go into -o DIR/");
    command.add_flag("--json", invocation.output.json, "with -o FILE or --all DIR: one JSON object of what was written");
    out_option = command.add_option("-o,--output", out, "output file, or DIR/ for several; - for standard output")
                     ->type_name("FILE");
    // The exclusions make the parser refuse --all together with N or -o, so numbers is empty
    // whenever --all is used.
    all_option = command.add_option("--all", all_dir, "every file into this new or empty directory, as 0000.jpg, ...")
                     ->type_name("DIR")
                     ->excludes(number_option)
                     ->excludes(out_option);
    Examples(command, {"zolt get 0 -o first.jpg", "zolt get 2 > third.bin", "zolt get 2 -o - | display",
                       "zolt get 3-5 -o pictures/", "zolt get --all pictures/"});
  }
  // Several numbers need a directory; a single one goes into a directory only when -o names one,
  // so "get 3 -o pictures/" takes the GetInto path and gets a backup name.
  bool IntoDirectory() const { return numbers.size() > 1 || (out_option->count() != 0 && IsDirectoryTarget(out)); }
  void Prepare(Invocation &invocation) override {
    if (number_option->count() == 0 && all_option->count() == 0) throw UsageError("get needs N or --all DIR");
    numbers = FileNumbers(words);
    // Refused here, before Run, so that several files are never run together into one output.
    if (numbers.size() > 1 && (out_option->count() == 0 || !IsDirectoryTarget(out)))
      throw UsageError("get of several files needs -o DIR/, a directory to write them into");
    // The file's own bytes are what goes to standard output: a document cannot go there too.
    if (invocation.output.json && all_option->count() == 0 && (out_option->count() == 0 || out == "-") &&
        !IntoDirectory())
      throw UsageError("get --json needs -o FILE or --all DIR; the file's bytes go to standard output");
  }
  int Run(Context &context) override {
    // Must be tested first: with --all there are no numbers, and numbers.front() below needs at
    // least one. Prepare guarantees that one in the other cases.
    if (all_option->count() != 0) return GetAll(context, all_dir);
    if (IntoDirectory())
      GetInto(context, numbers, out);
    else
      Get(context, numbers.front(), out_option->count() != 0 ? std::optional<std::string>(out) : std::nullopt);
    return 0;
  }
};

constexpr CommandRow kRows[] = {
    Row<InfoCommand>("info", "panel, geometry, number of files and free space", Needs::kRead),
    Row<ListCommand>("ls", "one line per file: number, size, and with --kinds what it holds", Needs::kRead),
    Row<GetCommand>("get", "write file N to OUT or to standard output", Needs::kRead),
    Row<CheckCommand>("check", "check the device's file and cluster tables; exit status 1 when damaged", Needs::kRead),
};

}  // namespace

const Family kReading{kRows};

}  // namespace zoltcli
