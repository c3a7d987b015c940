// Flash file system on the emulated device: unit cache, cluster and file tables, file data,
// mount and commit.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "fixture.h"
#include "frame/trace.h"

namespace zolt_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zolt::g_state;

// Vendor commands the firmware received, as "E1" (erase unit 1), "R0", "W3", "I", "C".
std::vector<std::string> UnitCommands(const emu::Firmware &fw, std::size_t from = 0) {
  // Callers pass the log size noted earlier as `from` to see just the commands sent since.
  // Requests that are not vendor commands, such as the standard inquiry, are left out.
  std::vector<std::string> out;
  for (std::size_t i = from; i < fw.log.size(); ++i) {
    const emu::CommandRecord &r = fw.log[i];
    if (r.kind != emu::CommandRecord::kVendor) continue;
    static const char kLetters[] = "IERWC";
    // The opcode is the index into kLetters, so opcode 2 with param1 0 becomes "R0". An opcode
    // past the five letters shows as '?' instead of reading beyond them.
    std::string s(1, r.opcode < 5 ? kLetters[r.opcode] : '?');
    if (r.opcode >= 1 && r.opcode <= 3) s += std::to_string(r.param1);
    out.push_back(s);
  }
  return out;
}

// Puts the display device at drive 0 but does not mount it, so each test chooses when discovery
// runs. The test shares fw with the emulated drive and can look at the flash and the command log
// directly.
class FsTest : public LibraryTest {
 protected:
  std::shared_ptr<emu::Firmware> fw;

  void SetUp() override {
    // The base SetUp resets the host, so the device must be plugged in after it.
    LibraryTest::SetUp();
    fw = DeviceAtDrive(0);
  }
  // ASSERT_EQ inside a helper returns from the helper alone: after a failed mount the calling test
  // runs on. The same holds for Add.
  void Mount() { ASSERT_EQ(ZOLT1_Detect(), 1); }
  // A device holding one 1-byte file (cluster 8, unit 1), mounted afresh: unlike a device
  // without files, whose table a mount formats, it leaves every unit behind the table unread.
  void FormattedMount() {
    // The first mount finds an erased table and formats it in the image; the commit puts that
    // table on the device, so the second mount has a valid one to read.
    Mount();
    Add({0x5E});
    ASSERT_TRUE(Commit());
    Mount();
  }
  void Add(const std::vector<std::uint8_t> &data) {
    ASSERT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 1);
  }
  // Either pointer may be left out; a local then takes the count, so ZOLT1_Update gets a valid
  // address in both places.
  bool Commit(std::uint8_t *written = nullptr, std::uint8_t *dirty = nullptr) {
    std::uint8_t w = 0, d = 0;
    const bool ok = ZOLT1_Update(written ? written : &w, dirty ? dirty : &d) == 1;
    return ok;
  }
  std::vector<std::uint8_t> Read(std::uint16_t number) {
    std::uint8_t *block = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(ZOLT1_ReadFile(number, &block, &size), 1);
    // A failed read leaves the pointer null and gives an empty vector. A successful one hands over
    // a heap block, which is freed after the copy so that the heap_live checks stay exact.
    if (block == nullptr) return {};
    std::vector<std::uint8_t> out(block, block + size);
    ZOLT1_FreeBuffer(block);
    return out;
  }
  std::uint8_t State(std::uint16_t unit) const { return g_state.UnitStateMap[unit]; }
  // A copy of the whole link table at two bytes per cluster, 128 bytes for 64 clusters. Being a
  // copy, it can serve as the "before" side of a comparison.
  std::vector<std::uint8_t> Links() const {
    return {g_state.ClusterTable, g_state.ClusterTable + 2 * zolt::Geo().ClusterCount};
  }
  // A copy of the whole file table at eight bytes per entry, so entry i starts at 8 * i.
  std::vector<std::uint8_t> Entries() const {
    return {g_state.FileTable, g_state.FileTable + 8 * zolt::Geo().FileTableSize};
  }
  // Writes an entry past the file operations. It goes through the shared CurrentEntry, which keeps
  // the last entry put, and it sets neither links nor TotalFileNum, so tests that need those set
  // them themselves. The default reversed value 1 is what a formatted entry carries.
  void PutEntry(std::uint16_t i, std::uint8_t status, std::uint32_t size, std::uint16_t first,
                std::uint16_t reversed = 1) {
    g_state.CurrentEntry = {status, size, first, reversed};
    zolt::StoreFileEntry(i);
  }
  std::uint8_t StatusAt(std::uint16_t i) const { return g_state.FileTable[8 * i]; }
  // Bytes 4 and 5 of an entry hold the first cluster, high byte first: 0x00 0x08 is cluster 8.
  // Byte 0 is the status, bytes 1 to 3 the size, and 6 and 7 the REVERSED value.
  std::uint16_t FirstAt(std::uint16_t i) const {
    return static_cast<std::uint16_t>(g_state.FileTable[8 * i + 4] * 256 + g_state.FileTable[8 * i + 5]);
  }
};

// --- image and unit cache ----------------------------------------------------------------

TEST_F(FsTest, ClusterToUnitUsesTheClustersFirstByte) {
  // The geometry is set by hand, so no mount is needed. A 32 KiB unit holds 64 clusters of 512
  // bytes: cluster 63 starts at byte 32256, in unit 0, and cluster 64 at 32768, in unit 1. Cluster
  // 65535 starts at 33553920, which needs more than 16 bits to compute.
  g_state.MountedGeometry.ClusterSize = 512;
  g_state.MountedGeometry.UnitSizeKB = 32;
  EXPECT_EQ(zolt::ClusterToUnit(63), 0);
  EXPECT_EQ(zolt::ClusterToUnit(64), 1);
  EXPECT_EQ(zolt::ClusterToUnit(65535), 1023);
}

TEST_F(FsTest, MountReadsOnlyTheTableUnitAndUnitsLoadOnce) {
  Mount();
  Add({0x5E});
  ASSERT_TRUE(Commit());
  // The log position separates the second mount from the first, which met an unformatted device.
  // The second one needs the vendor inquiry and the table unit, nothing else.
  const std::size_t mount_start = fw->log.size();
  Mount();
  EXPECT_THAT(UnitCommands(*fw, mount_start), ElementsAre("I", "R0"));
  std::vector<std::uint8_t> c(512);
  const std::size_t before = fw->log.size();
  // Clusters 8 to 15 share unit 1, so the first of these reads loads the unit and the other two
  // are served from the image.
  EXPECT_TRUE(zolt::Cluster_Read(9, c.data()));
  EXPECT_TRUE(zolt::Cluster_Read(10, c.data()));
  EXPECT_TRUE(zolt::Cluster_Read(8, c.data()));
  EXPECT_THAT(UnitCommands(*fw, before), ElementsAre("R1"));
  EXPECT_EQ(State(1), zolt::UNIT_CLEAN);
  EXPECT_EQ(State(2), zolt::UNIT_UNLOADED);
}

// A mount costs the units it reads, not the flash: the rest of the image keeps the heap's bytes
// (the test heap's 0xCD) until a unit is needed. After DeleteAll a unit counts as loaded without
// a read; the one written into goes to the device as erased flash around the new cluster.
TEST_F(FsTest, TheImageHoldsOnlyTheUnitsItNeedsAndSendsNoHeapBytes) {
  FormattedMount();
  const std::uint32_t unit = fw->UnitBytes();
  const std::uint16_t units = zolt::Geo().UnitCount;
  EXPECT_TRUE(zolt_test::LibraryHoldsUnit(0));
  for (std::uint16_t u = 1; u < units; ++u) {
    EXPECT_FALSE(zolt_test::LibraryHoldsUnit(u)) << u;
    const std::uint8_t *bytes = g_state.SimDevice + std::size_t{u} * unit;
    EXPECT_TRUE(std::all_of(bytes, bytes + unit, [](std::uint8_t b) { return b == 0xCD; })) << u;
  }

  ASSERT_EQ(ZOLT1_DeleteAll(), 1);
  Add({0x77});  // cluster 8, unit 1, which still holds the old file on the device
  ASSERT_TRUE(Commit());
  // Expected unit 1: the data byte, 511 bytes of 0xAA that pad its cluster, then 0xFF up to the
  // end of the unit. The old 0x5E must be gone, although the unit was not read from the device.
  std::vector<std::uint8_t> want(unit, 0xFF);
  want[0] = 0x77;
  std::fill_n(want.begin() + 1, 511, 0xAA);
  EXPECT_EQ(std::vector<std::uint8_t>(fw->flash.begin() + unit, fw->flash.begin() + 2 * unit), want);
  for (std::uint16_t u = 2; u < units; ++u) EXPECT_FALSE(zolt_test::LibraryHoldsUnit(u)) << u;
  EXPECT_EQ(zolt_test::LibraryImage(), fw->flash);
}

// After DeleteAll the units behind the table stand for erased flash. Written cluster by cluster
// (in order, backwards, with gaps, across two units and back), each reaches the device as the
// clusters written and erased flash around them, and reads so before the commit as well.
TEST_F(FsTest, UnitsOfErasedFlashWrittenClusterByClusterKeepErasedFlashAroundTheClusters) {
  const std::uint32_t unit = fw->UnitBytes();
  // Eight clusters per unit here, so index 0 of a case is cluster 16, the first of unit 2, and
  // index 8 is cluster 24, the first of unit 3.
  const std::uint32_t per_unit = unit / 512;
  std::vector<std::uint32_t> in_order(per_unit);
  std::iota(in_order.begin(), in_order.end(), 0u);
  const std::vector<std::uint32_t> backwards(in_order.rbegin(), in_order.rend());
  struct Case {
    const char *what;
    std::vector<std::uint32_t> clusters;  // counted from the first cluster of unit 2
    bool read_first;                      // every cluster of both units read before the commit
  };
  const std::vector<Case> cases = {
      {"the whole unit in order", in_order, false},
      {"the whole unit backwards", backwards, false},
      {"in order with a gap", {0, 1, 3, 4}, false},
      {"the last two clusters", {per_unit - 2, per_unit - 1}, false},
      {"into the next unit and back", {0, 1, per_unit, per_unit + 1, 2}, false},
      {"in order, read before the commit", {1, 2, 3}, true},
  };
  for (const Case &c : cases) {
    // Each case mounts afresh and deletes everything, so units 2 and 3 count as erased again
    // whatever the case before wrote to them.
    FormattedMount();
    ASSERT_EQ(ZOLT1_DeleteAll(), 1);
    std::vector<std::uint8_t> want(2 * std::size_t{unit}, 0xFF);
    for (std::size_t k = 0; k < c.clusters.size(); ++k) {
      // Filled with its place in the writing order, from 1 up, so that a cluster that lands in the
      // wrong place or is overwritten by another differs from the expected bytes.
      const std::vector<std::uint8_t> bytes(512, static_cast<std::uint8_t>(k + 1));
      ASSERT_TRUE(zolt::Cluster_Write(static_cast<std::uint16_t>(2 * per_unit + c.clusters[k]), bytes.data()));
      std::copy(bytes.begin(), bytes.end(), want.begin() + std::ptrdiff_t{512} * c.clusters[k]);
    }
    if (c.read_first) {
      // Both units are read, also the one the case never writes, which must read as 0xFF
      // throughout and not as what the device still holds there.
      std::vector<std::uint8_t> got(2 * std::size_t{unit});
      for (std::uint32_t i = 0; i < 2 * per_unit; ++i)
        ASSERT_TRUE(zolt::Cluster_Read(static_cast<std::uint16_t>(2 * per_unit + i), got.data() + 512 * i));
      EXPECT_EQ(got, want) << c.what;
    }
    ASSERT_TRUE(Commit()) << c.what;
    // Only the units written: the device keeps what earlier cases left in the others.
    const std::vector<std::uint8_t> image = zolt_test::LibraryImage();
    for (std::uint32_t u = 0; u < 2; ++u) {
      if (std::none_of(c.clusters.begin(), c.clusters.end(), [&](std::uint32_t i) { return i / per_unit == u; }))
        continue;
      // An offset into want, which starts at unit 2. For u = 1 it is 4096, and the flash and image
      // ranges then start at 3 * 4096, unit 3.
      const auto at = std::ptrdiff_t{unit} * u;
      const std::vector<std::uint8_t> expected(want.begin() + at, want.begin() + at + unit);
      EXPECT_EQ(std::vector<std::uint8_t>(fw->flash.begin() + (2 * unit + at), fw->flash.begin() + (3 * unit + at)),
                expected)
          << c.what << ", unit " << 2 + u;
      EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + (2 * unit + at), image.begin() + (3 * unit + at)), expected)
          << c.what << ", unit " << 2 + u;
    }
  }
}

TEST_F(FsTest, WritingIntoAnUnreadUnitReadsItFirstAndKeepsItsOtherClusters) {
  const std::uint32_t unit = fw->UnitBytes();
  // Put into the flash before the mount. The commit inside FormattedMount writes dirty units, and
  // unit 2 is not one of them, so the pattern is still on the device when the write below has to
  // read it.
  for (std::uint32_t i = 0; i < unit; ++i) fw->flash[2 * unit + i] = static_cast<std::uint8_t>(i * 3);
  FormattedMount();
  std::vector<std::uint8_t> c(512, 0x42);
  ClearLines();
  EXPECT_TRUE(zolt::Cluster_Write(17, c.data()));  // unit 2, second cluster
  EXPECT_EQ(State(2), zolt::UNIT_DIRTY);
  EXPECT_THAT(Lines(), ElementsAre("Cluster_Write[17]"));
  // Cluster 17 covers bytes 512 to 1023 of unit 2. The comparisons before and after that range
  // show that the read came first and that just the one cluster was replaced.
  const std::uint8_t *image_unit = g_state.SimDevice + 2 * unit;
  EXPECT_EQ(std::memcmp(image_unit, fw->flash.data() + 2 * unit, 512), 0);
  EXPECT_EQ(image_unit[512], 0x42);
  EXPECT_EQ(std::memcmp(image_unit + 1024, fw->flash.data() + 2 * unit + 1024, unit - 1024), 0);
}

TEST_F(FsTest, FailedReadLeavesTheUnitUnloadedAndIsRetried) {
  FormattedMount();
  std::vector<std::uint8_t> c(512, 1);
  // The next request is the read of unit 3, which the write to cluster 24 needs first. Had the
  // failure marked the unit as loaded, the second write would keep heap bytes around its cluster
  // and a commit would send them to the device.
  host.FailIoctl(1, emu::kErrorIoDevice);
  EXPECT_FALSE(zolt::Cluster_Write(24, c.data()));
  EXPECT_EQ(State(3), zolt::UNIT_UNLOADED);
  EXPECT_TRUE(zolt::Cluster_Write(24, c.data()));
  EXPECT_EQ(State(3), zolt::UNIT_DIRTY);
}

TEST_F(FsTest, ClearedMountedFlagStopsUnitLoadsButNotReadsOfLoadedUnits) {
  FormattedMount();
  std::vector<std::uint8_t> c(512, 1);
  ASSERT_TRUE(zolt::Cluster_Write(8, c.data()));
  // Cleared by hand, which keeps the image and the unit states as they are. The write is refused
  // although its unit is loaded, the loaded unit can still be read, and the unchanged log shows
  // that none of the three calls sent a command.
  g_state.MountedFlag = 0;
  const std::size_t before = fw->log.size();
  EXPECT_FALSE(zolt::Cluster_Write(8, c.data()));  // unit already dirty
  EXPECT_TRUE(zolt::Cluster_Read(8, c.data()));    // its bytes are the device's
  EXPECT_FALSE(zolt::Cluster_Read(16, c.data()));  // never read: no device bytes to give
  EXPECT_EQ(fw->log.size(), before);
}

// --- cluster table -----------------------------------------------------------------------

TEST_F(FsTest, LinksAreBigEndianAndChainsAreReleased) {
  Mount();
  // 258 is 0x0102, and the link of cluster 20 lies at byte 2 * 20 = 40, so the high byte 0x01 goes
  // to 40 and the low byte 0x02 to 41.
  zolt::SetClusterLink(20, 258);
  EXPECT_EQ(g_state.ClusterTable[40], 0x01);
  EXPECT_EQ(g_state.ClusterTable[41], 0x02);
  EXPECT_EQ(zolt::GetClusterLink(20), 258);

  // One chain to build and release: the links to set, the cluster the walk starts from, and the
  // clusters that must be free afterwards.
  struct Chain {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> links;  // cluster, value
    std::uint16_t first;
    std::vector<std::uint16_t> freed;
  };
  const Chain chains[] = {
      {{{5, 9}, {9, zolt::CLUSTER_END}}, 5, {5, 9}},
      {{{5, 9}, {9, zolt::CLUSTER_FREE}}, 5, {5, 9}},
      {{{5, 9}, {9, 5}}, 5, {5, 9}},       // a loop ends where it comes back
      {{{0, zolt::CLUSTER_END}}, 0, {0}},  // entry of an empty file
      {{{5, 9}, {9, 60000}}, 5, {5, 9}},   // a link past the table ends the walk
  };
  for (const Chain &chain : chains) {
    // Empties the table between cases, so that links of the case before cannot be mistaken for
    // changes made by this one.
    ZOLT1_DeleteAll();
    for (std::uint16_t c = 30; c < 40; ++c) zolt::SetClusterLink(c, zolt::CLUSTER_END);  // bystanders
    for (auto [c, v] : chain.links) zolt::SetClusterLink(c, v);
    // This copy becomes the expected table: the two bytes of each freed cluster are zeroed in it,
    // and every other link, the bystanders 30 to 39 among them, must match as it was.
    std::vector<std::uint8_t> before = Links();
    zolt::ClearClusterChain(chain.first);
    for (std::uint16_t c : chain.freed) {
      EXPECT_EQ(zolt::GetClusterLink(c), zolt::CLUSTER_FREE) << chain.first;
      before[2 * c] = before[2 * c + 1] = 0;
    }
    EXPECT_EQ(Links(), before);  // no other entry changed
  }
}

TEST_F(FsTest, FreeClusterSearch) {
  Mount();
  std::uint32_t cursor = 0;
  EXPECT_EQ(zolt::GetFreeCluster(&cursor), 8);  // free entries below FirstDataCluster are skipped
  // Uses up all data clusters, 8 to 63. Clusters 0 to 7 still have free links, but they belong to
  // the table area, so the search must report 0xFFFF and not hand one of them out.
  for (std::uint16_t c = 8; c < 64; ++c) zolt::SetClusterLink(c, zolt::CLUSTER_END);
  cursor = 0;
  ClearLines();
  EXPECT_EQ(zolt::GetFreeCluster(&cursor), 0xFFFF);
  EXPECT_THAT(Lines(), ElementsAre(">>>'GetFreeCluster'>>>"));
  // With FirstDataCluster equal to ClusterCount there is no data cluster at all; the search must
  // end at once and not look past the table.
  g_state.MountedGeometry.FirstDataCluster = 64;
  cursor = 0;
  EXPECT_EQ(zolt::GetFreeCluster(&cursor), 0xFFFF);
}

TEST_F(FsTest, SettingALinkAlwaysMarksTheTableUnit) {
  Mount();
  ASSERT_TRUE(Commit());
  // A commit leaves the table unit dirty, so it is set to UNIT_CLEAN by hand to make the mark
  // visible. Storing the value a link already has must still set it.
  g_state.UnitStateMap[0] = zolt::UNIT_CLEAN;
  zolt::SetClusterLink(8, zolt::GetClusterLink(8));
  EXPECT_EQ(State(0), zolt::UNIT_DIRTY);
}

// --- file table --------------------------------------------------------------------------

TEST_F(FsTest, ErasedTableIsFormatted) {
  ClearLines();
  Mount();
  // Entry 0 of an erased table lacks the expected REVERSED value, which is what sends the mount
  // into ZOLT1_DeleteAll. The free space is clusters 8 to 63: 56 * 512 = 28672 bytes.
  EXPECT_THAT(LinesFrom(">>>'ZOLT1_GetTotal'>>>"),
              ElementsAre(">>>'ZOLT1_GetTotal'>>>", "FileTable[0].REVERSED != KQ, goto DeleteAll()", "",
                          ">>>'ZOLT1_DeleteAll'>>>", "TotalFileNum = 0", "", ">>>'ZOLT1_GetFreeSpace'>>>",
                          "---'FreeSpace:28672---"));
  for (std::uint16_t i = 0; i < 16; ++i) {
    EXPECT_EQ(StatusAt(i), zolt::FILE_NOTUSED);
    EXPECT_EQ(g_state.FileTable[8 * i + 6], 0);
    EXPECT_EQ(g_state.FileTable[8 * i + 7], 1);
  }
  for (std::uint8_t b : Links()) EXPECT_EQ(b, 0);
  EXPECT_EQ(State(0), zolt::UNIT_DIRTY);
  // The units behind the table count as loaded without a read, since after formatting they stand
  // for erased flash. The table unit is dirty because the formatted table exists in the image
  // alone until a commit.
  for (std::uint16_t u = 1; u < 8; ++u) EXPECT_EQ(State(u), zolt::UNIT_CLEAN);
  EXPECT_EQ(g_state.TotalFileNum, 0);
}

TEST_F(FsTest, DeletedEntriesAreReleasedAndMovedBehind) {
  Mount();
  PutEntry(0, zolt::FILE_LIVE, 10, 8);      // A
  PutEntry(1, zolt::FILE_DELETED, 600, 9);  // D: 9 -> 10
  PutEntry(2, zolt::FILE_LIVE, 10, 11);     // B
  // PutEntry writes entries without links, so the chains they name are built here. Only the
  // deleted entry's chain, 9 and 10, may be free after the count.
  zolt::SetClusterLink(8, zolt::CLUSTER_END);
  zolt::SetClusterLink(9, 10);
  zolt::SetClusterLink(10, zolt::CLUSTER_END);
  zolt::SetClusterLink(11, zolt::CLUSTER_END);
  const std::vector<std::uint8_t> e = Entries();
  ClearLines();
  // Counting also tidies the table: ZOLT1_GetTotal releases the chains of deleted entries and
  // closes the gaps they leave, so file numbers can change their table index here.
  EXPECT_EQ(ZOLT1_GetTotal(), 2);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetTotal'>>>", ">>>'Clear Cluster Chain'>>>", "TotalFileNum = 2"));
  const std::vector<std::uint8_t> after = Entries();
  // [A, B, E, D]: B moved down, the first free slot E moved down, D behind it.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 8, e.begin()));
  EXPECT_TRUE(std::equal(after.begin() + 8, after.begin() + 16, e.begin() + 16));
  EXPECT_TRUE(std::equal(after.begin() + 16, after.begin() + 24, e.begin() + 24));
  EXPECT_EQ(StatusAt(3), zolt::FILE_NOTUSED);
  EXPECT_EQ(FirstAt(3), 9);  // keeps what CurrentEntry held
  EXPECT_EQ(zolt::GetClusterLink(9), zolt::CLUSTER_FREE);
  EXPECT_EQ(zolt::GetClusterLink(10), zolt::CLUSTER_FREE);
  EXPECT_EQ(zolt::GetClusterLink(8), zolt::CLUSTER_END);
}

TEST_F(FsTest, TidyUpCases) {
  Mount();
  // A bad REVERSED after a live entry ends the count without formatting.
  PutEntry(0, zolt::FILE_LIVE, 1, 8);
  // The 7 in place of 1 makes entry 1 invalid. The trace line speaks of DeleteAll, but because a
  // live entry came before it the count simply stops at 1 and the table is kept.
  PutEntry(1, zolt::FILE_LIVE, 1, 9, 7);
  ClearLines();
  EXPECT_EQ(ZOLT1_GetTotal(), 1);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetTotal'>>>", "FileTable[1].REVERSED != KQ, goto DeleteAll()",
                                   "TotalFileNum = 1"));

  // Only deleted entries: chains freed, then the table is formatted.
  ZOLT1_DeleteAll();
  PutEntry(0, zolt::FILE_DELETED, 1, 8);
  PutEntry(1, zolt::FILE_DELETED, 1, 9);
  zolt::SetClusterLink(8, zolt::CLUSTER_END);
  zolt::SetClusterLink(9, zolt::CLUSTER_END);
  ClearLines();
  // Each deleted entry gives one chain line before the formatting starts, so both releases come
  // before ZOLT1_DeleteAll in the trace.
  EXPECT_EQ(ZOLT1_GetTotal(), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetTotal'>>>", ">>>'Clear Cluster Chain'>>>",
                                   ">>>'Clear Cluster Chain'>>>", "", ">>>'ZOLT1_DeleteAll'>>>", "TotalFileNum = 0"));

  // A full table with the deleted entry first: it ends last, every live entry moves down.
  for (std::uint16_t i = 0; i < 16; ++i)
    PutEntry(i, i == 0 ? zolt::FILE_DELETED : zolt::FILE_LIVE, i, static_cast<std::uint16_t>(8 + i));
  EXPECT_EQ(ZOLT1_GetTotal(), 15);
  // Entry i was given first cluster 8 + i. After every live entry has moved down by one, index 0
  // holds cluster 9 and index 14 holds cluster 23.
  for (std::uint16_t i = 0; i < 15; ++i) EXPECT_EQ(FirstAt(i), 9 + i);
  EXPECT_EQ(StatusAt(15), zolt::FILE_NOTUSED);

  // A deleted entry at the last index turns free where it stands.
  ZOLT1_DeleteAll();
  for (std::uint16_t i = 0; i < 15; ++i) PutEntry(i, zolt::FILE_LIVE, i, static_cast<std::uint16_t>(8 + i));
  PutEntry(15, zolt::FILE_DELETED, 1, 30);
  EXPECT_EQ(ZOLT1_GetTotal(), 15);
  EXPECT_EQ(StatusAt(15), zolt::FILE_NOTUSED);
  // There is nothing behind the last index to move, so just the status changes and the old first
  // cluster, 30, stays in the entry.
  EXPECT_EQ(FirstAt(15), 30);
}

TEST_F(FsTest, DeleteFileMovesTheFreedEntryBehindTheRest) {
  Mount();
  Add(Pattern(100, 1));
  Add(Pattern(700, 2));
  Add(Pattern(50, 3));
  const std::vector<std::uint8_t> e = Entries();
  // Noted before the deletion, because afterwards index 1 holds the third file and its first
  // cluster.
  const std::uint16_t f2_first = FirstAt(1);
  ClearLines();
  EXPECT_EQ(ZOLT1_DeleteFile(1), 1);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_DeleteFile' [1]>>>", ">>>'Clear Cluster Chain'>>>"));
  const std::vector<std::uint8_t> after = Entries();
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 8, e.begin()));
  EXPECT_TRUE(std::equal(after.begin() + 8, after.begin() + 16, e.begin() + 16));
  EXPECT_EQ(StatusAt(2), zolt::FILE_NOTUSED);
  EXPECT_EQ(g_state.TotalFileNum, 2);
  EXPECT_EQ(zolt::GetClusterLink(f2_first), zolt::CLUSTER_FREE);
  // File numbers follow the table order, so the third file is now number 1, and its data must be
  // unharmed by the release of the second file's chain.
  EXPECT_EQ(Read(1), Pattern(50, 3));

  ClearLines();
  // Two files are left, so the scan meets the first unused entry at index 2 and gives up there,
  // without looking at the rest of the table.
  EXPECT_EQ(ZOLT1_DeleteFile(5), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_DeleteFile' [5]>>>", "FileNO[2] NOTUSED"));
}

TEST_F(FsTest, DeleteFileScanLines) {
  Mount();
  PutEntry(0, zolt::FILE_DELETED, 1, 8);
  PutEntry(1, 0x80, 1, 9);
  PutEntry(2, zolt::FILE_LIVE, 1, 10);
  zolt::SetClusterLink(10, zolt::CLUSTER_END);
  // PutEntry does not count files, so the total is set by hand for the deletion to count down
  // from.
  g_state.TotalFileNum = 1;
  ClearLines();
  // File number 0 is table entry 2 here: the deleted entry and the one with status 0x80 are passed
  // over without using up a number. The trace calls the 0x80 entry LIVE all the same.
  EXPECT_EQ(ZOLT1_DeleteFile(0), 1);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_DeleteFile' [0]>>>", "FileNO[0] DELETED", "FileNO[1] LIVE",
                                   ">>>'Clear Cluster Chain'>>>"));
  // A table full of live entries and no match: no line beyond the opening ones.
  for (std::uint16_t i = 0; i < 16; ++i) PutEntry(i, zolt::FILE_LIVE, 0, 0);
  ClearLines();
  // Sixteen live entries are the files 0 to 15, so number 16 runs off the end of the table. With
  // no unused entry to stop at, the scan has nothing more to trace.
  EXPECT_EQ(ZOLT1_DeleteFile(16), 0);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(FsTest, OtherStatusesAreNeitherFilesNorFreeSlots) {
  Mount();
  // Status 0x80 is neither live, deleted nor unused. The count leaves it out, and file number 0
  // means the live entry behind it, as the size of 3 shows.
  PutEntry(0, 0x80, 1, 8);
  PutEntry(1, zolt::FILE_LIVE, 3, 9);
  zolt::SetClusterLink(9, zolt::CLUSTER_END);
  EXPECT_EQ(ZOLT1_GetTotal(), 1);
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  ClearLines();
  ASSERT_EQ(ZOLT1_ReadFile(0, &block, &size), 1);
  EXPECT_EQ(size, 3u);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_ReadFile'>>>", "FileNO[0] LIVE", "FileNO = 0, Size = 3"));
  ZOLT1_FreeBuffer(block);
}

TEST_F(FsTest, SwapOrder) {
  Mount();
  Add(Pattern(10, 1));
  Add(Pattern(20, 2));
  ASSERT_TRUE(Commit());
  // Set by hand because a commit leaves the table unit dirty; otherwise the check for the mark
  // below would pass even if the swap never set it.
  g_state.UnitStateMap[0] = zolt::UNIT_CLEAN;
  const std::vector<std::uint8_t> e = Entries();
  ClearLines();
  ZOLT1_SwapOrder(0, 1);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Read(0), Pattern(20, 2));
  ZOLT1_SwapOrder(0, 1);
  EXPECT_EQ(Entries(), e);
  EXPECT_EQ(State(0), zolt::UNIT_DIRTY);
  g_state.UnitStateMap[0] = zolt::UNIT_CLEAN;
  // The table has the indexes 0 to 15, so 16 is the first one outside. An index outside on either
  // side must leave the entries alone and must not mark the table unit either.
  ZOLT1_SwapOrder(0, 16);  // outside the table: nothing changes
  ZOLT1_SwapOrder(65535, 1);
  EXPECT_EQ(Entries(), e);
  EXPECT_EQ(State(0), zolt::UNIT_CLEAN);
}

TEST_F(FsTest, EntrySizeKeepsItsLow24Bits) {
  Mount();
  // Just three bytes are kept for the size, so 0x12345678 is stored as 0x345678; the top byte must
  // not spill into the status byte before it. Entry 3 lies at bytes 24 to 31.
  PutEntry(3, zolt::FILE_LIVE, 0x12345678, 0xABCD, 1);
  EXPECT_THAT(std::vector<std::uint8_t>(g_state.FileTable + 24, g_state.FileTable + 32),
              ElementsAre(0xF0, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0x00, 0x01));
}

// --- file data ---------------------------------------------------------------------------

TEST_F(FsTest, AddFileChainsClustersAndPadsTheLast) {
  Mount();
  // 1025 bytes need three clusters: two full ones and a third with a single data byte and 511
  // bytes of padding. The size appears in the entry as 0x000401.
  const auto data = Pattern(2 * 512 + 1, 4);
  Add(data);
  EXPECT_EQ(zolt::GetClusterLink(8), 9);
  EXPECT_EQ(zolt::GetClusterLink(9), 10);
  EXPECT_EQ(zolt::GetClusterLink(10), zolt::CLUSTER_END);
  const std::uint8_t *last = g_state.SimDevice + 10 * 512;
  EXPECT_EQ(last[0], data[1024]);
  for (int i = 1; i < 512; ++i) ASSERT_EQ(last[i], 0xAA) << i;
  EXPECT_THAT(std::vector<std::uint8_t>(g_state.FileTable, g_state.FileTable + 8),
              ElementsAre(0xF0, 0x00, 0x04, 0x01, 0x00, 0x08, 0x00, 0x01));
  EXPECT_EQ(Read(0), data);
}

TEST_F(FsTest, AddFileTraceLines) {
  Mount();
  ClearLines();
  Add(Pattern(600, 1));
  // Each cluster is searched for and written before the next one is looked for, so the two
  // clusters of a 600-byte file give two pairs of lines.
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_AddFile'>>>", ">>>'GetFreeCluster'>>>", "Cluster_Write[8]",
                                   ">>>'GetFreeCluster'>>>", "Cluster_Write[9]", "add file no[0], size = 600"));
}

TEST_F(FsTest, WholeClustersCarryNoPaddingAndGapsAreSkipped) {
  Mount();
  zolt::SetClusterLink(9, zolt::CLUSTER_END);  // 8 and 10 free, 9 in use
  // Exactly two clusters. The file must take 8 and 10 around the used 9, and must not add a third
  // cluster that holds nothing but padding.
  const auto data = Pattern(1024, 5);
  Add(data);
  EXPECT_EQ(FirstAt(0), 8);
  EXPECT_EQ(zolt::GetClusterLink(8), 10);
  EXPECT_EQ(std::memcmp(g_state.SimDevice + 10 * 512, data.data() + 512, 512), 0);
}

TEST_F(FsTest, EmptyFile) {
  Mount();
  ClearLines();
  // A null pointer is accepted because there are no bytes to read from it. The entry below is zero
  // apart from its status and REVERSED value, so the first argument leaves no mark in it.
  ASSERT_EQ(ZOLT1_AddFile(0xDEADBEEF, nullptr, 0), 1);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_AddFile'>>>", "add file no[0], size = 0"));
  // An empty file has no data cluster, so its entry names cluster 0 and that link gets the end
  // mark. Cluster 0 belongs to the table area and is never handed out for data.
  EXPECT_EQ(zolt::GetClusterLink(0), zolt::CLUSTER_END);
  EXPECT_THAT(std::vector<std::uint8_t>(g_state.FileTable, g_state.FileTable + 8),
              ElementsAre(0xF0, 0, 0, 0, 0, 0, 0, 1));
  std::uint8_t *block = nullptr;
  std::uint32_t size = 99;
  ASSERT_EQ(ZOLT1_ReadFile(0, &block, &size), 1);
  EXPECT_EQ(size, 0u);
  // Even a file of no bytes comes back with a real block, which the caller has to free like any
  // other.
  EXPECT_NE(block, nullptr);
  ZOLT1_FreeBuffer(block);
  EXPECT_EQ(host.heap_live, 2);  // the image and the map only
}

TEST_F(FsTest, FileLargerThanTheFreeSpaceChangesNoLink) {
  Mount();
  // 50 of the 56 data clusters are used, which leaves 6, while the file below needs 7. It
  // therefore runs out after it has already linked six clusters, and these must all be given back.
  Add(Pattern(512 * 50, 1));
  const std::uint32_t free_before = ZOLT1_GetFreeSpace();
  const std::vector<std::uint8_t> links = Links();
  const auto data = Pattern(512 * 7, 2);  // 6 clusters left
  ClearLines();
  EXPECT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 0);
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], ">>>'GetFreeCluster'>>>");
  EXPECT_EQ(lines[lines.size() - 2], ">>>'Clear Cluster Chain'>>>");
  EXPECT_EQ(lines.back(), "there's no free cluster");
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(ZOLT1_GetFreeSpace(), free_before);
  EXPECT_EQ(g_state.TotalFileNum, 1);
}

TEST_F(FsTest, AddFileWhoseUnitCannotBeReadReleasesItsClusters) {
  FormattedMount();
  // Cluster 8 holds the file of FormattedMount, so these six follow it. Writing them also loads
  // unit 1, which makes the read of unit 2 the next request and the one that fails.
  Add(Pattern(512 * 6, 1));  // clusters 9..14 of unit 1
  const std::vector<std::uint8_t> links = Links();
  const auto data = Pattern(512 * 3, 2);  // cluster 15 (unit 1), then 16.. (unit 2, unread)
  host.FailIoctl(1, emu::kErrorIoDevice);
  ClearLines();
  EXPECT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 0);
  EXPECT_EQ(Lines().back(), "Cluster_Write[16] failed, file not added.");
  // Cluster 15 was already written and linked when cluster 16 failed, so its link has to be undone
  // as well for the table to match the copy.
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(g_state.TotalFileNum, 2);
  Add(data);  // the read is tried again
  EXPECT_EQ(Read(2), data);
}

TEST_F(FsTest, ReadFileOfAChainThatEndsEarly) {
  Mount();
  Add(Pattern(1500, 1));
  Add(Pattern(10, 2));
  Add(Pattern(10, 3));
  // A chain that ends before the size is covered leaves the rest of the block zero.
  zolt::SetClusterLink(9, zolt::CLUSTER_END);
  auto got = Read(0);
  ASSERT_EQ(got.size(), 1500u);
  const auto want = Pattern(1500, 1);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1024, want.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 1024, got.end(), [](std::uint8_t b) { return b == 0; }));
  // The refusals of ZOLT1_ReadFile and ZOLT1_FreeBuffer have their home in bad_input_test.cpp.
}

TEST_F(FsTest, ReadFileFailsWhenAUnitOfItsChainCannotBeRead) {
  FormattedMount();
  const auto data = Pattern(512 * 10, 1);  // clusters 9..18: units 1 and 2
  Add(data);
  ASSERT_TRUE(Commit());
  // Mounting again drops the loaded units, so the read of the file has to fetch unit 1 with the
  // first request and unit 2 with the second.
  Mount();
  host.FailIoctl(2, emu::kErrorIoDevice);  // the read of unit 2
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  ClearLines();
  EXPECT_EQ(ZOLT1_ReadFile(1, &block, &size), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(Lines().back(), "'ZOLT1_ReadFile' error!");
  // The image and the unit map are the two blocks left, so the block meant for the caller was
  // freed on the way out. The last read shows that the failure is not remembered.
  EXPECT_EQ(host.heap_live, 2);
  EXPECT_EQ(Read(1), data);
}

TEST_F(FsTest, FreeSpaceCountsDataClustersOnly) {
  emu::Geometry g = kSmall;
  g.ClusterSize = 128;
  g.UnitSizeKB = 1;
  g.ClusterCount = 13;
  g.FirstDataCluster = 8;
  g.UnitCount = 2;
  g.FileTableSize = 4;
  fw = DeviceAtDrive(0, g);
  Mount();
  ClearLines();
  // Clusters 8 to 12 are the data clusters: 5 * 128 = 640 bytes. The two units would hold 16
  // clusters, but the count must stop at the ClusterCount of 13.
  EXPECT_EQ(ZOLT1_GetFreeSpace(), 640u);
  EXPECT_EQ(g_state.FreeClusterCount, 5);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetFreeSpace'>>>", "---'FreeSpace:640---"));
}

// --- mount -------------------------------------------------------------------------------

TEST_F(FsTest, MountLaysOutTheImage) {
  const emu::Geometry g{.ClusterSize = 512,
                        .ClusterCount = 256,
                        .UnitSizeKB = 32,
                        .UnitCount = 4,
                        .FileTableSize = 16,
                        .TableCluster = 2,
                        .FirstDataCluster = 64};
  fw = DeviceAtDrive(0, g);
  ClearLines();
  Mount();
  char expected[64];
  // The line contains the image's address, which is known only after the mount, so the expected
  // text is built here. The size is 4 units of 32 KiB, 131072 bytes.
  std::snprintf(expected, sizeof expected, "SimDevice(0x%08X) size = 131072", zolt::PointerValue(g_state.SimDevice));
  EXPECT_THAT(Lines(), ::testing::Contains(std::string(expected)));
  // The table area starts at cluster 2, byte 2 * 512 = 1024. The links take 256 * 2 = 512 bytes,
  // so the file table follows at 1536.
  EXPECT_EQ(g_state.ClusterTable - g_state.SimDevice, 1024);
  EXPECT_EQ(g_state.FileTable - g_state.SimDevice, 1536);
  EXPECT_EQ(zolt::TableUnit(), 0);
  EXPECT_EQ(g_state.MountedFlag, 1);
  // Opening lines of Detect, then discovery's, then the rest in order.
  const auto lines = Lines();
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], ">>>'ZOLT1_Detect'>>>");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], ">>>'ZOLT1_GetDevice'>>>");
  EXPECT_EQ(lines[4], "device_name is \\\\.\\PhysicalDrive0 -> Got!");
  EXPECT_EQ(lines[5], "Got OVRA device");
  EXPECT_EQ(lines[6], "ZOLT1_Inquiry()...");
  EXPECT_EQ(lines[7], "ZOLT1_Inquiry success.");
  EXPECT_EQ(lines[8], "Got ZOLT1 device");
  EXPECT_EQ(lines[9], expected);
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], ">>>'ZOLT1_GetTotal'>>>");
}

TEST_F(FsTest, SecondMountForgetsUncommittedChanges) {
  Mount();
  Add(Pattern(100, 1));
  ASSERT_TRUE(Commit());
  Add(Pattern(100, 2));
  EXPECT_EQ(g_state.TotalFileNum, 2);
  // The second file was never committed, so it exists in the image alone. A mount builds a new
  // image from the device, and the change goes with the old one.
  Mount();
  EXPECT_EQ(ZOLT1_GetTotal(), 1);
  EXPECT_EQ(Read(0), Pattern(100, 1));
  EXPECT_EQ(host.heap_live, 2);  // the first image and map were freed
}

TEST_F(FsTest, MountFailures) {
  Mount();
  // Device gone: no device, and the queries say so.
  host.physical[0] = emu::Drive::Absent();
  ClearLines();
  EXPECT_EQ(ZOLT1_Detect(), 0);
  EXPECT_EQ(Lines().back(), "No OVRA device");
  ClearLines();
  EXPECT_EQ(ZOLT1_GetTotal(), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetTotal'>>>", "No ZOLT1 device"));
  EXPECT_EQ(ZOLT1_GetFreeSpace(), 0u);

  // Vendor inquiry fails: the earlier geometry stays.
  host.physical[0] = emu::Drive::Device(fw);
  // Kept to show that a failed inquiry does not leave a half-written geometry behind.
  const zolt::DeviceGeometry geometry = g_state.Geometry;
  host.FailIoctl(2, emu::kErrorIoDevice);  // after the standard inquiry
  ClearLines();
  EXPECT_EQ(ZOLT1_Detect(), 0);
  EXPECT_EQ(Lines().back(), "No ZOLT1 device");
  EXPECT_EQ(std::memcmp(&g_state.Geometry, &geometry, sizeof geometry), 0);

  // Table unit unreadable: nothing counted, nothing mounted.
  host.FailIoctl(3, emu::kErrorIoDevice);
  ClearLines();
  EXPECT_EQ(ZOLT1_Detect(), 0);
  EXPECT_EQ(g_state.MountedFlag, 0);
  EXPECT_EQ(Lines().back(), "ZOLT1_Read failed. Error=1117\n");
}

TEST_F(FsTest, EmptyDeviceMounts) {
  Mount();
  EXPECT_EQ(g_state.TotalFileNum, 0);
}

// One geometry the mount must refuse. The change is applied to a copy of the small geometry, so
// each case is wrong in one respect and names the reason that has to be traced for it.
struct BadGeometry {
  const char *name;  // the case's own test name
  const char *why;   // the reason the mount traces
  void (*change)(emu::Geometry &);
};

// The small geometry fills its flash exactly: 64 clusters of 512 bytes are 8 units of 4 KiB, so a
// 65th cluster is already outside. Its links take 128 bytes, so 500 entries of 8 bytes make a
// table area of 4128 bytes, more than the 4096 of a unit.
const BadGeometry kBadGeometries[] = {
    {"UnitSizeKB0", "UnitSizeKB is not 1 to 64", [](emu::Geometry &g) { g.UnitSizeKB = 0; }},
    {"UnitSizeKB65", "UnitSizeKB is not 1 to 64", [](emu::Geometry &g) { g.UnitSizeKB = 65; }},
    {"ClusterSize0", "ClusterSize does not divide the unit size", [](emu::Geometry &g) { g.ClusterSize = 0; }},
    {"ClusterSize3000", "ClusterSize does not divide the unit size", [](emu::Geometry &g) { g.ClusterSize = 3000; }},
    {"UnitCount0", "UnitCount is 0", [](emu::Geometry &g) { g.UnitCount = 0; }},
    {"ClustersOutsideTheFlash", "clusters reach outside the flash", [](emu::Geometry &g) { g.ClusterCount = 65; }},
    {"TableLargerThanAUnit", "the table area does not lie inside one erase unit",
     [](emu::Geometry &g) { g.FileTableSize = 500; }},
    {"TableAcrossTwoUnits", "the table area does not lie inside one erase unit",
     [](emu::Geometry &g) {
       // The area starts at byte 7 * 512 = 3584 and takes 128 + 64 * 8 = 640 bytes. It would fit
       // into a unit by its size, but ends at 4224, past the unit's end at 4096.
       g.TableCluster = 7;
       g.FileTableSize = 64;
     }},
    {"FirstDataCluster0", "FirstDataCluster is 0", [](emu::Geometry &g) { g.FirstDataCluster = 0; }},
    {"DataOverlapsTheTable", "data clusters overlap the table area",
     [](emu::Geometry &g) {
       // The table area takes 128 + 100 * 8 = 928 bytes from cluster 0 on, while data would start
       // at cluster 1, byte 512.
       g.FileTableSize = 100;
       g.FirstDataCluster = 1;
     }},
    {"DataBeforeTheTableUnit", "data clusters lie before the table unit",
     [](emu::Geometry &g) {
       // The table lies in unit 1 and the data would start in unit 0. A commit does not write
       // units before the table unit, so such data would never reach the device.
       g.TableCluster = 8;
       g.FirstDataCluster = 4;
     }},
};

// Runs on the FsTest fixture, so a device with a good geometry is already at drive 0 and nothing
// has been mounted before the refusal.
class MountRefuses : public FsTest, public ::testing::WithParamInterface<BadGeometry> {};

TEST_P(MountRefuses, GeometriesTheImageCannotHold) {
  const BadGeometry &c = GetParam();
  emu::Geometry g = kSmall;
  c.change(g);
  // The firmware's flash keeps a sane size; only its answer is wrong.
  fw->geometry = g;
  ClearLines();
  EXPECT_EQ(ZOLT1_Detect(), 0);
  EXPECT_EQ(Lines().back(), std::string("ZOLT1 geometry refused: ") + c.why);
  EXPECT_EQ(g_state.MountedFlag, 0);
  // Still null, so the refusal comes before any image is kept; ZOLT1_AddFile then has to refuse
  // too, even for an empty file.
  EXPECT_EQ(g_state.SimDevice, nullptr);
  EXPECT_EQ(ZOLT1_AddFile(0, nullptr, 0), 0);
}

// The name from the table becomes part of the test name, so it has to be unique and may contain
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Geometries, MountRefuses, ::testing::ValuesIn(kBadGeometries),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FsTest, FailedImageAllocationKeepsThePreviousImage) {
  Mount();
  Add(Pattern(100, 1));
  std::uint8_t *image = g_state.SimDevice;
  host.FailHeap(2);  // the map succeeds, the image does not
  ClearLines();
  EXPECT_EQ(ZOLT1_Detect(), 0);
  EXPECT_THAT(Lines().back(), HasSubstr("not available"));
  // The old image stays in place and is not lost to a half-done swap, yet the library no longer
  // counts as mounted. Two live blocks mean that the new map was given back.
  EXPECT_EQ(g_state.SimDevice, image);
  EXPECT_EQ(g_state.MountedFlag, 0);
  EXPECT_EQ(host.heap_live, 2);
}

TEST_F(FsTest, NothingWorksWithoutACompletedMount) {
  // The 7s are marks: a refused ZOLT1_Update must leave both counts untouched.
  std::uint8_t w = 7, d = 7;
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  std::uint8_t byte = 1;
  auto refuse_all = [&] {
    EXPECT_EQ(ZOLT1_AddFile(0, &byte, 1), 0);
    EXPECT_EQ(ZOLT1_ReadFile(0, &block, &size), 0);
    EXPECT_EQ(ZOLT1_DeleteFile(0), 0);
    EXPECT_EQ(ZOLT1_DeleteAll(), 0);
    ZOLT1_SwapOrder(0, 1);
    EXPECT_EQ(ZOLT1_GetTotal(), 0);
    EXPECT_EQ(ZOLT1_GetFreeSpace(), 0u);
    EXPECT_EQ(ZOLT1_Update(&w, &d), 0);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(g_state.MountedFlag, 0);
  };
  refuse_all();  // nothing mounted yet

  // A mount that replaced the image and then could not read its table unit.
  host.FailIoctl(3, emu::kErrorIoDevice);
  // This differs from the first round: the image now exists, but the read of its table unit
  // failed. The operations must therefore go by MountedFlag and not by whether SimDevice is null.
  EXPECT_EQ(ZOLT1_Detect(), 0);
  ASSERT_NE(g_state.SimDevice, nullptr);
  const std::size_t commands = fw->log.size();
  refuse_all();
  EXPECT_EQ(fw->log.size(), commands);  // and nothing reached the device
}

TEST_F(FsTest, InquiryAfterMountDoesNotReshapeTheImage) {
  Mount();
  // The device now claims units of 8 KiB. The inquiry takes over the new answer, as the panel
  // width shows, but the image was laid out for 4 KiB and must keep being committed that way.
  fw->geometry.UnitSizeKB = 8;
  fw->geometry.PanelWidth = 800;
  ASSERT_EQ(ZOLT1_Inquiry(), 1);
  std::uint16_t w = 0, h = 0;
  ZOLT1_GetWH(&w, &h);
  EXPECT_EQ(w, 800);
  const auto data = Pattern(5000, 9);
  Add(data);
  ASSERT_TRUE(Commit());
  for (const emu::CommandRecord &r : fw->log) {
    if (r.kind == emu::CommandRecord::kVendor && r.opcode >= 1 && r.opcode <= 3) {
      // param2 of the erase, read and write commands carries the unit size in bytes. One command
      // sent with 8192 would reach into the neighbouring unit.
      EXPECT_EQ(r.param2, 4096u);
    }
  }
  // Put back before the mount, because a mount takes its geometry from the device's current
  // answer.
  fw->geometry.UnitSizeKB = 4;
  Mount();
  EXPECT_EQ(Read(0), data);
}

// --- commit ------------------------------------------------------------------------------

TEST_F(FsTest, CommitWithNothingDirty) {
  FormattedMount();
  const std::size_t before = fw->log.size();
  std::uint8_t w = 9, d = 9;
  ClearLines();
  EXPECT_EQ(ZOLT1_Update(&w, &d), 1);
  // Both counts start at 9, so the zeros were really stored. The device is still looked for, as
  // the last line shows, but no vendor command goes out.
  EXPECT_EQ(w, 0);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(Lines().back(), "Got OVRA device");
  EXPECT_TRUE(UnitCommands(*fw, before).empty());
}

TEST_F(FsTest, CommitOfTheTableUnitAloneTwice) {
  Mount();
  Add(Pattern(100, 1));
  ASSERT_TRUE(Commit());
  Mount();
  ASSERT_EQ(ZOLT1_DeleteFile(0), 1);
  // The table unit stays dirty after it was written, so a second commit without any change in
  // between erases and writes it again and counts it as before.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = fw->log.size();
    std::uint8_t w = 0, d = 0;
    ClearLines();
    EXPECT_EQ(ZOLT1_Update(&w, &d), 1);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(w, 1);
    EXPECT_THAT(UnitCommands(*fw, before), ElementsAre("E0", "W0"));
    EXPECT_THAT(LinesFrom(">>>'ZOLT1_Update'>>>"),
                ElementsAre(">>>'ZOLT1_Update'>>>", ">>>'ZOLT1_EraseUnit[0]'>>>", "'ZOLT1_EraseUnit[0]' Success!",
                            "Update EraseUnit - (Table Area) to device..."));
    EXPECT_EQ(State(0), zolt::UNIT_DIRTY);
  }
}

TEST_F(FsTest, CommitOrderWithTwoDataUnits) {
  Mount();
  // This first commit and mount put a formatted table on the device, so that the units marked
  // below are the only dirty ones.
  ASSERT_TRUE(Commit());
  Mount();
  std::vector<std::uint8_t> c(512, 3);
  // Unit 5 is written before unit 2 on purpose: the commit goes by unit number and not by the
  // order of the writes.
  ASSERT_TRUE(zolt::Cluster_Write(40, c.data()));  // unit 5
  ASSERT_TRUE(zolt::Cluster_Write(16, c.data()));  // unit 2
  zolt::MarkTableDirty();
  const std::size_t before = fw->log.size();
  std::uint8_t w = 0, d = 0;
  ClearLines();
  EXPECT_EQ(ZOLT1_Update(&w, &d), 1);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(w, 3);
  // The table unit is erased first and written last. While data units are being replaced, the
  // device holds no table that could describe them wrongly.
  EXPECT_THAT(UnitCommands(*fw, before), ElementsAre("E0", "E2", "W2", "E5", "W5", "W0"));
  EXPECT_THAT(
      LinesFrom("Update EraseUnit - (Table Area) to device..."),
      ElementsAre("Update EraseUnit - (Table Area) to device...", ">>>'ZOLT1_EraseUnit[2]'>>>",
                  "'ZOLT1_EraseUnit[2]' Success!", "Update EraseUnit[2] to device...", ">>>'ZOLT1_EraseUnit[5]'>>>",
                  "'ZOLT1_EraseUnit[5]' Success!", "Update EraseUnit[5] to device..."));
  EXPECT_EQ(State(2), zolt::UNIT_CLEAN);
  EXPECT_EQ(State(5), zolt::UNIT_CLEAN);
  EXPECT_TRUE(fw->violations.empty());
  EXPECT_EQ(zolt_test::LibraryImage(), fw->flash);
}

// One failing request of a commit and what it must leave behind. In states, 1 is UNIT_CLEAN and 2
// is UNIT_DIRTY; written is the count reported although the commit fails.
struct CommitFailure {
  const char *name;
  unsigned fail_ioctl;  // counted from the first request of the commit's own commands
  std::uint8_t written;
  std::uint8_t states[3];  // units 0, 2, 5 after the failure
};

class CommitFails : public FsTest, public ::testing::WithParamInterface<CommitFailure> {};

// Units 0, 2 and 5 dirty; the requests of the commit after discovery's standard inquiry are
// E0, E2, W2, E5, W5, W0.
TEST_P(CommitFails, AtEachRowOfItsFailureHandling) {
  const CommitFailure &row = GetParam();
  Mount();
  ASSERT_TRUE(Commit());
  Mount();
  std::vector<std::uint8_t> c(512, 5);
  ASSERT_TRUE(zolt::Cluster_Write(40, c.data()));
  ASSERT_TRUE(zolt::Cluster_Write(16, c.data()));
  zolt::MarkTableDirty();
  // With fail_ioctl 5 the sixth request fails. The first is discovery's, so this is W5, the fifth
  // of the commit's own: unit 2 is written and counted, unit 5 is not.
  host.FailIoctl(1 + row.fail_ioctl, emu::kErrorIoDevice);  // 1 = discovery's inquiry
  std::uint8_t w = 77, d = 77;
  EXPECT_EQ(ZOLT1_Update(&w, &d), 0);
  EXPECT_EQ(w, row.written);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(State(0), row.states[0]);
  EXPECT_EQ(State(2), row.states[1]);
  EXPECT_EQ(State(5), row.states[2]);
  // The image kept every change: the next commit writes what is left, the table last.
  ASSERT_TRUE(Commit());
  EXPECT_EQ(zolt_test::LibraryImage(), fw->flash);
  EXPECT_TRUE(fw->violations.empty());
}

// A unit leaves the dirty state and enters the count only when its write succeeds, so a failed
// erase and a failed write of unit 2 look the same. The table unit stays dirty in every row.
INSTANTIATE_TEST_SUITE_P(Rows, CommitFails,
                         ::testing::Values(CommitFailure{"EraseOfTheTableUnit", 1, 0, {2, 2, 2}},
                                           CommitFailure{"EraseBehindTheTableUnit", 2, 0, {2, 2, 2}},
                                           CommitFailure{"WriteBehindTheTableUnit", 3, 0, {2, 2, 2}},
                                           CommitFailure{"SecondUnitsWrite", 5, 1, {2, 1, 2}},
                                           CommitFailure{"WriteOfTheTableUnit", 6, 2, {2, 1, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FsTest, CommitWithTheDeviceAbsent) {
  Mount();
  Add(Pattern(10, 1));
  // Discovery fails before any unit is counted, which is why w and d keep their 7s here, unlike
  // after a failure in the middle of a commit.
  host.physical[0] = emu::Drive::Absent();
  std::uint8_t w = 7, d = 7;
  ClearLines();
  EXPECT_EQ(ZOLT1_Update(&w, &d), 0);
  EXPECT_EQ(Lines().back(), "No OVRA device");
  EXPECT_EQ(w, 7);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(g_state.MountedFlag, 0);
  EXPECT_EQ(ZOLT1_GetTotal(), 0);
  host.physical[0] = emu::Drive::Device(fw);
  // The image outlived the absence, so once the device is back a commit alone is enough: it sends
  // the file and makes the library count as mounted again. The mount below then reads the file
  // from the device itself.
  EXPECT_EQ(ZOLT1_Update(&w, &d), 1);
  EXPECT_EQ(ZOLT1_GetTotal(), 1);
  Mount();
  EXPECT_EQ(Read(0), Pattern(10, 1));
}

TEST_F(FsTest, CountsWrapModulo256) {
  const emu::Geometry g{.ClusterSize = 4096,
                        .ClusterCount = 300,
                        .UnitSizeKB = 4,
                        .UnitCount = 300,
                        .FileTableSize = 8,
                        .TableCluster = 0,
                        .FirstDataCluster = 1};
  fw = DeviceAtDrive(0, g);
  Mount();
  // Cluster and unit are both 4096 bytes here, so 255 clusters dirty 255 units. With the table
  // unit that makes 256, which an 8-bit count shows as 0; the return value is what tells success.
  Add(Pattern(4096 * 255, 1));  // 255 data units and the table unit
  std::uint8_t w = 1, d = 1;
  EXPECT_EQ(ZOLT1_Update(&w, &d), 1);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(w, 0);
  Mount();
  EXPECT_EQ(Read(0), Pattern(4096 * 255, 1));
}

TEST_F(FsTest, UnitsBeforeTheTableUnitAreNeitherCountedNorWritten) {
  emu::Geometry g = kSmall;
  g.TableCluster = 8;  // unit 1
  g.FirstDataCluster = 16;
  fw = DeviceAtDrive(0, g);
  Mount();
  // Marked by hand, since no data cluster lies in unit 0. Both the count and the writing must
  // start at the table unit, unit 1, so this mark has no effect.
  g_state.UnitStateMap[0] = zolt::UNIT_DIRTY;
  const std::size_t before = fw->log.size();
  std::uint8_t w = 0, d = 0;
  EXPECT_EQ(ZOLT1_Update(&w, &d), 1);
  EXPECT_EQ(d, 1);  // the table unit, dirty from formatting
  EXPECT_THAT(UnitCommands(*fw, before), ElementsAre("E1", "W1"));
}

}  // namespace
}  // namespace zolt_test
