// The emulated device as zolt runs it: a flash read from the image as commands reach it, a
// read's bytes straight into the host's data and a programmed unit whole, when first programmed.
// It must answer every command exactly as the firmware
// that holds the whole flash does (data, refusals, program-without-erase violations, the bytes
// written through), read only the units the commands reach, and fail a command, not invent
// bytes, when the image cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "firmware.h"
#include "image_file.h"
#include "vendor_command.h"

namespace {

using emu::Firmware;
using emu::Geometry;
using zolt_test::Vendor;

Geometry Small() {
  Geometry g;
  g.UnitSizeKB = 1;
  g.UnitCount = 8;
  g.ClusterCount = 16;
  return g;
}

constexpr std::uint32_t kUnit = 1024;

// The image behind the firmware: its flash bytes, the units read from it, and a unit whose
// read fails.
struct Backing {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> reads;  // flash offsets asked for
  std::vector<std::size_t> lengths;  // and how many bytes each
  std::int64_t failing_unit = -1;

  emu::FlashReader Reader() {
    return [this](std::uint64_t offset, std::uint8_t *out, std::size_t length, std::string *error) {
      reads.push_back(static_cast<std::uint32_t>(offset));
      lengths.push_back(length);
      if (failing_unit >= 0 && offset / kUnit == static_cast<std::uint64_t>(failing_unit)) {
        *error = "cannot read image: Input/output error";
        return false;
      }
      std::memcpy(out, bytes.data() + offset, length);
      return true;
    };
  }
};

// Units erased, programmed, half erased, and erased but for one byte.
std::vector<std::uint8_t> MixedFlash(std::mt19937 &rng) {
  std::vector<std::uint8_t> flash(8 * kUnit, 0xFF);
  for (std::uint32_t u = 0; u < 8; ++u) {
    std::uint8_t *unit = flash.data() + u * kUnit;
    switch (rng() % 4) {
      case 0: break;
      case 1:
        for (std::uint32_t i = 0; i < kUnit; ++i) unit[i] = static_cast<std::uint8_t>(rng());
        break;
      case 2: std::fill_n(unit, kUnit / 2, 0x00); break;
      case 3: unit[kUnit - 1] = 0xFE; break;
    }
  }
  return flash;
}

struct Outcome {
  bool ok;
  std::vector<std::uint8_t> data, sense;
  bool operator==(const Outcome &) const = default;
};

Outcome Execute(Firmware &fw, const std::vector<std::uint8_t> &cdb, bool in, std::vector<std::uint8_t> data) {
  std::uint32_t moved = 0;
  const bool ok = fw.Execute(cdb.data(), cdb.size(), in, data.empty() ? nullptr : data.data(),
                             static_cast<std::uint32_t>(data.size()), &moved);
  return {ok, in ? data : std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(fw.sense.begin(), fw.sense.end())};
}

TEST(FlashOnDemand, AnswersAsTheWholeFlashDoes) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    Backing backing;
    backing.bytes = MixedFlash(rng);
    Firmware whole(Small());
    whole.flash = backing.bytes;
    // As an image opened whole is judged: a unit counts as erased when it reads erased.
    for (std::uint32_t u = 0; u < 8; ++u)
      whole.erased[u] = std::all_of(whole.flash.begin() + u * kUnit, whole.flash.begin() + (u + 1) * kUnit,
                                    [](std::uint8_t b) { return b == 0xFF; });
    Firmware lazy(Small(), backing.Reader());
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> written_whole, written_lazy;
    whole.write_through = [&](std::uint64_t at, const std::uint8_t *b, std::size_t n, std::string *) {
      written_whole.push_back({at, {b, b + n}});
      return true;
    };
    // The image behind it takes the writes, as zolt's does; the device reads them back from there.
    lazy.write_through = [&](std::uint64_t at, const std::uint8_t *b, std::size_t n, std::string *) {
      written_lazy.push_back({at, {b, b + n}});
      std::memcpy(backing.bytes.data() + (at - emu::kImageHeaderBytes), b, n);
      return true;
    };

    for (int step = 0; step < 60; ++step) {
      const std::uint8_t op = static_cast<std::uint8_t>(1 + rng() % 3);
      const std::uint32_t unit = static_cast<std::uint32_t>(rng() % 9);  // one beyond the flash now and then
      // Whole units, parts of one, runs across units, and beyond the end.
      const auto across = static_cast<std::uint32_t>(1 + rng() % (3 * kUnit));
      const std::uint32_t counts[] = {kUnit, kUnit * 2, kUnit / 2, across, 0};
      const std::uint32_t count = counts[rng() % 5];
      std::vector<std::uint8_t> data;
      if (op != wire::kOpEraseUnit) {
        data.resize(count);
        for (auto &b : data) b = static_cast<std::uint8_t>(rng() | (rng() % 3 == 0 ? 0xF0 : 0));
      }
      const auto cdb = Vendor(op, unit, count);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      ASSERT_EQ(Execute(whole, cdb, op == wire::kOpRead, data), Execute(lazy, cdb, op == wire::kOpRead, data)) << where;
    }
    ASSERT_EQ(whole.violations.size(), lazy.violations.size()) << "seed " << seed;
    for (std::size_t i = 0; i < whole.violations.size(); ++i) {
      EXPECT_EQ(whole.violations[i].unit, lazy.violations[i].unit);
      EXPECT_EQ(whole.violations[i].command_index, lazy.violations[i].command_index);
    }
    std::vector<std::uint8_t> now(whole.flash.size());
    ASSERT_TRUE(lazy.ReadFlash(0, now.data(), now.size()));
    EXPECT_EQ(now, whole.flash) << "seed " << seed;
    EXPECT_EQ(written_lazy, written_whole) << "seed " << seed;
  }
}

TEST(FlashOnDemand, ReadsOnlyTheUnitsCommandsReachAndNotForAnErase) {
  Backing backing;
  backing.bytes.assign(8 * kUnit, 0x5A);
  Firmware fw(Small(), backing.Reader());
  EXPECT_TRUE(fw.flash.empty());
  EXPECT_EQ(fw.FlashSize(), 8u * kUnit);

  // A read reads the bytes it returns and holds nothing: the same bytes asked again are read
  // again.
  std::vector<std::uint8_t> out(kUnit + 10);
  ASSERT_TRUE(Execute(fw, Vendor(wire::kOpRead, 2, kUnit + 10), true, out).ok);  // units 2 and 3
  ASSERT_TRUE(Execute(fw, Vendor(wire::kOpRead, 2, 16), true, std::vector<std::uint8_t>(16)).ok);
  EXPECT_EQ(backing.reads, (std::vector<std::uint32_t>{2 * kUnit, 3 * kUnit, 2 * kUnit}));
  EXPECT_EQ(backing.lengths, (std::vector<std::size_t>{kUnit, 10, 16}));

  // An erase needs nothing the unit held; the program after it finds it erased, and a read of
  // it then reads nothing from the image.
  ASSERT_TRUE(Execute(fw, Vendor(wire::kOpEraseUnit, 5, kUnit), false, {}).ok);
  ASSERT_TRUE(Execute(fw, Vendor(wire::kOpRead, 5, 8), true, std::vector<std::uint8_t>(8)) ==
              (Outcome{true, std::vector<std::uint8_t>(8, 0xFF), std::vector<std::uint8_t>(fw.sense.size())}));
  ASSERT_TRUE(Execute(fw, Vendor(wire::kOpWrite, 5, kUnit), false, std::vector<std::uint8_t>(kUnit, 0x11)).ok);
  EXPECT_EQ(backing.reads.size(), 3u);
  EXPECT_TRUE(fw.violations.empty());

  // A unit programmed without an erase is read once whole, found programmed, and recorded; it is
  // held from then on, and reads of it find it there.
  ASSERT_TRUE(Execute(fw, Vendor(wire::kOpWrite, 6, 4), false, std::vector<std::uint8_t>(4, 0x0F)).ok);
  EXPECT_EQ(backing.reads.back(), 6 * kUnit);
  EXPECT_EQ(backing.lengths.back(), kUnit);
  ASSERT_EQ(fw.violations.size(), 1u);
  EXPECT_EQ(fw.violations[0].unit, 6);
  std::vector<std::uint8_t> unit6(kUnit);
  ASSERT_TRUE(fw.ReadFlash(6 * kUnit, unit6.data(), unit6.size()));
  EXPECT_EQ(unit6[0], 0x5A & 0x0F);
  EXPECT_EQ(unit6[4], 0x5A);
  std::vector<std::uint8_t> read6(8, 0x5A);
  std::fill_n(read6.begin(), 4, std::uint8_t{0x5A & 0x0F});
  EXPECT_EQ(Execute(fw, Vendor(wire::kOpRead, 6, 8), true, std::vector<std::uint8_t>(8)).data, read6);
  EXPECT_EQ(backing.reads.size(), 4u);
}

TEST(FlashOnDemand, AUnitThatCannotBeReadFailsTheCommand) {
  struct Case {
    const char *name;
    std::uint8_t op;
    std::uint32_t unit, count;
  };
  const Case cases[] = {
      {"read of the unit", wire::kOpRead, 3, kUnit},
      {"read that runs into the unit", wire::kOpRead, 2, kUnit + 1},
      {"program of the unit", wire::kOpWrite, 3, 8},
      {"program that runs into the unit", wire::kOpWrite, 2, kUnit + 8},
  };
  for (const Case &c : cases) {
    Backing backing;
    backing.bytes.assign(8 * kUnit, 0xFF);
    backing.failing_unit = 3;
    Firmware fw(Small(), backing.Reader());
    std::size_t writes = 0;
    fw.write_through = [&](std::uint64_t, const std::uint8_t *, std::size_t, std::string *) { return ++writes, true; };
    const Outcome got = Execute(fw, Vendor(c.op, c.unit, c.count), c.op == wire::kOpRead,
                                std::vector<std::uint8_t>(c.count, 0x00));
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.sense[2] & 0x0F, 0x03) << c.name << ": a medium error";
    EXPECT_TRUE(fw.write_through_failed) << c.name << ": the transport must fail too";
    EXPECT_NE(fw.backing_error.find("Input/output error"), std::string::npos) << c.name;
    EXPECT_TRUE(fw.violations.empty()) << c.name << ": nothing was programmed";
    EXPECT_EQ(writes, 0u) << c.name << ": nothing reached the image";
    // The unit is not taken as held: a later command reads it again, and fails again.
    EXPECT_FALSE(Execute(fw, Vendor(wire::kOpRead, 3, 1), true, std::vector<std::uint8_t>(1)).ok) << c.name;
  }
}

}  // namespace
