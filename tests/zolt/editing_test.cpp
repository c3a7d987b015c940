// The editing commands end to end: add, rm, swap, move, order and clear, each run as its own
// process on an emulated device image; the ranges and lists of file numbers.
#include <algorithm>

#include "zolt_fixture.h"

namespace {

using namespace zolt_test;

class EditingTest : public ZoltFixture {};

TEST_F(EditingTest, EditingPassesKeepFilesAndOrderAcrossRuns) {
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

// The library counts units in a byte; the tool must still say how many it wrote.
TEST_F(EditingTest, CommitReportsUnitsWrittenBeyond255) {
  // 300 units of 1 KiB, one cluster each: the table in unit 0, file data in units 1 to 299.
  Ok({"create", image, "--cluster-size", "1024", "--clusters", "300", "--unit-kb", "1", "--units", "300",
      "--table-entries", "8", "--first-data-cluster", "1"});
  const Bytes data = Random(299 * 1024, 4);
  EXPECT_THAT(Ok({"add", Input("all", data)}), HasSubstr("; 300 erase units written"));
  EXPECT_EQ(Get(0), data);
}

// Bad input: a one-line message, a non-zero exit status, and the image byte for byte as it was.
TEST_F(EditingTest, BadInputLeavesTheImageAsItWas) {
  Ok({"create", image});
  Ok({"add", Input("a", Random(700, 1)), Input("b", Random(40, 2))});
  // 189 clusters are free: these two files fit by bytes but need 95 whole clusters each.
  const std::string half_a = Input("half_a", Random(512 * 94 + 256, 3)),
                    half_b = Input("half_b", Random(512 * 94 + 256, 4));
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

TEST_F(EditingTest, MovePutsAFileAtAPositionInOneCommit) {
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
TEST_F(EditingTest, DryRunsChangeNothing) {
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
      {{"add", "--dry-run", input, input},
       "would add 2 files (2400 bytes) as files 4 to 5; nothing written\n    4  new\n    5  new\n"},
      {{"rm", "--dry-run", "3", "0", "3"}, "would delete files 0, 3, leaving 2 files; nothing written\n"},
      {{"clear", "--dry-run"}, "would delete all 4 files; nothing written\n"},
      {{"move", "--dry-run", "3", "0"}, "would move file 3 to 0 (files 0 to 2 become 1 to 3); nothing written\n"},
      {{"restore", "--dry-run", backup.string()},
       "would delete all 4 files and restore 3 files (741 bytes) from " + backup.string() + "; nothing written\n"},
  };
  const Bytes before = ReadAll(image);
  // What the runs that made the image left under the journal's name, if anything.
  const bool journal = fs::exists(image + "-journal");
  const Bytes journal_before = journal ? ReadAll(image + "-journal") : Bytes{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result run = On(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(ReadAll(image), before);
    ASSERT_EQ(fs::exists(image + "-journal"), journal);
    if (journal) {
      EXPECT_EQ(ReadAll(image + "-journal"), journal_before);
    }
  }
  // A dry run checks what the real run would: an impossible edit fails the same way.
  EXPECT_THAT(On({"move", "--dry-run", "0", "7"}).err, HasSubstr("no file 7"));
  EXPECT_THAT(On({"add", "--dry-run", Input("huge", Random(200000, 4))}).err, HasSubstr("not enough free space"));
}

TEST_F(EditingTest, AddTakesDirectoriesAndStandardInput) {
  Device({});
  const fs::path tree = dir / "tree";
  Input("tree/b", {'b'});
  Input("tree/a", {'a'});
  Input("tree/sub/c", {'c'});
  Input("tree/sub/deeper/d", {'d'});
  fs::create_symlink(tree / "a", tree / "link-to-a");

  // Without -r, the files of the directory in name order, each once however many links reach
  // it (the link is the one left out); a subdirectory is named and left.
  const Result flat = On({"add", tree.string()});
  EXPECT_EQ(flat.status, 0) << flat.err;
  EXPECT_THAT(flat.out, HasSubstr("    0  a\n    1  b\nadded 2 files (2 bytes) as files 0 to 1"));
  EXPECT_THAT(flat.err, HasSubstr(tree.string() + ": left out 1 second link to a file already listed (link-to-a = a), "
                                                  "1 folder (sub)"));
  EXPECT_THAT(flat.err, HasSubstr(tree.string() + ": add -r adds what its folders hold"));
  EXPECT_EQ(Files(), (std::vector<Bytes>{{'a'}, {'b'}}));

  Device({});
  Ok({"add", "-r", tree.string()});
  EXPECT_EQ(Files(), (std::vector<Bytes>{{'a'}, {'b'}, {'c'}, {'d'}}));

  // Standard input, between files, bytes untouched.
  Device({});
  const Bytes piped = Random(3000, 7);
  const std::string piped_path = Input("piped", piped);
  EXPECT_THAT(Ok({"add", Input("one", {'1'}), "-", Input("two", {'2'})}, Reading(piped_path)),
              HasSubstr("as files 0 to 2"));
  EXPECT_EQ(Files(), (std::vector<Bytes>{{'1'}, piped, {'2'}}));
  const Result twice = On({"add", "-", "-"}, Reading(piped_path));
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

class ByNumberTest : public ZoltFixture {
 protected:
  // Five files of different sizes, so that any two are told apart.
  std::vector<Bytes> five;
  void SetUp() override {
    for (unsigned i = 0; i < 5; ++i) five.push_back(Random(100 + 700 * i, i));
    Device(five);
  }
  std::vector<Bytes> Picked(const std::vector<unsigned> &order) {
    std::vector<Bytes> files;
    for (unsigned n : order) files.push_back(five[n]);
    return files;
  }
};

TEST_F(ByNumberTest, OrderPutsEveryFileInItsNewPlaceInOneCommit) {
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
    Device(five);
    Args args = {"--trace", "order"};
    args.insert(args.end(), c.numbers.begin(), c.numbers.end());
    const Outcome run = On(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("to new places, in the order"));
    EXPECT_EQ(UpdateCount(run.err), 1);
    EXPECT_EQ(Files(), Picked(c.order));
  }
  // Numbers are the files' places before the command: a second order works on the first's.
  Device(five);
  Ok({"order", "4-0"});
  Ok({"order", "1", "0", "2-4"});
  EXPECT_EQ(Files(), Picked({3, 4, 2, 1, 0}));
}

TEST_F(ByNumberTest, OrderRefusesNumbersThatAreNotEveryFileOnceAndChangesNothing) {
  const Bytes before = ReadAll(image);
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
    const Outcome run = On(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_EQ(run.out, "");
  }
  // The order they already have writes nothing; a dry run neither (file 2 keeps its place).
  EXPECT_THAT(Ok({"order", "0-4"}), HasSubstr("in that order already; nothing written"));
  EXPECT_THAT(Ok({"order", "--dry-run", "4-0"}), HasSubstr("would move 4 files to new places"));
  EXPECT_EQ(ReadAll(image), before);
}

TEST_F(ByNumberTest, RmAndGetTakeRangesAndLists) {
  EXPECT_THAT(Ok({"rm", "--dry-run", "1-3"}), HasSubstr("would delete files 1, 2, 3, leaving 2 files"));
  EXPECT_THAT(Ok({"rm", "--dry-run", "3-1", "0"}), HasSubstr("would delete files 0, 1, 2, 3, leaving 1 file"));
  EXPECT_THAT(Ok({"rm", "--dry-run", "4,0", "2"}), HasSubstr("would delete files 0, 2, 4, leaving 2 files"));
  EXPECT_THAT(Ok({"rm", "3-4", "0"}), HasSubstr("deleted files 0, 3, 4"));
  EXPECT_EQ(Files(), Picked({1, 2}));

  Device(five);
  const std::string out = (dir / "out").string() + "/";
  EXPECT_THAT(Ok({"get", "3-4", "1", "-o", out}), HasSubstr("3 files (5900 bytes) written to"));
  EXPECT_EQ(ReadAll(dir / "out" / "0001.bin"), five[1]);
  EXPECT_EQ(ReadAll(dir / "out" / "0003.bin"), five[3]);
  EXPECT_EQ(ReadAll(dir / "out" / "0004.bin"), five[4]);
  // Into a directory no file is written over another.
  const Outcome again = On({"get", "0-1", "-o", out});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("0001.bin exists; get writes no file over another (1 of 2 written)"));
  EXPECT_EQ(ReadAll(dir / "out" / "0000.bin"), five[0]);

  for (const Args &bad : {Args{"get", "0-1"}, Args{"get", "0,1", "-o", (dir / "one.bin").string()}, Args{"rm", "70000"},
                          Args{"rm", "1-2-3"}}) {
    const Outcome run = On(bad);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(bad) << ": " << run.err;
  }
  EXPECT_EQ(Files(), five);
}

TEST_F(ByNumberTest, AnEmptyImageNameIsAUsageError) {
  for (const Args &args : {Args{"--image", "", "ls"}, Args{"--image", "", "rm", "0"}}) {
    const Outcome run = On(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--image needs a file name"));
  }
}

}  // namespace
