// zolt never loses a file: runs of the built binary killed, failed by the disk, raced by other
// runs and interrupted from a terminal, each judged by what the image holds after the next
// `zolt ls`: exactly the files before the command or exactly the files after it, byte for byte.
//
// The faults come from fault_inject.so, preloaded into zolt: it counts the writes, flushes and
// deletions zolt makes on the image and its journal and hits the Nth. These are the bounded
// sweeps that guard every build; scripts/noloss.sh runs the long ones and reports the figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flash_view.h"
#include "image_file.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Files = std::vector<Bytes>;
using Env = std::map<std::string, std::string>;

using Outcome = zolt_test::Outcome;

std::string Slurp(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size);
  for (auto &b : data) b = static_cast<std::uint8_t>(generator());
  return data;
}

// scripts/noloss.sh asks for the long sweeps and their figures.
bool Full() { return std::getenv("ZOLT_NOLOSS_REPORT") != nullptr; }

void Report(const std::string &line) {
  if (Full()) std::printf("[ sweep    ] %s\n", line.c_str());
}

// zolt's command line, and a run of it with extra environment (standard output into
// `stdout_path` when given).
std::vector<std::string> ZoltArgs(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {ZOLT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

zolt_test::RunOptions ZoltOptions(const Env &env, const std::string &stdout_path = "") {
  zolt_test::RunOptions options;
  for (const auto &[name, value] : env) options.env[name] = value;
  options.stdout_path = stdout_path;
  return options;
}

// No run is under way on the image: no journal, or the one a committed run leaves (whole,
// naming no records: neither the batches before the last, counted at byte 44, nor the last, at
// byte 120), which the next run writes into.
bool NoHotJournal(const std::string &journal) {
  if (!fs::exists(fs::symlink_status(journal))) return true;
  const std::string bytes = Slurp(journal);
  return bytes.size() >= 2048 && bytes.compare(0, 8, "ZOLTJNL4") == 0 && bytes.compare(44, 4, std::string(4, '\0')) == 0 &&
         bytes.compare(120, 4, std::string(4, '\0')) == 0;
}

class NoLossTest : public ::testing::Test {
 protected:
  zolt_test::ScratchDir scratch{"zolt_noloss"};
  const fs::path dir = scratch.path();
  std::string image;
  Env inject;

  void SetUp() override {
    fs::create_directory(dir / "disk");
    image = (dir / "disk" / "device.img").string();
    inject = {{"LD_PRELOAD", FAULT_INJECT},
              {"ZOLT_FAULT_DIR", (dir / "disk").string()},
              // A sanitizer build insists on coming first; the preloaded counter does not mind.
              {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
  }

  Outcome Zolt(const std::vector<std::string> &args, const Env &env = {}) {
    std::vector<std::string> all = {"--image", image};
    all.insert(all.end(), args.begin(), args.end());
    return zolt_test::Run(ZoltArgs(all), ZoltOptions(env));
  }
  void Ok(const std::vector<std::string> &args) {
    const Outcome run = Zolt(args);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::string Input(const std::string &name, const Bytes &data) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return path.string();
  }

  // The files the image holds, read without zolt; a damaged flash fails the test.
  Files Held() {
    std::string error;
    auto firmware = emu::OpenImage(image, &error);
    if (!firmware) {
      ADD_FAILURE() << error;
      return {};
    }
    const zolt_test::FlashView view = zolt_test::ReadFlash(*firmware, firmware->geometry);
    EXPECT_EQ(view.error, "");
    return view.files;
  }

  // What the next zolt sees: after it has rolled back whatever a run left half done.
  Files AfterNextRun() {
    const Outcome ls = Zolt({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(NoHotJournal(image + "-journal"));
    return Held();
  }

  // The calls fault_inject.so counts in a clean run of `args`.
  unsigned long CountCalls(const std::vector<std::string> &args) {
    Env env = inject;
    env["ZOLT_FAULT_COUNT"] = (dir / "count").string();
    const Outcome run = Zolt(args, env);
    EXPECT_EQ(run.status, 0) << run.err;
    return std::stoul(Slurp(dir / "count"));
  }
};

// Every edit, from one starting image.
struct Edit {
  const char *name;
  std::vector<std::string> args;
};

// The starting images: four files over three units of data on the small preset; with the long
// sweeps also 40 files on the realistic one, edited by an add of 80 files and an rm of 10.
std::vector<std::string> Starts() {
  if (Full()) return {"small", "realistic"};
  return {"small"};
}

class SweepTest : public NoLossTest, public ::testing::WithParamInterface<std::string> {
 protected:
  Bytes start;
  Files before;
  std::vector<Edit> edits;
  // The journal the runs that made the start image left, put back with it when `kept`: a run
  // then writes into it, as every run but an image's first does.
  std::string idle;
  bool kept = false;

  void SetUp() override {
    NoLossTest::SetUp();
    if (GetParam() == "small") {
      Ok({"create", image});
      Ok({"add", Input("a", Random(20000, 1)), Input("b", Random(700, 2)), Input("c", {}),
          Input("d", Random(30000, 3))});
      edits = {{"add", {"add", Input("e", Random(40000, 4)), Input("f", Random(100, 5))}},
               {"rm", {"rm", "0", "3"}},
               {"swap", {"swap", "0", "3"}},
               {"clear", {"clear", "--yes"}}};
    } else {
      Ok({"create", image, "--preset", "realistic"});
      std::vector<std::string> add_start = {"add"}, add_more = {"add"}, rm_some = {"rm"};
      for (unsigned i = 0; i < 40; ++i) add_start.push_back(Input("s" + std::to_string(i), Random(1000 + 977 * i, i)));
      Ok(add_start);
      for (unsigned i = 0; i < 80; ++i)
        add_more.push_back(Input("m" + std::to_string(i), Random(500 + 613 * i, 100 + i)));
      for (unsigned i = 0; i < 40; i += 4) rm_some.push_back(std::to_string(i));
      edits = {{"add 80 onto 40", add_more},
               {"rm 10 of 40", rm_some},
               {"swap", {"swap", "0", "39"}},
               {"clear", {"clear", "--yes"}}};
    }
    const std::string text = Slurp(image);
    start = Bytes(text.begin(), text.end());
    before = Held();
    idle = Slurp(image + "-journal");
    ASSERT_TRUE(!idle.empty() && NoHotJournal(image + "-journal"));
  }
  void Restore() {
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(start.data()), static_cast<std::streamsize>(start.size()));
    fs::remove(image + "-journal");
    if (kept) std::ofstream(image + "-journal", std::ios::binary) << idle;
  }
  static std::string Journal(bool kept) { return kept ? "journal kept from the run before" : "new journal"; }
  // The files the edit leaves when nothing goes wrong.
  Files After(const Edit &edit) {
    Restore();
    Ok(edit.args);
    Files after = Held();
    Restore();
    return after;
  }
};

TEST_P(SweepTest, AKillAtEveryWriteAndFlushLeavesTheOldOrTheNewFiles) {
  for (const Edit &edit : edits) {
   for (const bool keep : {false, true}) {
    kept = keep;
    SCOPED_TRACE(std::string(edit.name) + ", " + Journal(kept));
    const Files after = After(edit);
    ASSERT_NE(after, before);
    const unsigned long points = CountCalls(edit.args);
    Restore();
    // Journal and image written and flushed, the journal's header rewritten and flushed last.
    EXPECT_GE(points, 5u);
    unsigned old_kept = 0, new_kept = 0;
    for (unsigned long at = 1; at <= points; ++at) {
      SCOPED_TRACE("killed at call " + std::to_string(at));
      Restore();
      Env env = inject;
      env["ZOLT_FAULT_AT"] = std::to_string(at);
      env["ZOLT_FAULT_DO"] = "kill";
      const Outcome run = Zolt(edit.args, env);
      EXPECT_EQ(run.signal, SIGKILL);
      const Files held = AfterNextRun();
      EXPECT_TRUE(held == before || held == after) << "the image holds " << held.size() << " files";
      old_kept += held == before;
      new_kept += held == after;
    }
    // Only the journal's header naming no records makes the edit take effect.
    EXPECT_EQ(new_kept, 1u) << old_kept << " old";
    Report("kill sweep, " + GetParam() + " image, " + edit.name + ", " + Journal(kept) + ": SIGKILL at each of " +
           std::to_string(points) + " writes and flushes; old files kept " + std::to_string(old_kept) +
           ", new files " + std::to_string(new_kept) + ", lost " + std::to_string(points - old_kept - new_kept));
   }
  }
}

TEST_P(SweepTest, AFullOrFailingDiskAtEveryWriteAndFlushFailsTheCommandAndKeepsTheOldFiles) {
  const std::map<std::string, std::string> reasons = {{"enospc", "No space left on device"},
                                                      {"eio", "Input/output error"}};
  for (const Edit &edit : edits) {
   for (const bool keep : {false, true}) {
    kept = keep;
    const Files after = After(edit);
    Restore();
    const unsigned long points = CountCalls(edit.args);
    for (const auto &[fault, reason] : reasons) {
      unsigned failed = 0, old_kept = 0, new_kept = 0;
      for (unsigned long at = 1; at <= points; ++at) {
        SCOPED_TRACE(std::string(edit.name) + ", " + Journal(kept) + ", " + fault + " at call " + std::to_string(at));
        Restore();
        Env env = inject;
        env["ZOLT_FAULT_AT"] = std::to_string(at);
        env["ZOLT_FAULT_DO"] = fault;
        const Outcome run = Zolt(edit.args, env);
        EXPECT_THAT(run.err, HasSubstr(reason));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        const Files held = AfterNextRun();
        failed += run.status == 1 && run.err.find(reason) != std::string::npos;
        old_kept += held == before;
        new_kept += held == after;
        if (at < points) {
          EXPECT_EQ(run.status, 1);
          EXPECT_EQ(run.out, "");
          EXPECT_TRUE(held == before) << "the image holds " << held.size() << " files";
        } else {
          // The last call flushes the journal's header that names no records: the edit has
          // taken effect, and the tool says it could not make sure of it.
          EXPECT_EQ(run.status, 0);
          EXPECT_THAT(run.err, HasSubstr("warning: cannot flush journal"));
          EXPECT_TRUE(held == after);
        }
      }
      Report("write-fault sweep, " + GetParam() + " image, " + edit.name + ", " + Journal(kept) + ": " + fault +
             " at each of " + std::to_string(points) + " writes and flushes; failed with the reason " +
             std::to_string(failed) + ", old files kept " + std::to_string(old_kept) + ", new files " +
             std::to_string(new_kept) + ", lost " + std::to_string(points - old_kept - new_kept));
    }
   }
  }
}

// Signals at random moments of a run: a kill anywhere, a Ctrl-C or a termination request
// anywhere (held while the commit runs, acted on at once outside it).
TEST_P(SweepTest, RandomKillsAndInterruptsLeaveTheOldOrTheNewFiles) {
  const unsigned runs = Full() ? 450 : 30;
  kept = true;  // as every run on an image but its first finds the journal
  std::vector<Files> afters;
  std::vector<long> micros;
  for (const Edit &edit : edits) {
    afters.push_back(After(edit));
    const auto started = std::chrono::steady_clock::now();
    Ok(edit.args);
    micros.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
  }
  const int signals[] = {SIGKILL, SIGINT, SIGTERM};
  std::map<int, std::array<unsigned, 4>> tally;  // tried, old kept, new kept, lost
  std::mt19937 random(20261223);
  for (unsigned i = 0; i < runs; ++i) {
    const std::size_t e = random() % edits.size();
    const int signal = signals[random() % 3];
    // Anywhere from the start to a little past the end of a clean run.
    const long delay = static_cast<long>(random() % static_cast<unsigned long>(micros[e] * 3 / 2 + 1));
    SCOPED_TRACE(std::string(edits[e].name) + ", signal " + std::to_string(signal) + " after " + std::to_string(delay) +
                 " us");
    Restore();
    std::vector<std::string> args = {"--image", image};
    args.insert(args.end(), edits[e].args.begin(), edits[e].args.end());
    zolt_test::Process process(ZoltArgs(args), ZoltOptions({}));
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(process.pid(), signal);
    process.Wait();
    const Files held = AfterNextRun();
    EXPECT_TRUE(held == before || held == afters[e]) << "the image holds " << held.size() << " files";
    auto &row = tally[signal];
    ++row[0];
    row[1] += held == before;
    row[2] += held == afters[e];
    row[3] += held != before && held != afters[e];
  }
  for (const auto &[signal, row] : tally)
    Report("random " +
           std::string(signal == SIGKILL  ? "SIGKILL"
                       : signal == SIGINT ? "SIGINT"
                                          : "SIGTERM") +
           ": " + std::to_string(row[0]) + " runs of the " + GetParam() + " image's edits; old files kept " +
           std::to_string(row[1]) + ", new files " + std::to_string(row[2]) + ", lost " + std::to_string(row[3]));
}

INSTANTIATE_TEST_SUITE_P(Images, SweepTest, ::testing::ValuesIn(Starts()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// Runs at once on one image: each waits for the one before; every run that reported success
// is in the image, none that failed, and no file changes that no run touched.
TEST_F(NoLossTest, ConcurrentRunsOnOneImageAreEachKeptWhole) {
  Ok({"create", image});
  const Files start = {Random(3000, 1), Random(600, 2), Random(9000, 3), Random(10, 4)};
  std::vector<std::string> add_start = {"add"};
  for (std::size_t i = 0; i < start.size(); ++i) add_start.push_back(Input("s" + std::to_string(i), start[i]));
  const Bytes base = [&] {
    Ok(add_start);
    const std::string text = Slurp(image);
    return Bytes(text.begin(), text.end());
  }();
  for (unsigned processes : {2u, 4u}) {
    const unsigned rounds = Full() ? 200 : 5;
    unsigned commands = 0, succeeded = 0, mismatched = 0;
    for (unsigned round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::to_string(processes) + " processes, round " + std::to_string(round));
      std::ofstream(image, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(base.data()), static_cast<std::streamsize>(base.size()));
      // Even runs add a file of their own, odd ones delete file 0 (always one of the start
      // files: additions go behind them), and the last one lists.
      std::vector<Files::value_type> added(processes);
      std::vector<std::unique_ptr<zolt_test::Process>> runs;
      for (unsigned p = 0; p < processes; ++p) {
        std::vector<std::string> args = {"--image", image};
        if (p + 1 == processes && processes > 2) {
          args.insert(args.end(), {"ls", "--json"});
        } else if (p % 2 == 0) {
          added[p] = Random(5000 + 1000 * p, 100 * round + p);
          args.insert(args.end(), {"add", Input("n" + std::to_string(p), added[p])});
        } else {
          args.insert(args.end(), {"rm", "0"});
        }
        runs.push_back(std::make_unique<zolt_test::Process>(ZoltArgs(args)));
      }
      unsigned removed = 0;
      Files adds;
      for (unsigned p = 0; p < processes; ++p) {
        const Outcome run = runs[p]->Wait();
        EXPECT_EQ(run.status, 0) << run.err;
        if (run.status != 0 || (p + 1 == processes && processes > 2)) continue;
        if (p % 2 == 0)
          adds.push_back(added[p]);
        else
          ++removed;
      }
      Files held = Held();
      commands += processes;
      if (held.size() != start.size() - removed + adds.size()) {
        ADD_FAILURE() << "the image holds " << held.size() << " files";
        ++mismatched;
        continue;
      }
      EXPECT_TRUE(std::equal(start.begin() + removed, start.end(), held.begin()));
      Files tail(held.begin() + static_cast<long>(start.size() - removed), held.end());
      std::sort(tail.begin(), tail.end());
      std::sort(adds.begin(), adds.end());
      EXPECT_EQ(tail, adds);
      succeeded += static_cast<unsigned>(adds.size()) + removed + (processes > 2 ? 1 : 0);
      mismatched += tail != adds || !std::equal(start.begin() + removed, start.end(), held.begin());
    }
    Report("concurrency, " + std::to_string(processes) + " processes at once: " + std::to_string(rounds) + " rounds, " +
           std::to_string(commands) + " commands, " + std::to_string(succeeded) + " succeeded and kept, " +
           std::to_string(commands - succeeded) + " failed, rounds with a lost or changed file " +
           std::to_string(mismatched));
  }
}

TEST_F(NoLossTest, ASecondRunNamesTheProcessHoldingTheImage) {
  Ok({"create", image});
  const Bytes data = Random(100, 1);
  const int fd = open(image.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const Outcome blocked = Zolt({"add", Input("a", data)});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, HasSubstr("is in use by process " + std::to_string(getpid())));
  // Readers share the lock with each other, never with a writer.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  EXPECT_EQ(Zolt({"ls"}).status, 0);
  close(fd);
  Ok({"add", Input("a", data)});
  EXPECT_EQ(Held(), Files{data});
}

// A journal a killed run left: the next run of any kind puts the image back, with one line
// saying so.
TEST_F(NoLossTest, AHotJournalIsRolledBackByTheNextRunOfAnyKind) {
  Ok({"create", image});
  const Bytes data = Random(2000, 1);
  Ok({"add", Input("a", data)});
  const std::string clean = Slurp(image);
  const auto put_back = [&] {
    std::ofstream(image, std::ios::binary | std::ios::trunc) << clean;
    fs::remove(image + "-journal");
  };
  // A clear killed after its first image write: a journal with records, a damaged image.
  const unsigned long points = CountCalls({"clear", "--yes"});
  Env env = inject;
  env["ZOLT_FAULT_DO"] = "kill";
  for (unsigned long at = 1; at <= points; ++at) {
    put_back();
    env["ZOLT_FAULT_AT"] = std::to_string(at);
    Zolt({"clear", "--yes"}, env);
    if (fs::exists(image + "-journal") && Slurp(image) != clean) break;
  }
  ASSERT_TRUE(fs::exists(image + "-journal"));
  ASSERT_NE(Slurp(image), clean);
  const Outcome info = Zolt({"info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.err, HasSubstr("rolled back an interrupted run"));
  EXPECT_EQ(std::count(info.err.begin(), info.err.end(), '\n'), 1);
  EXPECT_EQ(Slurp(image), clean);
  EXPECT_FALSE(fs::exists(image + "-journal"));

  // A journal that is not whole is never taken for an empty one: refused, and left there.
  std::ofstream(image + "-journal", std::ios::binary) << "ZOLTJNL3";
  const Outcome cut = Zolt({"ls"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_THAT(cut.err, HasSubstr("cannot be played back: it is cut short"));
  EXPECT_EQ(Slurp(image + "-journal"), "ZOLTJNL3");
  EXPECT_EQ(Slurp(image), clean);
}

// What a careless user does, refused with the reason and the image untouched.
TEST_F(NoLossTest, CarelessUseIsRefusedWithTheReason) {
  Ok({"create", image});
  std::vector<std::string> nine = {"add"};
  for (int i = 0; i < 9; ++i) nine.push_back(Input("n" + std::to_string(i), Random(10 + i, i)));
  Ok(nine);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string partial = image + ".partial";
  std::ofstream(partial) << "someone else's";
  const std::string other_name = (dir / "disk" / ".." / "disk" / "device.img").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Numbers are decimal: "010" is file 10, not file 8; "0x1" is no number at all.
      {{"--image", image, "rm", "010"}, 1, "no file 10: the device holds 9 files"},
      {{"--image", image, "rm", "0x1"}, 2, "not a decimal number: \"0x1\""},
      {{"--image", image, "get", "1", "-o", other_name}, 1, "it is the device's own image"},
      {{"--image", fifo, "ls"}, 1, "is not a regular file"},
      {{"--image", dir.string(), "ls"}, 1, "is not a regular file"},
      {{"--image", image, "add", "/dev/zero"},
       1,
       "/dev/zero: more than the 16777215 bytes a file on the device can hold"},
  };
  const std::string before = Slurp(image);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = zolt_test::Run(ZoltArgs(c.args));
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(Slurp(image), before);
  }
  // A leading zero changes nothing: "01" is file 1.
  const Bytes one = Random(11, 1);
  EXPECT_EQ(Zolt({"get", "01"}).out, std::string(one.begin(), one.end()));

  // A full standard output fails a command that only reports (an edit that committed still
  // succeeded, and says so: below, once the image is no longer compared).
  const Outcome full = zolt_test::Run(ZoltArgs({"--image", image, "ls"}), ZoltOptions({}, "/dev/full"));
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(full.err, HasSubstr("cannot write to standard output: No space left on device"));

  // A clock the image could not keep is not "set".
  Env env = inject;
  env["ZOLT_FAULT_AT"] = "1";
  env["ZOLT_FAULT_DO"] = "enospc";
  const Outcome clock = Zolt({"clock", "--set", "2009-03-21 14:05:00"}, env);
  EXPECT_EQ(clock.status, 1);
  EXPECT_THAT(clock.err, HasSubstr("the device did not keep the clock: "));
  EXPECT_THAT(clock.err, HasSubstr("No space left on device"));
  EXPECT_EQ(clock.out, "");
  EXPECT_EQ(Slurp(image), before);

  const Bytes reported = Random(20, 9);
  const Outcome edit = zolt_test::Run(ZoltArgs({"--image", image, "add", Input("r", reported)}),
                                      ZoltOptions({}, "/dev/full"));
  EXPECT_EQ(edit.status, 0);
  EXPECT_THAT(edit.err, HasSubstr("cannot write to standard output: No space left on device"));
  EXPECT_THAT(edit.err, HasSubstr("warning: the change is on the device; only its report could not be written"));
  EXPECT_EQ(Held().back(), reported);

  // create writes beside the image under a name of its own.
  Ok({"create", image, "--force"});
  EXPECT_EQ(Slurp(partial), "someone else's");
}

// Ctrl-C and Ctrl-\ on a terminal during a commit: the commit completes, the notice says why,
// and the run ends as a success that says it was interrupted: the change is on the device, and
// a script must not make it again. Nothing differs from a run left alone but the messages.
TEST_F(NoLossTest, CtrlCOnATerminalDuringACommitChangesNothingButTheMessage) {
  const Bytes big = Random(6 * 1024 * 1024, 7);
  const std::string input = Input("big", big);
  // Outside a commit SIGQUIT ends the run with a core; none is wanted here.
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  struct Key {
    const char *name;
    const char *typed;
    int signal;
  };
  for (const Key key : {Key{"Ctrl-C", "\x03", SIGINT}, Key{"Ctrl-\\", "\x1c", SIGQUIT}}) {
    SCOPED_TRACE(key.name);
    bool noticed = false;
    for (int attempt = 0; attempt < 5 && !noticed; ++attempt) {
      Ok({"create", image, "--preset", "realistic", "--force"});
      bool sent = false;
      zolt_test::RunOptions options;
      options.terminal = true;
      options.silence_ms = 20000;
      options.on_screen = [&sent, &key](const std::string &shown, zolt_test::Process &process) {
        // The commit's bar is up: interrupts are held from here to its end.
        if (!sent && shown.find("writing [") != std::string::npos) sent = process.Type(key.typed);
      };
      const Outcome run = zolt_test::Run(ZoltArgs({"--image", image, "add", input}), options);
      const std::string &screen = run.out;
      ASSERT_TRUE(sent) << screen;
      noticed = screen.find("do not unplug the device; press Ctrl-C again to abort anyway") != std::string::npos;
      if (noticed) {
        EXPECT_THAT(screen, HasSubstr("zolt: committing "));
        EXPECT_THAT(screen, HasSubstr("added 1 file (6291456 bytes (6 MiB)) as file 0"));
        EXPECT_EQ(run.status, 0) << run.signal;
        EXPECT_THAT(screen, HasSubstr("zolt: warning: interrupted (signal " + std::to_string(key.signal) +
                                      ") during the commit, which completed"));
      }
      // Whether the key came during the commit or after it, the file is whole.
      EXPECT_EQ(AfterNextRun(), Files{big});
    }
    EXPECT_TRUE(noticed) << "no " << key.name << " reached a commit in five tries";
  }
}

// The trace piped into a reader that goes away once the commit has begun (`--trace 2>&1 | head`):
// every later line fails to be written, and the commit still completes, the process alive to
// the end.
TEST_F(NoLossTest, AReaderOfTheTraceThatGoesAwayDuringACommitEndsNothing) {
  const Bytes big = Random(2 * 1024 * 1024, 8);
  const std::string input = Input("big", big);
  Ok({"create", image, "--preset", "realistic", "--force"});
  // Slow writes of the image, as on a slow disk: the commit outlasts the reader.
  Env env = inject;
  env["ZOLT_FAULT_DELAY_US"] = "3000";
  zolt_test::RunOptions options = ZoltOptions(env, (dir / "pipe.out").string());
  bool started = false;
  options.stderr_reader = [&started](const std::string &written) {
    started = written.find(">>>'ZOLT1_Update'>>>") != std::string::npos;
    return !started;
  };
  const Outcome run = zolt_test::Run(ZoltArgs({"--trace", "--image", image, "add", input}), options);
  ASSERT_TRUE(started) << run.err;
  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
  EXPECT_EQ(AfterNextRun(), Files{big});
}

// An input that is slow to come (a FIFO whose writer takes its time) is read before the image
// is locked: another run goes ahead meanwhile, and both are kept.
TEST_F(NoLossTest, ASlowInputHoldsNoOtherRunOut) {
  Ok({"create", image});
  const std::string fifo = (dir / "slow").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  zolt_test::Process waiting(ZoltArgs({"--image", image, "add", fifo}));
  const Bytes other = Random(700, 1), slow = Random(5000, 2);
  // The writer comes once the reader is there (a non-blocking open succeeds only then), and
  // then takes its time: the run is waiting for the data now.
  int writer = -1;
  for (int tries = 0; tries < 2000 && writer < 0; ++tries) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(writer, 0) << "zolt never opened the FIFO";
  const Outcome meanwhile = Zolt({"add", Input("other", other)});
  EXPECT_EQ(meanwhile.status, 0) << meanwhile.err;
  ASSERT_EQ(write(writer, slow.data(), slow.size()), static_cast<ssize_t>(slow.size()));
  close(writer);
  const Outcome late = waiting.Wait();
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(Held(), (Files{other, slow}));
}

// A journal is trusted only when it is this image's. Each case starts from an image with two
// files and a run on it killed after it changed the image, and ends with nothing lost: the
// journal is played back onto its own image, or refused with the image and the journal left
// as they were.
class JournalTest : public NoLossTest {
 protected:
  Files before;
  std::string clean;

  void SetUp() override {
    NoLossTest::SetUp();
    Ok({"create", image});
    Ok({"add", Input("a", Random(20000, 1)), Input("b", Random(700, 2))});
    before = Held();
    clean = Slurp(image);
  }
  Outcome Run(const std::vector<std::string> &args, const Env &env = {}) {
    return zolt_test::Run(args, ZoltOptions(env));
  }
  Outcome Run(const std::string &via, const std::vector<std::string> &args, const Env &env = {}) {
    std::vector<std::string> all = {"--image", via};
    all.insert(all.end(), args.begin(), args.end());
    return Run(ZoltArgs(all), env);
  }
  Outcome Library(const std::string &input, Env env = {}) {
    env["ZOLT_EMULATED_IMAGE"] = image;
    return Run({LIBRARY_ADD, input}, env);
  }
  // Kills `zolt --image via ARGS` at the first of its writes after which `target` (the image
  // via names, by default this one) differs from `start` with its journal beside it. Returns
  // the image as the run left it.
  std::string KillMidRun(const std::string &via, const std::vector<std::string> &args) {
    return KillMidRun(via, args, image, clean);
  }
  std::string KillMidRun(const std::string &via, const std::vector<std::string> &args, const std::string &target,
                         const std::string &start) {
    Env count = inject;
    count["ZOLT_FAULT_COUNT"] = (dir / "count").string();
    EXPECT_EQ(Run(via, args, count).status, 0);
    const unsigned long points = std::stoul(Slurp(dir / "count"));
    Env env = inject;
    env["ZOLT_FAULT_DO"] = "kill";
    for (unsigned long at = 1; at <= points; ++at) {
      std::ofstream(target, std::ios::binary | std::ios::trunc) << start;  // in place: the same inode
      fs::remove(target + "-journal");
      env["ZOLT_FAULT_AT"] = std::to_string(at);
      Run(via, args, env);
      if (fs::exists(target + "-journal") && Slurp(target) != start) return Slurp(target);
    }
    ADD_FAILURE() << "no kill left a changed image with its journal";
    return "";
  }
  // The run refused, naming why, and left the image and the journal exactly as they were.
  void ExpectRefused(const Outcome &run, const std::string &reason, const std::string &image_bytes,
                     const std::string &journal_bytes) {
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("cannot be played back: " + reason));
    EXPECT_THAT(run.err, HasSubstr("Nothing was changed"));
    EXPECT_TRUE(Slurp(image) == image_bytes) << "the image changed";
    EXPECT_TRUE(fs::is_regular_file(image + "-journal") && Slurp(image + "-journal") == journal_bytes)
        << "the journal changed or went";
  }
};

TEST_F(JournalTest, ARunKilledThroughALinkIsRolledBackThroughTheRealName) {
  const std::string link = (dir / "link.img").string();
  fs::create_symlink(image, link);
  KillMidRun(link, {"add", Input("x", Random(30000, 3))});
  EXPECT_FALSE(fs::exists(fs::symlink_status(link + "-journal")));
  const Bytes y = Random(500, 4);
  const Outcome run = Run(image, {"add", Input("y", y)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("rolled back an interrupted run"));
  Files expected = before;
  expected.push_back(y);
  EXPECT_EQ(Held(), expected);
  EXPECT_TRUE(NoHotJournal(image + "-journal"));
}

// The journal stays with the name; nothing else put under the name takes it, and the image
// moved back gets it.
TEST_F(JournalTest, AMovedImageLeavesItsJournalToNoOtherImage) {
  KillMidRun(image, {"clear", "--yes"});
  const std::string journal = Slurp(image + "-journal");
  const std::string moved = (dir / "moved.img").string();
  fs::rename(image, moved);
  for (const auto &args : {std::vector<std::string>{"create", image}, {"create", image, "--force"}}) {
    const Outcome create = Run(ZoltArgs(args));
    EXPECT_EQ(create.status, 1);
    EXPECT_THAT(create.err, HasSubstr("a journal is at " + image + "-journal but no image at " + image));
    EXPECT_FALSE(fs::exists(image));
  }
  const std::string other = (dir / "other.img").string();
  ASSERT_EQ(Run(ZoltArgs({"create", other})).status, 0);
  fs::copy_file(other, image);
  ExpectRefused(Run(image, {"ls"}), "it was made for another file", Slurp(other), journal);
  fs::remove(image);
  fs::rename(moved, image);
  EXPECT_EQ(AfterNextRun(), before);
}

TEST_F(JournalTest, AnotherImageCopiedOverAKilledOneIsNotRolledBack) {
  KillMidRun(image, {"add", Input("x", Random(30000, 3))});
  const std::string journal = Slurp(image + "-journal");
  // Of the same size, with a panel of its own: copied in place, as cp does, keeping the inode.
  const std::string other = (dir / "other.img").string();
  ASSERT_EQ(Run(ZoltArgs({"create", other, "--panel", "480x272"})).status, 0);
  ASSERT_EQ(fs::file_size(other), clean.size());
  std::ofstream(image, std::ios::binary | std::ios::trunc) << Slurp(other);
  ExpectRefused(Run(image, {"ls"}), "the image's header is not the one", Slurp(other), journal);
}

TEST_F(JournalTest, AJournalOfAnotherImageIsRefused) {
  const std::string other = (dir / "disk" / "other.img").string();
  ASSERT_EQ(Run(ZoltArgs({"create", other})).status, 0);
  ASSERT_EQ(Run(other, {"add", Input("o", Random(9000, 5))}).status, 0);
  // A run on the other image killed, and its journal put beside this one.
  KillMidRun(other, {"clear", "--yes"}, other, Slurp(other));
  fs::copy_file(other + "-journal", image + "-journal", fs::copy_options::overwrite_existing);
  ExpectRefused(Run(image, {"add", Input("y", Random(10, 6))}), "it was made for another file", clean,
                Slurp(other + "-journal"));
  EXPECT_EQ(Held(), before);
}

// Bytes of a journal flipped, and the journal cut short: no run plays it back, loses a file or
// deletes it. The long sweep takes every position of the header and the first record's, then
// every 32nd; the short one a spread. (The store's own test flips every byte of a journal.)
TEST_F(JournalTest, ADamagedJournalIsNeverPlayedBackNorDeleted) {
  const std::string changed = KillMidRun(image, {"clear", "--yes"});
  const std::string journal = Slurp(image + "-journal");
  ASSERT_GT(journal.size(), 128u);
  const std::size_t step = Full() ? 32 : journal.size() / 120 + 1, whole = Full() ? 256 : 128, near = Full() ? 1 : 7;
  struct Sweep {
    const char *name;
    std::function<std::string(std::size_t)> damage;
    std::size_t positions;
  };
  const Sweep sweeps[] = {
      {"flipped byte",
       [&](std::size_t at) {
         std::string bad = journal;
         bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
         return bad;
       },
       journal.size()},
      {"cut short", [&](std::size_t at) { return journal.substr(0, at); }, journal.size()},
  };
  for (const Sweep &sweep : sweeps) {
    unsigned runs = 0, refused = 0, played = 0, deleted = 0;
    for (std::size_t at = 0; at < sweep.positions; at += at < whole ? near : step) {
      SCOPED_TRACE(std::string(sweep.name) + " at " + std::to_string(at));
      const std::string bad = sweep.damage(at);
      std::ofstream(image + "-journal", std::ios::binary | std::ios::trunc) << bad;
      if (Slurp(image) != changed) std::ofstream(image, std::ios::binary | std::ios::trunc) << changed;
      const Outcome run = Run(image, {"ls"});
      ++runs;
      ExpectRefused(run, "", changed, bad);
      refused += run.status == 1 && Slurp(image) == changed;
      played += Slurp(image) != changed;
      deleted += !fs::exists(image + "-journal");
    }
    Report(std::string("damaged journal, ") + sweep.name + ": " + std::to_string(runs) + " positions of a " +
           std::to_string(journal.size()) + "-byte journal; refused with the image untouched " +
           std::to_string(refused) + ", played back " + std::to_string(played) + ", deleted " + std::to_string(deleted));
  }
  // The journal as it was still puts the image back.
  std::ofstream(image + "-journal", std::ios::binary | std::ios::trunc) << journal;
  EXPECT_EQ(AfterNextRun(), before);
}

TEST_F(JournalTest, AFifoUnderTheJournalsNameHangsNothing) {
  const std::string journal = image + "-journal";
  fs::remove(journal);  // the one the runs that made the image left
  ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
  for (const auto &args : {std::vector<std::string>{"ls"}, {"add", Input("y", Random(10, 6))}, {"clear", "--yes"}}) {
    // Killed (status 137) when it has not ended after a minute: it hung.
    std::vector<std::string> at_most = {"/usr/bin/timeout", "-s", "KILL", "60", ZOLT_BINARY, "--image", image};
    at_most.insert(at_most.end(), args.begin(), args.end());
    const Outcome run = Run(at_most);
    EXPECT_EQ(run.status, 1) << "137: zolt hung and was killed";
    EXPECT_THAT(run.err, HasSubstr("cannot be played back: it is not a regular file"));
    EXPECT_EQ(Slurp(image), clean);
    struct stat st {};
    EXPECT_TRUE(lstat(journal.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  }
}

// In a directory others may write to, a journal another user planted is not played into an
// image that user cannot write.
TEST_F(JournalTest, AJournalOfAnotherUserIsRefused) {
  ASSERT_EQ(geteuid(), 0u) << "files of other users need root to make (CI runs the tests as root)";
  const std::string changed = KillMidRun(image, {"clear", "--yes"});
  const std::string journal = Slurp(image + "-journal");
  ASSERT_EQ(chown(image.c_str(), 65533, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chown((image + "-journal").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ExpectRefused(Run(image, {"ls"}), "it belongs to user 65534, who owns neither the image (user 65533) nor this run",
                changed, journal);
}

// A program on libzoltapi.so with ZOLT_EMULATED_IMAGE and zolt at once on one image: each
// success is on the image, and nothing else changed.
TEST_F(JournalTest, TheLibraryAndZoltAtOnceAreEachKeptWhole) {
  const unsigned rounds = Full() ? 100 : 6;
  unsigned both = 0, one = 0, lost = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::ofstream(image, std::ios::binary | std::ios::trunc) << clean;
    const Bytes by_zolt = Random(4000, 100 + round), by_library = Random(3000, 200 + round);
    const std::string zolt_input = Input("z", by_zolt), library_input = Input("l", by_library);
    // Started in turn, each first every other round.
    const bool library_first = round % 2 == 0;
    const std::vector<std::string> library_args = {LIBRARY_ADD, library_input},
                                   zolt_args = ZoltArgs({"--image", image, "add", zolt_input});
    zolt_test::Process first(library_first ? library_args : zolt_args, ZoltOptions({{"ZOLT_EMULATED_IMAGE", image}}));
    zolt_test::Process second(library_first ? zolt_args : library_args, ZoltOptions({{"ZOLT_EMULATED_IMAGE", image}}));
    const Outcome one_run = first.Wait(), other_run = second.Wait();
    const Outcome &library = library_first ? one_run : other_run, &zolt = library_first ? other_run : one_run;
    EXPECT_EQ(library.status, 0) << library.err;
    EXPECT_EQ(zolt.status, 0) << zolt.err;
    Files expected = before, held = Held();
    if (zolt.status == 0) expected.push_back(by_zolt);
    if (library.status == 0) expected.push_back(by_library);
    std::sort(expected.begin() + 2, expected.end());
    if (held.size() > 2) std::sort(held.begin() + 2, held.end());
    EXPECT_EQ(held, expected);
    both += zolt.status == 0 && library.status == 0;
    one += (zolt.status == 0) != (library.status == 0);
    lost += held != expected;
  }
  Report("the library (ZOLT_EMULATED_IMAGE) and zolt adding at once: " + std::to_string(rounds) +
         " rounds, both kept " + std::to_string(both) + ", one refused " + std::to_string(one) +
         ", rounds with a lost or changed file " + std::to_string(lost));
}

// After a killed zolt the library rolls the image back before it mounts; a killed or failing
// library run leaves the old files or the new ones, as a zolt run does.
TEST_F(JournalTest, TheLibraryKeepsTheJournalAsZoltDoes) {
  const Bytes y = Random(3000, 7);
  const std::string input = Input("y", y);
  Files after = before;
  after.push_back(y);
  KillMidRun(image, {"clear", "--yes"});
  const Outcome library = Library(input);
  EXPECT_EQ(library.status, 0) << library.err;
  EXPECT_THAT(library.err, HasSubstr("rolled back an interrupted run"));
  EXPECT_EQ(Held(), after);
  EXPECT_TRUE(NoHotJournal(image + "-journal"));

  // With a new journal, and with the idle one the update above left (written into, not made).
  const std::string idle = Slurp(image + "-journal");
  for (const bool kept : {false, true}) {
    const auto put_back = [&] {
      std::ofstream(image, std::ios::binary | std::ios::trunc) << clean;
      fs::remove(image + "-journal");
      if (kept) std::ofstream(image + "-journal", std::ios::binary) << idle;
    };
    Env count = inject;
    count["ZOLT_FAULT_COUNT"] = (dir / "count").string();
    put_back();
    ASSERT_EQ(Library(input, count).status, 0);
    const unsigned long points = std::stoul(Slurp(dir / "count"));
    ASSERT_GT(points, 3u);
    for (const char *fault : {"kill", "eio"}) {
      unsigned old_kept = 0, new_kept = 0;
      for (unsigned long at = 1; at <= points; ++at) {
        SCOPED_TRACE(std::string(fault) + " at call " + std::to_string(at) + (kept ? ", journal kept" : ""));
        put_back();
        Env env = inject;
        env["ZOLT_FAULT_AT"] = std::to_string(at);
        env["ZOLT_FAULT_DO"] = fault;
        const Outcome run = Library(input, env);
        const Files held = AfterNextRun();
        EXPECT_TRUE(held == before || held == after) << "the image holds " << held.size() << " files";
        if (run.status == 0) {
          EXPECT_EQ(held, after);
        }
        old_kept += held == before;
        new_kept += held == after;
      }
      EXPECT_EQ(new_kept, 1u) << "only the header that names no records makes the update take effect";
      Report(std::string("the library's ZOLT1_Update, ") + (kept ? "journal kept from the run before" : "new journal") +
             ", " + fault + " at each of " + std::to_string(points) +
             " writes, flushes and deletions: old files kept " + std::to_string(old_kept) + ", new files " +
             std::to_string(new_kept) + ", lost " + std::to_string(points - old_kept - new_kept));
    }
  }
}

}  // namespace
