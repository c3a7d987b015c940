// zolt's whole-device commands end to end: backup and restore, get --all, move, add of
// directories and standard input, dry runs and contact sheets, each run as its own process on
// an emulated device image.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

using Result = zolt_test::Outcome;

Bytes ReadAll(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path &path, const Bytes &data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string Text(const fs::path &path) {
  const Bytes b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

// zolt with `args`, standard input read from `input` (a file).
Result RunZolt(const Args &args, const std::string &input = "/dev/null") {
  Args argv = {ZOLT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  zolt_test::RunOptions options;
  options.input = input;
  return zolt_test::Run(argv, options);
}

// zolt with standard output on a pseudo-terminal and the terminal's variables as given (those
// of the terminal the tests run in removed); what it printed there.
Result OnTerminal(const Args &args, const std::map<std::string, std::string> &terminal_env) {
  Args argv = {ZOLT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  zolt_test::RunOptions options;
  options.terminal = true;
  for (const char *name : {"TMUX", "STY", "TERM", "TERM_PROGRAM", "KITTY_WINDOW_ID"}) options.env[name] = std::nullopt;
  for (const auto &[name, value] : terminal_env) options.env[name] = value;
  return zolt_test::Run(argv, options);
}

Bytes Base64(const std::string &text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    if ((count += 6) >= 8) out.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
  }
  return out;
}

Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size);
  for (auto &b : data) b = static_cast<std::uint8_t>(generator());
  return data;
}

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

// A picture of one colour, as PNG or JPEG.
Bytes Png(unsigned width, unsigned height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (unsigned i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr));
  Bytes data(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, data.data(), &size, 0, rgb.data(), 0, nullptr));
  data.resize(size);
  return data;
}

Bytes Jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  tjhandle handle = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0), 0);
  Bytes data(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return data;
}

struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t *At(unsigned x, unsigned y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

Decoded ReadPng(const fs::path &path) {
  const Bytes file = ReadAll(path);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded decoded;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << path << " is not a PNG";
    return decoded;
  }
  image.format = PNG_FORMAT_RGB;
  decoded.width = image.width;
  decoded.height = image.height;
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr));
  return decoded;
}

int UpdateCount(const std::string &trace) {
  int count = 0;
  for (std::size_t at = 0; (at = trace.find(">>>'ZOLT1_Update'>>>", at)) != std::string::npos; ++at) ++count;
  return count;
}

class WholeDeviceTest : public ::testing::Test {
 protected:
  zolt_test::ScratchDir scratch{"zolt_whole"};
  const fs::path dir = scratch.path();
  const std::string image = (dir / "device.img").string();

  Result On(Args args, const std::string &input = "/dev/null") {
    args.insert(args.begin(), {"--image", image});
    return RunZolt(args, input);
  }
  std::string Ok(const Args &args, const std::string &input = "/dev/null") {
    const Result run = On(args, input);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args) << ": " << run.err;
    return run.out;
  }
  std::string Input(const std::string &name, const Bytes &data) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    WriteAll(path, data);
    return path.string();
  }
  // Every file on the device, in order.
  std::vector<Bytes> Files() {
    const fs::path out = dir / "all";
    fs::remove_all(out);
    Ok({"get", "--all", out.string()});
    std::vector<fs::path> names;
    for (const auto &entry : fs::directory_iterator(out)) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    std::vector<Bytes> files;
    for (const fs::path &name : names) files.push_back(ReadAll(name));
    fs::remove_all(out);
    return files;
  }
  // The device as a fresh small image with these files.
  void Device(const std::vector<Bytes> &files, const Args &create = {}) {
    Args args = {"create", image, "--force"};
    args.insert(args.end(), create.begin(), create.end());
    Ok(args);
    if (files.empty()) return;
    Args add = {"add"};
    for (std::size_t i = 0; i < files.size(); ++i) add.push_back(Input("in/" + std::to_string(i), files[i]));
    Ok(add);
  }
};

TEST_F(WholeDeviceTest, BackupRestoresExactlyTheSetInOneCommit) {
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
      {"changed byte", {"restore", variant("byte", [](const fs::path &c) {
                          Bytes b = ReadAll(c / "0000.bin");
                          b[10] ^= 1;
                          WriteAll(c / "0000.bin", b);
                        }), "--yes"}, "SHA-256 differs from the manifest's"},
      {"cut short", {"restore", variant("short", [](const fs::path &c) { fs::resize_file(c / "0001.bin", 39); }), "--yes"},
       "fewer bytes than the manifest's 40"},
      {"grown", {"restore", variant("long", [](const fs::path &c) { fs::resize_file(c / "0002.bin", 2); }), "--yes"},
       "more bytes than the manifest's 1"},
      {"file missing", {"restore", variant("gone", [](const fs::path &c) { fs::remove(c / "0001.bin"); }), "--yes"},
       "0001.bin: missing"},
      {"no manifest", {"restore", variant("nomanifest", [](const fs::path &c) { fs::remove(c / "manifest.json"); }), "--yes"},
       "no manifest.json"},
      {"not JSON", {"restore", variant("notjson", [](const fs::path &c) { WriteAll(c / "manifest.json", {'{', 'x'}); }), "--yes"},
       "not valid JSON"},
      {"name outside", {"restore", variant("escape", edit_manifest([](nlohmann::json &m) {
                          m["files"][0]["name"] = "../good/0000.bin";
                        })), "--yes"}, "plain file name"},
      {"numbers out of order", {"restore", variant("order", edit_manifest([](nlohmann::json &m) {
                                  m["files"][1]["number"] = 2;
                                })), "--yes"}, "the numbers must run 0, 1, 2"},
      {"future version", {"restore", variant("version", edit_manifest([](nlohmann::json &m) { m["version"] = 2; })), "--yes"},
       "manifest version 2"},
      {"a FIFO for a file", {"restore", variant("fifo", [](const fs::path &c) {
                               fs::remove(c / "0000.bin");
                               ASSERT_EQ(mkfifo((c / "0000.bin").c_str(), 0600), 0);
                             }), "--yes"}, "0000.bin: not a regular file"},
      {"nested too deep", {"restore", variant("deep", [](const fs::path &c) {
                             const std::string text = "{\"format\": \"zolt backup\", \"x\": " + std::string(100000, '[') +
                                                      std::string(100000, ']') + "}";
                             WriteAll(c / "manifest.json", Bytes(text.begin(), text.end()));
                           }), "--yes"}, "nested deeper than 8 levels"},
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
  const std::vector<Bytes> set = {Random(3000, 1), Random(40, 2), Random(900, 3)};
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
    options.env = {{"LD_PRELOAD", FAULT_INJECT}, {"ZOLT_FAULT_DIR", out.string()}, {"ZOLT_FAULT_AT", "1"},
                   {"ZOLT_FAULT_DO", "plant"}, {"ZOLT_FAULT_LINK", link},
                   {"ZOLT_FAULT_LINK_TO", outside}, {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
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

TEST_F(WholeDeviceTest, MovePutsAFileAtAPositionInOneCommit) {
  const std::vector<Bytes> files = {{'a'}, {'b'}, {'c'}, {'d'}, {'e'}};
  struct Case {
    int from, to;
    std::string order, message;
  };
  const std::vector<Case> cases = {
      {4, 0, "eabcd", "moved file 4 to 0 (files 0 to 3 become 1 to 4)"},
      {0, 4, "bcdea", "moved file 0 to 4 (files 1 to 4 become 0 to 3)"},
      {1, 2, "acbde", "moved file 1 to 2 (file 2 becomes 1)"},
      {3, 1, "adbce", "moved file 3 to 1 (files 1 to 2 become 2 to 3)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    Device(files);
    const Result run = On({"--trace", "move", std::to_string(c.from), std::to_string(c.to)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith(c.message));
    EXPECT_EQ(UpdateCount(run.err), 1);
    std::string order;
    for (const Bytes &f : Files()) order += std::string(f.begin(), f.end());
    EXPECT_EQ(order, c.order);
  }
  const Bytes before = ReadAll(image);
  EXPECT_THAT(Ok({"move", "2", "2"}), HasSubstr("file 2 stays where it is; nothing written"));
  for (const Args &args : {Args{"move", "5", "0"}, Args{"move", "0", "5"}, Args{"move", "0", "-1"}}) {
    const Result run = On(args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err, "");
  }
  EXPECT_THAT(On({"move", "0", "9"}).err, HasSubstr("no file 9: the device holds 5 files (0 to 4)"));
  EXPECT_EQ(ReadAll(image), before);
}

// A dry run says what would change and leaves the image as it was, byte for byte, with no
// journal beside it.
TEST_F(WholeDeviceTest, DryRunsChangeNothing) {
  Device({Random(700, 1), Random(40, 2), {'x'}});
  const fs::path backup = dir / "backup";
  Ok({"backup", backup.string()});
  Ok({"add", Input("d", {'d'})});
  const std::string input = Input("new", Random(1200, 3));
  struct Case {
    Args args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"add", "--dry-run", input, input}, "would add 2 files (2400 bytes) as files 4 to 5; nothing written\n"},
      {{"rm", "--dry-run", "3", "0", "3"}, "would delete files 0, 3, leaving 2 files; nothing written\n"},
      {{"clear", "--dry-run"}, "would delete all 4 files; nothing written\n"},
      {{"move", "--dry-run", "3", "0"}, "would move file 3 to 0 (files 0 to 2 become 1 to 3); nothing written\n"},
      {{"restore", "--dry-run", backup.string()},
       "would delete all 4 files and restore 3 files (741 bytes) from " + backup.string() + "; nothing written\n"},
  };
  const Bytes before = ReadAll(image);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result run = On(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(ReadAll(image), before);
    EXPECT_FALSE(fs::exists(image + "-journal"));
  }
  // A dry run checks what the real run would: an impossible edit fails the same way.
  EXPECT_THAT(On({"move", "--dry-run", "0", "7"}).err, HasSubstr("no file 7"));
  EXPECT_THAT(On({"add", "--dry-run", Input("huge", Random(200000, 4))}).err, HasSubstr("not enough free space"));
}

TEST_F(WholeDeviceTest, AddTakesDirectoriesAndStandardInput) {
  Device({});
  const fs::path tree = dir / "tree";
  Input("tree/b", {'b'});
  Input("tree/a", {'a'});
  Input("tree/sub/c", {'c'});
  Input("tree/sub/deeper/d", {'d'});
  fs::create_symlink(tree / "a", tree / "link-to-a");

  // Without -r, the files of the directory in name order (a link to a file counts as the
  // file); a subdirectory is named and left.
  const Result flat = On({"add", tree.string()});
  EXPECT_EQ(flat.status, 0) << flat.err;
  EXPECT_THAT(flat.out, HasSubstr("added 3 files (3 bytes) as files 0 to 2"));
  EXPECT_THAT(flat.err, HasSubstr((tree / "sub").string() + ": a directory, skipped (add -r adds what it holds)"));
  EXPECT_EQ(Files(), (std::vector<Bytes>{{'a'}, {'b'}, {'a'}}));

  Device({});
  Ok({"add", "-r", tree.string()});
  EXPECT_EQ(Files(), (std::vector<Bytes>{{'a'}, {'b'}, {'a'}, {'c'}, {'d'}}));

  // Standard input, between files, bytes untouched.
  Device({});
  const Bytes piped = Random(3000, 7);
  const std::string piped_path = Input("piped", piped);
  EXPECT_THAT(Ok({"add", Input("one", {'1'}), "-", Input("two", {'2'})}, piped_path), HasSubstr("as files 0 to 2"));
  EXPECT_EQ(Files(), (std::vector<Bytes>{{'1'}, piped, {'2'}}));
  const Result twice = On({"add", "-", "-"}, piped_path);
  EXPECT_NE(twice.status, 0);
  EXPECT_THAT(twice.err, HasSubstr("standard input (\"-\") can be added once"));

  // A directory holding what cannot be read as a file is refused whole, before any change.
  const Bytes before = ReadAll(image);
  const fs::path fifo_dir = dir / "with_fifo", dangling_dir = dir / "with_dangling", empty_dir = dir / "empty";
  Input("with_fifo/a", {'a'});
  ASSERT_EQ(mkfifo((fifo_dir / "pipe").c_str(), 0600), 0);
  Input("with_dangling/a", {'a'});
  fs::create_symlink(dir / "nowhere", dangling_dir / "broken");
  fs::create_directories(empty_dir);
  struct Case {
    Args args;
    std::string message;
  };
  for (const Case &c : std::vector<Case>{
           {{"add", fifo_dir.string()}, "pipe: not a regular file"},
           {{"add", "-r", dir.string() + "/with_fifo"}, "pipe: not a regular file"},
           {{"add", dangling_dir.string()}, "broken: a dangling symbolic link"},
           {{"add", empty_dir.string()}, "holds no files to add"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result run = On(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(ReadAll(image), before);
  }
}

TEST_F(WholeDeviceTest, GetWritesEveryFileOrStandardOutput) {
  const Bytes png = Png(8, 8, 1, 2, 3), noise = Random(600, 1);
  Device({png, noise});
  const fs::path all = dir / "out";
  EXPECT_EQ(Ok({"get", "--all", all.string()}), "2 files (" + std::to_string(png.size() + 600) + " bytes) written to " +
                                                    all.string() + "\n");
  EXPECT_EQ(ReadAll(all / "0000.png"), png);
  EXPECT_EQ(ReadAll(all / "0001.bin"), noise);
  EXPECT_THAT(On({"get", "--all", all.string()}).err, HasSubstr("not empty"));
  EXPECT_EQ(On({"get", "--all", Input("afile", {'x'})}).status, 1);

  // "-o -" is standard output, not a file named "-".
  const Result out = On({"get", "1", "-o", "-"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), noise);
  EXPECT_FALSE(fs::exists(fs::current_path() / "-"));
  // Exactly one of N and --all.
  EXPECT_EQ(On({"get"}).status, 2);
  EXPECT_EQ(On({"get", "0", "--all", all.string()}).status, 2);
}

// The contact sheet: one tile per picture in file order, each under its number; pictures that
// cannot be decoded (damaged, or claiming more pixels than is safe to decode) keep a crossed
// tile and harm nothing.
TEST_F(WholeDeviceTest, ContactSheetDrawsThePictures) {
  Bytes huge = Png(4, 4, 0, 0, 0);
  // IHDR's width and height (bytes 16 to 23) raised to 60000 x 60000, its CRC made good: a
  // decoder that trusted the size would take gigabytes before it found the data missing.
  for (int i : {16, 20}) huge[i] = 0, huge[i + 1] = 0, huge[i + 2] = 0xEA, huge[i + 3] = 0x60;
  const uLong crc = crc32(0, huge.data() + 12, 17);
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  const Bytes damaged = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'};
  Device({Png(320, 240, 250, 0, 0), {'t', 'e', 'x', 't'}, Jpeg(100, 100, 0, 0, 250), damaged, huge});
  const fs::path sheet = dir / "sheet.png";
  const Result listed = On({"ls", "--preview", sheet.string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.err, HasSubstr("contact sheet of 2 pictures written to " + sheet.string()));
  EXPECT_LT(listed.peak_kib, 512 * 1024);

  // Four tiles of 160 x 120 (a label strip of 16 under each, 4 between and around); the text
  // file has none.
  const Decoded decoded = ReadPng(sheet);
  ASSERT_EQ(decoded.width, 4u + 4 * 164);
  ASSERT_EQ(decoded.height, 4u + 140);
  const auto tile_centre = [&](int t) { return decoded.At(4 + t * 164 + 80, 4 + 60); };
  EXPECT_GT(tile_centre(0)[0], 200);  // red PNG
  EXPECT_LT(tile_centre(0)[2], 60);
  EXPECT_GT(tile_centre(1)[2], 200);  // blue JPEG
  EXPECT_LT(tile_centre(1)[0], 60);
  for (int t : {2, 3}) {
    SCOPED_TRACE(t);
    // Crossed: the diagonal is drawn, the tile's corner beside it is not.
    EXPECT_EQ(tile_centre(t)[0], 160);
    EXPECT_EQ(decoded.At(4 + t * 164 + 80, 4 + 10)[0], 48);
  }
  // Labels: something light in each strip.
  for (int t = 0; t < 4; ++t) {
    int light = 0;
    for (unsigned y = 4 + 120; y < 4 + 136; ++y)
      for (unsigned x = 4 + t * 164; x < 4u + t * 164 + 160; ++x) light += decoded.At(x, y)[0] > 200;
    EXPECT_GT(light, 0) << t;
  }

  const fs::path backup = dir / "backup";
  Ok({"backup", backup.string(), "--contact-sheet"});
  EXPECT_EQ(ReadAll(backup / "contact-sheet.png"), ReadAll(sheet));
}

// Without a file, the sheet goes to a terminal that shows pictures, as the graphics protocol's
// chunks; any other terminal, or no terminal, is told to name a file.
TEST_F(WholeDeviceTest, PreviewOnATerminalThatShowsPictures) {
  Device({Png(300, 200, 0, 200, 0), Jpeg(50, 50, 200, 200, 0)}, {"--preset", "realistic"});
  const fs::path sheet = dir / "sheet.png";
  Ok({"ls", "--preview", sheet.string()});

  const Result shown = OnTerminal({"--image", image, "ls", "--preview"}, {{"TERM", "xterm-kitty"}});
  ASSERT_EQ(shown.status, 0) << shown.out;
  const std::size_t first = shown.out.find("\033_Ga=T,f=100,m=");
  ASSERT_NE(first, std::string::npos) << shown.out;
  // The chunks' payloads, joined, are the sheet's PNG.
  std::string payload;
  bool last_seen = false;
  for (std::size_t at = first; (at = shown.out.find("\033_G", at)) != std::string::npos;) {
    const std::size_t semicolon = shown.out.find(';', at), end = shown.out.find("\033\\", at);
    ASSERT_NE(end, std::string::npos);
    const std::string control = shown.out.substr(at + 3, semicolon - at - 3);
    EXPECT_FALSE(last_seen) << "a chunk after the last";
    last_seen = control.find("m=0") != std::string::npos;
    const std::string chunk = shown.out.substr(semicolon + 1, end - semicolon - 1);
    EXPECT_LE(chunk.size(), 4096u);
    payload += chunk;
    at = end;
  }
  EXPECT_TRUE(last_seen);
  EXPECT_EQ(Base64(payload), ReadAll(sheet));
  EXPECT_THAT(shown.out, HasSubstr("    0 "));  // the listing comes first, as ever

  for (const auto &env : {std::map<std::string, std::string>{{"TERM", "xterm-256color"}},
                          std::map<std::string, std::string>{{"TERM", "xterm-kitty"}, {"TMUX", "/tmp/tmux-0/default,1,0"}}}) {
    const Result refused = OnTerminal({"--image", image, "ls", "--preview"}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.out, HasSubstr("this terminal shows no pictures"));
    EXPECT_THAT(refused.out, Not(HasSubstr("\033_G")));
  }
  const Result piped = On({"ls", "--preview"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_THAT(piped.err, HasSubstr("--preview SHEET.png writes the contact sheet to a file"));
}

}  // namespace
