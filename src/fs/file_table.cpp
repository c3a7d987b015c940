#include <cstring>

#include "frame/trace.h"
#include "fs/fs.h"
#include "zoltapi.h"

namespace zolt {

// Entry indices come from loops bounded by FileTableSize; the guard only keeps a slip from
// reaching past the table.
void LoadFileEntry(std::uint16_t index) {
  if (index >= Geo().FileTableSize) return;
  const std::uint8_t *e = g_state.FileTable + kEntryBytes * index;
  FileEntry &entry = g_state.CurrentEntry;
  entry.status = e[0];
  entry.size = (std::uint32_t{e[1]} << 16) | (std::uint32_t{e[2]} << 8) | e[3];
  entry.first_cluster = static_cast<std::uint16_t>(e[4] * 256 + e[5]);
  entry.REVERSED = static_cast<std::uint16_t>(e[6] * 256 + e[7]);
}

void StoreFileEntry(std::uint16_t index) {
  MarkTableDirty();
  if (index >= Geo().FileTableSize) return;
  std::uint8_t *e = g_state.FileTable + kEntryBytes * index;
  const FileEntry &entry = g_state.CurrentEntry;
  e[0] = entry.status;
  e[1] = static_cast<std::uint8_t>(entry.size >> 16);
  e[2] = static_cast<std::uint8_t>(entry.size >> 8);
  e[3] = static_cast<std::uint8_t>(entry.size);
  e[4] = static_cast<std::uint8_t>(entry.first_cluster >> 8);
  e[5] = static_cast<std::uint8_t>(entry.first_cluster);
  e[6] = static_cast<std::uint8_t>(entry.REVERSED >> 8);
  e[7] = static_cast<std::uint8_t>(entry.REVERSED);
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
  std::uint32_t live = 0;
  for (std::uint32_t j = 0; j < Geo().FileTableSize; ++j) {
    LoadFileEntry(static_cast<std::uint16_t>(j));
    switch (g_state.CurrentEntry.status) {
      case FILE_NOTUSED:
        Trace("FileNO[%d] NOTUSED", j);
        return -1;
      case FILE_DELETED:
        Trace("FileNO[%d] DELETED", j);
        break;
      case FILE_LIVE:
        if (live == number) return static_cast<std::int32_t>(j);
        ++live;
        break;
      default:
        Trace("FileNO[%d] LIVE", j);
        break;
    }
  }
  return -1;
}

namespace {

// Releases the deleted entry at j and moves it behind the entries that follow, up to and
// including the first free slot: the place where exchanging it forward one step at a time,
// until a free slot has come down, would leave it.
void ReleaseDeletedEntry(std::uint16_t j) {
  ClearClusterChain(g_state.CurrentEntry.first_cluster);
  g_state.CurrentEntry.status = FILE_NOTUSED;
  g_state.CurrentEntry.REVERSED = 1;
  StoreFileEntry(j);

  const std::uint32_t size = Geo().FileTableSize;
  std::uint32_t to = j;
  while (to + 1 < size) {
    ++to;
    if (g_state.FileTable[kEntryBytes * to] == FILE_NOTUSED) break;
  }
  if (std::uint32_t{j} + 1 < size) RotateEntryTo(j, static_cast<std::uint16_t>(to));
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
}  // namespace zolt

using namespace zolt;

extern "C" ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetTotal(void) {
  Trace("");
  Trace(">>>'ZOLT1_GetTotal'>>>");
  if (g_state.MountedFlag == 0 || !HaveImage()) {
    Trace("No ZOLT1 device");
    return 0;
  }
  g_state.TotalFileNum = 0;
  std::uint32_t counter = 0;
  std::uint32_t j = 0;
  while (j < Geo().FileTableSize) {
    LoadFileEntry(static_cast<std::uint16_t>(j));
    const FileEntry &entry = g_state.CurrentEntry;
    if (entry.REVERSED != 1) {
      Trace("FileTable[%d].REVERSED != KQ, goto DeleteAll()", j);
      break;
    }
    if (entry.status == FILE_NOTUSED) break;
    if (entry.status == FILE_DELETED) {
      ReleaseDeletedEntry(static_cast<std::uint16_t>(j));
      continue;  // index j now holds the entry that moved down
    }
    if (entry.status == FILE_LIVE) ++counter;
    ++j;
  }
  if (counter == 0) ZOLT1_DeleteAll();
  g_state.TotalFileNum = static_cast<std::uint16_t>(counter);
  Trace("TotalFileNum = %d", g_state.TotalFileNum);
  return g_state.TotalFileNum;
}

extern "C" ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteFile(uint16_t file_number) {
  Trace("");
  Trace(">>>'ZOLT1_DeleteFile' [%d]>>>", file_number);
  if (!HaveImage()) {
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
  if (std::uint32_t{j} + 1 < g_state.TotalFileNum) RotateEntryTo(j, static_cast<std::uint16_t>(g_state.TotalFileNum - 1));
  --g_state.TotalFileNum;
  return 1;
}

extern "C" ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteAll(void) {
  Trace("");
  Trace(">>>'ZOLT1_DeleteAll'>>>");
  if (!HaveImage()) {
    Trace("No ZOLT1 device");
    return 0;
  }
  return DeleteAllEntries() ? 1 : 0;
}

extern "C" ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_SwapOrder(uint16_t index_a, uint16_t index_b) {
  if (!HaveImage() || index_a >= Geo().FileTableSize || index_b >= Geo().FileTableSize) return;
  std::uint8_t *a = g_state.FileTable + kEntryBytes * index_a;
  std::uint8_t *b = g_state.FileTable + kEntryBytes * index_b;
  std::uint8_t held[kEntryBytes];
  std::memcpy(held, a, kEntryBytes);
  std::memmove(a, b, kEntryBytes);
  std::memcpy(b, held, kEntryBytes);
  MarkTableDirty();
}
