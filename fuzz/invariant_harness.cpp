// A flash that only the library ever wrote: the device starts erased, with a sound geometry taken
// from the input, and only library calls change it. After every call the image must be a
// consistent file system that holds exactly the files the calls asked for:
// - the file table is the live files, in order, then free slots; TotalFileNum counts the live ones;
// - every live file's chain has one cluster per ClusterSize bytes of the file, lies among the
//   data clusters, shares no cluster with another chain and ends in CLUSTER_END;
// - every other data cluster is free, so the free count the library reports is the table's;
// - every file's bytes, as a read would find them, are the bytes that were added, padded with 0xAA;
// - a unit the library calls clean holds what the device holds, so no change can be lost.
// After a commit the device, read by a reader of its own, holds exactly those files.
//
// With the input's fault bit set, faults are injected too (refused and short pass-through
// requests, failed and short pipe calls, failed allocations, power cuts); the invariants must
// survive them, and the device is then known to hold one of the three states a commit can leave.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "flash_view.h"
#include "frame/state.h"
#include "fs/fs.h"
#include "geometry.h"
#include "harness.h"
#include "pattern.h"
#include "zoltapi.h"

namespace zolt_fuzz {
namespace {

using Files = std::vector<std::vector<std::uint8_t>>;

constexpr int kMaxOperations = 96;

// The requirements a geometry must meet for the image and the table area, checked here in
// this harness's own terms.
bool Sound(const emu::Geometry &g) {
  const std::uint64_t unit = std::uint64_t{g.UnitSizeKB} * 1024u;
  if (g.UnitSizeKB < 1 || g.UnitSizeKB > 64 || g.UnitCount < 1) return false;
  if (g.ClusterSize < 1 || unit % g.ClusterSize != 0) return false;
  if (std::uint64_t{g.ClusterCount} * g.ClusterSize > unit * g.UnitCount) return false;
  const std::uint64_t table = std::uint64_t{g.TableCluster} * g.ClusterSize;
  const std::uint64_t table_end = table + 2u * g.ClusterCount + 8u * g.FileTableSize;
  const std::uint64_t table_unit = table / unit;
  if (table_unit >= g.UnitCount || table_end > (table_unit + 1) * unit) return false;
  if (g.FirstDataCluster < 1) return false;
  if (g.FirstDataCluster < g.ClusterCount) {
    const std::uint64_t data = std::uint64_t{g.FirstDataCluster} * g.ClusterSize;
    const std::uint64_t data_end = std::uint64_t{g.ClusterCount} * g.ClusterSize;
    if (data < table_unit * unit) return false;
    if (data < table_end && table < data_end) return false;
  }
  return true;
}

// A sound geometry from seven input bytes. The table area goes either before the data clusters
// or behind them in the same unit (the only way for the small cluster sizes, whose table outgrows
// their data); where neither leaves room for data, a geometry without data clusters, on which
// only empty files fit; the small device of the unit tests when nothing else works out.
emu::Geometry MakeGeometry(Input &in) {
  const std::uint8_t b1 = in.U8(), b2 = in.U8(), b3 = in.U8(), b4 = in.U8(), b6 = in.U8();
  const std::uint16_t b5 = in.U16();
  emu::Geometry g;
  g.UnitSizeKB = static_cast<std::uint16_t>(1u << (b1 & 0x03));
  g.UnitCount = static_cast<std::uint16_t>(1u + ((b1 >> 2) & 0x07));
  const std::uint32_t unit = g.UnitBytes();
  const std::uint32_t flash = unit * g.UnitCount;
  g.ClusterSize = static_cast<std::uint16_t>(std::min<std::uint32_t>(1u << (b2 % 11u), unit));
  const std::uint32_t cs = g.ClusterSize;
  const std::uint32_t table_unit = (b3 & 0x80) != 0 ? 0u : b3 % g.UnitCount;  // unit 0 leaves most room
  g.FileTableSize = static_cast<std::uint16_t>(1u + b4 % 40u);
  g.PanelWidth = static_cast<std::uint16_t>(160u + b4);
  g.PanelHeight = static_cast<std::uint16_t>(120u + b6);
  g.ProtectedNum = b5;
  const std::uint32_t flash_clusters = std::min<std::uint32_t>(flash / cs, 0xFFFF);
  const std::uint32_t unit_start = table_unit * unit;
  const std::uint32_t entries = 8u * g.FileTableSize;

  auto set = [&](std::uint32_t table, std::uint32_t count, std::uint32_t first) {
    g.TableCluster = static_cast<std::uint16_t>(table);
    g.ClusterCount = static_cast<std::uint16_t>(count);
    g.FirstDataCluster = static_cast<std::uint16_t>(first);
    return count <= 0xFFFF && table <= 0xFFFF && Sound(g);
  };
  // Data from the start of the table unit; the table right behind the last cluster.
  auto data_first = [&] {
    const std::uint32_t first = std::max<std::uint32_t>(1, unit_start / cs + (b6 & 0x03));
    const std::uint32_t room = unit_start + unit > entries ? unit_start + unit - entries : 0;
    const std::uint32_t most = std::min<std::uint32_t>(room / (cs + 2), flash_clusters);
    if (most <= first) return false;
    const std::uint32_t count = first + 1 + b5 % (most - first);
    return set(count, count, first);
  };
  // The table at a cluster inside the table unit; data from the next whole cluster on.
  auto table_first = [&] {
    if (cs <= 2) return false;
    const std::uint32_t table = unit_start + std::min(((b6 & 0x0C) >> 2) * cs, unit - cs);
    const std::uint32_t gap = (b6 & 0x30) >> 4;
    for (std::uint32_t wanted = 1 + b5 % std::max<std::uint32_t>(1, flash_clusters); wanted > 0; wanted /= 2) {
      std::uint32_t count = wanted;
      for (int round = 0; round < 32; ++round) {
        const std::uint32_t next = (table + 2 * count + entries + cs - 1) / cs + gap + wanted;
        if (next == count) break;
        count = next;
      }
      if (set(table / cs, count, count - wanted)) return true;
    }
    return false;
  };
  auto no_data = [&] {
    const std::uint32_t most = std::min<std::uint32_t>(unit > entries ? (unit - entries) / 2 : 0, flash_clusters);
    if (most == 0) return false;
    const std::uint32_t count = 1 + b5 % most;
    return set(unit_start / cs, count, count);
  };
  const bool sound = (b6 & 0x80) != 0 ? (data_first() || table_first()) : (table_first() || data_first());
  if (!sound && !no_data()) {
    g = zolt_test::kSmall;
  }
  return g;
}

class Run {
 public:
  Run(Machine &m, const emu::Geometry &g, bool faults) : m_(m), g_(g), faults_(faults) {}

  void Step(Input &in);
  void Finish();

 private:
  bool Image() const { return zolt::g_state.Image == zolt::ImageState::kComplete; }
  bool Mounted() const { return zolt::g_state.MountedFlag != 0; }
  std::uint16_t TableUnit() const {
    return static_cast<std::uint16_t>(std::uint32_t{g_.TableCluster} * g_.ClusterSize / g_.UnitBytes());
  }
  // Checks every invariant of the image against the model; returns the free data clusters.
  std::uint32_t CheckImage();
  void CheckDevice(const char *when);
  void Detect();
  void Update();
  void AfterFailedCommit(std::size_t log_from);

  Machine &m_;
  const emu::Geometry g_;
  const bool faults_;
  Files current_;            // the files the library's image should hold
  Files device_;             // the files a mount of the device would find
  bool discovered_ = false;  // a discovery found the device: its commands have a target
  bool inquired_ = false;    // an inquiry succeeded: the panel size is the device's
};

std::uint32_t Run::CheckImage() {
  if (!Image()) return 0;
  const auto &state = zolt::g_state;
  const std::uint32_t cs = g_.ClusterSize, unit = g_.UnitBytes();
  const zolt::DeviceGeometry &mg = state.MountedGeometry;
  Check(mg.ClusterSize == g_.ClusterSize && mg.ClusterCount == g_.ClusterCount && mg.UnitSizeKB == g_.UnitSizeKB &&
            mg.UnitCount == g_.UnitCount && mg.FileTableSize == g_.FileTableSize &&
            mg.TableCluster == g_.TableCluster && mg.FirstDataCluster == g_.FirstDataCluster,
        "the image is not shaped by the device's geometry");
  const std::uint8_t *image = state.SimDevice;
  const std::uint8_t *links = image + std::size_t{g_.TableCluster} * cs;
  const std::uint8_t *entries = links + 2 * std::size_t{g_.ClusterCount};
  Check(state.ClusterTable == links && state.FileTable == entries, "the tables are not where the geometry puts them");
  const std::uint8_t *flash = m_.fw->flash.data();
  auto link = [&](std::uint32_t c) { return static_cast<std::uint16_t>(links[2 * c] << 8 | links[2 * c + 1]); };
  auto unit_state = [&](std::uint32_t byte) { return state.UnitStateMap[byte / unit]; };

  // File table: live files first, in the model's order and sizes, then free slots.
  std::uint32_t live = 0;
  for (std::uint32_t i = 0; i < g_.FileTableSize; ++i) {
    const std::uint8_t *e = entries + 8 * i;
    if ((e[6] << 8 | e[7]) != 1) Violation("file entry " + std::to_string(i) + " lost its 0x0001 marker");
    if (e[0] == zolt::FILE_LIVE) {
      if (live != i) Violation("live entry " + std::to_string(i) + " stands behind a free slot");
      ++live;
    } else if (e[0] != zolt::FILE_NOTUSED) {
      Violation("file entry " + std::to_string(i) + " has status " + std::to_string(e[0]));
    }
  }
  if (live != state.TotalFileNum)
    Violation("TotalFileNum " + std::to_string(state.TotalFileNum) + " but " + std::to_string(live) + " live entries");
  if (live != current_.size())
    Violation(std::to_string(live) + " live entries where the calls leave " + std::to_string(current_.size()));

  // Chains: disjoint, inside the data clusters, one cluster per ClusterSize bytes, ending in
  // CLUSTER_END; the bytes as a read would find them are the file's, padded with 0xAA.
  std::vector<bool> used(g_.ClusterCount, false);
  for (std::uint32_t i = 0; i < live; ++i) {
    const std::uint8_t *e = entries + 8 * i;
    const std::uint32_t size = std::uint32_t{e[1]} << 16 | std::uint32_t{e[2]} << 8 | e[3];
    std::uint32_t c = std::uint32_t{e[4]} << 8 | e[5];
    const std::vector<std::uint8_t> &want = current_[i];
    if (size != want.size()) Violation("file " + std::to_string(i) + " has the size of another file");
    if (size == 0) {
      Check(c == 0, "an empty file names a cluster");
      continue;
    }
    const std::uint32_t clusters = (size + cs - 1) / cs;
    for (std::uint32_t k = 0; k < clusters; ++k) {
      if (c < g_.FirstDataCluster || c >= g_.ClusterCount)
        Violation("file " + std::to_string(i) + " reaches cluster " + std::to_string(c) + ", not a data cluster");
      if (used[c]) Violation("cluster " + std::to_string(c) + " belongs to two chains");
      used[c] = true;
      const std::size_t at = std::size_t{c} * cs;
      // A unit never read holds in the image what the device holds; a read would load it.
      const std::uint8_t source_state = unit_state(static_cast<std::uint32_t>(at));
      const std::uint8_t *bytes = (source_state == zolt::UNIT_UNLOADED ? flash : image) + at;
      const std::uint32_t n = std::min(cs, size - k * cs);
      if (!std::equal(bytes, bytes + n, want.begin() + static_cast<std::ptrdiff_t>(k) * cs))
        Violation("file " + std::to_string(i) + " does not hold its bytes in cluster " + std::to_string(c));
      if (std::any_of(bytes + n, bytes + cs, [](std::uint8_t b) { return b != 0xAA; }))
        Violation("file " + std::to_string(i) + " is not padded with 0xAA");
      if (source_state == zolt::UNIT_CLEAN && !std::equal(image + at, image + at + cs, flash + at))
        Violation("cluster " + std::to_string(c) + " differs from the device in a unit marked clean");
      const std::uint16_t next = link(c);
      if (k + 1 == clusters) {
        if (next != zolt::CLUSTER_END) Violation("file " + std::to_string(i) + " does not end in CLUSTER_END");
      } else {
        c = next;
      }
    }
  }

  // Everything no chain holds is free; below the data clusters only cluster 0 may carry the
  // CLUSTER_END that an empty file leaves there.
  std::uint32_t free_clusters = 0;
  for (std::uint32_t c = 0; c < g_.ClusterCount; ++c) {
    const std::uint16_t v = link(c);
    if (c < g_.FirstDataCluster) {
      if (v != zolt::CLUSTER_FREE && !(c == 0 && v == zolt::CLUSTER_END))
        Violation("cluster " + std::to_string(c) + " below the data clusters has link " + std::to_string(v));
    } else if (!used[c]) {
      if (v != zolt::CLUSTER_FREE) Violation("cluster " + std::to_string(c) + " is taken but belongs to no file");
      ++free_clusters;
    }
  }

  const std::uint16_t table_unit = TableUnit();
  Check(state.UnitStateMap[table_unit] != zolt::UNIT_UNLOADED, "the table unit is not loaded");
  if (state.UnitStateMap[table_unit] == zolt::UNIT_CLEAN) {
    const std::size_t from = std::size_t{g_.TableCluster} * cs;
    const std::size_t length = 2 * std::size_t{g_.ClusterCount} + 8 * std::size_t{g_.FileTableSize};
    Check(std::equal(image + from, image + from + length, flash + from),
          "the table changed but its unit is marked clean");
  }
  return free_clusters;
}

void Run::CheckDevice(const char *when) {
  const zolt_test::FlashView view = zolt_test::ReadFlash(*m_.fw, g_);
  if (!view.error.empty()) Violation(std::string(when) + ": the device's flash is damaged: " + view.error);
  if (view.files != device_) Violation(std::string(when) + ": the device does not hold the files committed");
}

void Run::Detect() {
  const std::uint8_t result = ZOLT1_Detect();
  CheckTruth(result, "ZOLT1_Detect");
  if (!faults_) Check(result == 1, "ZOLT1_Detect failed on a sound device without faults");
  if (result == 1) {
    discovered_ = inquired_ = true;
    current_ = device_;
    const std::uint32_t free_clusters = CheckImage();
    Check(zolt::g_state.FreeClusterCount == free_clusters, "a mount counted another number of free clusters");
  } else if (!Image()) {
    current_.clear();  // the table unit could not be read: there is no image to work on
  }
}

// After a failed commit the device holds one of three things, told apart by what the firmware
// carried out: the table unit written again (everything is there), the table unit erased and
// not written (no file), or neither (what it held before).
void Run::AfterFailedCommit(std::size_t log_from) {
  const std::uint16_t table_unit = TableUnit();
  bool erased = false, written = false;
  for (std::size_t i = log_from; i < m_.fw->log.size(); ++i) {
    const emu::CommandRecord &r = m_.fw->log[i];
    if (r.kind != emu::CommandRecord::kVendor || !r.ok || r.param1 != table_unit) continue;
    if (r.opcode == 1) erased = true;
    if (r.opcode == 3) written = true;
  }
  if (written) {
    device_ = current_;
    CheckDevice("after a commit whose last write went through");
  } else if (erased) {
    device_.clear();
  }
}

void Run::Update() {
  const bool image = Image();
  std::uint32_t dirty_units = 0;
  bool table_dirty = false;
  if (image) {
    for (std::uint32_t u = TableUnit(); u < g_.UnitCount; ++u)
      if (zolt::g_state.UnitStateMap[u] == zolt::UNIT_DIRTY) ++dirty_units;
    table_dirty = zolt::g_state.UnitStateMap[TableUnit()] == zolt::UNIT_DIRTY;
  }
  const std::size_t log_from = m_.fw->log.size();
  std::uint8_t written = 0xEE, dirty = 0xEE;
  const std::uint8_t result = ZOLT1_Update(&written, &dirty);
  CheckTruth(result, "ZOLT1_Update");
  if (!image) {
    Check(result == 0, "ZOLT1_Update committed without a mounted image");
    return;
  }
  if (!faults_) Check(result == 1, "ZOLT1_Update failed on a sound device without faults");
  if (result == 0) {
    AfterFailedCommit(log_from);
    return;
  }
  const std::uint32_t expect_written = dirty_units == 0 ? 0 : dirty_units - (table_dirty ? 1 : 0) + 1;
  Check(dirty == static_cast<std::uint8_t>(dirty_units), "ZOLT1_Update reported another number of dirty units");
  Check(written == static_cast<std::uint8_t>(expect_written), "ZOLT1_Update reported another number of units written");
  device_ = current_;
  CheckDevice("after a commit");
}

void Run::Step(Input &in) {
  const unsigned kinds = faults_ ? 17 : 10;
  const bool image = Image();
  switch (in.U8() % kinds) {
    case 0: Detect(); break;
    case 1: {
      const std::uint32_t capacity = std::uint32_t{g_.ClusterCount} * g_.ClusterSize;
      const std::uint8_t how = in.U8();
      const std::uint16_t raw = in.U16();
      std::uint32_t size = 0;
      switch (how % 4) {
        case 0: size = raw % 3u; break;
        case 1: size = g_.ClusterSize * (raw % 5u); break;
        case 2: size = raw % (capacity / 4 + 2); break;
        default: size = raw % (capacity + capacity / 4 + 2); break;
      }
      std::vector<std::uint8_t> bytes = zolt_test::Pattern(size, raw * 31u + how);
      const std::uint32_t free_before = CheckImage();
      const std::uint32_t needed = (size + g_.ClusterSize - 1) / g_.ClusterSize;
      const bool fits = image && Mounted() && current_.size() < g_.FileTableSize && needed <= free_before;
      const std::uint8_t result = ZOLT1_AddFile(0, bytes.data(), size);
      CheckTruth(result, "ZOLT1_AddFile");
      if (!image) Check(result == 0, "ZOLT1_AddFile worked without a mounted image");
      if (!faults_ && image) Check(result == (fits ? 1 : 0), "ZOLT1_AddFile decided otherwise than the room allows");
      if (result == 1) current_.push_back(std::move(bytes));
      break;
    }
    case 2: {
      const std::uint16_t number = static_cast<std::uint16_t>(in.U8() % (current_.size() + 2));
      std::vector<std::uint8_t> read;
      const bool ok = ReadOne(number, &read);
      if (number >= current_.size()) {
        Check(!ok, "ZOLT1_ReadFile read a file that does not exist");
      } else {
        if (!faults_) Check(ok, "ZOLT1_ReadFile failed on a sound device without faults");
        if (ok && read != current_[number]) Violation("ZOLT1_ReadFile returned other bytes than were added");
      }
      break;
    }
    case 3: {
      const std::uint16_t number = static_cast<std::uint16_t>(in.U8() % (current_.size() + 2));
      const std::uint8_t result = ZOLT1_DeleteFile(number);
      CheckTruth(result, "ZOLT1_DeleteFile");
      Check(result == ((image && number < current_.size()) ? 1 : 0), "ZOLT1_DeleteFile decided wrongly");
      if (result == 1) current_.erase(current_.begin() + number);
      break;
    }
    case 4: {
      const std::uint8_t result = ZOLT1_DeleteAll();
      CheckTruth(result, "ZOLT1_DeleteAll");
      Check(result == (image ? 1 : 0), "ZOLT1_DeleteAll decided wrongly");
      if (result == 1) current_.clear();
      break;
    }
    case 5: {
      // Files only, or free slots only: a swap that puts a free slot before a file hides the
      // files behind it, which the application is told not to do.
      const std::uint8_t a = in.U8(), b = in.U8();
      const std::size_t files = current_.size();
      if (files > 0 && (a & 0x80) == 0) {
        ZOLT1_SwapOrder(static_cast<std::uint16_t>(a % files), static_cast<std::uint16_t>(b % files));
        if (image) std::swap(current_[a % files], current_[b % files]);
      } else {
        const std::uint32_t first_free = static_cast<std::uint32_t>(files);
        const std::uint32_t span = g_.FileTableSize - first_free + 4;  // a few indices past the table
        ZOLT1_SwapOrder(static_cast<std::uint16_t>(first_free + a % span),
                        static_cast<std::uint16_t>(first_free + b % span));
      }
      break;
    }
    case 6: Update(); break;
    case 7: {
      const bool counting = image && Mounted();
      const std::uint16_t total = ZOLT1_GetTotal();
      Check(total == (counting ? current_.size() : 0u), "ZOLT1_GetTotal counted wrongly");
      break;
    }
    case 8: {
      const bool counting = image && Mounted();
      const std::uint32_t free_clusters = CheckImage();
      const std::uint32_t bytes = ZOLT1_GetFreeSpace();
      Check(bytes == (counting ? free_clusters * g_.ClusterSize : 0u), "ZOLT1_GetFreeSpace disagrees with the table");
      break;
    }
    case 9: {
      // The calls that talk to the device without touching the file system.
      const std::uint8_t which = in.U8();
      switch (which % 5) {
        case 0: {
          const std::uint8_t result = ZOLT1_GetDevice();
          CheckTruth(result, "ZOLT1_GetDevice");
          if (!faults_) Check(result == 1, "ZOLT1_GetDevice missed a present device");
          if (result == 1) discovered_ = true;
          break;
        }
        case 1: {
          const std::uint8_t result = ZOLT1_Inquiry();
          CheckTruth(result, "ZOLT1_Inquiry");
          if (!faults_ && discovered_) Check(result == 1, "ZOLT1_Inquiry failed on a present device");
          if (result == 1) inquired_ = true;
          break;
        }
        case 2: {
          const std::uint16_t value = ZOLT1_GetProtNum();
          if (!faults_ && discovered_) Check(value == g_.ProtectedNum, "ZOLT1_GetProtNum read another value");
          break;
        }
        case 3: {
          const std::uint32_t date = in.U32(), time = in.U32();
          const std::uint8_t result = ZOLT1_SetRTC(date, time);
          CheckTruth(result, "ZOLT1_SetRTC");
          if (!faults_ && discovered_) {
            Check(result == 1, "ZOLT1_SetRTC failed on a present device");
            for (int i = 0; i < 4; ++i)
              Check(m_.fw->clock[i] == static_cast<std::uint8_t>(date >> (8 * i)) &&
                        m_.fw->clock[4 + i] == static_cast<std::uint8_t>(time >> (8 * i)),
                    "the device clock holds other bytes than ZOLT1_SetRTC was given");
          }
          break;
        }
        default: {
          std::uint16_t width = 0, height = 0;
          ZOLT1_GetWH(&width, &height);
          if (!faults_ && inquired_) Check(width == g_.PanelWidth && height == g_.PanelHeight, "ZOLT1_GetWH wrong");
          break;
        }
      }
      break;
    }
    case 10: m_.host.FailIoctl(1u + in.U8() % 8u, emu::kErrorIoDevice); break;
    case 11: {
      const unsigned nth = 1u + in.U8() % 8u;
      m_.host.ShortIoctl(nth, in.U16());
      break;
    }
    case 12:
      m_.host.bridge.FailPipe(1u + in.U8() % 12u);
      m_.pipe_faults = true;
      break;
    case 13: {
      const unsigned nth = 1u + in.U8() % 12u;
      m_.host.bridge.ShortPipe(nth, in.U16());
      m_.pipe_faults = true;
      break;
    }
    case 14: {
      const std::uint8_t how = in.U8();
      m_.host.FailHeap(1u + how % 12u, (how & 0x80) != 0);
      break;
    }
    case 15: m_.fw->power_cut_after = m_.fw->flash_operations + 1 + in.U8() % 6u; break;
    default: m_.ClearFaults(); break;
  }
  m_.AfterCall();
  CheckImage();
  if (!m_.fw->violations.empty())
    Violation("unit " + std::to_string(m_.fw->violations.front().unit) + " was programmed without an erase");
}

void Run::Finish() {
  // With every fault gone, a mount must find exactly what the device is known to hold.
  m_.ClearFaults();
  const std::uint8_t result = ZOLT1_Detect();
  Check(result == 1, "ZOLT1_Detect failed once every fault was gone");
  current_ = device_;
  CheckImage();
  for (std::uint16_t n = 0; n < current_.size(); ++n) {
    std::vector<std::uint8_t> read;
    Check(ReadOne(n, &read), "a committed file cannot be read back");
    if (read != current_[n]) Violation("a committed file reads back with other bytes");
    m_.AfterCall();
  }
}

}  // namespace

// Input: flags (bit 0 bulk transport, bit 1 a near-miss viewer window, bit 2 faults), the device position,
// six geometry bytes, then one operation per byte with its arguments.
int RunInvariant(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t flags = in.U8();
  const std::uint8_t position = in.U8();
  const emu::Geometry g = MakeGeometry(in);
  if (std::getenv("ZOLT_FUZZ_TRACE") != nullptr)
    std::fprintf(stderr,
                 "geometry: ClusterSize %u ClusterCount %u UnitSizeKB %u UnitCount %u FileTableSize %u "
                 "TableCluster %u FirstDataCluster %u\n",
                 g.ClusterSize, g.ClusterCount, g.UnitSizeKB, g.UnitCount, g.FileTableSize, g.TableCluster,
                 g.FirstDataCluster);

  Machine m;
  m.Reset((flags & 0x01) != 0, (flags & 0x02) != 0);
  m.fw = std::make_shared<emu::Firmware>(g);  // erased, answering with exactly this geometry
  m.drive = position % 4;
  m.Attach();
  m.Load();

  Run run(m, g, (flags & 0x04) != 0);
  for (int step = 0; step < kMaxOperations && !in.Done(); ++step) run.Step(in);
  run.Finish();

  m.Unload();
  m.CheckReleased();
  m.CheckBridgeProtocol();
  return 0;
}

}  // namespace zolt_fuzz
