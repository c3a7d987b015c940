// The image's transaction where the journal takes units ahead of the writes: whatever order a
// run writes its units in, a run that stops before its commit (the process killed) is rolled
// back by the next open to the image's exact bytes, and a run that commits leaves exactly its
// writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image_store.h"

namespace {

namespace fs = std::filesystem;
using emu::ImageStore;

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
    bool erase_first = false;          // each unit erased whole (0xFF) before it is programmed
  };
  std::vector<std::uint32_t> forward, backward;
  for (std::uint32_t u = 1; u <= kUnits; ++u) forward.push_back(u), backward.insert(backward.begin(), u);
  const Order orders[] = {
      {"every unit in order", forward},
      {"every unit backwards", backward},
      {"in order to the last unit, twice each", {35, 35, 36, 37, 37, 38, 39, 40, 40}},
      {"runs with gaps, the header between", {3, 4, 5, 0, 9, 10, 11, 12, 13, 2, 30, 31}},
      {"erased and programmed in order", forward, true},
      {"erased and programmed, gaps and repeats", {7, 8, 8, 9, 21, 3, 3, 40}, true},
  };
  std::mt19937 rng(7);
  for (const Order &order : orders) {
    for (const bool commit : {false, true}) {
      std::vector<std::uint8_t> original(kHeader + std::uint64_t{kUnit} * kUnits);
      for (auto &b : original) b = static_cast<std::uint8_t>(rng());
      // Free space as the device leaves it: every third unit erased, and one unit that is
      // erased but for its last byte.
      for (std::uint32_t u = 1; u <= kUnits; ++u) {
        if (u % 3 != 0 && u != 10) continue;
        const auto begin = original.begin() + static_cast<std::ptrdiff_t>(kHeader + std::uint64_t{u - 1} * kUnit);
        std::fill(begin, begin + kUnit - (u == 10 ? 1 : 0), std::uint8_t{0xFF});
      }
      std::ofstream(image, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(original.data()), static_cast<std::streamsize>(original.size()));
      std::vector<std::uint8_t> expected = original;
      {
        ImageStore store;
        std::string notice, error;
        ASSERT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
        store.SetLayout(kHeader, kUnit);
        for (const std::uint32_t u : order.units) {
          if (order.erase_first && u != 0) {
            const std::uint64_t unit_at = kHeader + std::uint64_t{u - 1} * kUnit;
            const std::vector<std::uint8_t> erased(kUnit, 0xFF);
            ASSERT_TRUE(store.Write(unit_at, erased.data(), erased.size(), &error)) << order.name << ": " << error;
            std::copy(erased.begin(), erased.end(), expected.begin() + static_cast<std::ptrdiff_t>(unit_at));
          }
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

// A journal left by a zolt from before erased flash had a record of its own: every part with its
// bytes. It must still roll back, up to a record that was being written when the run stopped.
TEST(ImageStore, AnEarlierVersionsJournalIsPlayedBack) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-v1-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string();
  std::mt19937 rng(11);
  std::vector<std::uint8_t> original(kHeader + std::uint64_t{kUnit} * kUnits);
  for (auto &b : original) b = static_cast<std::uint8_t>(rng());
  std::fill_n(original.begin() + kHeader + 4 * kUnit, kUnit, std::uint8_t{0xFF});  // unit 5, erased
  std::vector<std::uint8_t> changed = original;
  for (std::size_t i = kHeader; i < changed.size(); ++i) changed[i] ^= 0x5A;
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(changed.data()),
                                               static_cast<std::streamsize>(changed.size()));

  const std::uint64_t nonce = 0x0123456789ABCDEFull;
  auto le = [](std::vector<std::uint8_t> &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  std::vector<std::uint8_t> journal{'Z', 'O', 'L', 'T', 'J', 'N', 'L', '1'};
  le(journal, nonce, 8);
  le(journal, original.size(), 8);
  le(journal, 0, 8);
  struct Record {
    std::uint32_t unit;
    bool torn;
  };
  for (const Record r : {Record{5, false}, Record{2, false}, Record{9, true}, Record{12, false}}) {
    const std::uint64_t offset = kHeader + std::uint64_t{r.unit - 1} * kUnit;
    std::vector<std::uint8_t> record;
    le(record, offset, 8);
    le(record, kUnit, 4);
    std::vector<std::uint8_t> seed;
    le(seed, nonce, 8);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, seed.data(), 8);
    crc = crc32(crc, record.data(), 12);
    crc = crc32(crc, original.data() + offset, kUnit);
    le(record, r.torn ? crc ^ 1 : crc, 4);
    journal.insert(journal.end(), record.begin(), record.end());
    journal.insert(journal.end(), original.begin() + static_cast<std::ptrdiff_t>(offset),
                   original.begin() + static_cast<std::ptrdiff_t>(offset + kUnit));
  }
  std::ofstream(image + "-journal", std::ios::binary)
      .write(reinterpret_cast<const char *>(journal.data()), static_cast<std::streamsize>(journal.size()));

  ImageStore store;
  std::string notice, error;
  ASSERT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
  EXPECT_NE(notice.find("2 parts restored"), std::string::npos) << notice;
  EXPECT_FALSE(fs::exists(image + "-journal"));
  // Units 5 and 2 rolled back; the torn record and everything after it left alone.
  std::vector<std::uint8_t> expected = changed;
  for (const std::uint32_t u : {5u, 2u}) {
    const std::uint64_t offset = kHeader + std::uint64_t{u - 1} * kUnit;
    std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(offset), kUnit,
                expected.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  EXPECT_EQ(Slurp(image), expected);
  fs::remove_all(dir);
}

// A first batch that cannot be journaled (here: the image reads short) leaves no journal
// behind, and the run's next write starts a whole one, which rolls the run back.
TEST(ImageStore, AJournalThatFailedToStartIsStartedAgain) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-restart-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string();
  std::mt19937 rng(5);
  std::vector<std::uint8_t> original(kHeader + std::uint64_t{kUnit} * kUnits);
  for (auto &b : original) b = static_cast<std::uint8_t>(rng());
  auto write_file = [&](const std::vector<std::uint8_t> &bytes) {
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write_file(original);
  {
    ImageStore store;
    std::string notice, error;
    ASSERT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
    store.SetLayout(kHeader, kUnit);
    fs::resize_file(image, kHeader + 2 * kUnit);
    const std::vector<std::uint8_t> bytes(100, 0x42);
    EXPECT_FALSE(store.Write(kHeader + 10 * kUnit, bytes.data(), bytes.size(), &error));
    EXPECT_FALSE(fs::exists(image + "-journal"));
    write_file(original);  // the same file again, whole
    ASSERT_TRUE(store.Write(kHeader + 5, bytes.data(), bytes.size(), &error)) << error;
  }  // killed before the commit
  ImageStore next;
  std::string notice, error;
  ASSERT_TRUE(next.Open(image, ImageStore::Access::kRead, &notice, &error)) << error;
  EXPECT_NE(notice.find("1 part restored"), std::string::npos) << notice;
  EXPECT_EQ(Slurp(image), original);
  fs::remove_all(dir);
}

}  // namespace
