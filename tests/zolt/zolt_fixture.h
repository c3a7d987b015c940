// What the end-to-end tests of zolt's commands share: zolt run as a user runs it
// (tests/support/process.h), on an emulated device image in a scratch directory of its own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "firmware.h"
#include "process.h"
#include "scratch_dir.h"

namespace zolt_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;
using Result = Outcome;

inline Bytes ReadAll(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path &path, const Bytes &data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string Text(const std::filesystem::path &path) {
  const Bytes b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

inline Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size);
  for (auto &b : data) b = static_cast<std::uint8_t>(generator());
  return data;
}

// The small preset's geometry, for images the tests write without zolt.
inline emu::Geometry Small() {
  emu::Geometry g;  // the emulated firmware's defaults are the small preset
  return g;
}

// The commits a --trace run made.
inline int UpdateCount(const std::string &trace) {
  int count = 0;
  for (std::size_t at = 0; (at = trace.find(">>>'ZOLT1_Update'>>>", at)) != std::string::npos; ++at) ++count;
  return count;
}

// zolt with `args` as they are.
inline Result Zolt(const Args &args, const RunOptions &options = {}) {
  Args argv = {ZOLT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, options);
}

// Standard error on a terminal (progress bars), standard input from a file.
inline RunOptions StderrOnTerminal() {
  RunOptions options;
  options.terminal_stderr = true;
  return options;
}
inline RunOptions Reading(const std::string &input) {
  RunOptions options;
  options.input = input;
  return options;
}

class ZoltFixture : public ::testing::Test {
 protected:
  ScratchDir scratch{"zolt_command"};
  const std::filesystem::path dir = scratch.path();
  const std::string image = (dir / "device.img").string();

  // zolt on this test's image (unless the arguments name an image of their own first).
  Result On(Args args, const RunOptions &options = {}) {
    if (args.empty() || args.front() != "--image") args.insert(args.begin(), {"--image", image});
    return Zolt(args, options);
  }
  // A command that must succeed.
  std::string Ok(const Args &args, const RunOptions &options = {}) {
    const Result run = On(args, options);
    EXPECT_EQ(run.status, 0) << "zolt " << ::testing::PrintToString(args) << ": " << run.err;
    return run.out;
  }
  // Standard output on a pseudo-terminal whose variables are `terminal_env` (those of the
  // terminal the tests run in removed); what it showed there.
  Result OnTerminal(const Args &args, const std::map<std::string, std::string> &terminal_env) {
    RunOptions options;
    options.terminal = true;
    for (const char *name : {"TMUX", "STY", "TERM", "TERM_PROGRAM", "KITTY_WINDOW_ID"})
      options.env[name] = std::nullopt;
    for (const auto &[name, value] : terminal_env) options.env[name] = value;
    return On(args, options);
  }
  std::string Input(const std::string &name, const Bytes &data) {
    const std::filesystem::path path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    WriteAll(path, data);
    return path.string();
  }
  // The sizes `ls --json` reports, in file order.
  std::vector<std::size_t> Sizes() {
    const auto listing = nlohmann::json::parse(Ok({"ls", "--json"}));
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ(listing[i].at("number").get<std::size_t>(), i);
      sizes.push_back(listing[i].at("size").get<std::size_t>());
    }
    return sizes;
  }
  Bytes Get(int number) {
    const std::filesystem::path out = dir / "got.bin";
    Ok({"get", std::to_string(number), "-o", out.string()});
    return ReadAll(out);
  }
  // Every file on the device, in order.
  std::vector<Bytes> Files() {
    const std::filesystem::path out = dir / "all";
    std::filesystem::remove_all(out);
    Ok({"get", "--all", out.string()});
    std::vector<std::filesystem::path> names;
    for (const auto &entry : std::filesystem::directory_iterator(out)) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    std::vector<Bytes> files;
    for (const std::filesystem::path &name : names) files.push_back(ReadAll(name));
    std::filesystem::remove_all(out);
    return files;
  }
  // The device as a fresh image (the small preset unless `create` says otherwise) with these files.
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

}  // namespace zolt_test
