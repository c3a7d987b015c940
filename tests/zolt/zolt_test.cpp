// zolt end to end: every command run as its own process on an emulated device image, so each
// result is what the image file kept, as a user would see it on the next run.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"
#include "firmware.h"
#include "image_file.h"
#include "zoltapi.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

using Result = zolt_test::Outcome;

// Runs zolt with `args`; stderr goes to a pseudo-terminal instead of a pipe when asked.
Result Zolt(const std::vector<std::string> &args, bool stderr_on_terminal = false) {
  std::vector<std::string> argv = {ZOLT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  zolt_test::RunOptions options;
  options.terminal_stderr = stderr_on_terminal;
  return zolt_test::Run(argv, options);
}

Bytes ReadAll(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path &path, const Bytes &data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size);
  for (auto &b : data) b = static_cast<std::uint8_t>(generator());
  return data;
}

// The small preset's geometry, for images the tests write without zolt.
emu::Geometry Small() {
  emu::Geometry g;  // the emulated firmware's defaults are the small preset
  return g;
}

class ZoltTest : public ::testing::Test {
 protected:
  zolt_test::ScratchDir scratch{"zolt_test"};
  const fs::path dir = scratch.path();
  const std::string image = (dir / "device.img").string();

  // zolt on this test's image.
  Result On(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"--image", image});
    return Zolt(args, terminal);
  }
  // A command that must succeed.
  std::string Ok(const std::vector<std::string> &args) {
    const Result run = On(args);
    EXPECT_EQ(run.status, 0) << "zolt " << ::testing::PrintToString(args) << ": " << run.err;
    return run.out;
  }
  std::string Input(const std::string &name, const Bytes &data) {
    const fs::path path = dir / name;
    WriteAll(path, data);
    return path.string();
  }
  // The sizes `ls --json` reports, in file order.
  std::vector<std::size_t> Sizes() {
    const auto listing = nlohmann::json::parse(Ok({"ls", "--json"}));
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ(listing[i].at("number").get<std::size_t>(), i);
      sizes.push_back(listing[i].at("size").get<std::size_t>());
    }
    return sizes;
  }
  Bytes Get(int number) {
    const fs::path out = dir / "got.bin";
    Ok({"get", std::to_string(number), "-o", out.string()});
    return ReadAll(out);
  }
};

TEST_F(ZoltTest, EditingPassesKeepFilesAndOrderAcrossRuns) {
  Ok({"create", image});
  // One cluster and a bit, an exact multiple of the cluster size, empty, and bytes a text
  // stream would mangle.
  const Bytes a = Random(513, 1), b = Random(1024, 2), empty, c = {'\r', '\n', 0, 0x1A, '\n', 0xFF};
  const std::string added = Ok({"add", Input("a", a), Input("b", b), Input("empty", empty), Input("c", c)});
  EXPECT_THAT(added, HasSubstr("added 4 files (1543 bytes) as files 0 to 3"));
  // a, b and c take clusters 64 to 68, all in unit 1; the table unit is written with it.
  EXPECT_THAT(added, HasSubstr("; 2 erase units written"));
  EXPECT_EQ(Sizes(), (std::vector<std::size_t>{513, 1024, 0, 6}));
  EXPECT_EQ(Get(0), a);
  EXPECT_EQ(Get(1), b);
  EXPECT_EQ(Get(2), empty);
  const Result to_stdout = On({"get", "3"});
  EXPECT_EQ(to_stdout.status, 0);
  EXPECT_EQ(Bytes(to_stdout.out.begin(), to_stdout.out.end()), c);

  EXPECT_THAT(Ok({"swap", "0", "3"}), HasSubstr("swapped files 0 and 3; 1 erase unit written"));
  EXPECT_EQ(Sizes(), (std::vector<std::size_t>{6, 1024, 0, 513}));
  EXPECT_EQ(Get(3), a);

  // Numbers name files as they stand before the command, whatever order they are given in.
  EXPECT_THAT(Ok({"rm", "2", "0"}), HasSubstr("deleted files 0, 2; 1 erase unit written"));
  EXPECT_EQ(Sizes(), (std::vector<std::size_t>{1024, 513}));
  EXPECT_EQ(Get(0), b);
  EXPECT_EQ(Get(1), a);

  // The space of deleted files is free again, to the last cluster.
  const Bytes big = Random(512 * 188, 3);
  Ok({"add", Input("big", big)});
  EXPECT_EQ(Get(2), big);

  EXPECT_THAT(Ok({"clear", "--yes"}), HasSubstr("deleted all 3 files"));
  EXPECT_EQ(Sizes(), std::vector<std::size_t>{});
  EXPECT_EQ(nlohmann::json::parse(Ok({"ls", "--json"})), nlohmann::json::array());
  EXPECT_THAT(Ok({"info"}), HasSubstr("free space    98304 bytes (96 KiB), 192 clusters"));
}

TEST_F(ZoltTest, LsPrintsOneLinePerFile) {
  Ok({"create", image});
  EXPECT_EQ(Ok({"ls"}), "no files on image " + image + "; 96.0 KiB free (zolt add FILE puts one there)\n");
  Ok({"add", Input("a", Random(10, 1)), Input("b", Random(2000, 2))});
  EXPECT_EQ(Ok({"ls"}),
            "    #      bytes       size\n"
            "    0         10       10 B\n"
            "    1       2000    2.0 KiB\n"
            "2 files, 2.0 KiB in files, 93.5 KiB free\n");
}

// The geometry comes from the library's mount; info writes nothing.
TEST_F(ZoltTest, InfoReportsTheGeometryAndWritesNothing) {
  Ok({"create", image, "--cluster-size", "1024", "--clusters", "128", "--unit-kb", "16", "--units", "8",
      "--table-entries", "40", "--first-data-cluster", "16", "--panel", "480x272", "--protected-num", "7"});
  Ok({"add", Input("a", Random(1500, 1))});
  const Bytes before = ReadAll(image);
  const std::string info = Ok({"info"});
  EXPECT_EQ(ReadAll(image), before);
  EXPECT_THAT(info, HasSubstr("panel         480 x 272\n"));
  EXPECT_THAT(info, HasSubstr("ProtectedNum  7\n"));
  EXPECT_THAT(info, HasSubstr("flash         131072 bytes (128 KiB) in 8 erase units of 16 KiB\n"));
  EXPECT_THAT(info, HasSubstr("clusters      1024 bytes each; 128 clusters, 112 for file data from cluster 16\n"));
  EXPECT_THAT(info, HasSubstr("file table    40 entries at cluster 0\n"));
  EXPECT_THAT(info, HasSubstr("files         1\n"));
  EXPECT_THAT(info, HasSubstr("free space    112640 bytes (110 KiB), 110 clusters\n"));
}

// The library counts units in a byte; the tool must still say how many it wrote.
TEST_F(ZoltTest, CommitReportsUnitsWrittenBeyond255) {
  // 300 units of 1 KiB, one cluster each: the table in unit 0, file data in units 1 to 299.
  Ok({"create", image, "--cluster-size", "1024", "--clusters", "300", "--unit-kb", "1", "--units", "300",
      "--table-entries", "8", "--first-data-cluster", "1"});
  const Bytes data = Random(299 * 1024, 4);
  EXPECT_THAT(Ok({"add", Input("all", data)}), HasSubstr("; 300 erase units written"));
  EXPECT_EQ(Get(0), data);
}

// Bad input: a one-line message, a non-zero exit status, and the image byte for byte as it was.
TEST_F(ZoltTest, BadInputLeavesTheImageAsItWas) {
  Ok({"create", image});
  Ok({"add", Input("a", Random(700, 1)), Input("b", Random(40, 2))});
  // 189 clusters are free: these two files fit by bytes but need 95 whole clusters each.
  const std::string half_a = Input("half_a", Random(512 * 94 + 256, 3)), half_b = Input("half_b", Random(512 * 94 + 256, 4));
  const std::string too_big_for_field = Input("field", {});
  fs::resize_file(too_big_for_field, 0x1000000);
  std::vector<std::string> add_fourteen = {"add"};
  for (int i = 0; i < 14; ++i) add_fourteen.push_back(Input("n" + std::to_string(i), {}));
  std::vector<std::string> add_fifteen = add_fourteen;
  add_fifteen.push_back(Input("n14", {}));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"add", (dir / "missing").string()}, "cannot read"},
      {{"add", Input("ok", Random(5, 9)), (dir / "missing").string()}, "cannot read"},
      {{"add", (dir / "empty_dir").string()}, "holds no files to add"},
      {{"add", half_a, half_b}, "not enough free space"},
      {{"add", too_big_for_field}, "more than the 16777215 bytes"},
      {add_fifteen, "the file table is full"},
      {{"get", "2"}, "no file 2: the device holds 2 files (0 to 1)"},
      {{"rm", "0", "2"}, "no file 2"},
      {{"swap", "1", "5"}, "no file 5"},
      {{"get", "-1"}, "N"},
      {{"get", "65536"}, "N"},
      {{"clock", "--set", "2009-02-29 10:00:00"}, "not a clock time"},
      {{"clock", "--set", "2009-03-21 24:00:00"}, "not a clock time"},
      {{"clock", "--weekday", "3"}, "--set"},
  };
  fs::create_directory(dir / "empty_dir");
  const Bytes before = ReadAll(image);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result run = On(c.args);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadAll(image), before);
  }
  // The checks count exactly: one half fits, the other then lacks one cluster, and the table
  // takes entries up to its last one.
  Ok({"add", half_a});
  EXPECT_THAT(On({"add", half_b}).err, HasSubstr("not enough free space"));
  Ok(std::vector<std::string>(add_fourteen.begin(), add_fourteen.end() - 1));
  EXPECT_EQ(Sizes().size(), 16u);
}

TEST_F(ZoltTest, DamagedImagesAndMissingDevicesAreRefusedUntouched) {
  struct Case {
    std::string name;
    std::function<void(const std::string &)> make;
    std::string message;
    bool clock_refused = true;  // setting the clock needs the device, not its file system
  };
  const auto write_image = [](const emu::Geometry &g, const std::string &vendor, const std::string &product) {
    return [=](const std::string &path) {
      std::string error;
      ASSERT_TRUE(emu::CreateImage(path, g, vendor, product, &error)) << error;
    };
  };
  emu::Geometry no_cluster_size = Small();
  no_cluster_size.ClusterSize = 0;
  const std::vector<Case> cases = {
      {"cut short", [&](const std::string &path) {
         write_image(Small(), "OVRA", "Pelnavio Display")(path);
         fs::resize_file(path, fs::file_size(path) - 1);
       }, "does not match its geometry"},
      {"not an image", [](const std::string &path) { WriteAll(path, Bytes(4096, 'x')); }, "is not a device image"},
      {"another disk", write_image(Small(), "ACME", "Plain Disk"), "no device found"},
      {"unmountable geometry", write_image(no_cluster_size, "OVRA", "Pelnavio Display"), "cannot be mounted", false},
  };
  const std::string input = Input("a", Random(100, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make(image);
    const Bytes before = ReadAll(image);
    std::vector<std::vector<std::string>> commands = {{"info"}, {"ls"}, {"add", input}, {"clear"}};
    if (c.clock_refused) commands.push_back({"clock", "--now"});
    for (const std::vector<std::string> &args : commands) {
      const Result run = On(args);
      EXPECT_EQ(run.status, 1) << args[0];
      EXPECT_THAT(run.err, HasSubstr(c.message)) << args[0];
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_EQ(ReadAll(image), before);
  }
  const Result missing = Zolt({"--image", (dir / "absent.img").string(), "ls"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open image"));
}

// create accepts exactly the geometries the library mounts: each row is checked against zolt
// create and, through an image written without zolt, against the library itself.
TEST_F(ZoltTest, CreateAcceptsExactlyWhatTheLibraryMounts) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    bool mounts;
  };
  const std::vector<Row> rows = {
      {"small preset", {}, true},
      {"realistic preset", {"--preset", "realistic"}, true},
      {"unit of 0 KiB", {"--unit-kb", "0"}, false},
      {"unit of 65 KiB", {"--unit-kb", "65", "--units", "2"}, false},
      {"unit of 64 KiB", {"--unit-kb", "64", "--units", "2", "--first-data-cluster", "128"}, true},
      {"cluster size 0", {"--cluster-size", "0"}, false},
      {"cluster size not dividing the unit", {"--cluster-size", "3000", "--clusters", "40", "--first-data-cluster", "11"}, false},
      {"clusters beyond the flash", {"--clusters", "257"}, false},
      {"table area filling its unit exactly", {"--table-entries", "4032"}, true},
      {"table area one entry over its unit", {"--table-entries", "4033"}, false},
      {"table cluster beyond the flash", {"--table-cluster", "256"}, false},
      {"table in unit 1, data behind it", {"--table-cluster", "64", "--first-data-cluster", "66"}, true},
      {"data before the table's unit", {"--table-cluster", "64", "--first-data-cluster", "10"}, false},
      {"data overlapping the table area", {"--first-data-cluster", "1"}, false},
      {"data right behind the table area", {"--first-data-cluster", "2"}, true},
      {"first data cluster 0", {"--first-data-cluster", "0", "--table-cluster", "200"}, false},
      {"no data cluster at all", {"--first-data-cluster", "256"}, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = (dir / "made.img").string();
    fs::remove(path);
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Result created = Zolt(args);
    EXPECT_EQ(created.status, row.mounts ? 0 : 1) << created.err;
    EXPECT_EQ(fs::exists(path), row.mounts);
    if (!row.mounts) EXPECT_THAT(created.err, HasSubstr("unusable geometry"));
    else EXPECT_EQ(Zolt({"--image", path, "info"}).status, 0);

    // The same geometry written directly, as another tool might.
    if (!row.options.empty() && row.options[0] == "--preset") continue;
    emu::Geometry g = Small();
    for (std::size_t i = 0; i + 1 < row.options.size(); i += 2) {
      const auto value = static_cast<std::uint16_t>(std::stoul(row.options[i + 1]));
      const std::string &option = row.options[i];
      if (option == "--unit-kb") g.UnitSizeKB = value;
      if (option == "--units") g.UnitCount = value;
      if (option == "--cluster-size") g.ClusterSize = value;
      if (option == "--clusters") g.ClusterCount = value;
      if (option == "--table-entries") g.FileTableSize = value;
      if (option == "--table-cluster") g.TableCluster = value;
      if (option == "--first-data-cluster") g.FirstDataCluster = value;
    }
    if (g.UnitSizeKB == 0) continue;  // no flash to write: nothing the library could be shown
    const std::string direct = (dir / "direct.img").string();
    std::string error;
    ASSERT_TRUE(emu::CreateImage(direct, g, "OVRA", "Pelnavio Display", &error)) << error;
    const Result mounted = Zolt({"--image", direct, "info"});
    EXPECT_EQ(mounted.status, row.mounts ? 0 : 1) << mounted.err;
  }
}

TEST_F(ZoltTest, CreateRefusesToReplaceAnImageWithoutForce) {
  Ok({"create", image});
  Ok({"add", Input("a", Random(10, 1))});
  const Result again = Zolt({"create", image, "--preset", "realistic"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("--force"));
  EXPECT_EQ(Sizes().size(), 1u);
  EXPECT_EQ(Zolt({"create", image, "--preset", "realistic", "--force"}).status, 0);
  EXPECT_EQ(fs::file_size(image), emu::kImageHeaderBytes + 8u * 1024 * 1024);
  EXPECT_EQ(Sizes().size(), 0u);
  // A preset is a whole geometry: mixing it with geometry options is a usage error.
  EXPECT_EQ(Zolt({"create", (dir / "x.img").string(), "--preset", "small", "--units", "8"}).status, 2);
}

TEST_F(ZoltTest, ClockPacksTheTimeTheDeviceKeeps) {
  Ok({"create", image});
  const auto clock_bytes = [&] {
    const Bytes all = ReadAll(image);
    return Bytes(all.begin() + emu::kImageClockOffset, all.begin() + emu::kImageClockOffset + 8);
  };
  // Century, year, month, day; hour, minute, second, weekday (21 March 2009 was a Saturday).
  EXPECT_THAT(Ok({"clock", "--set", "2009-03-21 14:05:00"}), HasSubstr("2009-03-21 14:05:00, Saturday (weekday 6)"));
  EXPECT_EQ(clock_bytes(), (Bytes{20, 9, 3, 21, 14, 5, 0, 6}));
  Ok({"clock", "--set", "2024-02-29 23:59:59", "--weekday", "0"});
  EXPECT_EQ(clock_bytes(), (Bytes{20, 24, 2, 29, 23, 59, 59, 0}));

  // Without --set or --now the clock is only shown, never set.
  const Bytes before = ReadAll(image);
  EXPECT_THAT(Ok({"clock"}), HasSubstr("zolt clock --now sets the device clock to it"));
  EXPECT_EQ(ReadAll(image), before);

  // --now: the host's local time, a real date, with the weekday it falls on.
  Ok({"clock", "--now"});
  const Bytes now = clock_bytes();
  std::tm date{};
  date.tm_year = now[0] * 100 + now[1] - 1900;
  date.tm_mon = now[2] - 1;
  date.tm_mday = now[3];
  date.tm_hour = 12;
  ASSERT_NE(std::mktime(&date), -1);
  EXPECT_EQ(date.tm_mday, now[3]);  // mktime normalises an impossible day away
  EXPECT_EQ(date.tm_wday, now[7]);
  EXPECT_LE(now[4], 23);
}

TEST_F(ZoltTest, TraceGoesToStandardErrorOnlyWhenAsked) {
  Ok({"create", image});
  const Result plain = On({"ls"});
  EXPECT_EQ(plain.err, "");
  const Result traced = On({"--trace", "add", Input("a", Random(600, 1))});
  EXPECT_EQ(traced.status, 0);
  EXPECT_THAT(traced.err, HasSubstr("\n>>>'ZOLT1_Detect'>>>\n"));
  EXPECT_THAT(traced.err, HasSubstr("add file no[0], size = 600\n"));
  EXPECT_THAT(traced.err, HasSubstr("Update EraseUnit[1] to device...\n"));
  EXPECT_THAT(traced.out, Not(HasSubstr(">>>")));
  // The only files added are the user's: no trial edit measures the device.
  EXPECT_THAT(traced.err, Not(HasSubstr("add file no[1]")));
  EXPECT_THAT(traced.err, Not(HasSubstr("size = 0\n")));
}

TEST_F(ZoltTest, ProgressBarOnlyOnATerminal) {
  Ok({"create", image});
  const std::vector<std::string> add = {"add", Input("a", Random(5000, 1)), Input("b", Random(5000, 2))};
  const Result piped = On(add);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  const Result terminal = On(add, true);
  EXPECT_EQ(terminal.status, 0);
  EXPECT_THAT(terminal.err, HasSubstr("adding ["));
  EXPECT_THAT(terminal.err, HasSubstr("] 100%"));
  EXPECT_THAT(terminal.err, HasSubstr("writing ["));
  EXPECT_EQ(Sizes(), (std::vector<std::size_t>{5000, 5000, 5000, 5000}));
}

}  // namespace

namespace {

// Damaged tables, made by hand in the image file: zolt check names each problem, and no edit
// changes a byte of the image unless --force.
class DamagedTableTest : public ZoltTest {
 protected:
  // Three files: a in clusters 64-66, b in 67-68, c in 69 (the small preset, 512-byte clusters).
  void ThreeFiles() {
    Ok({"create", image});
    Ok({"add", Input("a", Random(1500, 1)), Input("b", Random(600, 2)), Input("c", Random(100, 3))});
  }
  // The table area at cluster 0: 256 big-endian links, then 8-byte entries.
  static std::size_t Link(unsigned cluster) { return emu::kImageHeaderBytes + 2 * cluster; }
  static std::size_t Entry(unsigned index) { return emu::kImageHeaderBytes + 2 * 256 + 8 * index; }
  void Poke(std::size_t offset, const Bytes &bytes) {
    Bytes all = ReadAll(image);
    std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(offset));
    WriteAll(image, all);
  }
};

TEST_F(DamagedTableTest, CheckNamesEachDamageAndNoEditWritesWithoutForce) {
  struct Case {
    std::string name;
    std::size_t offset;
    Bytes bytes;
    std::string problem;  // in check's output
  };
  const std::vector<Case> cases = {
      {"cycle", Link(65), {0, 64}, "FileTable[0] file 0: cluster 65 links back to cluster 64"},
      {"link beyond the cluster table", Link(64), {0x01, 0x2C}, "FileTable[0] file 0: cluster 64 links to 300, not a data cluster"},
      {"link into the table area", Link(64), {0, 10}, "cluster 64 links to 10, not a data cluster"},
      {"short chain", Link(65), {0xFF, 0xFF}, "FileTable[0] file 0: chain of 2 clusters ends at cluster 65, size 1500 needs 3"},
      {"cross-link", Entry(2) + 4, {0, 67}, "FileTable[2] file 2: cluster 67 is also in the chain of FileTable[1]"},
      {"unknown status byte", Entry(1), {0x55}, "FileTable[1]: status 85 is none the library knows"},
      {"damaged first entry", Entry(0) + 6, {0, 0}, "formatted by the last mount although it held files"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ThreeFiles();
    Poke(c.offset, c.bytes);
    const Bytes damaged = ReadAll(image);

    const Result check = On({"check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_THAT(check.out, HasSubstr(c.problem));
    const auto json = nlohmann::json::parse(On({"check", "--json"}).out);
    EXPECT_FALSE(json.at("sound").get<bool>());
    EXPECT_GE(json.at("problems").size(), 1u);

    for (const std::vector<std::string> &edit :
         std::vector<std::vector<std::string>>{{"add", Input("new", Random(10, 4))}, {"clear"}, {"rm", "0"}, {"swap", "0", "1"}}) {
      const Result run = On(edit);
      EXPECT_EQ(run.status, 1) << edit[0];
      // With no file counted (the formatted table) rm and swap find no file 0 first.
      if (run.err.find("no file") == std::string::npos)
        EXPECT_THAT(run.err, HasSubstr("the device's file table is damaged: ")) << edit[0];
      EXPECT_EQ(ReadAll(image), damaged) << edit[0];
    }
    // --force edits anyway, and says so.
    const Result forced = On({"clear", "--force", "--yes"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_THAT(forced.err, HasSubstr("editing it anyway (--force)"));
    EXPECT_NE(ReadAll(image), damaged);
    EXPECT_EQ(On({"check"}).status, 0);
    fs::remove(image);
  }
}

// A file whose chain is damaged is still saved (it is what the device gives back), but never
// as a good copy: a warning, a mark in the manifest, status 1; restore takes it back only with
// --force.
TEST_F(DamagedTableTest, BackupAndGetAllMarkADamagedChainAndRestoreAsksForForce) {
  ThreeFiles();
  Poke(Link(65), {0xFF, 0xFF});  // file 0 short by one cluster
  const fs::path backup = dir / "backup", all = dir / "all";
  using Args = std::vector<std::string>;
  for (const Args &args : {Args{"backup", backup.string()}, Args{"get", "--all", all.string()}}) {
    const Result run = On(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_THAT(run.err, HasSubstr("warning: file 0 was saved as it reads, which may not be as it was stored: "
                                   "FileTable[0] file 0: chain of 2"));
    EXPECT_THAT(run.err, HasSubstr("1 file saved from damaged chains; run zolt check"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(all), fs::directory_iterator()), 3);
  const Bytes text = ReadAll(backup / "manifest.json");
  const auto manifest = nlohmann::json::parse(text.begin(), text.end());
  EXPECT_THAT(manifest["files"][0].at("damaged")[0].get<std::string>(), HasSubstr("FileTable[0] file 0: chain of 2"));
  EXPECT_FALSE(manifest["files"][1].contains("damaged"));
  EXPECT_FALSE(manifest["files"][2].contains("damaged"));

  // Onto a sound device: refused without --force, restored with it.
  Ok({"create", image, "--force"});
  const Bytes empty = ReadAll(image);
  const Result refused = On({"restore", backup.string(), "--yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("entry 0 (0000.bin) was saved from a damaged chain and may not be the file that "
                                     "was stored; --force restores it anyway"));
  EXPECT_EQ(ReadAll(image), empty);
  const Result forced = On({"restore", backup.string(), "--yes", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.err, HasSubstr("entry 0 (0000.bin) was saved from a damaged chain; restoring it anyway (--force)"));
  EXPECT_EQ(On({"ls"}).out.empty(), false);
}

TEST_F(DamagedTableTest, GetWarnsOfItsOwnDamagedChainOnly) {
  ThreeFiles();
  Poke(Link(65), {0xFF, 0xFF});  // file 0 short by one cluster
  const Result damaged = On({"get", "0", "-o", (dir / "out").string()});
  EXPECT_EQ(damaged.status, 0);
  EXPECT_THAT(damaged.err, HasSubstr("warning: file 0 may not read back as it was stored: FileTable[0] file 0: chain of 2"));
  const Result sound = On({"get", "1", "-o", (dir / "out").string()});
  EXPECT_EQ(sound.status, 0);
  EXPECT_EQ(sound.err, "");
}

// The command line's conventions: exit 2 for usage, the command's own help named, a suggestion.
TEST_F(ZoltTest, UsageErrorsExitTwoAndNameTheCommandsHelp) {
  Ok({"create", image});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"lst"}, "no command \"lst\"; did you mean ls?"},
      {{"del", "0"}, "did you mean rm?"},
      {{"help", "ad"}, "did you mean add?"},
      {{"ls", "--bogus"}, "(zolt help ls for usage)"},
      {{"get"}, "(zolt help get for usage)"},
      {{"clock", "--weekday", "3"}, "(zolt help clock for usage)"},
      {{"clock", "--set", "2009-02-30 10:00:00"}, "not a clock time"},
      {{"create", (dir / "x.img").string(), "--panel", "wide"}, "(zolt help create for usage)"},
      {{}, "(zolt help for usage)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result run = On(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "");
  }
  const Result version = Zolt({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zolt " ZOLTAPI_VERSION_STRING " (zoltapi " ZOLTAPI_VERSION_STRING ")\n");
  for (const std::string command : {"info", "ls", "add", "get", "rm", "swap", "clear", "check", "clock", "create"}) {
    const Result help = Zolt({"help", command});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_THAT(help.out, HasSubstr("Examples:\n  zolt " + command)) << command;
  }
  // -q leaves only what was asked for.
  EXPECT_EQ(Ok({"-q", "add", Input("a", Random(10, 1))}), "");
  // help alone is the tool's help, not the help command's.
  EXPECT_THAT(Zolt({"help"}).out, HasSubstr("Usage: zolt [OPTIONS] SUBCOMMAND"));
}

// The man page and the bash completion come from the same help texts.
TEST_F(ZoltTest, ManPageAndCompletionFollowTheHelpTexts) {
  const Result man = Zolt({"help", "--generate", "man"});
  EXPECT_EQ(man.status, 0);
  EXPECT_THAT(man.out, HasSubstr(".TH ZOLT 1"));
  for (const std::string command : {"ls", "add", "check", "clock", "create"})
    EXPECT_THAT(man.out, HasSubstr(".SS " + command + "\n.nf\n")) << command;
  EXPECT_THAT(man.out, HasSubstr("zolt ls \\-\\-kinds"));
  const fs::path script = dir / "zolt.bash";
  const std::string completion = Zolt({"help", "--generate", "bash"}).out;
  WriteAll(script, Bytes(completion.begin(), completion.end()));
  // What bash offers for the last of `words`.
  const auto complete = [&](const std::string &words, int cword) {
    const std::string command = "bash -c 'source " + script.string() + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                                std::to_string(cword) + "; _zolt; echo ${COMPREPLY[*]}' > " + (dir / "reply").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    const Bytes reply = ReadAll(dir / "reply");
    return std::string(reply.begin(), reply.end());
  };
  EXPECT_EQ(complete("zolt l", 1), "ls\n");
  EXPECT_EQ(complete("zolt ls --k", 2), "--kinds\n");
  EXPECT_EQ(complete("zolt --image x.img ch", 3), "check\n");
}

TEST_F(ZoltTest, CreateFallsBackToTheImageOfTheEnvironment) {
  const std::string from_environment = (dir / "env.img").string();
  setenv("ZOLT_IMAGE", from_environment.c_str(), 1);
  const Result created = Zolt({"create"});
  unsetenv("ZOLT_IMAGE");
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(fs::exists(from_environment));
  const Result none = Zolt({"create"});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("$ZOLT_IMAGE"));
  const Result missing = Zolt({"--image", (dir / "absent.img").string(), "ls"});
  EXPECT_THAT(missing.err, HasSubstr("No such file or directory (zolt create"));
}

TEST_F(ZoltTest, LsKindsTellsPicturesByTheirHeaders) {
  Ok({"create", image});
  // A PNG's signature and IHDR, a GIF's screen descriptor, a BMP's info header, a JPEG's SOF0
  // behind an APP0 segment; then bytes of no kind.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 3, 0x20, 0, 0, 1, 0xE0};
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xF0, 0x00};
  Bytes bmp(54, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40, bmp[18] = 0x40, bmp[19] = 0x01, bmp[22] = 0x10, bmp[23] = 0xFF, bmp[24] = 0xFF,
  bmp[25] = 0xFF;  // height -240: stored top-down
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC0, 0, 11, 8, 0, 120, 0, 160, 3};
  Bytes cut_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00};  // a segment length past the end
  Ok({"add", Input("png", png), Input("gif", gif), Input("bmp", bmp), Input("jpeg", jpeg), Input("cut", cut_jpeg),
      Input("data", Random(100, 1)), Input("empty", {})});
  const auto listing = nlohmann::json::parse(Ok({"ls", "--kinds", "--json"}));
  const std::vector<std::string> kinds = {"PNG 800x480", "GIF 320x240", "BMP 320x240", "JPEG 160x120", "JPEG", "data",
                                          "empty"};
  ASSERT_EQ(listing.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::string kind = listing[i].at("kind");
    if (listing[i].contains("width"))
      kind += " " + std::to_string(listing[i]["width"].get<int>()) + "x" + std::to_string(listing[i]["height"].get<int>());
    EXPECT_EQ(kind, kinds[i]) << i;
  }
  EXPECT_THAT(Ok({"ls", "--kinds"}), HasSubstr("    0         24       24 B  PNG 800x480\n"));
  EXPECT_FALSE(nlohmann::json::parse(Ok({"ls", "--json"}))[0].contains("kind"));
}

}  // namespace
