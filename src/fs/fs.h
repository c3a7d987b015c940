// The flash file system on the RAM image: unit cache, cluster table, file table.
// All of it works with the geometry the current image was built with.
#pragma once

#include <cstdint>

#include "device/wire.h"
#include "frame/state.h"

namespace zolt {

enum UnitState : std::uint8_t { UNIT_UNLOADED = 0, UNIT_CLEAN = 1, UNIT_DIRTY = 2 };

inline constexpr std::uint16_t CLUSTER_FREE = 0x0000;
inline constexpr std::uint16_t CLUSTER_CLAIMED = 0xFFFE;
inline constexpr std::uint16_t CLUSTER_END = 0xFFFF;
inline constexpr std::uint16_t kNoFreeCluster = 0xFFFF;

inline constexpr std::uint8_t FILE_NOTUSED = 0xFF;
inline constexpr std::uint8_t FILE_LIVE = 0xF0;
inline constexpr std::uint8_t FILE_DELETED = 0x00;
inline constexpr std::uint32_t kMaxFileSize = 0xFFFFFF;  // the entry's 24-bit size field
// A file-table entry: status, the 24-bit size, the first cluster and REVERSED, all big-endian
// like the cluster links.
inline constexpr std::size_t kEntryBytes = 8;
inline constexpr std::size_t kEntryStatus = 0;
inline constexpr std::size_t kEntrySize = 1;
inline constexpr std::size_t kEntryFirstCluster = 4;
inline constexpr std::size_t kEntryReversed = 6;
static_assert(kEntryReversed + 2 == kEntryBytes);

inline const DeviceGeometry &Geo() { return g_state.MountedGeometry; }
inline std::uint32_t UnitBytes() { return std::uint32_t{Geo().UnitSizeKB} * 1024u; }

// What an export needs before it touches the image; every export asks HaveImage.
enum class ImageNeed : std::uint8_t {
  kComplete,            // a complete image: file operations and commits
  kCompleteAndMounted,  // one whose device the last discovery found too: the counts
};
inline bool HaveImage(ImageNeed need) {
  return g_state.Image == ImageState::kComplete && (need == ImageNeed::kComplete || g_state.MountedFlag != 0);
}

// Image and unit cache
std::uint16_t ClusterToUnit(std::uint16_t cluster);
std::uint16_t TableUnit();
void MarkTableDirty();
bool LoadUnit(std::uint16_t unit);
// The unit's bytes in the image, filled with erased flash first if it holds none yet. Only for
// a unit the unit map counts as loaded.
std::uint8_t *HeldUnit(std::uint16_t unit);
// The same for a caller that writes the whole unit at once: nothing is filled first.
std::uint8_t *UnitToOverwrite(std::uint16_t unit);
// Copies one cluster out of the image; false when its unit holds no device data (it could not
// be read), in which case nothing is copied.
bool Cluster_Read(std::uint16_t cluster, std::uint8_t *destination);
bool Cluster_Write(std::uint16_t cluster, const std::uint8_t *source);
// Cluster_Read without the copy: where the cluster's bytes stand in the image, its unit loaded
// first; null where Cluster_Read would fail. A read copies from there into its block directly.
const std::uint8_t *ClusterToRead(std::uint16_t cluster);

// Cluster table
std::uint16_t GetClusterLink(std::uint16_t cluster);
void SetClusterLink(std::uint16_t cluster, std::uint16_t value);
// SetClusterLink for a caller that has marked the table dirty itself (MarkTableDirty) since it
// last looked a file up.
void StoreClusterLink(std::uint16_t cluster, std::uint16_t value);
// The lowest free data cluster at or above *cursor (and FirstDataCluster), or kNoFreeCluster.
// The cursor lets one caller that only takes clusters scan each entry once.
std::uint16_t GetFreeCluster(std::uint32_t *cursor);
void ClearClusterChain(std::uint16_t first);
inline bool IsLink(std::uint16_t value) { return value != CLUSTER_FREE && value != CLUSTER_END; }

// File table
void LoadFileEntry(std::uint16_t index);
void StoreFileEntry(std::uint16_t index);
// Index of the entry with this file number, or -1 after the scan's trace lines. Looking up a
// number above the last one found resumes behind it instead of scanning from entry 0 again.
std::int32_t FindFile(std::uint16_t number);
inline void ForgetLookup() { g_state.LastLookup.valid = false; }
// Moves entry `from` to `to` (to > from), shifting the entries between down one place, as
// adjacent exchanges would.
void RotateEntryTo(std::uint16_t from, std::uint16_t to);

// The bodies of the file system's exports (src/api/exports.cpp), one for each ZOLT1_ name.
bool Fs_Detect();
bool Fs_Update(std::uint8_t *written, std::uint8_t *dirty);
bool Fs_AddFile(const std::uint8_t *data, std::uint32_t size);
bool Fs_ReadFile(std::uint16_t file_number, std::uint8_t **block, std::uint32_t *size);
void Fs_FreeBuffer(std::uint8_t *block);
std::uint32_t Fs_GetFreeSpace();
std::uint16_t Fs_GetTotal();
bool Fs_DeleteFile(std::uint16_t file_number);
bool Fs_DeleteAll();
void Fs_SwapOrder(std::uint16_t index_a, std::uint16_t index_b);
// The extensions behind the fifteen (ordinals 16 and up): none sends a device command.
bool Fs_CheckTable(std::uint32_t *problems);
bool Fs_GetFileSize(std::uint16_t file_number, std::uint32_t *size);
bool Fs_GetGeometry(DeviceGeometry *geometry);
// The reliability extensions: reading a commit back, and units of the image in and out.
bool Fs_VerifyUpdate(std::uint16_t *units, std::uint16_t capacity, std::uint16_t *count);
bool Fs_MarkUnits(const std::uint16_t *units, std::uint16_t count);
bool Fs_GetUnitStates(std::uint8_t *states, std::uint32_t count);
bool Fs_ReadUnit(std::uint16_t unit, std::uint8_t *bytes, std::uint32_t size);
bool Fs_WriteUnit(std::uint16_t unit, const std::uint8_t *bytes, std::uint32_t size);

// Table check
// True when some entry of the file table, wherever it stands, is neither free nor deleted.
bool TableHoldsFiles();
// Traces every problem of the mounted tables, one line each, and counts them into *problems.
// False, with nothing counted, when there is no memory for the check.
bool CheckTables(std::uint32_t *problems);

}  // namespace zolt
