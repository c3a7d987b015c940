// The file system's operations held against a plain rendering of the same algorithms, written
// the slow, obvious way: every free-cluster search starts again at FirstDataCluster, and every
// released file-table entry travels by one exchange of neighbours per place. Both run the same
// random operations on the same random devices and must agree on everything a caller or the
// device can see: results, the whole image, the unit states, CurrentEntry, the counters, the
// blocks handed out and every trace line.
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "fixture.h"

namespace zolt_test {
namespace {

using zolt::g_state;

std::string Num(std::uint32_t v) { return std::to_string(v); }

// The reference: its own image, unit map and scratch entry, fed from the same device flash.
// Where the algorithms leave a choice to the implementer (a cluster number outside the table,
// an index outside the file table, a full table) it makes the library's choice.
class Reference {
 public:
  // The geometry is copied, the flash is only referred to, so the vector passed in must outlive
  // the Reference. RunCase hands over fw->flash itself, and both sides load their units from the
  // same bytes.
  Reference(const emu::Geometry &g, const std::vector<std::uint8_t> &device) : g_(g), device_(device) {}

  std::vector<std::uint8_t> image, units;
  zolt::FileEntry current{};
  std::uint16_t total = 0, free_count = 0;
  std::vector<std::string> lines;

  // Mount from the moment the image exists (erased bytes, every unit unloaded).
  void Mount() {
    // Order matters here: the offsets table_ and files_ and the loaded table unit must be in place
    // before GetTotal reads an entry. With 512-byte clusters, TableCluster 1 and ClusterCount 128,
    // the links start at 512 and the entries at 512 + 2 * 128 = 768.
    image.assign(std::size_t{UnitBytes()} * g_.UnitCount, 0xFF);
    units.assign(g_.UnitCount, zolt::UNIT_UNLOADED);
    table_ = std::size_t{g_.TableCluster} * g_.ClusterSize;
    files_ = table_ + 2 * std::size_t{g_.ClusterCount};
    LoadUnit(TableUnit());
    GetTotal();
    free_count = static_cast<std::uint16_t>(GetFreeSpace() / g_.ClusterSize);
  }

  std::uint8_t *Entry(std::uint32_t i) { return image.data() + files_ + 8 * std::size_t{i}; }

  // Counts live entries from the front and closes gaps on the way. A free entry or a marker other
  // than 1 ends the walk, a foreign status keeps its place and is not counted, and a count of zero
  // wipes the table through DeleteAll, which also happens when FileTableSize is 0 or the first
  // entry has a bad marker.
  std::uint16_t GetTotal() {
    T("");
    T(">>>'ZOLT1_GetTotal'>>>");
    total = 0;
    std::uint32_t counter = 0;
    std::uint32_t j = 0;
    while (j < g_.FileTableSize) {
      LoadFileEntry(j);
      if (current.REVERSED != 1) {
        T("FileTable[" + Num(j) + "].REVERSED != KQ, goto DeleteAll()");
        break;
      }
      if (current.status == zolt::FILE_NOTUSED) break;
      if (current.status == zolt::FILE_DELETED) {
        ClearClusterChain(current.first_cluster);
        current.status = zolt::FILE_NOTUSED;
        current.REVERSED = 1;
        StoreFileEntry(j);
        // The freed entry sinks by one place per exchange until the entry moved up in its stead is
        // itself free. From live, deleted, live, live, free with j = 1 this gives live, live,
        // live, free, free. Index j is then read again, because it now holds a different entry;
        // each pass uses up one deleted entry, so the walk ends.
        for (std::uint32_t k = j; k + 1 < g_.FileTableSize; ++k) {
          Exchange(k, k + 1);
          LoadFileEntry(k);
          if (current.status == zolt::FILE_NOTUSED) break;
        }
        continue;  // index j again
      }
      if (current.status == zolt::FILE_LIVE) ++counter;
      ++j;
    }
    if (counter == 0) DeleteAll();
    total = static_cast<std::uint16_t>(counter);
    T("TotalFileNum = " + Num(total));
    return total;
  }

  // Find leaves the entry it matched in current, and both the chain to free and the fields stored
  // back come from there. The freed entry then moves towards index total - 1, one exchange per
  // place, before total drops by one. An unknown number returns 0 with the image unchanged.
  std::uint8_t DeleteFile(std::uint16_t number) {
    T("");
    T(">>>'ZOLT1_DeleteFile' [" + Num(number) + "]>>>");
    const std::int64_t j = Find(number);
    if (j < 0) return 0;
    MarkTableDirty();
    ClearClusterChain(current.first_cluster);
    current.status = zolt::FILE_NOTUSED;
    current.REVERSED = 1;
    StoreFileEntry(static_cast<std::uint32_t>(j));
    for (std::uint32_t k = static_cast<std::uint32_t>(j); k + 1 < total; ++k) Exchange(k, k + 1);
    --total;
    return 1;
  }

  std::uint8_t DeleteAll() {
    T("");
    T(">>>'ZOLT1_DeleteAll'>>>");
    // Units behind the table unit become clean without being loaded, so their bytes in the image
    // stay as they were, and a later LoadUnit no longer fetches them from the device. Units in
    // front of the table unit keep their state.
    for (std::uint32_t u = std::uint32_t{TableUnit()} + 1; u < g_.UnitCount; ++u) units[u] = zolt::UNIT_CLEAN;
    units[TableUnit()] = zolt::UNIT_DIRTY;
    // status and REVERSED are set but size and first_cluster are not, so every wiped entry is
    // stored with whatever size and cluster current held before. The image after a wipe thus
    // depends on the last entry handled, and both sides must enter it with the same current entry.
    for (std::uint32_t i = 0; i < g_.FileTableSize; ++i) {
      current.status = zolt::FILE_NOTUSED;
      current.REVERSED = 1;
      StoreFileEntry(i);
    }
    total = 0;
    // Links of clusters below FirstDataCluster are freed as well. free_count is left alone: Mount
    // and GetFreeSpace are the two places that set it.
    for (std::uint32_t c = 0; c < g_.ClusterCount; ++c) SetLink(c, zolt::CLUSTER_FREE);
    return 1;
  }

  // The export refuses to move a free slot; the count and the deletion move freed entries with
  // the same exchange.
  void SwapOrder(std::uint32_t a, std::uint32_t b) {
    if (a >= g_.FileTableSize || b >= g_.FileTableSize) return;
    if (Entry(a)[0] == zolt::FILE_NOTUSED || Entry(b)[0] == zolt::FILE_NOTUSED) {
      T("SwapOrder(" + Num(a) + ", " + Num(b) + ") refused: FileTable[" +
        Num(Entry(a)[0] == zolt::FILE_NOTUSED ? a : b) + "] is not in use.");
      return;
    }
    Exchange(a, b);
  }
  // Exchanging an entry with itself changes no byte but still marks the table unit dirty.
  void Exchange(std::uint32_t a, std::uint32_t b) {
    if (a >= g_.FileTableSize || b >= g_.FileTableSize) return;
    for (int i = 0; i < 8; ++i) std::swap(Entry(a)[i], Entry(b)[i]);
    MarkTableDirty();
  }

  std::uint8_t AddFile(const std::vector<std::uint8_t> &data) {
    T("");
    T(">>>'ZOLT1_AddFile'>>>");
    if (total >= g_.FileTableSize) {
      T("File table full (" + Num(g_.FileTableSize) + " entries), file not added.");
      return 0;
    }
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> buffer(g_.ClusterSize);
    std::uint32_t remaining = size, k = 0;
    std::uint16_t first = 0, previous = 0;
    while (remaining != 0) {
      const std::uint16_t c = GetFreeCluster();
      if (c == 0xFFFF) {
        // A file that runs out of space part way is undone: its last cluster is given an end and
        // the chain from first is freed. The bytes already written and the dirty units remain.
        // When not even one cluster was found, first is 0 and there is nothing to undo.
        if (first != 0) {
          SetLink(previous, zolt::CLUSTER_END);
          ClearClusterChain(first);
        }
        T("there's no free cluster");
        return 0;
      }
      std::uint32_t n = g_.ClusterSize;
      // Only the last piece is padded. A file of 1000 bytes with 512-byte clusters writes 512
      // bytes, then 488 bytes followed by 24 of 0xAA; a last piece that fills its cluster
      // overwrites all the padding.
      if (remaining <= g_.ClusterSize) {
        std::fill(buffer.begin(), buffer.end(), 0xAA);
        n = remaining;
      }
      std::memcpy(buffer.data(), data.data() + std::size_t{k} * g_.ClusterSize, n);
      ClusterWrite(c, buffer.data());
      if (first == 0) first = c;
      // The claim has to come before the next search, because GetFreeCluster starts from the
      // beginning and would return the same cluster while its link still reads as free. Cluster 0
      // can stand for none in first and previous, since RandomGeometry keeps FirstDataCluster at 1
      // or more.
      SetLink(c, zolt::CLUSTER_CLAIMED);
      if (previous != 0) SetLink(previous, c);
      remaining -= n;
      ++k;
      previous = c;
    }
    // A file of no bytes skips the loop with previous still 0, so the end mark goes to link 0 and
    // the entry is stored with first_cluster 0.
    SetLink(previous, zolt::CLUSTER_END);
    current = {zolt::FILE_LIVE, size, first, 1};
    StoreFileEntry(total);
    T("add file no[" + Num(total) + "], size = " + Num(size));
    ++total;
    return 1;
  }

  std::uint8_t ReadFile(std::uint16_t number, std::vector<std::uint8_t> *block) {
    T("");
    T(">>>'ZOLT1_ReadFile'>>>");
    if (Find(number) < 0) {
      T("'ZOLT1_ReadFile' error!");
      return 0;
    }
    const std::uint32_t size = current.size;
    std::uint32_t clusters = size / g_.ClusterSize + (size % g_.ClusterSize != 0 ? 1 : 0);
    std::vector<std::uint8_t> buffer(g_.ClusterSize);
    // The block gets its full size at once, filled with zeros, so a chain that ends early leaves a
    // zero tail and the read still returns 1.
    block->assign(size, 0);
    std::uint16_t c = current.first_cluster;
    std::uint32_t position = 0;
    while (clusters != 0) {
      // An unloaded unit still holds the 0xFF fill from Mount, so it has to be fetched before a
      // cluster in it is copied.
      LoadUnit(ClusterToUnit(c));
      std::memcpy(buffer.data(), image.data() + std::size_t{c} * g_.ClusterSize, g_.ClusterSize);
      const std::uint32_t n = std::min<std::uint32_t>(size - position, g_.ClusterSize);
      std::memcpy(block->data() + position, buffer.data(), n);
      position += n;
      --clusters;
      const std::uint16_t next = Link(c);
      if (next == zolt::CLUSTER_END || next == zolt::CLUSTER_FREE || clusters == 0) break;
      if (next >= g_.ClusterCount) break;  // a damaged link names no cluster to copy
      c = next;
    }
    T("FileNO = " + Num(number) + ", Size = " + Num(size));
    return 1;
  }

  std::uint8_t GetFileSize(std::uint16_t number, std::uint32_t *size) {
    T("");
    T(">>>'ZOLT1_GetFileSize'>>>");
    if (Find(number) < 0) {
      T("'ZOLT1_GetFileSize' error!");
      return 0;
    }
    *size = current.size;
    T("FileNO = " + Num(number) + ", Size = " + Num(*size));
    return 1;
  }

  std::uint32_t GetFreeSpace() {
    T("");
    T(">>>'ZOLT1_GetFreeSpace'>>>");
    free_count = 0;
    for (std::uint32_t c = g_.FirstDataCluster; c < g_.ClusterCount; ++c)
      if (Link(c) == zolt::CLUSTER_FREE) ++free_count;
    const std::uint32_t bytes = std::uint32_t{free_count} * g_.ClusterSize;
    T("---'FreeSpace:" + Num(bytes) + "---");
    return bytes;
  }

 private:
  void T(std::string line) { lines.push_back(std::move(line)); }
  std::uint32_t UnitBytes() const { return std::uint32_t{g_.UnitSizeKB} * 1024u; }
  std::uint16_t ClusterToUnit(std::uint32_t c) const {
    return static_cast<std::uint16_t>(c * g_.ClusterSize / UnitBytes());
  }
  std::uint16_t TableUnit() const { return ClusterToUnit(g_.TableCluster); }
  void MarkTableDirty() { units[TableUnit()] = zolt::UNIT_DIRTY; }

  // A unit is fetched once, while it is marked unloaded. Loading a dirty unit again would replace
  // the changes in the image with the older device bytes.
  void LoadUnit(std::uint16_t unit) {
    if (unit >= g_.UnitCount || units[unit] != zolt::UNIT_UNLOADED) return;
    const std::size_t at = std::size_t{unit} * UnitBytes();
    std::memcpy(image.data() + at, device_.data() + at, UnitBytes());
    units[unit] = zolt::UNIT_CLEAN;
  }
  void ClusterWrite(std::uint16_t c, const std::uint8_t *source) {
    // Loading before writing keeps the neighbours: a cluster can cover just part of its unit, and
    // the rest would otherwise stay 0xFF in a unit marked dirty.
    LoadUnit(ClusterToUnit(c));
    units[ClusterToUnit(c)] = zolt::UNIT_DIRTY;
    std::memcpy(image.data() + std::size_t{c} * g_.ClusterSize, source, g_.ClusterSize);
    T("Cluster_Write[" + Num(c) + "]");
  }

  std::uint16_t Link(std::uint32_t c) const {
    // A number outside the table reads as the end of a chain, so a damaged link stops a walk
    // instead of reaching past the table.
    if (c >= g_.ClusterCount) return zolt::CLUSTER_END;
    return static_cast<std::uint16_t>(image[table_ + 2 * c] << 8 | image[table_ + 2 * c + 1]);
  }
  void SetLink(std::uint32_t c, std::uint16_t value) {
    // The table unit becomes dirty even when c lies outside the table and nothing is written. The
    // unit states are compared, so the order of these two lines shows in the result.
    MarkTableDirty();
    if (c >= g_.ClusterCount) return;
    image[table_ + 2 * c] = static_cast<std::uint8_t>(value >> 8);
    image[table_ + 2 * c + 1] = static_cast<std::uint8_t>(value);
  }
  std::uint16_t GetFreeCluster() {
    T(">>>'GetFreeCluster'>>>");
    for (std::uint32_t c = g_.FirstDataCluster; c < g_.ClusterCount; ++c)
      if (Link(c) == zolt::CLUSTER_FREE) return static_cast<std::uint16_t>(c);
    return 0xFFFF;
  }
  void ClearClusterChain(std::uint16_t first) {
    T(">>>'Clear Cluster Chain'>>>");
    if (g_.FirstDataCluster >= g_.ClusterCount) return;
    // At most as many links are freed as there are data clusters, which bounds the walk over
    // damaged chains. A loop 5, 6, 5 can end sooner: after both are freed, link 5 is read again,
    // found free, and the walk stops.
    const std::uint32_t limit = g_.ClusterCount - g_.FirstDataCluster;
    std::uint16_t cur = first;
    for (std::uint32_t freed = 0; freed < limit;) {
      const std::uint16_t next = Link(cur);
      SetLink(cur, zolt::CLUSTER_FREE);
      ++freed;
      cur = next;
      if (cur == zolt::CLUSTER_END || cur == zolt::CLUSTER_FREE) break;
    }
  }

  // size is 24 bits wide, high byte first: 01 02 03 gives 0x010203 = 66051. An index outside the
  // table leaves current as it was.
  void LoadFileEntry(std::uint32_t i) {
    if (i >= g_.FileTableSize) return;
    const std::uint8_t *e = Entry(i);
    current.status = e[0];
    current.size = std::uint32_t{e[1]} << 16 | std::uint32_t{e[2]} << 8 | e[3];
    current.first_cluster = static_cast<std::uint16_t>(e[4] << 8 | e[5]);
    current.REVERSED = static_cast<std::uint16_t>(e[6] << 8 | e[7]);
  }
  void StoreFileEntry(std::uint32_t i) {
    MarkTableDirty();
    if (i >= g_.FileTableSize) return;
    std::uint8_t *e = Entry(i);
    e[0] = current.status;
    e[1] = static_cast<std::uint8_t>(current.size >> 16);
    e[2] = static_cast<std::uint8_t>(current.size >> 8);
    e[3] = static_cast<std::uint8_t>(current.size);
    e[4] = static_cast<std::uint8_t>(current.first_cluster >> 8);
    e[5] = static_cast<std::uint8_t>(current.first_cluster);
    e[6] = static_cast<std::uint8_t>(current.REVERSED >> 8);
    e[7] = static_cast<std::uint8_t>(current.REVERSED);
  }
  // The scan for a file number shared by DeleteFile and ReadFile.
  std::int64_t Find(std::uint16_t number) {
    // number is a rank among live entries, not an index: with live, deleted, live, number 1 is
    // found at index 2. current is left holding the last entry read, hit or miss, and callers rely
    // on that after a hit. The markers are not looked at. GetFileSize searches this way too.
    std::uint32_t live = 0;
    for (std::uint32_t j = 0; j < g_.FileTableSize; ++j) {
      LoadFileEntry(j);
      if (current.status == zolt::FILE_NOTUSED) {
        T("FileNO[" + Num(j) + "] NOTUSED");
        return -1;
      }
      if (current.status == zolt::FILE_DELETED) {
        T("FileNO[" + Num(j) + "] DELETED");
      } else if (current.status == zolt::FILE_LIVE) {
        if (live == number) return j;
        ++live;
      } else {
        T("FileNO[" + Num(j) + "] LIVE");
      }
    }
    return -1;
  }

  emu::Geometry g_;
  const std::vector<std::uint8_t> &device_;
  std::size_t table_ = 0, files_ = 0;
};

// --- random devices ----------------------------------------------------------------------

// A geometry the library accepts: the table area inside one unit, data clusters behind it.
emu::Geometry RandomGeometry(std::mt19937 &rng) {
  // Both bounds are included. The order of the calls is part of what a seed means: one draw added
  // or removed changes what is drawn after it. The standard fixes the output of mt19937 but not of
  // the distribution, so another standard library can give other devices for the same seed.
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  emu::Geometry g;
  g.UnitSizeKB = static_cast<std::uint16_t>(1u << pick(0, 4));  // 1 to 16 KiB
  const std::uint32_t unit = g.UnitSizeKB * 1024u;
  g.ClusterSize = static_cast<std::uint16_t>(1u << pick(3, 10));  // 8 to 1024 bytes
  while (unit % g.ClusterSize != 0) g.ClusterSize /= 2;
  g.UnitCount = static_cast<std::uint16_t>(pick(1, 12));
  const std::uint32_t per_unit = unit / g.ClusterSize;
  // Three devices in four keep the table in unit 0; the others may have it further back, which
  // leaves units in front of it that DeleteAll must not touch.
  const std::uint32_t table_unit = pick(0, 3) == 0 ? pick(0, g.UnitCount - 1u) : 0;
  g.TableCluster = static_cast<std::uint16_t>(table_unit * per_unit + pick(0, std::min(per_unit - 1, 2u)));
  // room is what remains of the table unit from TableCluster on. With 4096-byte units, 512-byte
  // clusters and TableCluster 1 it is 4096 - 512 = 3584; 96 clusters take 192 bytes of it for
  // links and leave space for (3584 - 192) / 8 = 424 entries.
  const std::uint32_t room = (table_unit + 1) * unit - std::uint32_t{g.TableCluster} * g.ClusterSize;
  const std::uint32_t most_clusters = std::min<std::uint32_t>(65535, g.UnitCount * per_unit);
  // Clusters and entries share the room left in the table unit.
  const std::uint32_t clusters_cap = std::min<std::uint32_t>(most_clusters, room / 2);
  g.ClusterCount = static_cast<std::uint16_t>(
      pick(std::min<std::uint32_t>(clusters_cap, g.TableCluster + 1u), clusters_cap));
  const std::uint32_t entries_room = (room - 2 * std::uint32_t{g.ClusterCount}) / 8;
  const std::uint32_t entries_cap = std::min<std::uint32_t>(entries_room, pick(0, 5) == 0 ? 2000 : 48);
  g.FileTableSize = static_cast<std::uint16_t>(pick(0, 9) == 0 ? 0 : pick(std::min(1u, entries_cap), entries_cap));
  const std::uint32_t table_end = std::uint32_t{g.TableCluster} * g.ClusterSize + 2u * g.ClusterCount +
                                  8u * g.FileTableSize;
  // Rounds the end of the table up to a whole cluster: 512 + 2 * 96 + 8 * 48 = 1088 gives cluster
  // 3 with clusters of 512 bytes. The result can reach or pass ClusterCount, and then the device
  // has no data clusters.
  const std::uint32_t first_data = std::max<std::uint32_t>(1, (table_end + g.ClusterSize - 1) / g.ClusterSize);
  g.FirstDataCluster = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(65535, first_data + (pick(0, 3) == 0 ? pick(0, 4) : 0)));
  return g;
}

// Device flash: random bytes in the data units; in the table area chains and entries of every
// kind, some consistent, some damaged (loops, shared clusters, links out of range, bad markers).
std::vector<std::uint8_t> RandomFlash(const emu::Geometry &g, std::mt19937 &rng) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  std::vector<std::uint8_t> flash(static_cast<std::size_t>(g.FlashBytes()));
  for (auto &b : flash) b = static_cast<std::uint8_t>(rng());
  const std::size_t table = std::size_t{g.TableCluster} * g.ClusterSize;
  auto set_link = [&](std::uint32_t c, std::uint16_t v) {
    flash[table + 2 * c] = static_cast<std::uint8_t>(v >> 8);
    flash[table + 2 * c + 1] = static_cast<std::uint8_t>(v);
  };
  const bool have_data = g.FirstDataCluster < g.ClusterCount;
  // To be called only when have_data is true; otherwise the lower bound would exceed the upper
  // one, which the distribution does not allow.
  auto data_cluster = [&] { return static_cast<std::uint16_t>(pick(g.FirstDataCluster, g.ClusterCount - 1u)); };
  // Links: mostly free, with stray ends, claims and out-of-range numbers.
  for (std::uint32_t c = 0; c < g.ClusterCount; ++c) {
    const std::uint32_t r = pick(0, 19);
    std::uint16_t v = zolt::CLUSTER_FREE;
    if (r == 0)
      v = zolt::CLUSTER_END;
    else if (r == 1)
      v = zolt::CLUSTER_CLAIMED;
    else if (r == 2)
      v = static_cast<std::uint16_t>(pick(0, 65535));
    else if (r == 3 && have_data)
      v = data_cluster();
    set_link(c, v);
  }
  // Entries with a profile per device: how often each status occurs.
  const std::uint32_t deleted_weight = pick(0, 10), live_weight = pick(0, 10), free_weight = pick(0, 3);
  const std::uint32_t bad_marker_per_mille = pick(0, 1) ? 0 : 30;
  const std::size_t entries = table + 2 * std::size_t{g.ClusterCount};
  for (std::uint32_t i = 0; i < g.FileTableSize; ++i) {
    std::uint8_t *e = flash.data() + entries + 8 * std::size_t{i};
    // With weights 4 deleted, 5 live and 1 free, r runs from 0 to 11: 0 to 3 are deleted, 4 to 8
    // live, 9 and 10 free, and 11 a foreign status. Free and foreign thus keep one value each even
    // when all weights are 0.
    const std::uint32_t r = pick(0, deleted_weight + live_weight + free_weight + 1);
    std::uint8_t status = zolt::FILE_NOTUSED;
    if (r < deleted_weight)
      status = zolt::FILE_DELETED;
    else if (r < deleted_weight + live_weight)
      status = zolt::FILE_LIVE;
    else if (r == deleted_weight + live_weight + free_weight + 1)
      status = pick(0, 1) ? 0x80 : 0x01;
    std::uint32_t size = pick(0, 4) == 0 ? 0 : pick(1, 4u * g.ClusterSize);
    std::uint16_t first = 0;
    if (size != 0 && have_data) {
      // A chain of about the file's length through random data clusters.
      first = data_cluster();
      std::uint16_t c = first;
      // The chain is one cluster short, exact or one too long for the size. At 600 bytes and
      // 512-byte clusters that is 2 - 1, 2 or 2 + 1. Links are overwritten as they are drawn, so
      // files can share clusters and chains can loop.
      const std::uint32_t length = (size + g.ClusterSize - 1) / g.ClusterSize + pick(0, 2) - 1;
      for (std::uint32_t k = 1; k < length; ++k) {
        const std::uint16_t next = data_cluster();
        set_link(c, next);
        c = next;
      }
      set_link(c, pick(0, 9) == 0 ? zolt::CLUSTER_FREE : zolt::CLUSTER_END);
    } else if (size != 0) {
      size = 0;
    }
    const std::uint16_t marker = pick(0, 999) < bad_marker_per_mille ? static_cast<std::uint16_t>(pick(2, 9)) : 1;
    const std::uint8_t bytes[8] = {status,
                                   static_cast<std::uint8_t>(size >> 16),
                                   static_cast<std::uint8_t>(size >> 8),
                                   static_cast<std::uint8_t>(size),
                                   static_cast<std::uint8_t>(first >> 8),
                                   static_cast<std::uint8_t>(first),
                                   static_cast<std::uint8_t>(marker >> 8),
                                   static_cast<std::uint8_t>(marker)};
    std::memcpy(e, bytes, 8);
  }
  return flash;
}

std::string Describe(const emu::Geometry &g) {
  std::ostringstream s;
  s << "cluster " << g.ClusterSize << " x " << g.ClusterCount << ", unit " << g.UnitSizeKB << " KiB x " << g.UnitCount
    << ", " << g.FileTableSize << " entries, table cluster " << g.TableCluster << ", data from " << g.FirstDataCluster;
  return s.str();
}

class DifferentialTest : public LibraryTest {
 protected:
  // The first difference between the library and the reference, or "" when they agree.
  std::string Difference(const Reference &ref, std::uint32_t image_bytes, std::size_t units) const {
    const std::vector<std::uint8_t> image = zolt_test::LibraryImage();
    if (image.size() != image_bytes) return "image of " + Num(static_cast<std::uint32_t>(image.size())) + " bytes";
    if (std::memcmp(image.data(), ref.image.data(), image_bytes) != 0) {
      std::size_t at = 0;
      while (image[at] == ref.image[at]) ++at;
      return "image byte " + Num(static_cast<std::uint32_t>(at)) + ": " + Num(image[at]) + " vs " + Num(ref.image[at]);
    }
    if (std::memcmp(g_state.UnitStateMap, ref.units.data(), units) != 0) return "unit states differ";
    const zolt::FileEntry &a = g_state.CurrentEntry, &b = ref.current;
    if (a.status != b.status || a.size != b.size || a.first_cluster != b.first_cluster || a.REVERSED != b.REVERSED)
      return "CurrentEntry " + Num(a.status) + "/" + Num(a.size) + "/" + Num(a.first_cluster) + "/" + Num(a.REVERSED) +
             " vs " + Num(b.status) + "/" + Num(b.size) + "/" + Num(b.first_cluster) + "/" + Num(b.REVERSED);
    if (g_state.TotalFileNum != ref.total) return "TotalFileNum " + Num(g_state.TotalFileNum) + " vs " + Num(ref.total);
    if (g_state.FreeClusterCount != ref.free_count) return "FreeClusterCount differs";
    if (Lines() != ref.lines) {
      const auto lines = Lines();
      std::size_t i = 0;
      while (i < lines.size() && i < ref.lines.size() && lines[i] == ref.lines[i]) ++i;
      return "trace line " + Num(static_cast<std::uint32_t>(i)) + ": \"" + (i < lines.size() ? lines[i] : "(none)") +
             "\" vs \"" + (i < ref.lines.size() ? ref.lines[i] : "(none)") + "\"";
    }
    return "";
  }

  // One device: mount, then `steps` random operations, each compared in full. Returns the first
  // difference, described with the step that showed it.
  std::string RunCase(std::uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
      return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    const emu::Geometry g = RandomGeometry(rng);
    auto fw = DeviceAtDrive(0, g);
    fw->flash = RandomFlash(g, rng);
    const std::uint32_t image_bytes = g.UnitSizeKB * 1024u * g.UnitCount;

    // CurrentEntry lives on from whatever ran before, across mounts.
    Reference ref(g, fw->flash);
    ref.current = g_state.CurrentEntry;
    ClearLines();
    if (ZOLT1_Detect() != 1) return "mount refused " + Describe(g);
    // The lines of the mount from the first one the table scan traces.
    auto lines = Lines();
    // What the library traces before its table scan has no counterpart in the reference.
    // Everything up to and including the image line is cut, so that both traces begin at the same
    // place.
    const auto from = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) { return l.rfind("SimDevice(", 0) == 0; });
    if (from == lines.end()) return "mount traced no image line";
    viewer->received.erase(viewer->received.begin(), viewer->received.begin() + (from - lines.begin()) + 1);
    ref.Mount();
    std::string diff = Difference(ref, image_bytes, g.UnitCount);
    if (!diff.empty()) return "mount: " + diff + ", " + Describe(g);

    for (int step = 0; step < steps; ++step) {
      ClearLines();
      ref.lines.clear();
      // Out of 100: 30 adds, 6 listings, 12 reads, 15 deletions, 12 swaps, 15 counts of an altered
      // table, 5 free-space queries and 5 wipes.
      const std::uint32_t op = pick(0, 99);
      std::string name;
      std::uint32_t got = 0, want = 0;
      if (op < 30) {
        // Mostly a few clusters, now and then more than the free space.
        const std::uint32_t data_clusters = g.ClusterCount > g.FirstDataCluster ? g.ClusterCount - g.FirstDataCluster
                                                                                : 0;
        // The larger bound goes two clusters beyond what an empty device can hold, so AddFile also
        // runs out of space part way and has to undo its chain.
        const std::uint32_t most = pick(0, 5) == 0 ? (data_clusters + 2) * g.ClusterSize : 3u * g.ClusterSize;
        std::vector<std::uint8_t> data(pick(0, std::min<std::uint32_t>(most, zolt::kMaxFileSize)));
        for (auto &b : data) b = static_cast<std::uint8_t>(rng());
        name = "AddFile " + Num(static_cast<std::uint32_t>(data.size()));
        got = ZOLT1_AddFile(0, data.data(), static_cast<std::uint32_t>(data.size()));
        want = ref.AddFile(data);
      } else if (op < 36) {
        // What a listing does: every file in order, each sized or read, one number past the last.
        const bool read = pick(0, 1) == 1;
        name = read ? "ReadFile of every file" : "GetFileSize of every file";
        got = want = 1;
        for (std::uint32_t n = 0; n <= ref.total; ++n) {
          const auto number = static_cast<std::uint16_t>(n);
          std::uint8_t *block = nullptr;
          std::uint32_t size = 0xEEEEEEEE, ref_size = 0xEEEEEEEE;
          std::vector<std::uint8_t> expected;
          const std::uint8_t mine = read ? ZOLT1_ReadFile(number, &block, &size) : ZOLT1_GetFileSize(number, &size);
          const std::uint8_t theirs = read ? ref.ReadFile(number, &expected) : ref.GetFileSize(number, &ref_size);
          if (read && block != nullptr) {
            if (std::vector<std::uint8_t>(block, block + size) != expected)
              return name + ": file " + Num(n) + " differs, " + Describe(g);
            ZOLT1_FreeBuffer(block);
            // ZOLT1_FreeBuffer traces a line of its own that the reference lacks; left in place,
            // it would make the traces differ at this point.
            viewer->received.pop_back();
          }
          if (mine != theirs || (!read && mine == 1 && size != ref_size))
            return name + ": file " + Num(n) + " result " + Num(mine) + " vs " + Num(theirs) + ", " + Describe(g);
        }
      } else if (op < 48) {
        const auto number = static_cast<std::uint16_t>(pick(0, ref.total + 2u));
        name = "ReadFile " + Num(number);
        std::uint8_t *block = nullptr;
        std::uint32_t size = 0;
        std::vector<std::uint8_t> expected;
        got = ZOLT1_ReadFile(number, &block, &size);
        want = ref.ReadFile(number, &expected);
        const std::vector<std::uint8_t> read = block ? std::vector<std::uint8_t>(block, block + size)
                                                     : std::vector<std::uint8_t>{};
        ZOLT1_FreeBuffer(block);
        viewer->received.pop_back();  // the release's own line
        if (got == 1 && read != expected) return name + ": the block differs, " + Describe(g);
      } else if (op < 63) {
        const auto number = static_cast<std::uint16_t>(pick(0, ref.total + 1u));
        name = "DeleteFile " + Num(number);
        got = ZOLT1_DeleteFile(number);
        want = ref.DeleteFile(number);
      } else if (op < 75) {
        const std::uint32_t top = g.FileTableSize + 1u;
        const auto a = static_cast<std::uint16_t>(pick(0, top)), b = static_cast<std::uint16_t>(pick(0, top));
        name = "SwapOrder " + Num(a) + " " + Num(b);
        ZOLT1_SwapOrder(a, b);
        ref.SwapOrder(a, b);
      } else if (op < 90) {
        // The table as a device might hold it: entries turned deleted, foreign or free, or
        // given a bad marker, in both images alike; then the count tidies it.
        const std::uint32_t touches = g.FileTableSize == 0 ? 0 : pick(1, std::max(1u, g.FileTableSize / 2u));
        for (std::uint32_t t = 0; t < touches; ++t) {
          const std::uint32_t i = pick(0, g.FileTableSize - 1u);
          const std::uint32_t what = pick(0, 9);
          // Written straight into both images, past the functions that mark the table unit dirty,
          // so a state change seen afterwards comes from the count.
          std::uint8_t *mine = g_state.FileTable + 8 * std::size_t{i};
          std::uint8_t *theirs = ref.Entry(i);
          if (what < 6)
            mine[0] = theirs[0] = zolt::FILE_DELETED;
          else if (what == 6)
            mine[0] = theirs[0] = 0x80;
          else if (what == 7)
            mine[0] = theirs[0] = zolt::FILE_NOTUSED;
          else if (what == 8)
            mine[0] = theirs[0] = zolt::FILE_LIVE;
          else
            mine[7] = theirs[7] = 3;
        }
        name = "GetTotal after " + Num(touches) + " changes";
        got = ZOLT1_GetTotal();
        want = ref.GetTotal();
      } else if (op < 95) {
        name = "GetFreeSpace";
        got = ZOLT1_GetFreeSpace();
        want = ref.GetFreeSpace();
      } else {
        name = "DeleteAll";
        got = ZOLT1_DeleteAll();
        want = ref.DeleteAll();
      }
      if (got != want) return name + ": result " + Num(got) + " vs " + Num(want) + ", " + Describe(g);
      diff = Difference(ref, image_bytes, g.UnitCount);
      if (!diff.empty()) return "step " + std::to_string(step) + " " + name + ": " + diff + ", " + Describe(g);
    }
    return "";
  }
};

TEST_F(DifferentialTest, RandomDevicesAndOperationsAgreeWithTheReference) {
  host.log_calls = false;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const std::string diff = RunCase(seed, 60);
    // ASSERT stops at the first seed that fails. Run alone, that seed may start from another
    // CurrentEntry, because the entry left by earlier seeds carries over.
    ASSERT_EQ(diff, "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace zolt_test
