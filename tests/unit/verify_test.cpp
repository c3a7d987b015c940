// Reading a commit back (ZOLT1_VerifyUpdate), sending the units that differ again
// (ZOLT1_MarkUnits), and units of the image in and out (ZOLT1_GetUnitStates, ZOLT1_ReadUnit,
// ZOLT1_WriteUnit), on a device that refuses, misstores or cuts short what it is sent.
#include <cstring>
#include <functional>

#include "fixture.h"

namespace zolt_test {
namespace {

using emu::Firmware;
using zolt::g_state;
using Fault = emu::Firmware::Fault;

constexpr std::uint32_t kUnit = 4096;  // kSmall's erase unit

std::vector<std::uint8_t> Bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed * 71 + (i >> 8));
  return v;
}

struct Verified {
  int result;
  std::uint16_t count;
  std::vector<std::uint16_t> units;
};
Verified Verify(std::uint16_t capacity = 8) {
  std::vector<std::uint16_t> units(capacity, 0xEEEE);
  std::uint16_t count = 0xEEEE;
  const int result = ZOLT1_VerifyUpdate(units.data(), capacity, &count);
  units.resize(std::min<std::size_t>(count, capacity));
  return {result, count, units};
}

// kSmall with two committed files (units 1 and 2 hold their data), mounted afresh. Each test
// then adds a third file, 5000 bytes from cluster 24 on: units 3 and 4, so a commit is
//   erase 0 (the table), erase 3, write 3, erase 4, write 4, write 0.
class VerifyTest : public LibraryTest, public ::testing::WithParamInterface<Transport> {
 protected:
  std::shared_ptr<Firmware> fw;
  const std::vector<std::uint8_t> third = Bytes(5000, 3);

  void SetUp() override {
    LibraryTest::SetUp();
    if (GetParam().bulk) UseBulkTransport();
    fw = GetParam().bulk ? DeviceBehindBridge() : DeviceAtDrive(0);
    ASSERT_EQ(ZOLT1_Detect(), 1);
    for (unsigned i = 0; i < 2; ++i) {
      const auto data = Bytes(8 * 512, i);
      ASSERT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 1);
    }
    std::uint8_t written = 0, dirty = 0;
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    // Units 3 and 4 hold what a file deleted long ago left, so that an erase the device skips
    // shows in what the next program makes of them.
    const auto stale = Bytes(2 * kUnit, 9);
    std::copy(stale.begin(), stale.end(), fw->flash.begin() + 3 * kUnit);
    fw->erased[3] = fw->erased[4] = false;
    ASSERT_EQ(ZOLT1_Detect(), 1);
    old_flash = fw->flash;
    ClearLines();
  }

  // The flash a sound device holds after the third file's commit, and the lines that commit
  // traces there: the same device, misbehaving in nothing.
  void Expected(std::vector<std::uint8_t> *flash, std::vector<std::string> *lines) {
    ASSERT_EQ(ZOLT1_Detect(), 1);
    ClearLines();
    ASSERT_EQ(ZOLT1_AddFile(0, third.data(), static_cast<std::uint32_t>(third.size())), 1);
    std::uint8_t written = 0, dirty = 0;
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    *flash = fw->flash;
    *lines = Lines();
    fw->flash = old_flash;
  }

  std::vector<std::uint8_t> old_flash;
};

// Every fault at every command of the commit: ZOLT1_Update answers and traces exactly as on a
// sound device (it never looks at a status), the read-back names exactly the unit the fault
// spoiled, and one more round of mark and commit leaves the flash exactly as the sound device's.
TEST_P(VerifyTest, EveryFaultAtEveryCommandIsFoundAndMadeGood) {
  AllowDeviceAbuse("a refused erase makes the next write program over old bytes, on purpose");
  std::vector<std::uint8_t> good_flash;
  std::vector<std::string> good_lines;
  Expected(&good_flash, &good_lines);
  ASSERT_NE(good_flash, old_flash);

  struct Case {
    Fault fault;
    std::uint8_t opcode;
    unsigned nth;
    std::uint16_t spoiled;
  };
  const Case cases[] = {
      {Fault::kRefuse, wire::kOpEraseUnit, 1, 0},     {Fault::kRefuse, wire::kOpEraseUnit, 2, 3},
      {Fault::kRefuse, wire::kOpEraseUnit, 3, 4},     {Fault::kRefuse, wire::kOpWrite, 1, 3},
      {Fault::kRefuse, wire::kOpWrite, 2, 4},         {Fault::kRefuse, wire::kOpWrite, 3, 0},
      {Fault::kStoreOther, wire::kOpEraseUnit, 1, 0}, {Fault::kStoreOther, wire::kOpEraseUnit, 3, 4},
      {Fault::kStoreOther, wire::kOpWrite, 1, 3},     {Fault::kStoreOther, wire::kOpWrite, 3, 0},
      {Fault::kShort, wire::kOpWrite, 1, 3},          {Fault::kShort, wire::kOpWrite, 2, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("fault " + std::to_string(static_cast<int>(c.fault)) + " at " +
                 (c.opcode == wire::kOpWrite ? "write " : "erase ") + std::to_string(c.nth));
    fw->flash = old_flash;
    ASSERT_EQ(ZOLT1_Detect(), 1);
    ClearLines();
    fw->Misbehave(c.fault, c.opcode, c.nth);
    const unsigned faults = fw->faults_made;

    ASSERT_EQ(ZOLT1_AddFile(0, third.data(), static_cast<std::uint32_t>(third.size())), 1);
    std::uint8_t written = 0, dirty = 0;
    EXPECT_EQ(ZOLT1_Update(&written, &dirty), 1);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(dirty, 3);
    EXPECT_EQ(Lines(), good_lines);
    EXPECT_EQ(fw->faults_made, faults + 1);
    EXPECT_NE(fw->flash, good_flash);

    ClearLines();
    const Verified v = Verify();
    EXPECT_EQ(v.result, 0);
    EXPECT_EQ(v.units, std::vector<std::uint16_t>{c.spoiled});
    const std::vector<std::string> found = {"VerifyUnit[" + std::to_string(c.spoiled) + "] differs from the image",
                                            "Units verified = 3, differing = 1"};
    EXPECT_THAT(Lines(), ::testing::IsSupersetOf(found));

    ASSERT_EQ(ZOLT1_MarkUnits(v.units.data(), v.count), 1);
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    // The table unit is written again in any case; a spoiled data unit with it.
    EXPECT_EQ(dirty, c.spoiled == 0 ? 1 : 2);
    EXPECT_EQ(Verify().result, 1);
    EXPECT_EQ(fw->flash, good_flash);
  }
}

// A unit the device stores wrongly every time stays named, round after round, and only it: a
// caller can tell a device that cannot hold the commit from one that needed a second try.
TEST_P(VerifyTest, AUnitThatNeverTakesStaysNamed) {
  fw->Misbehave(Fault::kStoreOther, wire::kOpWrite, 1, 4, true);
  ASSERT_EQ(ZOLT1_AddFile(0, third.data(), static_cast<std::uint32_t>(third.size())), 1);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  for (int round = 0; round < 3; ++round) {
    const Verified v = Verify();
    EXPECT_EQ(v.result, 0);
    ASSERT_EQ(v.units, std::vector<std::uint16_t>{4});
    ASSERT_EQ(ZOLT1_MarkUnits(v.units.data(), v.count), 1);
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  }
  // The units around it hold what the image holds.
  EXPECT_EQ(std::memcmp(fw->flash.data() + 3 * kUnit, g_state.SimDevice + 3 * kUnit, kUnit), 0);
  EXPECT_EQ(std::memcmp(fw->flash.data(), g_state.SimDevice, kUnit), 0);
}

// What the read-back covers and what it answers when there is nothing to read or no room.
TEST_P(VerifyTest, TheReadBackCoversTheLastCommitsErasesOnly) {
  // Nothing committed since the mount: nothing to read, and nothing is sent.
  const std::size_t commands = fw->log.size();
  Verified v = Verify();
  EXPECT_EQ(v.result, 1);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(fw->log.size(), commands);

  // Only the table unit dirty (a delete): one unit read back, the data units left alone.
  ASSERT_EQ(ZOLT1_DeleteFile(1), 1);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  ClearLines();
  v = Verify();
  EXPECT_EQ(v.result, 1);
  EXPECT_EQ(Lines().back(), "Units verified = 1, differing = 0");

  // The third file takes the freed unit 2 and unit 3. The device changes behind the library's
  // back: both units named, the count beyond the room given, the numbers in increasing order;
  // unit 4, which this commit did not erase, is not read.
  ASSERT_EQ(ZOLT1_AddFile(0, third.data(), static_cast<std::uint32_t>(third.size())), 1);
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  fw->flash[4 * kUnit + 17] ^= 1;
  fw->flash[3 * kUnit + 17] ^= 1;
  fw->flash[2 * kUnit] ^= 0x80;
  v = Verify(1);
  EXPECT_EQ(v.result, 0);
  EXPECT_EQ(v.count, 2);
  EXPECT_EQ(v.units, std::vector<std::uint16_t>{2});
  std::uint16_t count = 0;
  EXPECT_EQ(ZOLT1_VerifyUpdate(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 2);
}

// A read-back that fails or moves only part of the unit proves nothing: the unit counts as
// differing, although the staging buffer held the very bytes it was written from.
TEST_P(VerifyTest, AReadBackThatFailsProvesNothing) {
  ASSERT_EQ(ZOLT1_DeleteFile(0), 1);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  if (GetParam().bulk)
    host.bridge.ShortPipe(2, 100);  // the data phase of the read
  else
    host.ShortIoctl(1, 100);
  ClearLines();
  const Verified v = Verify();
  EXPECT_EQ(v.result, 0);
  EXPECT_EQ(v.units, std::vector<std::uint16_t>{0});
  EXPECT_THAT(Lines(), ::testing::Contains("VerifyUnit[0] could not be read"));
  EXPECT_EQ(Verify().result, 1);
}

// A commit kept from one run and loaded into the next: the units come out of one image and go
// into a fresh mount of the device as it was, and the commit there writes exactly them.
TEST_P(VerifyTest, UnitsOutOfOneImageFinishTheCommitInAnother) {
  ASSERT_EQ(ZOLT1_AddFile(0, third.data(), static_cast<std::uint32_t>(third.size())), 1);
  std::vector<std::uint8_t> states(8, 0xEE);
  ASSERT_EQ(ZOLT1_GetUnitStates(states.data(), 8), 1);
  EXPECT_EQ(states, (std::vector<std::uint8_t>{2, 0, 0, 2, 2, 0, 0, 0}));
  std::vector<std::vector<std::uint8_t>> kept;
  for (std::uint16_t u : {0, 3, 4}) {
    kept.emplace_back(kUnit);
    ASSERT_EQ(ZOLT1_ReadUnit(u, kept.back().data(), kUnit), 1);
  }
  // A unit not read yet comes from the device, with one read, and stays clean.
  std::vector<std::uint8_t> unit1(kUnit);
  const std::size_t commands = fw->log.size();
  ASSERT_EQ(ZOLT1_ReadUnit(1, unit1.data(), kUnit), 1);
  EXPECT_EQ(fw->log.size(), commands + 1);
  EXPECT_TRUE(std::equal(unit1.begin(), unit1.end(), old_flash.begin() + kUnit));
  EXPECT_EQ(g_state.UnitStateMap[1], zolt::UNIT_CLEAN);

  // The first run ends without its commit; the next one mounts the old device.
  ASSERT_EQ(ZOLT1_Detect(), 1);
  const std::uint16_t units[] = {0, 3, 4};
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(ZOLT1_WriteUnit(units[i], kept[i].data(), kUnit), 1);
  ASSERT_EQ(ZOLT1_GetUnitStates(states.data(), 8), 1);
  EXPECT_EQ(states, (std::vector<std::uint8_t>{2, 0, 0, 2, 2, 0, 0, 0}));
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(Verify().result, 1);
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ASSERT_EQ(ZOLT1_GetTotal(), 3);
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(ZOLT1_ReadFile(2, &block, &size), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + size), third);
  ZOLT1_FreeBuffer(block);
}

// After ZOLT1_DeleteAll the units behind the table unit count as clean without a read: the
// states tell them from units whose bytes came from the device, which alone say which device
// this is.
TEST_P(VerifyTest, UnitsCountedCleanWithoutAReadAreToldApart) {
  std::vector<std::uint8_t> unit(kUnit);
  ASSERT_EQ(ZOLT1_ReadUnit(2, unit.data(), kUnit), 1);
  std::vector<std::uint8_t> states(8);
  ASSERT_EQ(ZOLT1_GetUnitStates(states.data(), 8), 1);
  EXPECT_EQ(states, (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0}));
  ASSERT_EQ(ZOLT1_DeleteAll(), 1);
  ASSERT_EQ(ZOLT1_GetUnitStates(states.data(), 8), 1);
  EXPECT_EQ(states, (std::vector<std::uint8_t>{2, 3, 1, 3, 3, 3, 3, 3}));
  // Such a unit reads as the erased flash the image counts it as, without a command.
  const std::size_t commands = fw->log.size();
  ASSERT_EQ(ZOLT1_ReadUnit(1, unit.data(), kUnit), 1);
  EXPECT_EQ(unit, std::vector<std::uint8_t>(kUnit, 0xFF));
  EXPECT_EQ(fw->log.size(), commands);
}

INSTANTIATE_TEST_SUITE_P(Transports, VerifyTest, ::testing::ValuesIn(kTransports),
                         [](const auto &info) { return std::string(info.param.name); });

// The refusals: each returns 0 with its line, and marks, reads or writes nothing.
class UnitCallsTest : public LibraryTest {};

TEST_F(UnitCallsTest, UnitCallsRefuseWhatTheyCannotDo) {
  std::vector<std::uint8_t> buffer(8192, 0x11);
  std::vector<std::uint8_t> states(6, 0xEE);
  std::uint16_t count = 0;
  static const std::uint16_t kPast[] = {2, 9}, kBefore[] = {0}, kUnread[] = {3}, kAny[] = {2};
  struct Case {
    const char *what;
    bool mounted;
    std::function<int()> call;
    std::string line;  // the last line traced
    std::function<void()> prepare = [] {};
  };
  const std::vector<Case> cases = {
      {"VerifyUpdate before a mount", false,
       [&] {
         std::uint16_t u[2];
         return int{ZOLT1_VerifyUpdate(u, 2, &count)};
       },
       "No ZOLT1 device"},
      {"MarkUnits before a mount", false, [&] { return int{ZOLT1_MarkUnits(kAny, 1)}; }, "No ZOLT1 device"},
      {"GetUnitStates before a mount", false, [&] { return int{ZOLT1_GetUnitStates(states.data(), 6)}; },
       "No ZOLT1 device"},
      {"ReadUnit before a mount", false, [&] { return int{ZOLT1_ReadUnit(1, buffer.data(), 8192)}; }, "No ZOLT1 device"},
      {"WriteUnit before a mount", false, [&] { return int{ZOLT1_WriteUnit(1, buffer.data(), 8192)}; },
       "No ZOLT1 device"},
      {"VerifyUpdate without room for its numbers", true, [&] { return int{ZOLT1_VerifyUpdate(nullptr, 3, &count)}; },
       "No room for the 3 unit numbers asked for."},
      // Unit 2 is sound and read, but the list is refused whole.
      {"MarkUnits past the image", true, [&] { return int{ZOLT1_MarkUnits(kPast, 2)}; }, "No unit 9: the image has 6.",
       [&] { ASSERT_EQ(ZOLT1_ReadUnit(2, buffer.data(), 8192), 1); }},
      {"MarkUnits before the table unit", true, [&] { return int{ZOLT1_MarkUnits(kBefore, 1)}; },
       "Unit 0 lies before the table unit 1: a commit never writes it."},
      {"MarkUnits of a unit never read", true, [&] { return int{ZOLT1_MarkUnits(kUnread, 1)}; },
       "Unit 3 was never read: the image holds nothing of it to write."},
      {"MarkUnits without a list", true, [&] { return int{ZOLT1_MarkUnits(nullptr, 1)}; }, "No unit numbers given."},
      {"GetUnitStates with too little room", true, [&] { return int{ZOLT1_GetUnitStates(states.data(), 5)}; },
       "Room for 5 unit states, the image has 6."},
      {"GetUnitStates without room", true, [&] { return int{ZOLT1_GetUnitStates(nullptr, 6)}; },
       "Room for 0 unit states, the image has 6."},
      {"ReadUnit of the wrong size", true, [&] { return int{ZOLT1_ReadUnit(2, buffer.data(), 4096)}; },
       "A unit is 8192 bytes, not 4096."},
      {"ReadUnit past the image", true, [&] { return int{ZOLT1_ReadUnit(6, buffer.data(), 8192)}; },
       "No unit 6: the image has 6."},
      {"WriteUnit before the table unit", true, [&] { return int{ZOLT1_WriteUnit(0, buffer.data(), 8192)}; },
       "Unit 0 lies before the table unit 1: a commit never writes it."},
      {"WriteUnit of the wrong size", true, [&] { return int{ZOLT1_WriteUnit(2, buffer.data(), 8193)}; },
       "A unit is 8192 bytes, not 8193."},
  };
  // One file, so that no mount finds an empty table and counts every unit as read.
  auto fw = DeviceAtDrive(0, kOddLayout);
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ASSERT_EQ(ZOLT1_AddFile(0, buffer.data(), 100), 1);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  for (const Case &c : cases) {
    if (c.mounted) {
      ASSERT_EQ(ZOLT1_Detect(), 1);
    } else {
      Unload();
      g_state = zolt::LibraryState{};
      Load();
    }
    c.prepare();
    const std::vector<std::uint8_t> unit_states = c.mounted ? std::vector<std::uint8_t>(g_state.UnitStateMap,
                                                                                        g_state.UnitStateMap + 6)
                                                            : std::vector<std::uint8_t>{};
    const std::size_t commands = fw->log.size();
    ClearLines();
    EXPECT_EQ(c.call(), 0) << c.what;
    ASSERT_FALSE(Lines().empty()) << c.what;
    EXPECT_EQ(Lines().back(), c.line) << c.what;
    EXPECT_EQ(fw->log.size(), commands) << c.what;
    if (c.mounted) {
      EXPECT_EQ(std::vector<std::uint8_t>(g_state.UnitStateMap, g_state.UnitStateMap + 6), unit_states) << c.what;
    }
  }
  EXPECT_EQ(std::vector<std::uint8_t>(6, 0xEE), states);
}

// A failed rediscovery leaves the image, but a read-back needs the device: it refuses.
TEST_F(UnitCallsTest, VerifyNeedsTheDeviceTheLastDiscoveryFound) {
  auto fw = DeviceAtDrive(0);
  ASSERT_EQ(ZOLT1_Detect(), 1);
  host.physical[0] = {};
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 0);
  ClearLines();
  std::uint16_t count = 7;
  EXPECT_EQ(ZOLT1_VerifyUpdate(nullptr, 0, &count), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"", ">>>'ZOLT1_VerifyUpdate'>>>", "No ZOLT1 device"}));
  EXPECT_EQ(count, 7);
}

}  // namespace
}  // namespace zolt_test
