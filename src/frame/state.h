// LibraryState: the one process-wide record that holds everything the library knows.
// Internal: the library's modules and white-box tests include it; callers never see it.
//
// On names. Internal names that the trace lines show keep the spelling of those lines, whatever
// the house style: Cluster_Write and USB_Pipe_In appear in the lines ("Cluster_Write[%d]",
// "ZOLT1_Inquiry - USB_Pipe_In() Fail!"), and the last field of a file entry is REVERSED because
// the line "FileTable[%d].REVERSED != KQ, ..." calls it that. Applications and tools read those
// lines; a reader who meets one finds the code that wrote it by the same name. The state's
// fields that lines name (SimDevice, TotalFileNum) follow the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/transport.h"
#include "device/wire.h"
#include "win/win.h"

namespace zolt {

// Size of the pass-through request area and its parts.
inline constexpr std::size_t kRequestBytes = 65600;
inline constexpr std::size_t kSenseOffset = 44;
inline constexpr std::size_t kSenseBytes = wire::kSenseDataBytes;
inline constexpr std::size_t kStagingOffset = 62;
inline constexpr std::size_t kStagingBytes = kRequestBytes - kStagingOffset;  // 65,538
static_assert(kSenseOffset == sizeof(win::SCSI_PASS_THROUGH));
static_assert(kStagingOffset == kSenseOffset + kSenseBytes);
static_assert(kStagingBytes == 65538);

// The twelve words of the vendor inquiry response.
struct DeviceGeometry {
  std::uint16_t ClusterSize;
  std::uint16_t ClusterCount;
  std::uint16_t Word2;  // not interpreted
  std::uint16_t UnitSizeKB;
  std::uint16_t UnitCount;
  std::uint16_t FileTableSize;
  std::uint16_t TableCluster;
  std::uint16_t FirstDataCluster;
  std::uint16_t PanelWidth;
  std::uint16_t PanelHeight;
  std::uint16_t Word10;  // not interpreted
  std::uint16_t ProtectedNum;
};
static_assert(sizeof(DeviceGeometry) == wire::kInquiryResponseBytes);

// What the library holds of the device's flash. Only the image's own life decides it; whether
// the device behind it was found again is MountedFlag's to say, and a failed rediscovery
// leaves the image as it is.
enum class ImageState : std::uint8_t {
  kNone,         // no image since load: SimDevice and the unit map are not allocated
  kTableUnread,  // built by a mount that could not read its table unit: never worked on
  kComplete,     // built, and its table unit read: file operations and commits may touch it
};

// The scratch copy of one file-table entry.
struct FileEntry {
  std::uint8_t status;
  std::uint32_t size;
  std::uint16_t first_cluster;
  std::uint16_t REVERSED;
};

// Entry points of the outside bulk library. Its functions are cdecl, like ours. What the
// library relies on: OpenDevice and CloseDevice answer nonzero on success (CloseDevice's answer
// is not read, and it comes before every OpenDevice). BulkRead and BulkWrite move at most
// `length` bytes on `pipe` (wire::kBulkOutPipe or wire::kBulkInPipe) and answer nonzero with
// *count the bytes moved, or 0 for a failed (stalled) phase.
#if defined(_WIN32)
#define ZOLT_BRIDGE_CALL __cdecl
#else
#define ZOLT_BRIDGE_CALL
#endif
using UsbOpenDeviceFn = std::uint8_t(ZOLT_BRIDGE_CALL *)();
using UsbCloseDeviceFn = std::uint8_t(ZOLT_BRIDGE_CALL *)();
using UsbBulkReadFn = std::uint8_t(ZOLT_BRIDGE_CALL *)(std::uint8_t pipe, std::uint32_t length, void *buffer,
                                                       std::uint32_t *count);
using UsbBulkWriteFn = std::uint8_t(ZOLT_BRIDGE_CALL *)(std::uint8_t pipe, std::uint32_t length, void *buffer,
                                                        std::uint32_t *count);

struct LibraryState {
  // Frame
  std::uint8_t UsePassThrough = 1;                 // always replaced during load
  const Transport *Link = &kPassThroughTransport;  // the table UsePassThrough picks
  // Holds the one reference to the bulk library this library keeps: a later load gives the
  // earlier reference back, so unload leaves the bridge's count as it found it.
  win::HMODULE BulkLibrary = nullptr;

  // Device link
  win::HANDLE DeviceHandle = nullptr;
  char VolumePath[7] = {'\\', '\\', '.', '\\', 'X', ':', '\0'};
  DeviceGeometry Geometry{};
  std::uint8_t CommandBlock[wire::kCommandBlockBytes]{};
  alignas(8) std::uint8_t PassThroughRequest[kRequestBytes]{};
  win::DWORD BytesReturned = 0;
  std::uint8_t CommandBlockWrapper[wire::kCbwBytes]{};
  std::uint8_t CommandStatusWrapper[wire::kCswBytes]{};
  UsbOpenDeviceFn USBTEST_OpenDevice = nullptr;
  UsbCloseDeviceFn USBTEST_CloseDevice = nullptr;
  UsbBulkReadFn USBTEST_BulkRead = nullptr;
  UsbBulkWriteFn USBTEST_BulkWrite = nullptr;

  // Flash file system
  std::uint8_t MountedFlag = 0;
  std::uint8_t *SimDevice = nullptr;
  std::uint8_t *UnitStateMap = nullptr;
  // One bit a unit: whether SimDevice holds that unit's bytes, read from the device or filled
  // with erased flash. A mount fills nothing, so that it costs the units a session touches and
  // not the size of the flash; a unit is filled the first time the library needs one it never
  // read (DeleteAll counts every unit as loaded). A unit without its bit holds whatever the
  // heap handed over, and nothing reads it or sends it to the device.
  std::uint8_t UnitHeld[65536 / 8]{};
  // A unit of erased flash that clusters are being written into in order, without its bit yet:
  // the image holds the bytes [from, to) of it, and the rest is filled with erased flash only
  // when the unit is needed whole (HeldUnit). A unit written from end to end is never filled.
  struct PartUnit {
    bool any = false;
    std::uint16_t unit = 0;
    std::uint32_t from = 0, to = 0;
  } PartlyHeld;
  // One bit a unit: the last ZOLT1_Update erased it, so it is what a read-back must compare.
  // Kept apart from the states because a unit written back turns UNIT_CLEAN like one never touched.
  std::uint8_t CommitErased[65536 / 8]{};
  // One bit a unit: its bytes in the image came from the device (LoadUnit). ZOLT1_DeleteAll
  // counts units clean without reading them, and a caller that keeps units as evidence of which
  // device this is must tell the two apart.
  std::uint8_t UnitRead[65536 / 8]{};
  std::uint8_t *ClusterTable = nullptr;
  std::uint8_t *FileTable = nullptr;
  FileEntry CurrentEntry{};
  std::uint16_t TotalFileNum = 0;
  // Every data cluster below it is taken, so a search for a free one starts there: adds one after
  // another each scan only what the one before took. Lowered by every cluster set free, and 0
  // whenever the cluster table is read or replaced whole.
  std::uint32_t FreeSearchFrom = 0;
  std::uint16_t FreeClusterCount = 0;
  // The geometry the image was built with. Inquiries after a mount refresh Geometry (the panel
  // size the caller sees) but must not change the shape of an image already built.
  DeviceGeometry MountedGeometry{};
  ImageState Image = ImageState::kNone;
  // The last file found by number: file `number` is entry `index`, and every entry before it
  // is live, so a scan from entry 0 would pass them without a trace line. Lets files be looked
  // up in increasing order in one pass; any change of the table forgets it.
  struct FileLookup {
    bool valid = false;
    std::uint16_t number = 0;
    std::uint16_t index = 0;
  } LastLookup;
  // The last mount's count found no file (a damaged first entry ends it at once) and formatted
  // a table that held entries of files, live or of a status the library does not know: the
  // next commit would erase them.
  bool MountFormattedFiles = false;

  // StagingBuffer reads as zero from this offset on, whatever its bytes still hold there. A
  // request that clears the area clears its header at once but owes the zeros of StagingBuffer
  // until something reads them: most are overwritten first, by the next reply or the next unit
  // staged. kStagingBytes: nothing is owed. Only the accessors below read or write the bytes.
  std::size_t StagingZeroFrom = kStagingBytes;

  // The whole of StagingBuffer as it reads.
  std::uint8_t *StagingBuffer() { return StagingRead(kStagingBytes); }
  // StagingBuffer for a reader of its first `bytes` bytes: the zeros owed there are made.
  std::uint8_t *StagingRead(std::size_t bytes) {
    if (StagingZeroFrom < bytes) {
      std::memset(PassThroughRequest + kStagingOffset + StagingZeroFrom, 0, bytes - StagingZeroFrom);
      StagingZeroFrom = bytes;
    }
    return PassThroughRequest + kStagingOffset;
  }
  // StagingBuffer for a writer that overwrites all of its first `bytes` bytes.
  std::uint8_t *StagingWrite(std::size_t bytes) {
    if (StagingZeroFrom < bytes) StagingZeroFrom = bytes;
    return PassThroughRequest + kStagingOffset;
  }
};

// The one instance. Only the library's modules and white-box tests touch it.
extern LibraryState g_state;

// The state's part of load and unload; the library's entry point (src/api/entry.cpp) calls
// them. Unload gives back everything the state holds: the device handle, the image, the bridge.
void LoadStep();
void UnloadStep();

}  // namespace zolt
