// The table check: whether the mounted cluster and file tables are sound enough to edit. It reads
// the table area only (no file data, no device command) and changes nothing, CurrentEntry
// included, so running it before an edit leaves the edit exactly as it would have been.
#include <cstring>

#include "device/wire.h"
#include "frame/heap.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

namespace {

struct RawEntry {
  std::uint8_t status;
  std::uint32_t size;
  std::uint16_t first_cluster;
  std::uint16_t REVERSED;
};

RawEntry EntryAt(std::uint32_t index) {
  const std::uint8_t *e = g_state.FileTable + kEntryBytes * index;
  return {e[kEntryStatus], wire::LoadBE24(e + kEntrySize), wire::LoadBE16(e + kEntryFirstCluster),
          wire::LoadBE16(e + kEntryReversed)};
}

bool IsDataCluster(std::uint32_t c) { return c >= Geo().FirstDataCluster && c < Geo().ClusterCount; }

class Checker {
 public:
  // owner[c]: 1 + the index of the entry whose chain holds data cluster c, 0 for none.
  explicit Checker(std::uint16_t *owner) : owner_(owner) {}

  template <typename... Args>
  void Problem(const char *format, const Args &...args) {
    Trace(format, args...);
    ++problems_;
  }
  std::uint32_t Problems() const { return problems_; }

  // Walks the chain of the live entry at `index` (file `file`), claiming each cluster for it.
  // Every cluster is claimed once, so all chains together take at most one step per cluster.
  void Chain(std::uint32_t index, std::uint32_t file, const RawEntry &e) {
    const std::uint32_t cluster_size = Geo().ClusterSize;
    const std::uint32_t needed = e.size / cluster_size + (e.size % cluster_size != 0 ? 1 : 0);
    if (e.first_cluster == 0 && needed == 0) return;  // an empty file holds no cluster
    std::uint32_t c = e.first_cluster;
    if (!IsDataCluster(c)) {
      Problem("FileTable[%d] file %d: chain starts at cluster %d, not a data cluster", index, file, c);
      return;
    }
    const auto mine = static_cast<std::uint16_t>(index + 1);
    std::uint32_t length = 0;
    std::uint32_t previous = c;
    for (;;) {
      if (owner_[c] == mine) {
        Problem("FileTable[%d] file %d: cluster %d links back to cluster %d", index, file, previous, c);
        return;
      }
      if (owner_[c] != 0) {
        Problem("FileTable[%d] file %d: cluster %d is also in the chain of FileTable[%d]", index, file, c,
                owner_[c] - 1);
        return;
      }
      owner_[c] = mine;
      ++length;
      const std::uint16_t next = GetClusterLink(static_cast<std::uint16_t>(c));
      if (next == CLUSTER_END) break;
      if (next == CLUSTER_FREE) {
        // A cluster marked free inside a file: the next add takes it and overwrites the file.
        Problem("FileTable[%d] file %d: cluster %d is marked free, the chain has no end", index, file, c);
        return;
      }
      if (!IsDataCluster(next)) {
        Problem("FileTable[%d] file %d: cluster %d links to %d, not a data cluster", index, file, c, next);
        return;
      }
      previous = c;
      c = next;
    }
    if (length != needed)
      Problem("FileTable[%d] file %d: chain of %d clusters ends at cluster %d, size %d needs %d", index, file, length,
              c, e.size, needed);
  }

 private:
  std::uint16_t *owner_;
  std::uint32_t problems_ = 0;
};

}  // namespace

bool TableHoldsFiles() {
  for (std::uint32_t i = 0; i < Geo().FileTableSize; ++i) {
    const std::uint8_t status = g_state.FileTable[kEntryBytes * i];
    if (status != FILE_NOTUSED && status != FILE_DELETED) return true;
  }
  return false;
}

bool CheckTables(std::uint32_t *problems) {
  const DeviceGeometry &g = Geo();
  const std::uint32_t owner_bytes = std::uint32_t{g.ClusterCount} * 2u;
  auto *owner = static_cast<std::uint16_t *>(HeapAllocate(owner_bytes == 0 ? 1 : owner_bytes));
  if (owner == nullptr) {
    Trace("Table check needs %u bytes, not available.", owner_bytes);
    return false;
  }
  std::memset(owner, 0, owner_bytes);
  Checker check(owner);

  if (g_state.MountFormattedFiles)
    check.Problem("FileTable formatted by the last mount although it held files: a commit erases them");

  // The entries every scan of the library looks at: those in front of the first free slot.
  std::uint32_t file = 0;
  std::uint32_t i = 0;
  for (; i < g.FileTableSize; ++i) {
    const RawEntry e = EntryAt(i);
    if (e.status == FILE_NOTUSED) break;
    if (e.REVERSED != 1) check.Problem("FileTable[%d]: REVERSED is %d, not 1: the count stops here", i, e.REVERSED);
    if (e.status == FILE_DELETED) continue;
    if (e.status != FILE_LIVE) {
      check.Problem("FileTable[%d]: status %d is none the library knows", i, e.status);
      continue;
    }
    check.Chain(i, file, e);
    ++file;
  }
  // Behind it every entry is free once the library has tidied the table; a file there is
  // hidden from every scan, and its clusters stay taken.
  for (std::uint32_t free_slot = i++; i < g.FileTableSize; ++i)
    if (EntryAt(i).status == FILE_LIVE)
      check.Problem("FileTable[%d]: a file behind the free slot FileTable[%d], hidden from every scan", i, free_slot);

  // What the cluster table claims against what the chains hold: a data cluster in use outside
  // every chain is lost to the free space for good.
  std::uint32_t in_use = 0, lost = 0, first_lost = 0;
  for (std::uint32_t c = g.FirstDataCluster; c < g.ClusterCount; ++c) {
    if (GetClusterLink(static_cast<std::uint16_t>(c)) == CLUSTER_FREE) continue;
    ++in_use;
    if (owner[c] == 0 && lost++ == 0) first_lost = c;
  }
  if (lost != 0)
    check.Problem("ClusterTable: %d data clusters in use, %d of them in no chain, the first cluster %d", in_use, lost,
                  first_lost);

  HeapRelease(owner);
  *problems = check.Problems();
  Trace("Table problems = %d", *problems);
  return true;
}

bool Fs_CheckTable(std::uint32_t *problems) {
  Trace("");
  Trace(">>>'ZOLT1_CheckTable'>>>");
  std::uint32_t found = 0;
  bool checked = false;
  if (!HaveImage(ImageNeed::kComplete))
    Trace("No ZOLT1 device");
  else
    checked = CheckTables(&found);
  if (problems != nullptr) *problems = found;
  return checked && found == 0;
}

}  // namespace zolt
