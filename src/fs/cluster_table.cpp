#include "frame/trace.h"
#include "fs/fs.h"

namespace zolt {

// A damaged table can name clusters that do not exist; such a number reads as the end of a
// chain and is never written, so no access leaves the table.
std::uint16_t GetClusterLink(std::uint16_t cluster) {
  if (cluster >= Geo().ClusterCount) return CLUSTER_END;
  return wire::LoadBE16(g_state.ClusterTable + 2 * std::size_t{cluster});
}

void StoreClusterLink(std::uint16_t cluster, std::uint16_t value) {
  if (cluster >= Geo().ClusterCount) return;
  if (value == CLUSTER_FREE && cluster < g_state.FreeSearchFrom) g_state.FreeSearchFrom = cluster;
  wire::StoreBE16(g_state.ClusterTable + 2 * std::size_t{cluster}, value);
}

void SetClusterLink(std::uint16_t cluster, std::uint16_t value) {
  MarkTableDirty();
  StoreClusterLink(cluster, value);
}

std::uint16_t GetFreeCluster(std::uint32_t *cursor) {
  Trace(">>>'GetFreeCluster'>>>");
  std::uint32_t c = *cursor > Geo().FirstDataCluster ? *cursor : Geo().FirstDataCluster;
  if (c < g_state.FreeSearchFrom) c = g_state.FreeSearchFrom;
  for (; c < Geo().ClusterCount; ++c) {
    if (GetClusterLink(static_cast<std::uint16_t>(c)) == CLUSTER_FREE) {
      // The caller takes this cluster before it searches again, so the next search need not
      // look at it once more. Whether it keeps it is not known yet: the search from outside
      // this add starts at it.
      *cursor = c + 1;
      g_state.FreeSearchFrom = c;
      return static_cast<std::uint16_t>(c);
    }
  }
  *cursor = c;
  return kNoFreeCluster;
}

void ClearClusterChain(std::uint16_t first) {
  Trace(">>>'Clear Cluster Chain'>>>");
  if (Geo().FirstDataCluster >= Geo().ClusterCount) return;
  std::uint32_t limit = Geo().ClusterCount - Geo().FirstDataCluster;
  std::uint16_t cur = first;
  while (limit-- > 0 && cur < Geo().ClusterCount) {
    const std::uint16_t next = GetClusterLink(cur);
    SetClusterLink(cur, CLUSTER_FREE);
    cur = next;
    if (!IsLink(cur)) break;
  }
}

}  // namespace zolt
