#include <cstring>

#include "frame/heap.h"
#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

namespace {

// Gives back the clusters an unfinished add took: the newest still holds CLUSTER_CLAIMED.
void ReleaseTaken(std::uint16_t first, std::uint16_t previous) {
  if (first == 0) return;
  SetClusterLink(previous, CLUSTER_END);
  ClearClusterChain(first);
}

}  // namespace

bool Fs_AddFile(const std::uint8_t *data, std::uint32_t size) {
  Trace("");
  Trace(">>>'ZOLT1_AddFile'>>>");
  if (!HaveImage(ImageNeed::kComplete)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  if (data == nullptr && size != 0) {
    Trace("No data for a file of %u bytes, file not added.", size);
    return 0;
  }
  // Refuse before anything changes: the entry would land outside the table, or its 24-bit
  // size field would store another size than the file's.
  if (g_state.TotalFileNum >= Geo().FileTableSize) {
    Trace("File table full (%d entries), file not added.", Geo().FileTableSize);
    return 0;
  }
  if (size > kMaxFileSize) {
    Trace("File too large: %u bytes (at most %u), file not added.", size, kMaxFileSize);
    return 0;
  }
  const std::uint32_t cluster_size = Geo().ClusterSize;
  auto *buffer = static_cast<std::uint8_t *>(HeapAllocate(cluster_size));
  if (buffer == nullptr) {
    Trace("Cluster buffer of %u bytes not available, file not added.", cluster_size);
    return 0;
  }

  std::uint32_t remaining = size;
  std::uint16_t first = 0, previous = 0;
  std::uint32_t k = 0;
  std::uint32_t cursor = 0;  // every cluster below it was found in use during this add
  while (remaining != 0) {
    const std::uint16_t c = GetFreeCluster(&cursor);
    if (c == kNoFreeCluster) {
      ReleaseTaken(first, previous);
      Trace("there's no free cluster");
      HeapRelease(buffer);
      return 0;
    }
    const std::uint8_t *source = data + std::size_t{k} * cluster_size;
    std::uint32_t n = cluster_size;
    if (remaining <= cluster_size) {
      // The last cluster is padded with 0xAA behind the file's end.
      n = remaining;
      std::memcpy(buffer, source, n);
      std::memset(buffer + n, 0xAA, cluster_size - n);
      source = buffer;
    }
    // A copy a cluster. One copy of a run of clusters that follow each other measured slower on
    // the benchmarks' machine, most likely because the C library moves a block that large with a
    // string instruction and a cluster with its vector loop.
    if (!Cluster_Write(c, source)) {
      ReleaseTaken(first, previous);
      Trace("Cluster_Write[%d] failed, file not added.", c);
      HeapRelease(buffer);
      return 0;
    }
    if (first == 0) {
      first = c;
      // What every link of this add changes, marked once rather than twice a cluster.
      MarkTableDirty();
    }
    StoreClusterLink(c, CLUSTER_CLAIMED);
    if (previous != 0) StoreClusterLink(previous, c);
    remaining -= n;
    ++k;
    previous = c;
  }
  SetClusterLink(previous, CLUSTER_END);

  FileEntry &entry = g_state.CurrentEntry;
  entry.status = FILE_LIVE;
  entry.size = size;
  entry.first_cluster = first;
  entry.REVERSED = 1;
  StoreFileEntry(g_state.TotalFileNum);
  Trace("add file no[%d], size = %d", g_state.TotalFileNum, size);
  ++g_state.TotalFileNum;
  HeapRelease(buffer);
  return 1;
}

bool Fs_ReadFile(std::uint16_t file_number, std::uint8_t **block, std::uint32_t *size) {
  Trace("");
  Trace(">>>'ZOLT1_ReadFile'>>>");
  if (!HaveImage(ImageNeed::kComplete)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  if (block == nullptr || size == nullptr) {
    Trace("the block and size pointers must not be null.");
    return 0;
  }
  if (*block != nullptr) {
    Trace("the buffer must be empty.");
    return 0;
  }
  if (FindFile(file_number) < 0) {
    Trace("'ZOLT1_ReadFile' error!");
    return 0;
  }
  const std::uint32_t file_size = g_state.CurrentEntry.size;
  const std::uint32_t cluster_size = Geo().ClusterSize;
  std::uint32_t clusters = file_size / cluster_size + (file_size % cluster_size != 0 ? 1 : 0);

  auto *out = static_cast<std::uint8_t *>(HeapAllocate(file_size));
  if (out == nullptr) {
    Trace("Read buffer of %u bytes not available.", file_size);
    return 0;
  }

  std::uint16_t c = g_state.CurrentEntry.first_cluster;
  std::uint32_t position = 0;
  while (clusters != 0) {
    const std::uint32_t missing = file_size - position;
    // Straight into the block, the last cluster's part too.
    const bool whole = missing >= cluster_size;
    const std::uint8_t *source = ClusterToRead(c);
    if (source == nullptr) {
      // The unit could not be read: what the image holds there is not the file's.
      HeapRelease(out);
      Trace("'ZOLT1_ReadFile' error!");
      return 0;
    }
    const std::uint32_t n = whole ? cluster_size : missing;
    std::memcpy(out + position, source, n);
    position += n;
    --clusters;
    const std::uint16_t next = GetClusterLink(c);
    if (!IsLink(next) || clusters == 0 || next >= Geo().ClusterCount) break;
    c = next;
  }

  // Only what the chain did not cover is cleared: zeroing the whole block first would cost a
  // pass over every byte the copy overwrites anyway.
  std::memset(out + position, 0, file_size - position);
  *block = out;
  *size = file_size;
  Trace("FileNO = %d, Size = %d", file_number, file_size);
  return 1;
}

void Fs_FreeBuffer(std::uint8_t *block) {
  Trace("Free(0x%08X).", PointerValue(block));
  HeapRelease(block);
}

std::uint32_t Fs_GetFreeSpace() {
  Trace("");
  Trace(">>>'ZOLT1_GetFreeSpace'>>>");
  if (!HaveImage(ImageNeed::kCompleteAndMounted)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  std::uint32_t free_clusters = 0;
  for (std::uint32_t c = Geo().FirstDataCluster; c < Geo().ClusterCount; ++c)
    if (GetClusterLink(static_cast<std::uint16_t>(c)) == CLUSTER_FREE) ++free_clusters;
  g_state.FreeClusterCount = static_cast<std::uint16_t>(free_clusters);
  const std::uint32_t bytes = std::uint32_t{g_state.FreeClusterCount} * Geo().ClusterSize;
  Trace("---'FreeSpace:%d---", bytes);
  return bytes;
}

bool Fs_GetFileSize(std::uint16_t file_number, std::uint32_t *size) {
  Trace("");
  Trace(">>>'ZOLT1_GetFileSize'>>>");
  if (!HaveImage(ImageNeed::kComplete)) {
    Trace("No ZOLT1 device");
    return 0;
  }
  if (size == nullptr) {
    Trace("the size pointer must not be null.");
    return 0;
  }
  // The scan of ZOLT1_ReadFile, with its lines, so that sizing a file leaves the library as
  // reading it would (CurrentEntry included), only without the file's units.
  if (FindFile(file_number) < 0) {
    Trace("'ZOLT1_GetFileSize' error!");
    return 0;
  }
  *size = g_state.CurrentEntry.size;
  Trace("FileNO = %d, Size = %d", file_number, *size);
  return 1;
}

}  // namespace zolt
