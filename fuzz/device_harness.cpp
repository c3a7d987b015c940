// A fuzzed device: its geometry words, its standard INQUIRY data and its flash all come from the
// input. One fixed editing pass runs against it: mount, list, read every file, add, delete,
// commit, mount again and read everything again. Whatever the device answers, the library must
// stay inside its buffers, give back everything it took, and never program a unit it did not
// erase, and a commit may change nothing on the device outside the table area and the data
// clusters, whatever the device's tables say.
#include <algorithm>

#include "frame/state.h"
#include "harness.h"
#include "zoltapi.h"

namespace zolt_fuzz {
namespace {

// More files than this are not read one by one: a table of thousands of tiny files would make
// one input take seconds without reaching code that a few files do not.
constexpr std::uint16_t kFilesRead = 48;

std::uint16_t ListAndRead(Machine &m) {
  const std::uint16_t total = ZOLT1_GetTotal();
  ZOLT1_GetFreeSpace();
  std::uint16_t width = 0, height = 0;
  ZOLT1_GetWH(&width, &height);
  ZOLT1_GetProtNum();
  m.AfterCall();
  for (std::uint16_t n = 0; n < std::min(total, kFilesRead); ++n) {
    ReadOne(n);
    m.AfterCall();
  }
  // One past the last file, and the refusal of a pointer that is not empty.
  ReadOne(total);
  CheckRefusesHeldBlock(0);
  m.AfterCall();
  // The extensions on whatever the device's tables hold: the check and the lookups in order
  // stay inside the tables and their buffers, and a size is one the table can hold.
  std::uint32_t problems = 0xEEEEEEEE;
  CheckTruth(ZOLT1_CheckTable(&problems), "ZOLT1_CheckTable");
  ZOLT1_Geometry geometry;
  CheckTruth(ZOLT1_GetGeometry(&geometry), "ZOLT1_GetGeometry");
  for (std::uint32_t n = 0; n <= total; ++n) {
    std::uint32_t size = 0;
    CheckTruth(ZOLT1_GetFileSize(static_cast<std::uint16_t>(n), &size), "ZOLT1_GetFileSize");
    Check(size <= 0xFFFFFFu, "ZOLT1_GetFileSize reported a size the file table cannot hold");
  }
  m.AfterCall();
  return total;
}

// Bytes of the flash a commit may change under the mounted geometry: the table area and the
// data clusters. Everything else in a unit goes back as it was read. Deleting all files
// (also done by a mount that finds none) gives up the units behind the table unit without
// reading them, so after it the rest of those units is not kept; the check is then skipped.
void CheckOnlyFileSystemChanged(const std::vector<std::uint8_t> &before, const emu::Firmware &fw) {
  const zolt::DeviceGeometry &g = zolt::g_state.MountedGeometry;
  const std::size_t table = std::size_t{g.TableCluster} * g.ClusterSize;
  const std::size_t table_end = table + 2 * std::size_t{g.ClusterCount} + 8 * std::size_t{g.FileTableSize};
  const std::size_t data = std::size_t{g.FirstDataCluster} * g.ClusterSize;
  const std::size_t data_end = std::size_t{g.ClusterCount} * g.ClusterSize;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if ((i >= table && i < table_end) || (i >= data && i < data_end)) continue;
    if (fw.flash[i] != before[i])
      Violation("a commit changed flash byte " + std::to_string(i) + ", outside the table area and the data clusters");
  }
}

// Sizes from nothing to past what the entry's 24-bit field holds.
std::uint32_t AddSize(std::uint8_t selector, std::uint16_t raw) {
  const std::uint16_t cluster = zolt::g_state.Geometry.ClusterSize;
  switch (selector % 4) {
    case 0: return raw % 64u;
    case 1: return raw;
    case 2: return std::uint32_t{cluster} * (raw % 8u) + (raw >> 15);
    default: return 0xFFFFFFu + (raw % 2u);
  }
}

}  // namespace

int RunDevice(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  Machine m;
  FuzzedDevice device;
  device.Build(in, m);
  const std::uint8_t add_selector = in.U8();
  const std::uint16_t add_raw = in.U16();
  const std::uint16_t delete_number = in.U16();
  const std::uint16_t swap_a = in.U16(), swap_b = in.U16();
  const std::uint8_t steps = in.U8();  // bit 0 swap, bit 1 delete all, bit 2 a second add

  const std::vector<std::uint8_t> flash_before = m.fw->flash;
  m.Load();
  const std::uint8_t mounted = ZOLT1_Detect();
  CheckTruth(mounted, "ZOLT1_Detect");
  m.AfterCall();
  const bool formatted = ListAndRead(m) == 0;

  const std::uint32_t add_size = AddSize(add_selector, add_raw);
  CheckTruth(ZOLT1_AddFile(0, CallerBytes(add_size), add_size), "ZOLT1_AddFile");
  m.AfterCall();
  CheckTruth(ZOLT1_DeleteFile(delete_number), "ZOLT1_DeleteFile");
  if (steps & 0x01) ZOLT1_SwapOrder(swap_a, swap_b);
  if (steps & 0x02) CheckTruth(ZOLT1_DeleteAll(), "ZOLT1_DeleteAll");
  if (steps & 0x04) CheckTruth(ZOLT1_AddFile(0, CallerBytes(add_raw % 2048u), add_raw % 2048u), "ZOLT1_AddFile");
  m.AfterCall();

  std::uint8_t written = 0xEE, dirty = 0xEE;
  CheckTruth(ZOLT1_Update(&written, &dirty), "ZOLT1_Update");
  m.AfterCall();
  if (device.matched && mounted == 1 && !formatted && (steps & 0x02) == 0)
    CheckOnlyFileSystemChanged(flash_before, *m.fw);

  CheckTruth(ZOLT1_Detect(), "ZOLT1_Detect");
  m.AfterCall();
  ListAndRead(m);

  m.Unload();
  m.CheckReleased();
  m.CheckBridgeProtocol();
  if (device.matched && !m.fw->violations.empty())
    Violation("unit " + std::to_string(m.fw->violations.front().unit) + " was programmed without an erase");
  return 0;
}

}  // namespace zolt_fuzz
