// The exports behind the fifteen (file sizes, the geometry record, the table check) and the
// mends of the fifteen: a swap that would move a free slot, and null out-pointers.
#include <cstring>
#include <functional>

#include "fixture.h"

namespace zolt_test {
namespace {

using zolt::g_state;

// The pattern makes each file recognisable when it is read back: neighbouring bytes differ by 7
// and each seed shifts the start by 31, both modulo 256. Seed 1 gives 31, 38, 45 and so on, while
// seed 0 gives 0, 7, 14.
std::vector<std::uint8_t> Bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed * 31);
  return v;
}

// Two trace lines come out of this, an empty one and the banner with the name, so an expected
// trace has to count both before the call's own lines.
std::vector<std::string> Opening(const std::string &name) { return {"", ">>>'" + name + "'>>>"}; }
// Joins expected traces in reading order. The left operand is taken by value, so a shared list
// such as the problems of a case stays as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The small device with three committed files, mounted afresh:
//   file 0, 1000 bytes, clusters 8 -> 9; file 1, 1500 bytes, 10 -> 11 -> 12; file 2, 10 bytes, 13.
// The table area is cluster 0: links at flash bytes 0-127, entries at 128-255.
class ExtensionsTest : public LibraryTest {
 protected:
  // The emulated device. Tests edit its flash and geometry directly and read the length of its log
  // to see whether a call sent a command.
  std::shared_ptr<emu::Firmware> fw;
  // With clusters of 512 bytes these sizes need 2, 3 and 1 clusters, which gives the six clusters
  // 8 to 13 that the table check's expected lines count.
  const std::vector<std::uint32_t> sizes = {1000, 1500, 10};

  void SetUp() override {
    LibraryTest::SetUp();
    fw = DeviceAtDrive(0);
    ASSERT_EQ(ZOLT1_Detect(), 1);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The seed is the file number, so file n can be checked later against Bytes(sizes[n], n).
      const auto data = Bytes(sizes[i], static_cast<unsigned>(i));
      ASSERT_EQ(ZOLT1_AddFile(0, data.data(), sizes[i]), 1);
    }
    std::uint8_t written = 0, dirty = 0;
    // The commit puts the files into the device's flash. Without it the mount that follows would
    // find none of them, and the damage helpers would have no tables to damage.
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    Remount();
  }

  // Changes made to the flash or the geometry take effect in the library only through this.
  // Uncommitted changes in the image are dropped, and the mount's own trace lines are cleared so
  // that a test compares just the lines of the calls after it.
  void Remount() {
    ASSERT_EQ(ZOLT1_Detect(), 1);
    ClearLines();
  }

  // The device's flash, as a damaged device would hold it.
  void Link(std::uint32_t cluster, std::uint16_t value) {
    // Links are two bytes each, high byte first. Link(10, 200) writes 0x00 to byte 20 and 0xC8 to
    // byte 21.
    fw->flash[2 * cluster] = static_cast<std::uint8_t>(value >> 8);
    fw->flash[2 * cluster + 1] = static_cast<std::uint8_t>(value);
  }
  // An entry is 8 bytes: status at 0, size at 1 to 3, first cluster at 4 and 5, REVERSED at 6 and
  // 7. Entry 2 therefore starts at flash byte 144. The pointer goes into the flash vector, so use
  // it at once and don't keep it across an assignment to the flash.
  std::uint8_t *Entry(std::uint32_t index) { return fw->flash.data() + 128 + 8 * index; }
  void SetWord(std::uint8_t *at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
  }

  // Everything a call that refuses or only looks must leave as it was.
  struct Snapshot {
    // The image and the unit states are the library's side, the flash is the device's. Keeping
    // them apart shows a change on either side.
    std::vector<std::uint8_t> image, units, flash;
    zolt::FileEntry current;
    std::uint16_t total;
    std::uint8_t mounted;
    // The length of the firmware's log catches a command that was sent but altered no byte, such
    // as a read.
    std::size_t commands;
    // Compares member by member, so a field added to Snapshot must be added here too, or a change
    // in it would go unnoticed.
    bool operator==(const Snapshot &o) const {
      return image == o.image && units == o.units && flash == o.flash && current.status == o.current.status &&
             current.size == o.current.size && current.first_cluster == o.current.first_cluster &&
             current.REVERSED == o.current.REVERSED && total == o.total && mounted == o.mounted &&
             commands == o.commands;
    }
  };
  // Needs a mounted image, since the mounted geometry decides how many bytes are copied from the
  // library's buffers.
  Snapshot Take() const {
    const auto &g = g_state.MountedGeometry;
    // The small device has 8 units of 4 KB, so 32768 bytes are copied. The first factor is widened
    // so that the product is worked out in size_t.
    const std::size_t image = std::size_t{g.UnitSizeKB} * 1024u * g.UnitCount;
    // The values follow the order in which Snapshot declares its members; reordering one means
    // reordering the other.
    return {std::vector<std::uint8_t>(g_state.SimDevice, g_state.SimDevice + image),
            std::vector<std::uint8_t>(g_state.UnitStateMap, g_state.UnitStateMap + g.UnitCount),
            fw->flash,
            g_state.CurrentEntry,
            g_state.TotalFileNum,
            g_state.MountedFlag,
            fw->log.size()};
  }
};

TEST_F(ExtensionsTest, GetFileSizeAnswersFromTheTableUnitAlone) {
  const Snapshot before = Take();
  std::vector<std::string> expected;
  for (std::uint16_t n = 0; n < 3; ++n) {
    std::uint32_t size = 0;
    EXPECT_EQ(ZOLT1_GetFileSize(n, &size), 1);
    EXPECT_EQ(size, sizes[n]);
    // The trace is not cleared between the calls, so the expected lines grow with each one and are
    // compared once, after the last.
    expected = expected + Opening("ZOLT1_GetFileSize") +
               std::vector<std::string>{"FileNO = " + std::to_string(n) + ", Size = " + std::to_string(sizes[n])};
  }
  // Entry 3 is the first one behind the three files. The preset 77 shows that a failed call leaves
  // the caller's variable alone.
  std::uint32_t size = 77;
  EXPECT_EQ(ZOLT1_GetFileSize(3, &size), 0);
  EXPECT_EQ(size, 77u);
  expected = expected + Opening("ZOLT1_GetFileSize") +
             std::vector<std::string>{"FileNO[3] NOTUSED", "'ZOLT1_GetFileSize' error!"};
  EXPECT_EQ(Lines(), expected);
  // No unit was read: the data units are still unloaded and the device received nothing.
  EXPECT_EQ(fw->log.size(), before.commands);
  EXPECT_EQ(Take().units, before.units);
  // A unit of 4 KB holds 8 clusters, so unit 1 covers clusters 8 to 15 and with them the data of
  // all three files. That it is still unloaded shows the sizes came from the entries.
  EXPECT_EQ(g_state.UnitStateMap[1], zolt::UNIT_UNLOADED);
}

TEST_F(ExtensionsTest, GetGeometryGivesTheMountedImagesWords) {
  emu::Geometry g = kSmall;
  // Values unlike the other words of the record, so that a word left out or put in the wrong place
  // shows up in the comparison.
  g.Word2 = 0x1234;
  g.Word10 = 0xABCD;
  fw->geometry = g;
  // The geometry is taken over at the mount, so the changed words need a new one before the record
  // can show them.
  Remount();
  ZOLT1_Geometry record;
  // Filled with a value that no expected word has, so a word the call doesn't write can't pass by
  // chance.
  std::memset(&record, 0xEE, sizeof record);
  ASSERT_EQ(ZOLT1_GetGeometry(&record), 1);
  // The record is compared as twelve consecutive 16-bit words, which fixes the order and the
  // packing of its fields as well as their values.
  const std::uint16_t expected[12] = {512, 64, 0x1234, 4, 8, 16, 0, 8, 320, 240, 0xABCD, 0x0102};
  EXPECT_EQ(std::memcmp(&record, expected, sizeof expected), 0);
  EXPECT_EQ(Lines(), Opening("ZOLT1_GetGeometry") +
                         std::vector<std::string>{
                             "Cluster 512 x 64, unit 4 KB x 8, 16 entries, table cluster 0, data from cluster 8"});

  // A later inquiry refreshes the panel size ZOLT1_GetWH reports, not the image's geometry.
  fw->geometry.PanelWidth = 800;
  // The cluster size is changed along with the panel width, so the checks below would notice if
  // the inquiry had replaced either word of the mounted geometry.
  fw->geometry.ClusterSize = 1024;
  ASSERT_EQ(ZOLT1_Inquiry(), 1);
  ASSERT_EQ(ZOLT1_GetGeometry(&record), 1);
  EXPECT_EQ(record.ClusterSize, 512);
  EXPECT_EQ(record.PanelWidth, 320);
}

// The extensions' refusals: no image, or no place for the answer. Each changes nothing.
TEST_F(ExtensionsTest, ExtensionsRefuseWithoutAnImageOrAPlaceForTheAnswer) {
  struct Case {
    const char *what;
    // False starts the case from a freshly loaded library with no image, true from a normal mount.
    bool mounted;
    std::function<int()> call;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // The check that could not run counts nothing.
      {"CheckTable before a mount", false,
       [] {
         // Preset to a value other than 0, so the check below proves that the refused call writes
         // the 0 itself.
         std::uint32_t count = 0xEEEE;
         const int result = ZOLT1_CheckTable(&count);
         EXPECT_EQ(count, 0u);
         return result;
       },
       Opening("ZOLT1_CheckTable") + std::vector<std::string>{"No ZOLT1 device"}},
      {"GetFileSize before a mount", false,
       [] {
         std::uint32_t s = 0;
         return int{ZOLT1_GetFileSize(0, &s)};
       },
       Opening("ZOLT1_GetFileSize") + std::vector<std::string>{"No ZOLT1 device"}},
      {"GetGeometry before a mount", false,
       [] {
         ZOLT1_Geometry r;
         return int{ZOLT1_GetGeometry(&r)};
       },
       Opening("ZOLT1_GetGeometry") + std::vector<std::string>{"No ZOLT1 device"}},
      {"GetFileSize with a null size", true, [] { return int{ZOLT1_GetFileSize(0, nullptr)}; },
       Opening("ZOLT1_GetFileSize") + std::vector<std::string>{"the size pointer must not be null."}},
      {"GetGeometry with a null record", true, [] { return int{ZOLT1_GetGeometry(nullptr)}; },
       Opening("ZOLT1_GetGeometry") + std::vector<std::string>{"the geometry pointer must not be null."}},
  };
  // Each case sets up its own starting state, so cases can be added or reordered freely.
  for (const Case &c : cases) {
    if (!c.mounted) {
      Unload();
      // SetUp has already mounted an image, so the state is reset between unloading and loading;
      // otherwise the case would not start unmounted.
      g_state = zolt::LibraryState{};
      Load();
    } else {
      Remount();
    }
    // Comes after the set-up, because loading or mounting may leave lines that don't belong to the
    // call.
    ClearLines();
    const std::size_t commands = fw->log.size();
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(Lines(), c.lines) << c.what;
    EXPECT_EQ(fw->log.size(), commands) << c.what;
    if (!c.mounted) {
      // A refused call must not mount the device on its own to find an answer.
      EXPECT_EQ(g_state.SimDevice, nullptr) << c.what;
    }
  }
}

// The table check on tables as damaged devices hold them: each problem is one line naming the
// entry and the cluster, the count is the number of lines, the result 1 only without any; and
// the check changes nothing and sends nothing.
TEST_F(ExtensionsTest, CheckTableReportsEveryDamage) {
  struct Case {
    const char *what;
    // Runs on the sound flash before the mount, so the library meets the damage the way it would
    // on a real device.
    std::function<void()> damage;
    std::vector<std::string> problems;
  };
  // The ClusterTable line appears when clusters are in use but no chain reaches them. With cluster
  // 10 linked to 200, past the 64 clusters, the walk stops at 10; clusters 11 and 12 keep their
  // links, so 2 of the 6 in use are in no chain and 11 is the first. A cycle such as 9 back to 8
  // strands nothing and gives one line.
  const std::vector<Case> cases = {
      {"sound tables", [] {}, {}},
      {"a cycle", [&] { Link(9, 8); }, {"FileTable[0] file 0: cluster 9 links back to cluster 8"}},
      {"a chain back to its first cluster from further on",
       [&] { Link(12, 10); },
       {"FileTable[1] file 1: cluster 12 links back to cluster 10"}},
      {"a link past the cluster table",
       [&] { Link(10, 200); },
       {"FileTable[1] file 1: cluster 10 links to 200, not a data cluster",
        "ClusterTable: 6 data clusters in use, 2 of them in no chain, the first cluster 11"}},
      {"a link into the table area",
       [&] { Link(13, 3); },
       {"FileTable[2] file 2: cluster 13 links to 3, not a data cluster"}},
      {"a claim left inside a chain",
       [&] { Link(8, zolt::CLUSTER_CLAIMED); },
       {"FileTable[0] file 0: cluster 8 links to 65534, not a data cluster",
        "ClusterTable: 6 data clusters in use, 1 of them in no chain, the first cluster 9"}},
      {"a first cluster outside the data clusters",
       [&] { SetWord(Entry(2) + 4, 2); },
       {"FileTable[2] file 2: chain starts at cluster 2, not a data cluster",
        "ClusterTable: 6 data clusters in use, 1 of them in no chain, the first cluster 13"}},
      {"no first cluster for a file with bytes",
       [&] { SetWord(Entry(2) + 4, 0); },
       {"FileTable[2] file 2: chain starts at cluster 0, not a data cluster",
        "ClusterTable: 6 data clusters in use, 1 of them in no chain, the first cluster 13"}},
      {"a short chain",
       [&] { Link(11, zolt::CLUSTER_END); },
       {"FileTable[1] file 1: chain of 2 clusters ends at cluster 11, size 1500 needs 3",
        "ClusterTable: 6 data clusters in use, 1 of them in no chain, the first cluster 12"}},
      {"a long chain",
       [&] {
         // The chain becomes 13 -> 14 -> end, two clusters where 10 bytes need one. Cluster 14 is
         // in use but belongs to this chain, so no ClusterTable line is expected.
         Link(13, 14);
         Link(14, zolt::CLUSTER_END);
       },
       {"FileTable[2] file 2: chain of 2 clusters ends at cluster 14, size 10 needs 1"}},
      {"an empty file naming a chain",
       [&] { Entry(2)[1] = Entry(2)[2] = Entry(2)[3] = 0; },
       {"FileTable[2] file 2: chain of 1 clusters ends at cluster 13, size 0 needs 0"}},
      {"a cross-link", [&] { Link(13, 11); }, {"FileTable[2] file 2: cluster 11 is also in the chain of FileTable[1]"}},
      {"two files starting at one cluster",
       [&] { SetWord(Entry(2) + 4, 8); },
       {"FileTable[2] file 2: cluster 8 is also in the chain of FileTable[0]",
        "ClusterTable: 6 data clusters in use, 1 of them in no chain, the first cluster 13"}},
      {"a chain ending in a free cluster",
       [&] { Link(12, zolt::CLUSTER_FREE); },
       {"FileTable[1] file 1: cluster 12 is marked free, the chain has no end"}},
      {"an unknown status byte",
       [&] { Entry(1)[0] = 0x80; },
       {"FileTable[1]: status 128 is none the library knows",
        "ClusterTable: 6 data clusters in use, 3 of them in no chain, the first cluster 10"}},
      {"a cluster in use outside every chain",
       [&] { Link(30, zolt::CLUSTER_END); },
       {"ClusterTable: 7 data clusters in use, 1 of them in no chain, the first cluster 30"}},
      // What a swap of a free slot in front of files used to leave.
      {"files behind a free slot",
       [&] { std::swap_ranges(Entry(1), Entry(2), Entry(3)); },
       {"FileTable[2]: a file behind the free slot FileTable[1], hidden from every scan",
        "FileTable[3]: a file behind the free slot FileTable[1], hidden from every scan",
        "ClusterTable: 6 data clusters in use, 4 of them in no chain, the first cluster 10"}},
      {"a damaged marker behind the first file",
       [&] { SetWord(Entry(1) + 6, 3); },
       {"FileTable[1]: REVERSED is 3, not 1: the count stops here"}},
      // The mount's count stops at entry 0, finds no file and formats the table in the image.
      {"a damaged first entry",
       [&] { SetWord(Entry(0) + 6, 0); },
       {"FileTable formatted by the last mount although it held files: a commit erases them"}},
      {"an erased table unit (a new device)", [&] { std::fill(fw->flash.begin(), fw->flash.begin() + 4096, 0xFF); }, {}},
      {"a formatted table without files",
       [&] {
         // All 64 links and all 16 entries are rewritten, so nothing of the three files remains.
         // REVERSED is set to 1 in each entry, the value the check expects.
         for (std::uint32_t c = 0; c < 64; ++c) Link(c, zolt::CLUSTER_FREE);
         for (std::uint32_t i = 0; i < 16; ++i) {
           std::memset(Entry(i), 0, 8);
           Entry(i)[0] = zolt::FILE_NOTUSED;
           Entry(i)[7] = 1;
         }
       },
       {}},
  };
  // Every case starts again from this copy, so the damage of one case doesn't carry over into the
  // next.
  const std::vector<std::uint8_t> sound = fw->flash;
  for (const Case &c : cases) {
    fw->flash = sound;
    c.damage();
    Remount();
    // Taken after the mount, because mounting itself reads the device and fills the image; just
    // the check is to be judged.
    const Snapshot before = Take();
    std::uint32_t count = 0xEEEE;
    const int result = ZOLT1_CheckTable(&count);
    EXPECT_EQ(result, c.problems.empty() ? 1 : 0) << c.what;
    EXPECT_EQ(count, c.problems.size()) << c.what;
    EXPECT_EQ(Lines(), Opening("ZOLT1_CheckTable") + c.problems +
                           std::vector<std::string>{"Table problems = " + std::to_string(c.problems.size())})
        << c.what;
    EXPECT_TRUE(Take() == before) << c.what << ": the check changed the library's state or reached the device";
    // The count is optional here: a null pointer is accepted and the result stays the same, unlike
    // the size and geometry pointers of the other extensions.
    EXPECT_EQ(ZOLT1_CheckTable(nullptr), result) << c.what << ": without a count";
  }
}

// The swap that lost every file: a free slot moved in front of the live entries. Refused, with
// the table and its unit untouched; swaps of other entries go on as before.
TEST_F(ExtensionsTest, SwapOrderRefusesToMoveAFreeSlot) {
  struct Case {
    std::uint16_t a, b;
    // Lets a case try a status other than live: deleted entries and entries with an unknown status
    // may still be exchanged.
    std::uint8_t status_of_2;  // what entry 2 holds before the swap
    const char *refusal;       // nullptr: the entries are exchanged
  };
  // Three files fill entries 0 to 2, so 3 and up are free. The refusal names the free slot
  // whichever argument it is, and the first argument when both are free, as with 5 and 4. Swapping
  // a free slot with itself is refused too.
  const std::vector<Case> cases = {
      {0, 3, zolt::FILE_LIVE, "SwapOrder(0, 3) refused: FileTable[3] is not in use."},
      {3, 0, zolt::FILE_LIVE, "SwapOrder(3, 0) refused: FileTable[3] is not in use."},
      {5, 4, zolt::FILE_LIVE, "SwapOrder(5, 4) refused: FileTable[5] is not in use."},
      {6, 6, zolt::FILE_LIVE, "SwapOrder(6, 6) refused: FileTable[6] is not in use."},
      {0, 2, zolt::FILE_LIVE, nullptr},
      {2, 1, zolt::FILE_DELETED, nullptr},
      {0, 2, 0x80, nullptr},
  };
  for (const Case &c : cases) {
    Remount();
    // The status is changed in the mounted image, not in the flash, so the next case's mount
    // brings back the live entry.
    g_state.FileTable[8 * 2] = c.status_of_2;
    const std::vector<std::uint8_t> table(g_state.FileTable, g_state.FileTable + 128);
    const std::uint8_t unit_state = g_state.UnitStateMap[0];
    ZOLT1_SwapOrder(c.a, c.b);
    const std::vector<std::uint8_t> after(g_state.FileTable, g_state.FileTable + 128);
    if (c.refusal != nullptr) {
      EXPECT_EQ(Lines(), std::vector<std::string>{c.refusal});
      EXPECT_EQ(after, table) << c.a << " " << c.b;
      EXPECT_EQ(g_state.UnitStateMap[0], unit_state) << c.a << " " << c.b;
    } else {
      EXPECT_EQ(Lines(), std::vector<std::string>{});
      // Each slot must now hold the 8 bytes the other one held; for 0 and 2 these are table bytes
      // 0 to 7 and 16 to 23.
      EXPECT_TRUE(std::equal(after.begin() + 8 * c.a, after.begin() + 8 * c.a + 8, table.begin() + 8 * c.b))
          << c.a << " " << c.b;
      EXPECT_TRUE(std::equal(after.begin() + 8 * c.b, after.begin() + 8 * c.b + 8, table.begin() + 8 * c.a))
          << c.a << " " << c.b;
      // The table lies in unit 0, so that unit has to be marked dirty or the next commit would not
      // write the new order.
      EXPECT_EQ(g_state.UnitStateMap[0], zolt::UNIT_DIRTY);
    }
  }

  // The whole story of the fault: swap with GetTotal's answer, count, commit, mount again.
  Remount();
  // GetTotal answers 3, one more than the last file's number, so the call names the first free
  // slot.
  ZOLT1_SwapOrder(0, ZOLT1_GetTotal());
  EXPECT_EQ(ZOLT1_GetTotal(), 3);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  Remount();
  ASSERT_EQ(ZOLT1_GetTotal(), 3);
  for (std::uint16_t n = 0; n < 3; ++n) {
    std::uint8_t *block = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(ZOLT1_ReadFile(n, &block, &size), 1);
    // Number, size and contents must all match the original order, which shows that the refused
    // swap moved nothing, even after the commit.
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + size), Bytes(sizes[n], n));
    ZOLT1_FreeBuffer(block);
  }
}

// Null out-pointers where the fifteen would have written through them: refused with a line,
// nothing changed, nothing sent.
TEST_F(ExtensionsTest, NullOutPointersAreRefused) {
  struct Case {
    const char *what;
    std::function<int()> call;
    int result;
    std::vector<std::string> lines;
  };
  // The cases capture these three by reference. None of the refused calls may write to them, so
  // they must still hold their starting values after each case.
  std::uint8_t *block = nullptr;
  std::uint32_t size = 77;
  std::uint8_t count = 0xEE;
  const std::vector<Case> cases = {
      {"ReadFile, null block address", [&] { return int{ZOLT1_ReadFile(0, nullptr, &size)}; }, 0,
       Opening("ZOLT1_ReadFile") + std::vector<std::string>{"the block and size pointers must not be null."}},
      {"ReadFile, null size", [&] { return int{ZOLT1_ReadFile(0, &block, nullptr)}; }, 0,
       Opening("ZOLT1_ReadFile") + std::vector<std::string>{"the block and size pointers must not be null."}},
      {"Update, null written", [&] { return int{ZOLT1_Update(nullptr, &count)}; }, 0,
       Opening("Device Confirm...") + std::vector<std::string>{"the written and dirty pointers must not be null."}},
      {"Update, null dirty", [&] { return int{ZOLT1_Update(&count, nullptr)}; }, 0,
       Opening("Device Confirm...") + std::vector<std::string>{"the written and dirty pointers must not be null."}},
      {"AddFile, null data of 5 bytes", [] { return int{ZOLT1_AddFile(0, nullptr, 5)}; }, 0,
       Opening("ZOLT1_AddFile") + std::vector<std::string>{"No data for a file of 5 bytes, file not added."}},
  };
  for (const Case &c : cases) {
    Remount();
    // With a change pending, a refused Update that committed or dropped it would alter the
    // snapshot.
    ZOLT1_DeleteFile(2);  // a pending change the refused call must leave pending
    ClearLines();
    const Snapshot before = Take();
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(Lines(), c.lines) << c.what;
    EXPECT_TRUE(Take() == before) << c.what << ": state or device changed";
    EXPECT_EQ(block, nullptr) << c.what;
    EXPECT_EQ(size, 77u) << c.what;
    EXPECT_EQ(count, 0xEE) << c.what;
  }
  // No data is no bytes: an empty file still goes in.
  EXPECT_EQ(ZOLT1_AddFile(0, nullptr, 0), 1);
  // The last case left file 2 deleted, so the empty file takes number 2 behind files 0 and 1. The
  // preset 77 shows that the 0 was really written.
  std::uint32_t empty = 77;
  EXPECT_EQ(ZOLT1_GetFileSize(2, &empty), 1);
  EXPECT_EQ(empty, 0u);
}

TEST_F(ExtensionsTest, GetWHFillsWhicheverPointerItIsGiven) {
  // The panel line is traced even when a pointer is null, and the refusal appears once, also when
  // both are null.
  const std::vector<std::string> refused = Opening("ZOLT1_GetWH") +
                                           std::vector<std::string>{"the width and height pointers must not be null.",
                                                                    "Panel Size : 320 x 240"};
  std::uint16_t width = 0, height = 0;
  ZOLT1_GetWH(nullptr, &height);
  EXPECT_EQ(height, 240);
  EXPECT_EQ(Lines(), refused);
  ClearLines();
  ZOLT1_GetWH(&width, nullptr);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(Lines(), refused);
  ClearLines();
  // With nowhere to put either value the call must still return normally and trace the same lines.
  ZOLT1_GetWH(nullptr, nullptr);
  EXPECT_EQ(Lines(), refused);
}

}  // namespace
}  // namespace zolt_test
