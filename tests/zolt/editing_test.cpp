// The editing commands by number: the ranges and lists that rm and get take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zolt_fixture.h"

namespace {

using ::testing::HasSubstr;
using zolt_test::Args;
using zolt_test::Bytes;

class EditingTest : public zolt_test::ZoltFixture {
 protected:
  // Five files of different sizes, so that any two are told apart.
  std::vector<Bytes> five;
  void SetUp() override {
    for (unsigned i = 0; i < 5; ++i) five.push_back(zolt_test::Random(100 + 700 * i, i));
    Holding(five);
  }
  std::vector<Bytes> Picked(const std::vector<unsigned> &order) {
    std::vector<Bytes> files;
    for (unsigned n : order) files.push_back(five[n]);
    return files;
  }
};

TEST_F(EditingTest, RmAndGetTakeRangesAndLists) {
  EXPECT_THAT(Ok({"rm", "--dry-run", "1-3"}), HasSubstr("would delete files 1, 2, 3, leaving 2 files"));
  EXPECT_THAT(Ok({"rm", "--dry-run", "3-1", "0"}), HasSubstr("would delete files 0, 1, 2, 3, leaving 1 file"));
  EXPECT_THAT(Ok({"rm", "--dry-run", "4,0", "2"}), HasSubstr("would delete files 0, 2, 4, leaving 2 files"));
  EXPECT_THAT(Ok({"rm", "3-4", "0"}), HasSubstr("deleted files 0, 3, 4"));
  EXPECT_EQ(Files(), Picked({1, 2}));

  Holding(five);
  const std::string out = (dir / "out").string() + "/";
  EXPECT_THAT(Ok({"get", "3-4", "1", "-o", out}), HasSubstr("3 files (5900 bytes) written to"));
  EXPECT_EQ(zolt_test::ReadAll(dir / "out" / "0001.bin"), five[1]);
  EXPECT_EQ(zolt_test::ReadAll(dir / "out" / "0003.bin"), five[3]);
  EXPECT_EQ(zolt_test::ReadAll(dir / "out" / "0004.bin"), five[4]);
  // Into a directory no file is written over another.
  const zolt_test::Outcome again = On({"get", "0-1", "-o", out});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("0001.bin exists; get writes no file over another (1 of 2 written)"));
  EXPECT_EQ(zolt_test::ReadAll(dir / "out" / "0000.bin"), five[0]);

  for (const Args &bad : {Args{"get", "0-1"}, Args{"get", "0,1", "-o", (dir / "one.bin").string()},
                          Args{"rm", "70000"}, Args{"rm", "1-2-3"}}) {
    const zolt_test::Outcome run = On(bad);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(bad) << ": " << run.err;
  }
  EXPECT_EQ(Files(), five);
}

TEST_F(EditingTest, AnEmptyImageNameIsAUsageError) {
  for (const Args &args : {Args{"--image", "", "ls"}, Args{"--image", "", "rm", "0"}}) {
    const zolt_test::Outcome run = On(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--image needs a file name"));
  }
}

}  // namespace
