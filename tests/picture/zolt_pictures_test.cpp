// zolt and pictures, end to end: the built binary on the realistic preset (800x480 panel, 8 MiB,
// 512 files) with a folder of pictures made here with the libraries themselves, as a new owner
// would bring them: large and small, a portrait taken sideways with its EXIF orientation, CMYK,
// progressive, PNG with alpha, an animated GIF, BMP, WebP, a text file and the junk systems leave.
// Every picture is four quadrants (red, green / blue, white) under noise, so that a picture read
// back from the device tells whether it is upright.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "colour_check.h"
#include "picture.h"
#include "process.h"
#include "samples.h"
#include "scratch_dir.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // sample options by designated initialisers

namespace {

namespace fs = std::filesystem;
using samples::Bytes;
using samples::Colour;
using samples::Near;
using ::testing::HasSubstr;
using Json = nlohmann::json;

Bytes ReadAll(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string Text(const fs::path &path) {
  const Bytes b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

// A photo-like picture: the quadrants under noise of +-20, which JPEG compresses as it does a
// photo's texture (a flat picture would be a few kilobytes at any size).
samples::Pixels Photo(unsigned width, unsigned height, unsigned seed) {
  samples::Pixels p = samples::Quadrants(width, height, samples::kRed, samples::kGreen, samples::kBlue, samples::kWhite);
  std::uint32_t state = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < p.rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    state = state * 1664525u + 1013904223u;
    p.rgba[i] = std::uint8_t(std::clamp(int(p.rgba[i]) + int(state >> 27) - 16, 0, 255));
  }
  return p;
}

// The same picture stored as a camera held sideways stores it (EXIF orientation 6): turned a
// quarter anticlockwise, to be turned clockwise for showing.
samples::Pixels Sideways(const samples::Pixels &upright) {
  samples::Pixels s{upright.height, upright.width, std::vector<std::uint8_t>(upright.rgba.size())};
  for (unsigned y = 0; y < s.height; ++y)
    for (unsigned x = 0; x < s.width; ++x)
      std::copy_n(&upright.rgba[(std::size_t(x) * upright.width + (upright.width - 1 - y)) * 4], 4,
                  &s.rgba[(std::size_t(y) * s.width + x) * 4]);
  return s;
}

class ZoltPicturesTest : public ::testing::Test {
 protected:
  zolt_test::ScratchDir scratch{"zolt-pictures"};
  const fs::path dir = scratch.path();
  const fs::path image = dir / "device.img", photos = dir / "photos";
  std::vector<std::string> picture_names;

  void SetUp() override {
    ASSERT_EQ(Run({"create", "--preset", "realistic", image.string()}).status, 0);
    fs::create_directory(photos);
    const auto put = [&](const std::string &name, const Bytes &bytes) {
      ASSERT_TRUE(samples::WriteFile((photos / name).string(), bytes));
      picture_names.push_back(name);
    };
    // A 12-megapixel photo, two of 2 to 3 megapixels (one progressive), a portrait taken
    // sideways, a CMYK print file, a small PNG, a PNG with alpha, a GIF, a BMP scan, a WebP.
    put("IMG_1030.JPG", samples::Jpeg(Photo(4000, 3000, 1), {.quality = 92}));
    put("Holiday 7.jpg", samples::Jpeg(Photo(2000, 1500, 2), {.quality = 90, .progressive = true}));
    put("Holiday 16.jpg", samples::Jpeg(Sideways(Photo(1200, 1600, 3)),
                                        {.quality = 90, .orientation = 6, .taken = "2023:08:14 18:02:11"}));
    put("print.jpg", samples::Jpeg(Photo(1600, 1200, 4), {.quality = 90, .cmyk = true}));
    put("small.png",
        samples::Png(samples::Quadrants(320, 200, samples::kRed, samples::kGreen, samples::kBlue, samples::kWhite),
                     false));
    put("logo.png", samples::Png(Photo(1000, 800, 5), true));
    put("anim.gif",
        samples::Gif(
            {samples::Quadrants(480, 360, samples::kRed, samples::kGreen, samples::kBlue, samples::kWhite),
             samples::Quadrants(480, 360, samples::kWhite, samples::kWhite, samples::kWhite, samples::kWhite)}));
    put("scan.bmp", samples::Bmp(Photo(1024, 768, 6)));
    put("phone.webp", samples::WebP(Photo(1600, 1200, 7), false));
    std::ofstream(photos / "notes.txt") << "the pictures of the summer\n";
    for (const char *junk : {".DS_Store", "Thumbs.db", "._IMG_1030.JPG", ".hidden.jpg"})
      std::ofstream(photos / junk) << "x";
    fs::create_symlink("IMG_1030.JPG", photos / "link to 1030.jpg");
  }

  // zolt on the test's image, with this test's catalogue of names.
  zolt_test::Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), ZOLT_BINARY);
    if (args[1] != "create") args.insert(args.begin() + 1, {"--image", image.string()});
    zolt_test::RunOptions options;
    options.env["XDG_DATA_HOME"] = (dir / "data").string();
    return zolt_test::Run(args, options);
  }
  // The erase and write commands a run sent the device, by unit, from the emulated device's
  // command log: one commit is one round, each unit it changes erased once and written once.
  struct Round {
    std::vector<unsigned> erased, written;
  };
  Round Logged(const std::vector<std::string> &args) {
    const fs::path log = dir / "commands.log";
    std::vector<std::string> full = {ZOLT_BINARY, "--image", image.string()};
    full.insert(full.end(), args.begin(), args.end());
    zolt_test::RunOptions options;
    options.env["XDG_DATA_HOME"] = (dir / "data").string();
    options.env["ZOLT_EMU_COMMAND_LOG"] = log.string();
    const zolt_test::Outcome run = zolt_test::Run(full, options);
    EXPECT_EQ(run.status, 0) << run.err;
    Round round;
    std::ifstream in(log);
    unsigned kind = 0, opcode = 0, unit = 0, bytes = 0;
    while (in >> kind >> opcode >> unit >> bytes) {
      if (kind != 1) continue;  // vendor commands only
      if (opcode == 1) round.erased.push_back(unit);
      if (opcode == 3) round.written.push_back(unit);
    }
    return round;
  }
  // The device's commit writes the table's unit last, so the two are compared as sets.
  static void ExpectOneRound(const Round &round) {
    EXPECT_FALSE(round.erased.empty());
    std::vector<unsigned> erased = round.erased, written = round.written;
    std::sort(erased.begin(), erased.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(erased, written);
    EXPECT_EQ(std::adjacent_find(erased.begin(), erased.end()), erased.end()) << "a unit erased twice";
  }

  Json RunJson(const std::vector<std::string> &args) {
    const zolt_test::Outcome r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  }

  // The erase units an edit changed: the image compared unit by unit with its copy from before.
  unsigned UnitsChanged(const Bytes &before) {
    const Bytes after = ReadAll(image);
    constexpr std::size_t kUnit = 64 * 1024;
    unsigned changed = 0;
    for (std::size_t at = 0; at < std::min(before.size(), after.size()); at += kUnit)
      changed += !std::equal(before.begin() + long(at), before.begin() + long(std::min(at + kUnit, before.size())),
                             after.begin() + long(at));
    return changed;
  }

  // Every file on the device, read back with get --all.
  std::vector<Bytes> DeviceFiles() {
    const fs::path out = dir / ("all" + std::to_string(++gets));
    EXPECT_EQ(Run({"get", "--all", out.string()}).status, 0);
    std::vector<fs::path> paths;
    for (const auto &entry : fs::directory_iterator(out)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> files;
    for (const fs::path &path : paths) files.push_back(ReadAll(path));
    return files;
  }
  unsigned gets = 0;
};

// The average colour around (fx, fy) of the picture: noise averages out.
Colour Around(const zoltpic::Image &image, double fx, double fy) {
  const unsigned cx = unsigned(fx * image.width), cy = unsigned(fy * image.height);
  unsigned sum[3] = {0, 0, 0}, n = 0;
  for (unsigned y = cy - std::min(cy, 3u); y < std::min(cy + 4, image.height); ++y)
    for (unsigned x = cx - std::min(cx, 3u); x < std::min(cx + 4, image.width); ++x, ++n)
      for (int c = 0; c < 3; ++c) sum[c] += image.rgb[(std::size_t(y) * image.width + x) * 3 + c];
  return {std::uint8_t(sum[0] / n), std::uint8_t(sum[1] / n), std::uint8_t(sum[2] / n)};
}

// Scaled and encoded again by zolt (fitted to the panel, or a contact sheet's thumbnail): wider.
constexpr int kTolerance = 40;

void ExpectUpright(const zoltpic::Image &image) {
  EXPECT_TRUE(Near(Around(image, 0.25, 0.25), samples::kRed, kTolerance)) << "top left";
  EXPECT_TRUE(Near(Around(image, 0.75, 0.25), samples::kGreen, kTolerance)) << "top right";
  EXPECT_TRUE(Near(Around(image, 0.25, 0.75), samples::kBlue, kTolerance)) << "bottom left";
  EXPECT_TRUE(Near(Around(image, 0.75, 0.75), samples::kWhite, kTolerance)) << "bottom right";
}

TEST_F(ZoltPicturesTest, AFolderOfPhotosFitsOnlyWhenFitted) {
  std::uint64_t originals = 0;
  for (const std::string &name : picture_names) originals += fs::file_size(photos / name);
  const Bytes empty = ReadAll(image);
  // As they are, the set does not fit: the totals, and what --fit would make of it.
  const zolt_test::Outcome plain = Run({"add", photos.string()});
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr("not enough free space: the 10 files take "));
  EXPECT_THAT(plain.err, HasSubstr("of them fit; with --fit (pictures made for the 800x480 panel) they would take "));
  EXPECT_THAT(plain.err, HasSubstr("and all of them fit"));
  EXPECT_THAT(plain.err, HasSubstr("left out 3 junk files (._IMG_1030.JPG, .DS_Store, Thumbs.db), 1 hidden file "
                                   "(.hidden.jpg), 1 second link to a file already listed (link to 1030.jpg = "
                                   "IMG_1030.JPG)"));
  EXPECT_EQ(UnitsChanged(empty), 0u);

  const Json added = RunJson({"add", "--fit", "--json", photos.string()});
  ASSERT_EQ(added["added"].size(), 10u);  // nine pictures and the text file, the link's target once
  std::uint64_t written = 0;
  std::vector<std::string> names;
  for (const Json &file : added["added"]) {
    names.push_back(file["name"]);
    written += file["size"].get<std::uint64_t>();
  }
  // Natural order, whatever the case: "Holiday 7" before "Holiday 16".
  EXPECT_EQ(names, (std::vector<std::string>{"anim.gif", "Holiday 7.jpg", "Holiday 16.jpg", "IMG_1030.JPG", "logo.png",
                                             "notes.txt", "phone.webp", "print.jpg", "scan.bmp", "small.png"}));
  EXPECT_EQ(added["added"][3]["original_size"], fs::file_size(photos / "IMG_1030.JPG"));
  EXPECT_FALSE(added["added"][9].contains("original_size"));  // small.png kept as it is
  // Every picture within the panel and upright; the text file as it was.
  const std::vector<Bytes> files = DeviceFiles();
  ASSERT_EQ(files.size(), 10u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (names[i] == "notes.txt") {
      EXPECT_EQ(files[i], ReadAll(photos / "notes.txt"));
      continue;
    }
    zoltpic::DecodeOptions as_stored;
    as_stored.upright = false;  // the device reads no EXIF: what is stored is what it shows
    const zoltpic::Decoded d = zoltpic::Decode(files[i].data(), files[i].size(), as_stored);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_LE(d.image.width, 800u);
    EXPECT_LE(d.image.height, 480u);
    EXPECT_EQ(d.orientation, 1);
    ExpectUpright(d.image);
  }
  const std::uint64_t free_bytes = RunJson({"info", "--json"})["free_bytes"];
  std::cout << "[ figures  ] " << picture_names.size() << " pictures of " << originals << " bytes became " << written
            << " bytes on the device (" << double(originals) / double(written) << " times smaller); " << free_bytes
            << " bytes left free\n";
  EXPECT_GT(originals, 8 * written);
  // Listed by name, and each picture said to fit the panel.
  const zolt_test::Outcome listed = Run({"ls", "--names", "--kinds"});
  EXPECT_THAT(listed.out, HasSubstr("  IMG_1030.JPG    JPEG 640x480 (fits the panel)\n"));
  EXPECT_THAT(listed.out, HasSubstr("  notes.txt       data\n"));
}

TEST_F(ZoltPicturesTest, SyncTouchesOnlyWhatChangedAndTwiceChangesNothing) {
  const Json first = RunJson({"sync", "--fit", "--json", photos.string()});
  EXPECT_EQ(first["added"].size(), 9u);  // the pictures: the text file is no picture
  EXPECT_EQ(first["kept"], 0);
  // Again: nothing to do, nothing written, not a byte of the image changed.
  Bytes before = ReadAll(image);
  const zolt_test::Outcome again = Run({"sync", "--fit", photos.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("are in sync (9 pictures); nothing written"));
  EXPECT_EQ(UnitsChanged(before), 0u);

  // Two gone, one new, one renamed.
  fs::remove(photos / "scan.bmp");
  fs::remove(photos / "anim.gif");
  fs::rename(photos / "Holiday 7.jpg", photos / "Holiday 70.jpg");
  ASSERT_TRUE(samples::WriteFile((photos / "new.jpg").string(), samples::Jpeg(Photo(3000, 2000, 9))));
  const Json dry = RunJson({"sync", "--fit", "--dry-run", "--json", photos.string()});
  EXPECT_EQ(UnitsChanged(before), 0u);
  before = ReadAll(image);
  const Json second = RunJson({"sync", "--fit", "--json", photos.string()});
  EXPECT_EQ(second["kept"], 7);
  ASSERT_EQ(second["added"].size(), 1u);
  EXPECT_EQ(second["added"][0]["name"], "new.jpg");
  EXPECT_EQ(second["removed"].size(), 2u);
  EXPECT_EQ(second["added"], dry["added"]);
  // One commit, of the units it reports, and not the whole device: the new picture's units,
  // the units the removed ones freed, the table.
  const unsigned changed = UnitsChanged(before);
  EXPECT_EQ(changed, second["units_written"].get<unsigned>());
  EXPECT_LT(changed, 16u);
  std::cout << "[ figures  ] the second sync rewrote " << changed << " of 128 erase units\n";
  // The device in the folder's name order, the renamed file under its new name.
  const Json listed = RunJson({"ls", "--names", "--json"});
  std::vector<std::string> names;
  for (const Json &file : listed) names.push_back(file["name"].is_string() ? file["name"].get<std::string>() : "?");
  EXPECT_EQ(names, (std::vector<std::string>{"Holiday 16.jpg", "Holiday 70.jpg", "IMG_1030.JPG", "logo.png", "new.jpg",
                                             "phone.webp", "print.jpg", "small.png"}));
  before = ReadAll(image);
  EXPECT_EQ(RunJson({"sync", "--fit", "--json", photos.string()})["units_written"], 0);
  EXPECT_EQ(UnitsChanged(before), 0u);
  // A rename that changes only the order: one round, the table's unit alone.
  fs::rename(photos / "Holiday 16.jpg", photos / "zz last.jpg");
  const Round reordered = Logged({"sync", "--fit", photos.string()});
  ExpectOneRound(reordered);
  EXPECT_EQ(reordered.erased.size(), 1u);
}

TEST_F(ZoltPicturesTest, SortAndAddAtInOneCommitEachRefusedCleanly) {
  for (const char *name : {"small.png", "Holiday 16.jpg", "notes.txt", "anim.gif"})
    ASSERT_EQ(Run({"add", (photos / name).string()}).status, 0);
  const auto order = [&]() {
    std::vector<std::string> names;
    for (const Json &file : RunJson({"ls", "--names", "--json"})) names.push_back(file["name"]);
    return names;
  };
  Bytes before = ReadAll(image);
  const Json by_name = RunJson({"sort", "--by", "name", "--json"});
  EXPECT_EQ(order(), (std::vector<std::string>{"anim.gif", "Holiday 16.jpg", "notes.txt", "small.png"}));
  // One commit: the table's unit alone, the files' data where it was.
  EXPECT_EQ(UnitsChanged(before), 1u);
  EXPECT_EQ(by_name["units_written"], 1);
  // By size, checked against the files' own sizes, in one round of erases and writes.
  ExpectOneRound(Logged({"sort", "--by", "size"}));
  std::vector<std::uintmax_t> sizes;
  for (const Json &file : RunJson({"ls", "--json"})) sizes.push_back(file["size"]);
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
  RunJson({"sort", "--by", "kind", "--json"});
  EXPECT_EQ(order(), (std::vector<std::string>{"anim.gif", "Holiday 16.jpg", "small.png", "notes.txt"}));
  RunJson({"sort", "--by", "date", "--json"});
  EXPECT_EQ(order().front(), "Holiday 16.jpg");
  // Sorted already: nothing written.
  before = ReadAll(image);
  EXPECT_THAT(Run({"sort", "--by", "date"}).out, HasSubstr("already in date order; nothing written"));
  EXPECT_EQ(UnitsChanged(before), 0u);

  // add --at: the new file at 1, the rest behind it, one commit.
  ExpectOneRound(Logged({"add", "--at", "1", (photos / "phone.webp").string()}));
  EXPECT_EQ(order()[1], "phone.webp");
  // Every file's place at once, and a range removed: one commit each.
  std::vector<std::string> reversed = order();
  std::reverse(reversed.begin(), reversed.end());
  ExpectOneRound(Logged({"order", "4", "3", "2", "1", "0"}));
  EXPECT_EQ(order(), reversed);
  ExpectOneRound(Logged({"rm", "1-2", "4"}));
  EXPECT_EQ(order(), (std::vector<std::string>{reversed[0], reversed[3]}));

  // Refused, and nothing changed.
  before = ReadAll(image);
  const zolt_test::Outcome far = Run({"add", "--at", "9", (photos / "logo.png").string()});
  EXPECT_EQ(far.status, 1);
  EXPECT_THAT(far.err, HasSubstr("--at 9: the device holds 2 files, so a position from 0 to 2 (the end)"));
  EXPECT_NE(Run({"rm", "1-5"}).status, 0);
  EXPECT_NE(Run({"order", "0"}).status, 0);
  EXPECT_EQ(Run({"sort", "--by", "colour"}).status, 2);
  EXPECT_EQ(Run({"add", "--fit=stretch", (photos / "logo.png").string()}).status, 2);
  EXPECT_EQ(Run({"add", "--fit", "--quality", "0", (photos / "logo.png").string()}).status, 2);
  EXPECT_EQ(UnitsChanged(before), 0u);
}

TEST_F(ZoltPicturesTest, SheetsDrawEveryFormatUprightAndSayWhatCannotBeDrawn) {
  // An empty device: no sheet, and said so.
  const fs::path sheet = dir / "sheet.png";
  const zolt_test::Outcome none = Run({"ls", "--preview", sheet.string()});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.err, HasSubstr("no pictures on the device; no contact sheet written"));
  EXPECT_FALSE(fs::exists(sheet));
  // The folder as it is (the large photos left out: they do not fit unfitted), and a damaged
  // picture.
  Bytes damaged = samples::Png(Photo(64, 48, 8), false);
  damaged.resize(damaged.size() / 2);
  ASSERT_TRUE(samples::WriteFile((dir / "damaged.png").string(), damaged));
  std::vector<std::string> add = {"add"};
  for (const char *name :
       {"Holiday 16.jpg", "print.jpg", "small.png", "logo.png", "anim.gif", "phone.webp", "notes.txt"})
    add.push_back((photos / name).string());
  add.push_back((dir / "damaged.png").string());
  ASSERT_EQ(Run(add).status, 0);
  const zolt_test::Outcome drawn = Run({"ls", "--preview", sheet.string()});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_THAT(drawn.err, HasSubstr("contact sheet of 7 pictures (1 not drawn; its legend says why) written to"));
  const Bytes png = ReadAll(sheet);
  const zoltpic::Decoded d = zoltpic::Decode(png.data(), png.size());
  ASSERT_TRUE(d.ok);
  // Tiles of 160x120 four apart, a label strip of 28 under each (names are shown).
  for (unsigned t = 0; t < 6; ++t) {
    SCOPED_TRACE("tile " + std::to_string(t));
    const unsigned x = 4 + t * 164, y = 4;
    // Each thumbnail is centred in its tile: probes near the middle find all four quadrants.
    zoltpic::Image tile = zoltpic::Crop(d.image, x + 40, y + 30, 80, 60);
    ExpectUpright(tile);
  }
}

}  // namespace
