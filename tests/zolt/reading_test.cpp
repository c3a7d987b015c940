// The reading commands end to end: info, ls (with --kinds and --preview), check and get, each
// run as its own process on an emulated device image.
#include <zlib.h>

#include <algorithm>

#include "image_file.h"
#include "pictures.h"
#include "zolt_fixture.h"

namespace {

using namespace zolt_test;

class ReadingTest : public ZoltFixture {};

TEST_F(ReadingTest, LsPrintsOneLinePerFile) {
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
TEST_F(ReadingTest, InfoReportsTheGeometryAndWritesNothing) {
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

TEST_F(ReadingTest, LsKindsTellsPicturesByTheirHeaders) {
  Ok({"create", image});
  // A PNG's signature and IHDR, a GIF's screen descriptor, a BMP's info header, a JPEG's SOF0
  // behind an APP0 segment; then bytes of no kind.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
               'I',  'H', 'D', 'R', 0,    0,    3,    0x20, 0, 0, 1, 0xE0};
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xF0, 0x00};
  Bytes bmp(54, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40, bmp[18] = 0x40, bmp[19] = 0x01, bmp[22] = 0x10, bmp[23] = 0xFF,
  bmp[24] = 0xFF,
  bmp[25] = 0xFF;  // height -240: stored top-down
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC0, 0, 11, 8, 0, 120, 0, 160, 3};
  Bytes cut_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00};  // a segment length past the end
  Ok({"add", Input("png", png), Input("gif", gif), Input("bmp", bmp), Input("jpeg", jpeg), Input("cut", cut_jpeg),
      Input("data", Random(100, 1)), Input("empty", {})});
  const auto listing = nlohmann::json::parse(Ok({"ls", "--kinds", "--json"}));
  const std::vector<std::string> kinds = {"PNG 800x480", "GIF 320x240", "BMP 320x240", "JPEG 160x120",
                                          "JPEG",        "data",        "empty"};
  ASSERT_EQ(listing.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::string kind = listing[i].at("kind");
    if (listing[i].contains("width"))
      kind += " " + std::to_string(listing[i]["width"].get<int>()) + "x" +
              std::to_string(listing[i]["height"].get<int>());
    EXPECT_EQ(kind, kinds[i]) << i;
  }
  const std::string listed = Ok({"ls", "--kinds"});
  EXPECT_THAT(listed, HasSubstr("    0         24       24 B  PNG 800x480 (larger than the 320x240 panel)\n"));
  EXPECT_THAT(listed, HasSubstr("    1         10       10 B  GIF 320x240 (fills the panel)\n"));
  EXPECT_FALSE(nlohmann::json::parse(Ok({"ls", "--json"}))[0].contains("kind"));
}

// Damaged tables, made by hand in the image file: zolt check names each problem, and no edit
// changes a byte of the image unless --force.
class DamagedTableTest : public ReadingTest {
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
      {"link beyond the cluster table",
       Link(64),
       {0x01, 0x2C},
       "FileTable[0] file 0: cluster 64 links to 300, not a data cluster"},
      {"link into the table area", Link(64), {0, 10}, "cluster 64 links to 10, not a data cluster"},
      {"short chain",
       Link(65),
       {0xFF, 0xFF},
       "FileTable[0] file 0: chain of 2 clusters ends at cluster 65, size 1500 needs 3"},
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

    for (const std::vector<std::string> &edit : std::vector<std::vector<std::string>>{
             {"add", Input("new", Random(10, 4))}, {"clear"}, {"rm", "0"}, {"swap", "0", "1"}}) {
      const Result run = On(edit);
      EXPECT_EQ(run.status, 1) << edit[0];
      // With no file counted (the formatted table) rm and swap find no file 0 first.
      if (run.err.find("no file") == std::string::npos) {
        EXPECT_THAT(run.err, HasSubstr("the device's file table is damaged: ")) << edit[0];
      }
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
  EXPECT_THAT(forced.err,
              HasSubstr("entry 0 (0000.bin) was saved from a damaged chain; restoring it anyway (--force)"));
  EXPECT_EQ(On({"ls"}).out.empty(), false);
}

TEST_F(DamagedTableTest, GetWarnsOfItsOwnDamagedChainOnly) {
  ThreeFiles();
  Poke(Link(65), {0xFF, 0xFF});  // file 0 short by one cluster
  const Result damaged = On({"get", "0", "-o", (dir / "out").string()});
  EXPECT_EQ(damaged.status, 0);
  EXPECT_THAT(damaged.err,
              HasSubstr("warning: file 0 may not read back as it was stored: FileTable[0] file 0: chain of 2"));
  const Result sound = On({"get", "1", "-o", (dir / "out").string()});
  EXPECT_EQ(sound.status, 0);
  EXPECT_EQ(sound.err, "");
}

TEST_F(ReadingTest, GetWritesEveryFileOrStandardOutput) {
  const Bytes png = Png(8, 8, 1, 2, 3), noise = Random(600, 1);
  Device({png, noise});
  const fs::path all = dir / "out";
  EXPECT_EQ(Ok({"get", "--all", all.string()}),
            "2 files (" + std::to_string(png.size() + 600) + " bytes) written to " + all.string() + "\n");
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
TEST_F(ReadingTest, ContactSheetDrawsThePictures) {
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
  EXPECT_THAT(listed.err,
              HasSubstr("contact sheet of 4 pictures (2 not drawn; its legend says why) written to " + sheet.string()));
  EXPECT_LT(listed.peak_kib, 512 * 1024);

  // Four tiles of 160 x 120 (a label strip of 16 under each, 4 between and around); the text
  // file has none. Below them the legend: a heading and a line for each crossed tile.
  const Decoded decoded = ReadPng(sheet);
  ASSERT_EQ(decoded.width, 4u + 4 * 164);
  ASSERT_EQ(decoded.height, 4u + 140 + 3 * 12 + 4);
  int legend = 0;
  for (unsigned y = 4 + 140; y < decoded.height; ++y)
    for (unsigned x = 0; x < decoded.width; ++x) legend += decoded.At(x, y)[0] > 150;
  EXPECT_GT(legend, 200);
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
TEST_F(ReadingTest, PreviewOnATerminalThatShowsPictures) {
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

  for (const auto &env :
       {std::map<std::string, std::string>{{"TERM", "xterm-256color"}},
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
