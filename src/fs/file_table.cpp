#include <algorithm>
#include <cstring>

#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

// Entry indices come from loops bounded by FileTableSize; the guard only keeps a slip from
// reaching past the table.
void LoadFileEntry(std::uint16_t index) {
  if (index >= Geo().FileTableSize) return;
  const std::uint8_t *e = g_state.FileTable + kEntryBytes * index;
  FileEntry &entry = g_state.CurrentEntry;
  entry.status = e[kEntryStatus];
  entry.size = wire::LoadBE24(e + kEntrySize);
  entry.first_cluster = wire::LoadBE16(e + kEntryFirstCluster);
  entry.REVERSED = wire::LoadBE16(e + kEntryReversed);
}

void StoreFileEntry(std::uint16_t index) {
  MarkTableDirty();
  if (index >= Geo().FileTableSize) return;
  std::uint8_t *e = g_state.FileTable + kEntryBytes * index;
  const FileEntry &entry = g_state.CurrentEntry;
  e[kEntryStatus] = entry.status;
  wire::StoreBE24(e + kEntrySize, entry.size);
  wire::StoreBE16(e + kEntryFirstCluster, entry.first_cluster);
  wire::StoreBE16(e + kEntryReversed, entry.REVERSED);
}

void RotateEntryTo(std::uint16_t from, std::uint16_t to) {
  MarkTableDirty();
  if (to <= from || to >= Geo().FileTableSize) return;
  std::uint8_t *base = g_state.FileTable;
  std::uint8_t moving[kEntryBytes];
  std::memcpy(moving, base + kEntryBytes * from, kEntryBytes);
  std::memmove(base + kEntryBytes * from, base + kEntryBytes * (from + 1), kEntryBytes * (to - from));
  std::memcpy(base + kEntryBytes * to, moving, kEntryBytes);
}

std::int32_t FindFile(std::uint16_t number) {
  LibraryState::FileLookup &last = g_state.LastLookup;
  std::uint32_t live = 0;
  std::uint32_t j = 0;
  // Behind the last file found, a scan from entry 0 has passed only live entries, loaded each
  // and traced nothing: resuming there loads, traces and finds what it would.
  if (last.valid && number >= last.number) {
    live = last.number;
    j = last.index;
  }
  bool traced = false;
  for (; j < Geo().FileTableSize; ++j) {
    LoadFileEntry(static_cast<std::uint16_t>(j));
    switch (g_state.CurrentEntry.status) {
      case FILE_NOTUSED: Trace("FileNO[%d] NOTUSED", j); return -1;
      case FILE_DELETED:
        Trace("FileNO[%d] DELETED", j);
        traced = true;
        break;
      case FILE_LIVE:
        if (live == number) {
          // A scan that traced lines on its way must trace them again next time.
          if (!traced) last = {true, number, static_cast<std::uint16_t>(j)};
          return static_cast<std::int32_t>(j);
        }
        ++live;
        break;
      default:
        Trace("FileNO[%d] LIVE", j);
        traced = true;
        break;
    }
  }
  return -1;
}

namespace {

std::uint8_t *EntryAt(std::uint32_t index) { return g_state.FileTable + kEntryBytes * index; }

// a may equal b.
void SwapEntries(std::uint32_t a, std::uint32_t b) {
  std::uint8_t held[kEntryBytes];
  std::memcpy(held, EntryAt(a), kEntryBytes);
  std::memmove(EntryAt(a), EntryAt(b), kEntryBytes);
  std::memcpy(EntryAt(b), held, kEntryBytes);
}

// The REVERSED field of a released entry is known to become 1, so until then it carries the
// entry's place in the order of release.
std::uint32_t RankAt(std::uint32_t index) { return wire::LoadBE16(EntryAt(index) + kEntryReversed); }
void SetRank(std::uint32_t index, std::uint32_t rank) {
  wire::StoreBE16(EntryAt(index) + kEntryReversed, static_cast<std::uint16_t>(rank));
}

// Moves the entries released by the count scan to where releasing them one at a time, each
// exchanged forward until the first free slot behind it has come down, leaves them. Worked out
// once: every released entry travels behind the first free slot F that follows the whole
// scanned part, and each later one lands right behind F, in front of the earlier ones. So the
// table ends as
//   [kept scanned entries][unscanned entries up to F][F][released, last first][rest]
// and, when the table held no free slot, the first released entry (moved to the last index)
// plays F:
//   [kept scanned entries][unscanned entries][first released][released, last first]
// `stop` is where the scan ended (the table size if it ran through), `released` how many it
// released; each released entry already reads FILE_NOTUSED and carries its rank. Every step is
// one pass, so the whole move is linear in the table size.
void MoveReleasedEntries(std::uint32_t stop, std::uint32_t released) {
  const std::uint32_t size = Geo().FileTableSize;
  // The scanned part held no free slot, so within it FILE_NOTUSED marks exactly the released
  // entries. The kept ones close up in order; the released gather behind them, shuffled.
  std::uint32_t kept = 0;
  for (std::uint32_t r = 0; r < stop; ++r) {
    if (EntryAt(r)[kEntryStatus] == FILE_NOTUSED) continue;
    if (r != kept) SwapEntries(r, kept);
    ++kept;
  }
  std::uint32_t free_slot = stop;
  while (free_slot < size && EntryAt(free_slot)[kEntryStatus] != FILE_NOTUSED) ++free_slot;
  const bool have_free_slot = free_slot < size;
  const std::uint32_t end = have_free_slot ? free_slot + 1 : size;
  std::rotate(EntryAt(kept), EntryAt(stop), EntryAt(end));

  const std::uint32_t block = end - released;
  auto place = [&](std::uint32_t rank) {
    if (have_free_slot) return block + released - 1 - rank;
    return rank == 0 ? block : block + released - rank;
  };
  for (std::uint32_t i = block; i < end; ++i) {
    for (std::uint32_t target = place(RankAt(i)); target != i; target = place(RankAt(i))) SwapEntries(i, target);
  }
  for (std::uint32_t i = block; i < end; ++i) SetRank(i, 1);
  MarkTableDirty();
}

bool DeleteAllEntries() {
  const std::uint16_t table_unit = TableUnit();
  // Nothing in the units behind the table belongs to a file any more; they hold erased bytes
  // (or the device's) in the image, never stale host memory.
  for (std::uint32_t u = std::uint32_t{table_unit} + 1; u < Geo().UnitCount; ++u) g_state.UnitStateMap[u] = UNIT_CLEAN;
  g_state.UnitStateMap[table_unit] = UNIT_DIRTY;
  for (std::uint32_t i = 0; i < Geo().FileTableSize; ++i) {
    g_state.CurrentEntry.status = FILE_NOTUSED;
    g_state.CurrentEntry.REVERSED = 1;
    StoreFileEntry(static_cast<std::uint16_t>(i));
  }
  g_state.TotalFileNum = 0;
  for (std::uint32_t c = 0; c < Geo().ClusterCount; ++c) SetClusterLink(static_cast<std::uint16_t>(c), CLUSTER_FREE);
  return true;
}

}  // namespace

std::uint16_t Fs_GetTotal() {
  Trace("");
  Trace(">>>'ZOLT1_GetTotal'>>>");
  if (!HaveImage(ImageNeed::kCompleteAndMounted)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  ForgetLookup();  // the count looks at the table afresh; so must the next lookup
  g_state.TotalFileNum = 0;
  std::uint32_t counter = 0;
  std::uint32_t released = 0;
  std::uint32_t j = 0;
  for (; j < Geo().FileTableSize; ++j) {
    LoadFileEntry(static_cast<std::uint16_t>(j));
    FileEntry &entry = g_state.CurrentEntry;
    if (entry.REVERSED != 1) {
      // Named by the place it will have once the released entries ahead of it have moved.
      Trace("FileTable[%d].REVERSED != KQ, goto DeleteAll()", j - released);
      break;
    }
    if (entry.status == FILE_NOTUSED) break;
    if (entry.status == FILE_DELETED) {
      // Released where it stands; all released entries move to their places in one go below.
      ClearClusterChain(entry.first_cluster);
      entry.status = FILE_NOTUSED;
      entry.REVERSED = 1;
      StoreFileEntry(static_cast<std::uint16_t>(j));
      SetRank(j, released++);
      continue;
    }
    if (entry.status == FILE_LIVE) ++counter;
  }
  if (released != 0) {
    MoveReleasedEntries(j, released);
    // The scan's last look was at the entry it stopped on, at the place the kept entries end.
    LoadFileEntry(static_cast<std::uint16_t>(j - released));
  }
  if (counter == 0) Fs_DeleteAll();
  g_state.TotalFileNum = static_cast<std::uint16_t>(counter);
  Trace("TotalFileNum = %d", g_state.TotalFileNum);
  return g_state.TotalFileNum;
}

bool Fs_DeleteFile(std::uint16_t file_number) {
  Trace("");
  Trace(">>>'ZOLT1_DeleteFile' [%d]>>>", file_number);
  if (!HaveImage(ImageNeed::kComplete)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  const std::int32_t found = FindFile(file_number);
  if (found < 0) return 0;
  const auto j = static_cast<std::uint16_t>(found);
  MarkTableDirty();
  ClearClusterChain(g_state.CurrentEntry.first_cluster);
  g_state.CurrentEntry.status = FILE_NOTUSED;
  g_state.CurrentEntry.REVERSED = 1;
  StoreFileEntry(j);
  // The freed entry goes behind the remaining files, which keep their order.
  if (std::uint32_t{j} + 1 < g_state.TotalFileNum)
    RotateEntryTo(j, static_cast<std::uint16_t>(g_state.TotalFileNum - 1));
  --g_state.TotalFileNum;
  return 1;
}

bool Fs_DeleteAll() {
  Trace("");
  Trace(">>>'ZOLT1_DeleteAll'>>>");
  if (!HaveImage(ImageNeed::kComplete)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  return DeleteAllEntries();
}

void Fs_SwapOrder(std::uint16_t index_a, std::uint16_t index_b) {
  if (!HaveImage(ImageNeed::kComplete) || index_a >= Geo().FileTableSize || index_b >= Geo().FileTableSize) return;
  const std::uint8_t *a = g_state.FileTable + kEntryBytes * index_a;
  const std::uint8_t *b = g_state.FileTable + kEntryBytes * index_b;
  // A free slot moved in front of a file ends every scan before that file: the files behind it
  // are lost to the count, and in front of the first one the next count formats the table.
  if (a[0] == FILE_NOTUSED || b[0] == FILE_NOTUSED) {
    Trace("SwapOrder(%d, %d) refused: FileTable[%d] is not in use.", index_a, index_b,
          a[0] == FILE_NOTUSED ? index_a : index_b);
    return;
  }
  SwapEntries(index_a, index_b);
  MarkTableDirty();
}

}  // namespace zolt
