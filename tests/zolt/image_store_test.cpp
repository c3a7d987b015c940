// The image's transaction where the journal takes units ahead of the writes: whatever order a
// run writes its units in, a run that stops before its commit (the process killed) is rolled
// back by the next open to the image's exact bytes, and a run that commits leaves exactly its
// writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image_store.h"

namespace {

namespace fs = std::filesystem;
using zoltcli::ImageStore;

constexpr std::uint64_t kHeader = 64;
constexpr std::uint32_t kUnit = 4096, kUnits = 40;

std::vector<std::uint8_t> Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ImageStore, ARunInAnyOrderIsRolledBackWholeOrKeptWhole) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string();
  struct Order {
    const char *name;
    std::vector<std::uint32_t> units;  // 0: the header
  };
  std::vector<std::uint32_t> forward, backward;
  for (std::uint32_t u = 1; u <= kUnits; ++u) forward.push_back(u), backward.insert(backward.begin(), u);
  const Order orders[] = {
      {"every unit in order", forward},
      {"every unit backwards", backward},
      {"in order to the last unit, twice each", {35, 35, 36, 37, 37, 38, 39, 40, 40}},
      {"runs with gaps, the header between", {3, 4, 5, 0, 9, 10, 11, 12, 13, 2, 30, 31}},
  };
  std::mt19937 rng(7);
  for (const Order &order : orders) {
    for (const bool commit : {false, true}) {
      std::vector<std::uint8_t> original(kHeader + std::uint64_t{kUnit} * kUnits);
      for (auto &b : original) b = static_cast<std::uint8_t>(rng());
      std::ofstream(image, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(original.data()), static_cast<std::streamsize>(original.size()));
      std::vector<std::uint8_t> expected = original;
      {
        ImageStore store;
        std::string notice, error;
        ASSERT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
        store.SetLayout(kHeader, kUnit);
        for (const std::uint32_t u : order.units) {
          const std::uint64_t at = u == 0 ? 8 : kHeader + std::uint64_t{u - 1} * kUnit + rng() % (kUnit - 100);
          std::vector<std::uint8_t> bytes(u == 0 ? 40 : 100);
          for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
          ASSERT_TRUE(store.Write(at, bytes.data(), bytes.size(), &error)) << order.name << ": " << error;
          std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        }
        EXPECT_EQ(Slurp(image), expected) << order.name;
        if (commit) {
          ASSERT_TRUE(store.Commit(&error)) << error;
        }
      }  // closed without a commit: as a killed run leaves it, journal and all
      EXPECT_EQ(fs::exists(image + "-journal"), !commit) << order.name;
      ImageStore next;
      std::string notice, error;
      ASSERT_TRUE(next.Open(image, ImageStore::Access::kRead, &notice, &error)) << error;
      EXPECT_EQ(Slurp(image), commit ? expected : original) << order.name << (commit ? ", committed" : ", rolled back");
      EXPECT_FALSE(fs::exists(image + "-journal")) << order.name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
