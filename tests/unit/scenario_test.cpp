// Whole editing passes on the emulated device, on both transports and every named geometry,
// checked against the flash as the firmware holds it.
#include <algorithm>
#include <tuple>

#include "fixture.h"
#include "flash_view.h"

namespace zolt_test {
namespace {

using Files = std::vector<std::vector<std::uint8_t>>;
constexpr auto Bytes = Pattern;

// Each helper makes one library call and then the same edit on the model, so the two can be
// compared at any point. A helper's ASSERT leaves only the helper: the test body runs on, with the
// model unchanged by the failed call.
class ScenarioTest : public LibraryTest, public ::testing::WithParamInterface<std::tuple<Transport, NamedGeometry>> {
 protected:
  std::shared_ptr<emu::Firmware> fw;
  const emu::Geometry geometry = std::get<1>(GetParam()).geometry;
  Files model;  // what the caller intends the device to hold

  void SetUp() override {
    LibraryTest::SetUp();
    if (std::get<0>(GetParam()).bulk) {
      UseBulkTransport();
      fw = DeviceBehindBridge(geometry);
    } else {
      fw = DeviceAtDrive(2, geometry);
    }
  }

  // The data clusters the files of the model take.
  std::uint32_t ClustersTaken() const {
    // Each file rounds up to whole clusters by itself: with 512-byte clusters 4103 bytes take 9,
    // and an empty file takes none.
    std::uint32_t n = 0;
    for (const auto &f : model)
      n += static_cast<std::uint32_t>((f.size() + geometry.ClusterSize - 1) / geometry.ClusterSize);
    return n;
  }

  void Add(const std::vector<std::uint8_t> &data) {
    ASSERT_EQ(ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size())), 1);
    model.push_back(data);
  }
  void Delete(std::uint16_t n) {
    ASSERT_EQ(ZOLT1_DeleteFile(n), 1);
    model.erase(model.begin() + n);
  }
  void Swap(std::uint16_t a, std::uint16_t b) {
    // No result is checked here, so the model is swapped in any case and both indices must be
    // below the file count.
    ZOLT1_SwapOrder(a, b);
    std::swap(model[a], model[b]);
  }
  void DeleteAll() {
    ASSERT_EQ(ZOLT1_DeleteAll(), 1);
    model.clear();
  }
  void ExpectImageHoldsModel() {
    ASSERT_EQ(ZOLT1_GetTotal(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      std::uint8_t *block = nullptr;
      std::uint32_t size = 0;
      ASSERT_EQ(ZOLT1_ReadFile(static_cast<std::uint16_t>(i), &block, &size), 1) << i;
      // EXPECT rather than ASSERT, so that a block with wrong bytes is still freed.
      EXPECT_EQ(std::vector<std::uint8_t>(block, block + size), model[i]) << "file " << i;
      ZOLT1_FreeBuffer(block);
    }
  }
  void Commit() {
    // Taken before the update, so that the order check judges this commit's commands and no
    // earlier ones.
    const std::size_t from = fw->log.size();
    std::uint8_t written = 0, dirty = 0;
    ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
    EXPECT_EQ(written, dirty);
    EXPECT_EQ(CommitOrderFault(*fw, from, TableUnit(geometry)), "");
    // Reads the firmware's flash without the library's read path, so an error the library makes
    // alike in writing and reading still shows.
    const FlashView view = ReadFlash(*fw, geometry);
    EXPECT_EQ(view.error, "");
    EXPECT_EQ(view.files, model);
    EXPECT_TRUE(fw->violations.empty());
  }
};

TEST_P(ScenarioTest, EditingPasses) {
  ASSERT_EQ(ZOLT1_Detect(), 1);
  Add(Bytes(1, 1));
  Add(Bytes(512, 2));
  Add(Bytes(3000, 3));
  Add({});
  Add(Bytes(4096 + 7, 5));
  ExpectImageHoldsModel();
  Commit();

  // A fresh mount sees exactly what was committed.
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ExpectImageHoldsModel();
  Delete(1);
  Swap(0, 2);
  Add(Bytes(700, 6));
  // The sizes went from 1, 3000, 0, 4103 through the swap to 0, 3000, 1, 4103, then 700 was added;
  // number 3 is therefore the 4103-byte file.
  Delete(3);
  ExpectImageHoldsModel();
  Commit();
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ExpectImageHoldsModel();

  // Delete everything, then refill past the first free space the old files left.
  DeleteAll();
  Add(Bytes(512 * 20, 7));
  Add(Bytes(10, 8));
  Commit();
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ExpectImageHoldsModel();
  const std::uint32_t free_space = ZOLT1_GetFreeSpace();
  EXPECT_EQ(free_space, (DataClusters(geometry) - ClustersTaken()) * geometry.ClusterSize);

  // Fill the device completely, then commit and mount again.
  Add(Bytes(free_space, 9));
  const std::uint8_t one = 1;
  // Called directly because Add asserts success. The model stays as it was, so the commit below
  // also shows that the refused file left nothing behind.
  EXPECT_EQ(ZOLT1_AddFile(0, &one, 1), 0);
  Commit();
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ExpectImageHoldsModel();
  EXPECT_EQ(ZOLT1_GetFreeSpace(), 0u);
}

TEST_P(ScenarioTest, UncommittedChangesNeverReachTheDevice) {
  ASSERT_EQ(ZOLT1_Detect(), 1);
  Add(Bytes(900, 1));
  Commit();
  const std::vector<std::uint8_t> flash = fw->flash;
  ASSERT_EQ(ZOLT1_Detect(), 1);
  // This add and the delete after it bypass the model, which keeps the one committed 900-byte file
  // that the last check expects.
  ASSERT_EQ(ZOLT1_AddFile(0, Bytes(100, 2).data(), 100), 1);
  ASSERT_EQ(ZOLT1_DeleteFile(0), 1);
  ASSERT_EQ(ZOLT1_Detect(), 1);  // drops the changes
  EXPECT_EQ(fw->flash, flash);
  ExpectImageHoldsModel();
}

INSTANTIATE_TEST_SUITE_P(Geometries, ScenarioTest,
                         ::testing::Combine(::testing::ValuesIn(kTransports), ::testing::ValuesIn(kGeometries)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace zolt_test
