// Replays every committed input, the seed corpora and the regression inputs alike, through its
// harness. A regression input is one that once made a harness fail: it stays here so that the
// fault it found cannot come back unnoticed. A harness that finds a fault aborts, so the test
// that replays the input fails with the harness's message.
//
// An input under regressions/open/ shows a fault that is known and not fixed yet. It is replayed
// in a child process that must still fail with the harness's message; once the fault is fixed
// that test fails too, and the input moves to regressions/ beside the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string harness;  // corpus subdirectory: device, sequence, invariant, picture
  fs::path path;
};

std::vector<Case> Inputs(std::initializer_list<const char *> kinds) {
  std::vector<Case> cases;
  for (const char *kind : kinds) {
    for (const char *harness : {"device", "sequence", "invariant", "picture"}) {
      const fs::path dir = fs::path(ZOLT_FUZZ_DIR) / kind / harness;
      if (!fs::is_directory(dir)) continue;
      std::vector<fs::path> files;
      for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto &file : files) cases.push_back({harness, file});
    }
  }
  return cases;
}

std::vector<std::uint8_t> Bytes(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void RunHarness(const Case &c) {
  const std::vector<std::uint8_t> bytes = Bytes(c.path);
  if (c.harness == "device") zolt_fuzz::RunDevice(bytes.data(), bytes.size());
  if (c.harness == "sequence") zolt_fuzz::RunSequence(bytes.data(), bytes.size());
  if (c.harness == "invariant") zolt_fuzz::RunInvariant(bytes.data(), bytes.size());
  if (c.harness == "picture") zolt_fuzz::RunPicture(bytes.data(), bytes.size());
}

std::string CaseName(const testing::TestParamInfo<Case> &info) {
  std::string name = info.param.path.parent_path().parent_path().filename().string() + "_" + info.param.harness + "_" +
                     info.param.path.filename().string();
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.path.string(); }

class Replay : public testing::TestWithParam<Case> {};

TEST_P(Replay, HarnessAcceptsInput) {
  ASSERT_TRUE(fs::is_regular_file(GetParam().path)) << GetParam().path;
  RunHarness(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Stored, Replay, testing::ValuesIn(Inputs({"corpus", "regressions"})), CaseName);

class OpenFinding : public testing::TestWithParam<Case> {};

TEST_P(OpenFinding, StillFails) {
  EXPECT_DEATH(RunHarness(GetParam()), "zoltapi fuzz: |ERROR: AddressSanitizer|runtime error")
      << "the fault is fixed: move " << GetParam().path << " into fuzz/regressions/" << GetParam().harness << "/";
}

INSTANTIATE_TEST_SUITE_P(Known, OpenFinding, testing::ValuesIn(Inputs({"regressions/open"})), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpenFinding);

}  // namespace
