// The editing commands that reorder and delete by number: order (every file in a new order, in
// one commit) and the ranges and lists that rm and get take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zolt_fixture.h"

namespace {

using ::testing::HasSubstr;
using zolt_test::Args;
using zolt_test::Bytes;

int Commits(const std::string &trace) {
  int count = 0;
  for (std::size_t at = 0; (at = trace.find(">>>'ZOLT1_Update'>>>", at)) != std::string::npos; ++at) ++count;
  return count;
}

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

TEST_F(EditingTest, OrderPutsEveryFileInItsNewPlaceInOneCommit) {
  struct Case {
    Args numbers;
    std::vector<unsigned> order;
  };
  const std::vector<Case> cases = {
      {{"4", "3", "2", "1", "0"}, {4, 3, 2, 1, 0}},
      {{"4-0"}, {4, 3, 2, 1, 0}},  // a range written downwards counts down
      {{"1", "0", "2-4"}, {1, 0, 2, 3, 4}},
      {{"2,0", "4", "1,3"}, {2, 0, 4, 1, 3}},
      {{"1", "2", "3", "4", "0"}, {1, 2, 3, 4, 0}},  // a cycle through every place
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.numbers));
    Holding(five);
    Args args = {"--trace", "order"};
    args.insert(args.end(), c.numbers.begin(), c.numbers.end());
    const zolt_test::Outcome run = On(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("to new places, in the order"));
    EXPECT_EQ(Commits(run.err), 1);
    EXPECT_EQ(Files(), Picked(c.order));
  }
  // Numbers are the files' places before the command: a second order works on the first's.
  Holding(five);
  Ok({"order", "4-0"});
  Ok({"order", "1", "0", "2-4"});
  EXPECT_EQ(Files(), Picked({3, 4, 2, 1, 0}));
}

TEST_F(EditingTest, OrderRefusesNumbersThatAreNotEveryFileOnceAndChangesNothing) {
  const Bytes before = zolt_test::ReadAll(image);
  struct Case {
    Args numbers;
    int status;
    const char *says;
  };
  const std::vector<Case> cases = {
      {{"0", "1", "2"}, 1, "the device holds 5 files, 3 given"},
      {{"0-5"}, 1, "no file 5: the device holds 5 files (0 to 4)"},
      {{"0", "1", "2", "3", "3"}, 2, "order names file 3 twice"},
      {{"0-4", "0"}, 2, "order names file 0 twice"},
      {{"0", "x"}, 2, "not a decimal number: \"x\""},
      {{"0-"}, 2, "not a decimal number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.numbers));
    Args args = {"order"};
    args.insert(args.end(), c.numbers.begin(), c.numbers.end());
    const zolt_test::Outcome run = On(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_EQ(run.out, "");
  }
  // The order they already have writes nothing; a dry run neither (file 2 keeps its place).
  EXPECT_THAT(Ok({"order", "0-4"}), HasSubstr("in that order already; nothing written"));
  EXPECT_THAT(Ok({"order", "--dry-run", "4-0"}), HasSubstr("would move 4 files to new places"));
  EXPECT_EQ(zolt_test::ReadAll(image), before);
}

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
