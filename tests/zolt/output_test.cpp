// The output policy, command by command: -q prints nothing but what was asked for, --json one
// document on standard output, --dry-run --json one document that says it is a dry run and
// leaves the image as it was (or, for a command without a dry run, a usage error that leaves it
// too), and a failure in --json mode one JSON object on standard error beside the usual exit
// status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

std::string Slurp(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What --dry-run does: refused as a usage error where the command has none; otherwise a
// document marked as a dry run, in words "would ...", or where this image gives it nothing to
// do, the answer it gives without one.
enum DryRun { kNone, kWould, kNothingToDo };

// One command of the table. `{IMG}`, `{DIR}` stand for the image and the scratch directory.
struct Case {
  const char *name;
  Args args;
  bool listing;  // what was asked for: printed with -q too (a sound check says nothing)
  DryRun dry_run;
  std::vector<std::string> keys;  // in its --json document (an object; empty: an array)
  Args failing;                   // a run of it that fails
  int failing_status;
  bool serves = false;  // runs until it is stopped: stopped once its first line is out
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"info", {"info"}, true, kNone, {"files", "free_bytes"}, {"--image", "{DIR}/absent.img", "info"}, 1},
      {"ls", {"ls"}, true, kNone, {}, {"--image", "{DIR}/absent.img", "ls"}, 1},
      {"check", {"check"}, false, kNone, {"sound", "problems"}, {"--image", "{DIR}/absent.img", "check"}, 1},
      {"get",
       {"get", "1", "-o", "{DIR}/got"},
       false,
       kNone,
       {"number", "size", "output"},
       {"get", "9", "-o", "{DIR}/x"},
       1},
      {"get --all",
       {"get", "--all", "{DIR}/all"},
       false,
       kNone,
       {"directory", "bytes", "files"},
       {"get", "--all", "{DIR}/input"},
       1},
      {"add", {"add", "{DIR}/input"}, false, kWould, {"added"}, {"add", "{DIR}/missing"}, 1},
      {"rm", {"rm", "0", "2"}, false, kWould, {"deleted", "files"}, {"rm", "9"}, 1},
      {"swap", {"swap", "0", "2"}, false, kWould, {"swapped"}, {"swap", "0", "9"}, 1},
      {"move", {"move", "2", "0"}, false, kWould, {"moved", "to"}, {"move", "0", "9"}, 1},
      {"order", {"order", "2-0"}, false, kWould, {"order", "moved"}, {"order", "0", "1"}, 1},
      {"clear", {"clear", "--yes"}, false, kWould, {"deleted", "files"}, {"clear"}, 2},
      {"backup",
       {"backup", "{DIR}/saved"},
       false,
       kNone,
       {"directory", "manifest", "files"},
       {"backup", "{DIR}/input"},
       1},
      {"restore",
       {"restore", "--yes", "{DIR}/backup"},
       false,
       kWould,
       {"directory", "restored", "replaced"},
       {"restore", "--yes", "{DIR}/missing"},
       1},
      {"clock",
       {"clock", "--set", "2009-03-21 14:05:00"},
       false,
       kNone,
       {"clock", "weekday", "set"},
       {"clock", "--set", "2009-02-30 00:00:00"},
       2},
      {"clock (shown)", {"clock"}, true, kNone, {"clock", "weekday", "set"}, {"clock", "--weekday", "3"}, 2},
      // An image keeps no broken-off commit: resume reports that there is nothing to finish.
      {"resume", {"resume"}, false, kNothingToDo, {"resumed", "kept"}, {"--image", "{DIR}/absent.img", "resume"}, 1},
      {"create", {"create", "{DIR}/new.img"}, false, kNone, {"image", "flash_bytes"}, {"create", "{IMG}"}, 1},
      // The address is what was asked for; the page's edits are its own, so there is no dry run.
      {"serve",
       {"serve", "--no-open"},
       true,
       kNone,
       {"device", "url", "port", "token"},
       {"--image", "{DIR}/absent.img", "serve", "--no-open"},
       1,
       true},
  };
  return cases;
}

class OutputPolicyTest : public ::testing::TestWithParam<Case> {
 protected:
  zolt_test::ScratchDir scratch{"zolt_output"};
  const fs::path dir = scratch.path();
  const std::string image = (dir / "device.img").string();
  std::string base;  // the image every run starts from

  zolt_test::Outcome Zolt(Args args, bool serves = false) {
    for (std::string &arg : args) {
      for (std::size_t at; (at = arg.find("{IMG}")) != std::string::npos;) arg.replace(at, 5, image);
      for (std::size_t at; (at = arg.find("{DIR}")) != std::string::npos;) arg.replace(at, 5, dir.string());
    }
    Args argv = {ZOLT_BINARY};
    if (args.empty() || args.front() != "--image") argv.insert(argv.end(), {"--image", image});
    argv.insert(argv.end(), args.begin(), args.end());
    if (!serves) return zolt_test::Run(argv);
    // Stopped as a user stops it once it has said where it serves, or after a minute of silence.
    const fs::path said = dir / "served";
    fs::remove(said);
    zolt_test::RunOptions options;
    options.stdout_path = said.string();
    zolt_test::Process server(argv, options);
    for (int waited = 0; waited < 600 && Slurp(said).find('\n') == std::string::npos; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(server.pid(), SIGTERM);
    zolt_test::Outcome run = server.Wait();
    run.out = Slurp(said);
    return run;
  }
  // A run that did what it was asked: exit status 0, or for a server, stopped while serving.
  static void Succeeded(const Case &c, const zolt_test::Outcome &run) {
    if (c.serves) {
      EXPECT_EQ(run.signal, SIGTERM) << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
    }
  }
  void Ok(const Args &args) {
    const zolt_test::Outcome run = Zolt(args);
    ASSERT_EQ(run.status, 0) << ::testing::PrintToString(args) << ": " << run.err;
  }
  // Each run on the image as it was made, with none of the previous run's outputs.
  void Fresh() {
    std::ofstream(image, std::ios::binary | std::ios::trunc) << base;
    for (const char *made : {"got", "all", "saved", "new.img", "x"}) fs::remove_all(dir / made);
  }

  void SetUp() override {
    std::ofstream(dir / "input") << "twelve bytes";
    Ok({"create", image});
    Ok({"add", (dir / "input").string(), (dir / "input").string(), (dir / "input").string()});
    Ok({"backup", (dir / "backup").string()});
    base = Slurp(image);
  }
};

TEST_P(OutputPolicyTest, QuietJsonAndDryRunJson) {
  const Case &c = GetParam();

  Fresh();
  Args quiet = c.args;
  quiet.insert(quiet.begin(), "-q");
  const zolt_test::Outcome said = Zolt(quiet, c.serves);
  Succeeded(c, said);
  EXPECT_EQ(said.err, "");
  if (c.listing) {
    EXPECT_NE(said.out, "") << "-q keeps what was asked for";
  } else {
    EXPECT_EQ(said.out, "") << "-q keeps a report to itself";
  }

  Fresh();
  Args json = c.args;
  json.push_back("--json");
  const zolt_test::Outcome document = Zolt(json, c.serves);
  Succeeded(c, document);
  EXPECT_EQ(document.err, "");
  ASSERT_EQ(document.out.find('\n'), document.out.size() - 1) << "one line: " << document.out;
  const Json parsed = Json::parse(document.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << document.out;
  if (c.keys.empty()) {
    EXPECT_TRUE(parsed.is_array()) << document.out;
  }
  for (const std::string &key : c.keys) EXPECT_TRUE(parsed.contains(key)) << key << " in " << document.out;
  EXPECT_FALSE(parsed.contains("dry_run")) << document.out;

  if (c.dry_run != kNone) {
    Fresh();
    Args dry = json;
    dry.push_back("--dry-run");
    const zolt_test::Outcome would = Zolt(dry);
    EXPECT_EQ(would.status, 0) << would.err;
    const Json answer = Json::parse(would.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << would.out;
    EXPECT_EQ(answer.value("dry_run", false), true) << would.out;
    for (const std::string &key : c.keys) EXPECT_TRUE(answer.contains(key)) << key << " in " << would.out;
    EXPECT_FALSE(answer.contains("units_written")) << "nothing was written: " << would.out;
    EXPECT_TRUE(Slurp(image) == base) << "a dry run changed the image";
    // In words, a dry run says so.
    if (c.dry_run == kWould) {
      Args words = c.args;
      words.push_back("--dry-run");
      EXPECT_THAT(Zolt(words).out, ::testing::StartsWith("would "));
    }
  } else {
    // A command without a dry run refuses one as a usage error, before it touches anything.
    Fresh();
    Args dry = json;
    dry.push_back("--dry-run");
    const zolt_test::Outcome refused = Zolt(dry);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    const Json error = Json::parse(refused.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << refused.err;
    EXPECT_EQ(error["exit"], 2) << refused.err;
    EXPECT_TRUE(Slurp(image) == base) << "a refused dry run changed the image";
  }

  Fresh();
  Args failing = c.failing;
  failing.push_back("--json");
  const zolt_test::Outcome failed = Zolt(failing);
  EXPECT_EQ(failed.status, c.failing_status) << failed.err;
  EXPECT_EQ(failed.out, "");
  ASSERT_EQ(failed.err.find('\n'), failed.err.size() - 1) << "one line: " << failed.err;
  const Json error = Json::parse(failed.err, nullptr, false);
  ASSERT_TRUE(error.is_object()) << failed.err;
  EXPECT_TRUE(error["error"].is_string() && !error["error"].get<std::string>().empty()) << failed.err;
  EXPECT_EQ(error["exit"], c.failing_status) << failed.err;
  EXPECT_EQ(error.size(), 2u) << failed.err;
  // Without --json the same failure is one line of words.
  const zolt_test::Outcome plain = Zolt(c.failing);
  EXPECT_EQ(plain.status, c.failing_status);
  EXPECT_THAT(plain.err, ::testing::StartsWith("zolt: "));
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputPolicyTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p != '\0'; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// A usage error is reported as JSON too, even when the command line cannot be parsed.
TEST(OutputPolicy, UsageErrorsInJsonMode) {
  for (const Args &args : {Args{"lst", "--json"}, Args{"ls", "--json", "--bogus"}, Args{"rm", "--json"}}) {
    Args argv = {ZOLT_BINARY, "--image", "/nonexistent.img"};
    argv.insert(argv.end(), args.begin(), args.end());
    const zolt_test::Outcome run = zolt_test::Run(argv);
    EXPECT_EQ(run.status, 2) << run.err;
    const Json error = Json::parse(run.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << ::testing::PrintToString(args) << ": " << run.err;
    EXPECT_EQ(error["exit"], 2);
  }
}

}  // namespace
