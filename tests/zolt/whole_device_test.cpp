// The whole-device commands end to end: backup and restore, each run as its own process on an
// emulated device image.
#include <algorithm>

#include <nettle/sha2.h>

#include "pictures.h"
#include "zolt_fixture.h"

namespace {

using namespace zolt_test;

// Lower-case hexadecimal, two digits a byte and 64 in all, the form the manifest is compared with.
// The width in the format keeps leading zeros, so 0x0A becomes "0a"; the third char of the buffer
// is for the terminating zero.
std::string Sha256(const Bytes &data) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, data.size(), data.data());
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string hex;
  char pair[3];
  for (unsigned char d : digest) {
    std::snprintf(pair, sizeof pair, "%02x", d);
    hex += pair;
  }
  return hex;
}

class WholeDeviceTest : public ZoltFixture {};

TEST_F(WholeDeviceTest, BackupRestoresExactlyTheSetInOneCommit) {
  // One file of each kind the manifest can name, with the empty one in the middle, where leaving
  // it out would shift the numbers of those after it.
  const Bytes png = Png(40, 30, 200, 20, 20), jpeg = Jpeg(64, 48, 20, 20, 200), text = {'h', 'i', '\n'}, empty;
  const Bytes noise = Random(1500, 1);
  const std::vector<Bytes> set = {png, text, empty, jpeg, noise};
  Device(set);
  const fs::path backup = dir / "backup";
  const auto report = nlohmann::json::parse(Ok({"backup", backup.string(), "--json"}));
  EXPECT_EQ(report.at("bytes"), png.size() + jpeg.size() + text.size() + noise.size());

  // The manifest names each file by number and kind, with its size and SHA-256.
  const auto manifest = nlohmann::json::parse(Text(backup / "manifest.json"));
  EXPECT_EQ(manifest.at("format"), "zolt backup");
  EXPECT_EQ(manifest.at("version"), 1);
  EXPECT_EQ(manifest.at("files"), report.at("files"));
  const std::vector<std::pair<std::string, std::string>> named = {
      {"0000.png", "PNG"}, {"0001.bin", "data"}, {"0002.bin", "empty"}, {"0003.jpg", "JPEG"}, {"0004.bin", "data"}};
  ASSERT_EQ(manifest.at("files").size(), set.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto &entry = manifest["files"][i];
    EXPECT_EQ(entry.at("number"), i);
    EXPECT_EQ(entry.at("name"), named[i].first);
    EXPECT_EQ(entry.at("kind"), named[i].second);
    EXPECT_EQ(entry.at("size"), set[i].size());
    EXPECT_EQ(entry.at("sha256"), Sha256(set[i]));
    EXPECT_EQ(ReadAll(backup / named[i].first), set[i]);
  }

  // Whatever the device holds meanwhile, restore puts back that set, in that order, with one
  // ZOLT1_Update.
  Ok({"move", "4", "0"});
  // The move made the order noise, PNG, text, empty, JPEG, so this deletes the PNG. With the file
  // added next the device again holds 5, which is the count in the message expected below, but
  // neither the set nor the order of the backup.
  Ok({"rm", "1"});
  Ok({"add", Input("other", Random(5000, 2))});
  const Result restored = On({"--trace", "restore", backup.string(), "--yes"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("restored 5 files (" + std::to_string(report["bytes"].get<unsigned>()) +
                                      " bytes) from " + backup.string() + " in place of 5 files"));
  EXPECT_EQ(UpdateCount(restored.err), 1);
  EXPECT_EQ(Files(), set);

  // On an empty device nothing is lost, so nothing is asked.
  Device({});
  Ok({"restore", backup.string()});
  EXPECT_EQ(Files(), set);

  // A backup refuses to mix with what a directory holds already.
  const Result again = On({"backup", backup.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("not empty"));
}

// Bad backups and refusals: a one-line reason, a non-zero status, the image byte for byte as
// it was.
TEST_F(WholeDeviceTest, RestoreRefusesWhatDoesNotMatchOrFit) {
  const fs::path good = dir / "good";
  Device({Random(700, 1), Random(40, 2), {'x'}});
  Ok({"backup", good.string()});
  // A backup of a device larger than the small one: 120 KiB of files.
  const fs::path big = dir / "big";
  Device({Random(60 * 1024, 3), Random(60 * 1024, 4)}, {"--preset", "realistic"});
  Ok({"backup", big.string()});
  // A backup with more files than the small device's 16 table entries.
  const fs::path many = dir / "many";
  Device(std::vector<Bytes>(17, Bytes{}), {"--preset", "realistic"});
  Ok({"backup", many.string()});
  Device({Random(100, 5), Random(200, 6)});

  // Each variant is a copy of the good backup, changed one way.
  const auto variant = [&](const std::string &name, const std::function<void(const fs::path &)> &change) {
    const fs::path copy = dir / name;
    fs::copy(good, copy);
    change(copy);
    return copy.string();
  };
  const auto edit_manifest = [](const std::function<void(nlohmann::json &)> &change) {
    return [change](const fs::path &copy) {
      auto manifest = nlohmann::json::parse(Text(copy / "manifest.json"));
      change(manifest);
      const std::string text = manifest.dump();
      WriteAll(copy / "manifest.json", Bytes(text.begin(), text.end()));
    };
  };
  struct Case {
    std::string name;
    Args args;
    std::string message;
    int status = 1;
  };
  const std::vector<Case> cases = {
      {"too large", {"restore", big.string(), "--yes"}, "the backup does not fit: its files take 122880 bytes"},
      {"too many", {"restore", many.string(), "--yes"}, "the backup does not fit: 17 files"},
      {"changed byte",
       {"restore",
        variant("byte",
                [](const fs::path &c) {
                  Bytes b = ReadAll(c / "0000.bin");
                  b[10] ^= 1;
                  WriteAll(c / "0000.bin", b);
                }),
        "--yes"},
       "SHA-256 differs from the manifest's"},
      {"cut short",
       {"restore", variant("short", [](const fs::path &c) { fs::resize_file(c / "0001.bin", 39); }), "--yes"},
       "fewer bytes than the manifest's 40"},
      {"grown",
       {"restore", variant("long", [](const fs::path &c) { fs::resize_file(c / "0002.bin", 2); }), "--yes"},
       "more bytes than the manifest's 1"},
      {"file missing",
       {"restore", variant("gone", [](const fs::path &c) { fs::remove(c / "0001.bin"); }), "--yes"},
       "0001.bin: missing"},
      {"no manifest",
       {"restore", variant("nomanifest", [](const fs::path &c) { fs::remove(c / "manifest.json"); }), "--yes"},
       "no manifest.json"},
      {"not JSON",
       {"restore",
        variant("notjson",
                [](const fs::path &c) {
                  WriteAll(c / "manifest.json", {'{', 'x'});
                }),
        "--yes"},
       "not valid JSON"},
      {"name outside",
       {"restore",
        variant("escape", edit_manifest([](nlohmann::json &m) { m["files"][0]["name"] = "../good/0000.bin"; })),
        "--yes"},
       "plain file name"},
      {"numbers out of order",
       {"restore", variant("order", edit_manifest([](nlohmann::json &m) { m["files"][1]["number"] = 2; })), "--yes"},
       "the numbers must run 0, 1, 2"},
      {"future version",
       {"restore", variant("version", edit_manifest([](nlohmann::json &m) { m["version"] = 2; })), "--yes"},
       "manifest version 2"},
      {"a FIFO for a file",
       {"restore",
        variant("fifo",
                [](const fs::path &c) {
                  fs::remove(c / "0000.bin");
                  ASSERT_EQ(mkfifo((c / "0000.bin").c_str(), 0600), 0);
                }),
        "--yes"},
       "0000.bin: not a regular file"},
      {"nested too deep",
       {"restore",
        variant("deep",
                [](const fs::path &c) {
                  const std::string text = "{\"format\": \"zolt backup\", \"x\": " + std::string(100000, '[') +
                                           std::string(100000, ']') + "}";
                  WriteAll(c / "manifest.json", Bytes(text.begin(), text.end()));
                }),
        "--yes"},
       "nested deeper than 8 levels"},
      {"not a directory", {"restore", (dir / "nothing").string(), "--yes"}, "not a directory"},
      {"no terminal, no --yes", {"restore", good.string()}, "--yes confirms it", 2},
  };
  const Bytes before = ReadAll(image);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Result run = On(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadAll(image), before);
  }
}

// The directory a set goes to or comes from is the one checked: a link planted in it during the
// run (here: while the first file is written) is never written through, and a link in a backup
// is never read through. What the link points at stays as it was.
TEST_F(WholeDeviceTest, BackupGetAllAndRestoreNeverFollowALink) {
  // A picture among them, so that there is a contact sheet to write.
  const std::vector<Bytes> set = {Random(3000, 1), Random(40, 2), Png(8, 8, 250, 0, 0)};
  Device(set);
  const std::string outside = Input("outside", {'k', 'e', 'e', 'p'});
  for (const Args &command : {Args{"backup"}, Args{"get", "--all"}, Args{"backup", "--contact-sheet"}}) {
    const bool sheet = command.size() == 2 && command[1] == "--contact-sheet";
    const fs::path out = dir / ("into-" + command[0] + (sheet ? "-sheet" : ""));
    // With the sheet, the link is planted where the sheet goes, after the files and the manifest.
    const std::string link = (out / (sheet ? "contact-sheet.png" : "0001.bin")).string();
    Args args = {ZOLT_BINARY, "--image", image};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back(out.string());
    zolt_test::RunOptions options;
    options.env = {{"LD_PRELOAD", FAULT_INJECT},
                   {"ZOLT_FAULT_DIR", out.string()},
                   {"ZOLT_FAULT_AT", "1"},
                   {"ZOLT_FAULT_DO", "plant"},
                   {"ZOLT_FAULT_LINK", link},
                   {"ZOLT_FAULT_LINK_TO", outside},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    const Result run = zolt_test::Run(args, options);
    EXPECT_EQ(run.status, 1) << command[0];
    EXPECT_THAT(run.err, HasSubstr("cannot write " + link + ": something of that name appeared in the directory"))
        << command[0];
    EXPECT_EQ(Text(outside), "keep") << command[0];
    EXPECT_TRUE(fs::is_symlink(link)) << command[0];
    // A sheet that fails costs no backup: the manifest is there, and says so.
    if (sheet) {
      EXPECT_TRUE(fs::is_regular_file(out / "manifest.json"));
      EXPECT_THAT(run.err, HasSubstr("(the backup itself is complete, with its manifest.json)"));
    }
  }

  const fs::path backup = dir / "backup";
  Ok({"backup", backup.string()});
  const std::string image_before = Text(image);
  struct Case {
    std::string name, message;
  };
  for (const Case &c : {Case{"0001.bin", "0001.bin: a symbolic link, which a backup never holds"},
                        Case{"manifest.json", "manifest.json: a symbolic link, which a backup never holds"}}) {
    const fs::path copy = dir / ("linked-" + c.name);
    fs::copy(backup, copy);
    // The same bytes, elsewhere: only the link itself is wrong.
    fs::copy_file(copy / c.name, dir / ("real-" + c.name));
    fs::remove(copy / c.name);
    fs::create_symlink(dir / ("real-" + c.name), copy / c.name);
    const Result run = On({"restore", copy.string(), "--yes"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(Text(image), image_before) << c.name;
  }
}

}  // namespace
