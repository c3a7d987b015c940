// What the tests of zolt's commands share: a scratch directory with an emulated device image in
// it, and zolt run there as a user runs it (tests/support/process.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace zolt_test {

using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

inline Bytes ReadAll(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path &path, const Bytes &data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size);
  for (auto &b : data) b = static_cast<std::uint8_t>(generator());
  return data;
}

class ZoltFixture : public ::testing::Test {
 protected:
  ScratchDir scratch{"zolt_command"};
  const std::filesystem::path dir = scratch.path();
  const std::string image = (dir / "device.img").string();

  // zolt on the image (unless the arguments name one of their own).
  Outcome On(Args args, const RunOptions &options = {}) {
    if (args.empty() || args.front() != "--image") args.insert(args.begin(), {"--image", image});
    args.insert(args.begin(), ZOLT_BINARY);
    return zolt_test::Run(args, options);
  }
  std::string Ok(const Args &args) {
    const Outcome run = On(args);
    EXPECT_EQ(run.status, 0) << "zolt " << ::testing::PrintToString(args) << ": " << run.err;
    return run.out;
  }
  std::string Input(const std::string &name, const Bytes &data) {
    const std::filesystem::path path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    WriteAll(path, data);
    return path.string();
  }
  // A new image holding `files`, in order.
  void Holding(const std::vector<Bytes> &files) {
    Ok({"create", image, "--force"});
    if (files.empty()) return;
    Args add = {"add"};
    for (std::size_t i = 0; i < files.size(); ++i) add.push_back(Input("input/" + std::to_string(i), files[i]));
    Ok(add);
  }
  Bytes Get(unsigned number) {
    const std::filesystem::path out = dir / "got.bin";
    Ok({"get", std::to_string(number), "-o", out.string()});
    return ReadAll(out);
  }
  // Every file on the device, in order.
  std::vector<Bytes> Files() {
    const auto listing = nlohmann::json::parse(Ok({"ls", "--json"}));
    std::vector<Bytes> files;
    for (std::size_t i = 0; i < listing.size(); ++i) files.push_back(Get(static_cast<unsigned>(i)));
    return files;
  }
};

}  // namespace zolt_test
