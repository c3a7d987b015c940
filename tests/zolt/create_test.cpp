// The create command end to end: the geometries the library mounts, and the image it replaces.
#include <cstdlib>

#include "image_file.h"
#include "zolt_fixture.h"

namespace {

using namespace zolt_test;

// Drives zolt create and checks the exit status, the message and the image left on disk. The
// geometry test runs one table through two routes: create itself, then an image written by
// emu::CreateImage and opened with info, so both must agree on every geometry tried on both. The
// other tests cover an image that already exists and a name taken from the environment. Each test
// works in the fixture's dir, and paths are reused within a test, so the order of removal,
// creation and checks matters.
class CreateTest : public ZoltFixture {};

// create accepts exactly the geometries the library mounts: each row is checked against zolt
// create and, through an image written without zolt, against the library itself.
TEST_F(CreateTest, CreateAcceptsExactlyWhatTheLibraryMounts) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    bool mounts;
  };
  // Options override the small preset: 4 units of 32 KiB, 256 clusters of 512 bytes. Refused rows
  // adjust other values so that one rule decides. With 65 KiB units, 2 of them still hold the 128
  // KiB of clusters; 40 clusters of 3000 bytes fit the flash, and cluster 11 starts at 33000, past
  // unit 0, but 32768 is no multiple of 3000. First data cluster 256 is one past the last, 255,
  // and still mounts.
  const std::vector<Row> rows = {
      {"small preset", {}, true},
      {"realistic preset", {"--preset", "realistic"}, true},
      {"unit of 0 KiB", {"--unit-kb", "0"}, false},
      {"unit of 65 KiB", {"--unit-kb", "65", "--units", "2"}, false},
      {"unit of 64 KiB", {"--unit-kb", "64", "--units", "2", "--first-data-cluster", "128"}, true},
      {"cluster size 0", {"--cluster-size", "0"}, false},
      {"cluster size not dividing the unit",
       {"--cluster-size", "3000", "--clusters", "40", "--first-data-cluster", "11"},
       false},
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
    // The previous row's image must go first: create would refuse to replace it, and a refused row
    // would seem to have left a file.
    fs::remove(path);
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Result created = Zolt(args);
    EXPECT_EQ(created.status, row.mounts ? 0 : 1) << created.err;
    EXPECT_EQ(fs::exists(path), row.mounts);
    if (!row.mounts)
      EXPECT_THAT(created.err, HasSubstr("unusable geometry"));
    else
      EXPECT_EQ(Zolt({"--image", path, "info"}).status, 0);

    // The same geometry written directly, as another tool might.
    if (!row.options.empty() && row.options[0] == "--preset") continue;
    emu::Geometry g = Small();
    for (std::size_t i = 0; i + 1 < row.options.size(); i += 2) {
      const auto value = static_cast<std::uint16_t>(std::stoul(row.options[i + 1]));
      const std::string &option = row.options[i];
      // An option without a line here is ignored, so a row using a new one needs it added, or the
      // two routes would test different geometries.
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
    // The writer has to accept geometries that do not mount, since info is what must refuse them.
    // A failure here ends the whole test, not just the row.
    ASSERT_TRUE(emu::CreateImage(direct, g, "OVRA", "Pelnavio Display", &error)) << error;
    const Result mounted = Zolt({"--image", direct, "info"});
    EXPECT_EQ(mounted.status, row.mounts ? 0 : 1) << mounted.err;
  }
}

TEST_F(CreateTest, CreateRefusesToReplaceAnImageWithoutForce) {
  Ok({"create", image});
  Ok({"add", Input("a", Random(10, 1))});
  const Result again = Zolt({"create", image, "--preset", "realistic"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("--force"));
  // The one file added earlier is still there, so the refusal came before anything was
  // overwritten.
  EXPECT_EQ(Sizes().size(), 1u);
  EXPECT_EQ(Zolt({"create", image, "--preset", "realistic", "--force"}).status, 0);
  // The realistic preset has 8 MiB of flash after the image header; the size shows that the new
  // geometry took effect.
  EXPECT_EQ(fs::file_size(image), emu::kImageHeaderBytes + 8u * 1024 * 1024);
  EXPECT_EQ(Sizes().size(), 0u);
  // A preset is a whole geometry: mixing it with geometry options is a usage error.
  EXPECT_EQ(Zolt({"create", (dir / "x.img").string(), "--preset", "small", "--units", "8"}).status, 2);
}

TEST_F(CreateTest, CreateFallsBackToTheImageOfTheEnvironment) {
  const std::string from_environment = (dir / "env.img").string();
  setenv("ZOLT_IMAGE", from_environment.c_str(), 1);
  const Result created = Zolt({"create"});
  // Unset before any check, because the later create must find no image name at all to end in the
  // usage error, status 2.
  unsetenv("ZOLT_IMAGE");
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(fs::exists(from_environment));
  const Result none = Zolt({"create"});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("$ZOLT_IMAGE"));
  const Result missing = Zolt({"--image", (dir / "absent.img").string(), "ls"});
  EXPECT_THAT(missing.err, HasSubstr("No such file or directory (zolt create"));
}

}  // namespace
