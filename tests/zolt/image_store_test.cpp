// The image's transaction where the journal takes units ahead of the writes: whatever order a
// run writes its units in, a run that stops before its commit (the process killed) is rolled
// back by the next open to the image's exact bytes, and a run that commits leaves exactly its
// writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A journal a committed run left: whole, naming no records (neither the batches before the
// last, counted at byte 44, nor the last, at byte 120).
bool Idle(const std::string &journal) {
  const std::vector<std::uint8_t> bytes = Slurp(journal);
  auto zero = [&](std::size_t at) { return bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0; };
  return bytes.size() >= 2048 && std::memcmp(bytes.data(), "ZOLTJNL4", 8) == 0 && zero(44) && zero(120);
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
          // A run changes the header after its magic and geometry (the clock, the identity).
          const std::uint64_t at = u == 0 ? 32 : kHeader + std::uint64_t{u - 1} * kUnit + rng() % (kUnit - 100);
          std::vector<std::uint8_t> bytes(u == 0 ? 30 : 100);
          for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
          ASSERT_TRUE(store.Write(at, bytes.data(), bytes.size(), &error)) << order.name << ": " << error;
          std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
        }
        EXPECT_EQ(Slurp(image), expected) << order.name;
        if (commit) {
          ASSERT_TRUE(store.Commit(&error)) << error;
        }
      }  // closed without a commit: as a killed run leaves it, journal and all
      // A committed run leaves its journal naming no records, for the next run to write into.
      EXPECT_EQ(fs::exists(image + "-journal") && !Idle(image + "-journal"), !commit) << order.name;
      ImageStore next;
      std::string notice, error;
      ASSERT_TRUE(next.Open(image, ImageStore::Access::kRead, &notice, &error)) << error;
      EXPECT_EQ(Slurp(image), commit ? expected : original) << order.name << (commit ? ", committed" : ", rolled back");
      EXPECT_TRUE(!fs::exists(image + "-journal") || Idle(image + "-journal")) << order.name;
    }
  }
  fs::remove_all(dir);
}

// A run on an image killed after writing to the header, erased flash and two other places: the
// image as the run left it, and its journal.
struct Killed {
  std::vector<std::uint8_t> original, changed, journal;
};

Killed KillARun(const std::string &image, unsigned seed) {
  std::mt19937 rng(seed);
  Killed k;
  k.original.resize(kHeader + std::uint64_t{kUnit} * kUnits);
  for (auto &b : k.original) b = static_cast<std::uint8_t>(rng());
  std::fill_n(k.original.begin() + kHeader + 5 * kUnit, kUnit, std::uint8_t{0xFF});  // an erased unit
  fs::remove(image + "-journal");
  std::ofstream(image, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(k.original.data()), static_cast<std::streamsize>(k.original.size()));
  {
    ImageStore store;
    std::string notice, error;
    EXPECT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
    // Parts of 512 bytes keep the journal small enough to flip each of its bytes in turn.
    store.SetLayout(kHeader, 512);
    const std::vector<std::uint8_t> bytes(300, 0x5A);
    for (const std::uint64_t at :
         {std::uint64_t{40}, kHeader + 3 * kUnit + 9, kHeader + 5 * kUnit + 1024, kHeader + 7 * kUnit})
      EXPECT_TRUE(store.Write(at, bytes.data(), at < kHeader ? 20 : bytes.size(), &error)) << error;
  }
  k.changed = Slurp(image);
  k.journal = Slurp(image + "-journal");
  EXPECT_NE(k.changed, k.original);
  EXPECT_FALSE(k.journal.empty());
  return k;
}

void Put(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A journal that is not whole, or not this image's, is never played back and never deleted:
// the open fails, saying what is wrong, and the image and the journal stay as they were.
TEST(ImageStore, AJournalIsPlayedBackOnlyWhenWholeAndThisImages) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-trust-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string(), journal = image + "-journal";
  const Killed k = KillARun(image, 11);
  Put(image, k.changed);
  std::vector<std::uint8_t> planted;  // what the journal holds when the open runs
  auto refused = [&](const std::string &what, const std::string &expected_reason) {
    ImageStore store;
    std::string notice, error;
    const bool opened = store.Open(image, ImageStore::Access::kRead, &notice, &error);
    EXPECT_FALSE(opened) << what << ": " << notice;
    EXPECT_NE(error.find(expected_reason), std::string::npos) << what << ": " << error;
    EXPECT_NE(error.find("Nothing was changed"), std::string::npos) << what << ": " << error;
    const bool image_kept = Slurp(image) == k.changed, kept = image_kept && Slurp(journal) == planted;
    EXPECT_TRUE(kept) << what << ": the image or the journal changed";
    if (!image_kept) Put(image, k.changed);
    return !opened && kept;
  };

  // Every byte of the journal flipped, and the journal cut at every length: none is played.
  unsigned flipped_refused = 0, cut_refused = 0;
  for (std::size_t at = 0; at < k.journal.size(); ++at) {
    planted = k.journal;
    planted[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    Put(journal, planted);
    flipped_refused += refused("byte " + std::to_string(at) + " flipped", "cannot be played back");
  }
  EXPECT_GT(k.journal.size(), 1000u);  // a header, four records and their bytes
  EXPECT_EQ(flipped_refused, k.journal.size());
  for (std::size_t length = 0; length < k.journal.size(); length += length < 200 ? 1 : 97) {
    planted.assign(k.journal.begin(), k.journal.begin() + static_cast<std::ptrdiff_t>(length));
    Put(journal, planted);
    cut_refused += refused("cut to " + std::to_string(length) + " bytes", "cannot be played back");
  }
  EXPECT_GT(cut_refused, 200u);

  struct Case {
    const char *name;
    std::function<void(const Killed &)> plant;  // changes what the run left: the image, the journal or both
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"a journal of zolt 1.1.0",
       [&](const Killed &run) {
         std::vector<std::uint8_t> old = run.journal;
         std::memcpy(old.data(), "ZOLTJNL2", 8);
         Put(journal, old);
       },
       "zolt 1.1.0 or earlier"},
      {"another file under the image's name (renamed, or copied without its inode)",
       [&](const Killed &run) {
         Put(image + ".other", run.changed);
         fs::rename(image + ".other", image);
       },
       "it was made for another file"},
      {"another image copied over this one",
       [&](const Killed &run) {
         // Of another geometry: the run rewrote the rest of the header itself, so only the
         // part no run changes (magic and geometry) can show whose journal this is.
         std::vector<std::uint8_t> other = run.changed;
         other[10] ^= 0xFF;
         Put(image, other);
       },
       "the image's header is not the one"},
      {"an image of another size", [&](const Killed &run) { fs::resize_file(image, run.changed.size() - kUnit); },
       "was made for an image of"},
      {"a FIFO",
       [&](const Killed &) {
         fs::remove(journal);
         ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
       },
       "it is not a regular file"},
      {"a symbolic link to the journal",
       [&](const Killed &run) {
         Put(journal + ".real", run.journal);
         fs::remove(journal);
         fs::create_symlink(journal + ".real", journal);
       },
       "it is a symbolic link"},
  };
  for (const Case &c : cases) {
    const Killed run = KillARun(image, 13);
    c.plant(run);
    const std::vector<std::uint8_t> image_now = Slurp(image);
    ImageStore store;
    std::string notice, error;
    EXPECT_FALSE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(Slurp(image) == image_now) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal))) << c.name;
    fs::remove(journal);
    fs::remove(journal + ".real");
  }

  // The journal itself, untouched, still puts the image back.
  const Killed run = KillARun(image, 14);
  ImageStore store;
  std::string notice, error;
  ASSERT_TRUE(store.Open(image, ImageStore::Access::kRead, &notice, &error)) << error;
  EXPECT_TRUE(Slurp(image) == run.original);
  EXPECT_FALSE(fs::exists(journal));
  fs::remove_all(dir);
}

// A journal planted by another user: played back only when its owner owns the image, is root,
// or runs now. Needs root to make files of other users.
TEST(ImageStore, AJournalOfAnotherUserIsRefused) {
  ASSERT_EQ(geteuid(), 0u) << "making a journal owned by another user needs root (CI runs the tests as root)";
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-owner-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string(), journal = image + "-journal";
  const Killed k = KillARun(image, 12);
  const uid_t owner = 65533, stranger = 65534;
  ASSERT_EQ(chown(image.c_str(), owner, static_cast<gid_t>(-1)), 0);
  {
    // The journal's header names its owner: the stranger's copy of it is not the stranger's
    // journal, and neither is a journal whose file was handed to the stranger.
    ASSERT_EQ(chown(journal.c_str(), stranger, static_cast<gid_t>(-1)), 0);
    ImageStore store;
    std::string notice, error;
    EXPECT_FALSE(store.Open(image, ImageStore::Access::kWrite, &notice, &error));
    EXPECT_NE(error.find("it belongs to user 65534, who owns neither the image (user 65533) nor this run"),
              std::string::npos)
        << error;
    EXPECT_TRUE(Slurp(image) == k.changed && Slurp(journal) == k.journal);
  }
  {
    // Given to the image's owner, the file's owner no longer matches what the header names.
    ASSERT_EQ(chown(journal.c_str(), owner, static_cast<gid_t>(-1)), 0);
    ImageStore store;
    std::string notice, error;
    EXPECT_FALSE(store.Open(image, ImageStore::Access::kWrite, &notice, &error));
    EXPECT_NE(error.find("it was made by user 0 but belongs to user 65533"), std::string::npos) << error;
  }
  ASSERT_EQ(chown(journal.c_str(), 0, static_cast<gid_t>(-1)), 0);
  ImageStore store;
  std::string notice, error;
  ASSERT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
  EXPECT_TRUE(Slurp(image) == k.original);
  fs::remove_all(dir);
}

// A power cut while the last batch was written, before its flush: the header that lists the
// batch may have reached the disk while some of its records did not (cut short, or zeros where
// they were to go), and the image never got the writes that batch allowed. That journal is
// played back, and the image is as before the run. The same journal with the image written is
// refused: there the records are ones the image relies on.
TEST(ImageStore, ATornLastBatchIsPlayedBackWhenTheImageNeverGotItsWrites) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-torn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string(), journal = image + "-journal";
  const Killed k = KillARun(image, 15);
  // KillARun's last write, of 300 bytes into a part of 512 that holds data, is a batch of its
  // own: one record and its bytes at the journal's end.
  const std::uint64_t last_write = kHeader + 7 * kUnit;
  std::vector<std::uint8_t> unwritten = k.changed;
  std::copy_n(k.original.begin() + last_write, 300, unwritten.begin() + last_write);
  const std::size_t batch = k.journal.size() - (16 + 512);
  struct Tear {
    const char *name;
    std::function<std::vector<std::uint8_t>(std::size_t)> make;
  };
  const Tear tears[] = {
      {"cut short",
       [&](std::size_t at) {
         return std::vector<std::uint8_t>(k.journal.begin(), k.journal.begin() + static_cast<std::ptrdiff_t>(at));
       }},
      {"zeros from",
       [&](std::size_t at) {
         std::vector<std::uint8_t> torn = k.journal;
         std::fill(torn.begin() + static_cast<std::ptrdiff_t>(at), torn.end(), std::uint8_t{0});
         return torn;
       }},
  };
  for (const Tear &tear : tears) {
    for (std::size_t at = batch; at < k.journal.size(); at += 37) {
      const std::string what = std::string(tear.name) + " " + std::to_string(at);
      const std::vector<std::uint8_t> torn = tear.make(at);
      for (const bool written : {false, true}) {
        Put(image, written ? k.changed : unwritten);
        Put(journal, torn);
        ImageStore store;
        std::string notice, error;
        const bool opened = store.Open(image, ImageStore::Access::kRead, &notice, &error);
        if (!written) {
          EXPECT_TRUE(opened) << what << ": " << error;
          EXPECT_TRUE(Slurp(image) == k.original) << what;
          EXPECT_NE(notice.find("1 record was not whole, of parts the run had not yet written"), std::string::npos)
              << what << ": " << notice;
          EXPECT_FALSE(fs::exists(journal)) << what;
        } else {
          EXPECT_FALSE(opened) << what << ": " << notice;
          EXPECT_NE(error.find("the image no longer holds the bytes it kept"), std::string::npos) << what << ": "
                                                                                                  << error;
          EXPECT_TRUE(Slurp(image) == k.changed && Slurp(journal) == torn) << what;
        }
      }
    }
  }
  fs::remove_all(dir);
}

// A journal the zolt before this one left: its header counts the records it relies on. It is
// still played back, and refused when a counted record is damaged or missing.
TEST(ImageStore, AJournalOfThePreviousVersionIsStillPlayedBackOrRefused) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-v3-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string(), journal = image + "-journal";
  std::mt19937 rng(3);
  std::vector<std::uint8_t> original(kHeader + std::uint64_t{kUnit} * kUnits);
  for (auto &b : original) b = static_cast<std::uint8_t>(rng());
  std::fill_n(original.begin() + kHeader + 2 * kUnit, kUnit, std::uint8_t{0xFF});
  Put(image, original);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const std::uint64_t nonce = 0x1234567890abcdefull;
  auto le = [](std::vector<std::uint8_t> &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // The header of version 3, then a unit that held data and an erased one.
  std::vector<std::uint8_t> v3(8);
  std::memcpy(v3.data(), "ZOLTJNL3", 8);
  le(v3, nonce, 8);
  le(v3, original.size(), 8);
  le(v3, static_cast<std::uint64_t>(st.st_dev), 8);
  le(v3, static_cast<std::uint64_t>(st.st_ino), 8);
  le(v3, st.st_uid, 4);
  le(v3, 2, 4);
  v3.insert(v3.end(), original.begin(), original.begin() + 64);
  v3.resize(124);
  le(v3, crc32(crc32(0L, Z_NULL, 0), v3.data(), 124), 4);
  for (const std::uint32_t unit : {5u, 2u}) {
    const std::uint64_t offset = kHeader + std::uint64_t{unit} * kUnit;
    const bool erased = unit == 2;
    std::vector<std::uint8_t> record;
    le(record, offset, 8);
    le(record, kUnit | (erased ? 0x80000000u : 0), 4);
    std::uint8_t seed[8];
    for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    uLong crc = crc32(crc32(0L, Z_NULL, 0), seed, 8);
    crc = crc32(crc, record.data(), 12);
    if (!erased) crc = crc32(crc, original.data() + offset, kUnit);
    le(record, crc, 4);
    v3.insert(v3.end(), record.begin(), record.end());
    if (!erased) v3.insert(v3.end(), original.begin() + offset, original.begin() + offset + kUnit);
  }
  std::vector<std::uint8_t> changed = original;
  std::fill_n(changed.begin() + kHeader + 5 * kUnit, kUnit, std::uint8_t{0x11});
  std::fill_n(changed.begin() + kHeader + 2 * kUnit, 100, std::uint8_t{0x22});
  struct Case {
    const char *name;
    std::vector<std::uint8_t> journal;
    const char *reason;  // empty: played back
  };
  std::vector<std::uint8_t> flipped = v3, cut(v3.begin(), v3.end() - 1);
  flipped[128 + 16 + 100] ^= 4;
  const Case cases[] = {{"whole", v3, ""},
                        {"a byte of the first record flipped", flipped, "record 1 of 2 is damaged"},
                        {"cut short in the second record", cut, "record 2 of 2 is missing"}};
  for (const Case &c : cases) {
    Put(image, changed);
    Put(journal, c.journal);
    ImageStore store;
    std::string notice, error;
    const bool opened = store.Open(image, ImageStore::Access::kWrite, &notice, &error);
    if (*c.reason == 0) {
      EXPECT_TRUE(opened) << c.name << ": " << error;
      EXPECT_NE(notice.find("2 parts restored"), std::string::npos) << c.name << ": " << notice;
      EXPECT_TRUE(Slurp(image) == original) << c.name;
      EXPECT_FALSE(fs::exists(journal)) << c.name;
    } else {
      EXPECT_FALSE(opened) << c.name;
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
      EXPECT_TRUE(Slurp(image) == changed && Slurp(journal) == c.journal) << c.name;
    }
  }
  fs::remove_all(dir);
}

// What a committed run leaves under the journal's name is written into by the next run (no new
// name), read past by a run that only reads, and never deleted; made idle by another image's
// run it is still this image's to use, but only as a regular file with one name and an owner
// the image trusts. `create` makes an image beside one.
TEST(ImageStore, AnIdleJournalIsWrittenIntoByTheNextRunAndNeverDeleted) {
  const fs::path dir = fs::temp_directory_path() / ("zolt-store-idle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "image").string(), journal = image + "-journal";
  std::mt19937 rng(9);
  std::vector<std::uint8_t> original(kHeader + std::uint64_t{kUnit} * kUnits);
  for (auto &b : original) b = static_cast<std::uint8_t>(rng());
  Put(image, original);
  const std::vector<std::uint8_t> bytes(700, 0x33);
  // One committed run: the journal stays, idle, cut back to its header.
  auto commit_a_run = [&](std::uint64_t at, std::string *error) {
    ImageStore store;
    std::string notice;
    if (!store.Open(image, ImageStore::Access::kWrite, &notice, error)) return false;
    store.SetLayout(kHeader, kUnit);
    return store.Write(at, bytes.data(), bytes.size(), error) && store.Commit(error);
  };
  std::string error;
  ASSERT_TRUE(commit_a_run(kHeader + 3 * kUnit, &error)) << error;
  struct stat first {};
  ASSERT_EQ(stat(journal.c_str(), &first), 0);
  EXPECT_TRUE(Idle(journal));
  EXPECT_EQ(first.st_size, 2048);
  ASSERT_TRUE(commit_a_run(kHeader + 9 * kUnit, &error)) << error;
  struct stat second {};
  ASSERT_EQ(stat(journal.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "the second run made a journal of its own";
  EXPECT_TRUE(Idle(journal));

  // A run that only reads leaves it byte for byte.
  const std::vector<std::uint8_t> idle = Slurp(journal);
  {
    ImageStore store;
    std::string notice;
    ASSERT_TRUE(store.Open(image, ImageStore::Access::kRead, &notice, &error)) << error;
    EXPECT_EQ(notice, "");
  }
  EXPECT_TRUE(Slurp(journal) == idle);

  // Another image's idle journal under the name: a run killed while writing into it is rolled
  // back by the next open, as with a journal of its own.
  const std::string other = (dir / "other").string();
  fs::copy_file(image, other);
  {
    ImageStore store;
    std::string notice;
    ASSERT_TRUE(store.Open(other, ImageStore::Access::kWrite, &notice, &error)) << error;
    store.SetLayout(kHeader, kUnit);
    ASSERT_TRUE(store.Write(kHeader + 4 * kUnit, bytes.data(), bytes.size(), &error) && store.Commit(&error)) << error;
  }
  fs::copy_file(other + "-journal", journal, fs::copy_options::overwrite_existing);
  const std::vector<std::uint8_t> before = Slurp(image);
  {
    ImageStore store;
    std::string notice;
    ASSERT_TRUE(store.Open(image, ImageStore::Access::kWrite, &notice, &error)) << error;
    store.SetLayout(kHeader, kUnit);
    ASSERT_TRUE(store.Write(kHeader + 20 * kUnit, bytes.data(), bytes.size(), &error)) << error;
  }  // killed
  EXPECT_FALSE(Idle(journal));
  {
    ImageStore store;
    std::string notice;
    ASSERT_TRUE(store.Open(image, ImageStore::Access::kRead, &notice, &error)) << error;
    EXPECT_NE(notice.find("rolled back"), std::string::npos) << notice;
  }
  EXPECT_TRUE(Slurp(image) == before);

  // A second name for it, or (as root) another user's: a write is refused and the file stays.
  ASSERT_TRUE(commit_a_run(kHeader + 5 * kUnit, &error)) << error;
  const std::vector<std::uint8_t> kept = Slurp(journal), image_now = Slurp(image);
  fs::create_hard_link(journal, (dir / "second-name").string());
  EXPECT_FALSE(commit_a_run(kHeader + 6 * kUnit, &error));
  EXPECT_NE(error.find("it has 2 names"), std::string::npos) << error;
  fs::remove(dir / "second-name");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(image.c_str(), 65533, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(journal.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(commit_a_run(kHeader + 6 * kUnit, &error));
    EXPECT_NE(error.find("it belongs to user 65534"), std::string::npos) << error;
    ASSERT_EQ(chown(journal.c_str(), 0, static_cast<gid_t>(-1)), 0);
  }
  EXPECT_TRUE(Slurp(journal) == kept && Slurp(image) == image_now);

  // An image made where one was, beside the journal it left.
  fs::remove(image);
  EXPECT_TRUE(ImageStore::NoJournalFor(image, &error)) << error;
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
