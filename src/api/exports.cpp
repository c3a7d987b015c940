// The exports of zoltapi.dll in the order of their ordinals (src/zoltapi.def): the fifteen, then
// the extensions appended behind them. Each one only crosses the C boundary: the work, and every
// trace line, is in the internal function it names, in src/fs/ or src/device/.
#include "device/device.h"
#include "fs/fs.h"
#include "zoltapi.h"

extern "C" {

// The first argument is unnamed and dropped, so whatever a caller passes there has no effect; it
// stays in the signature because callers still push three arguments.
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_AddFile(uint32_t, const uint8_t *data, uint32_t size) {
  // The internal bool becomes exactly 1 or 0 in a uint8_t, so a C caller never depends on how C++
  // represents bool. The other yes/no exports convert the same way.
  return zolt::Fs_AddFile(data, size) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteAll(void) { return zolt::Fs_DeleteAll() ? 1 : 0; }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteFile(uint16_t file_number) {
  return zolt::Fs_DeleteFile(file_number) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Detect(void) { return zolt::Fs_Detect() ? 1 : 0; }

ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_FreeBuffer(uint8_t *block) { zolt::Fs_FreeBuffer(block); }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetDevice(void) { return zolt::Dev_GetDevice() ? 1 : 0; }

// The number passes through unchanged, with no separate success flag: at this boundary a 0 cannot
// be told apart from a failure.
ZOLTAPI_API uint32_t ZOLTAPI_CALL ZOLT1_GetFreeSpace(void) { return zolt::Fs_GetFreeSpace(); }

ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetProtNum(void) { return zolt::Dev_GetProtNum(); }

ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetTotal(void) { return zolt::Fs_GetTotal(); }

ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_GetWH(uint16_t *width, uint16_t *height) { zolt::Dev_GetWH(width, height); }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Inquiry(void) { return zolt::Dev_InquiryCall() ? 1 : 0; }

// The block is a pointer to a pointer, so the internal call can hand back a buffer of its own
// choosing along with its size.
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_ReadFile(uint16_t file_number, uint8_t **block, uint32_t *size) {
  return zolt::Fs_ReadFile(file_number, block, size) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_SetRTC(uint32_t date, uint32_t time) {
  return zolt::Dev_SetRTCCall(date, time) ? 1 : 0;
}

// Returns nothing, so the caller gets no sign here of whether the swap took place.
ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_SwapOrder(uint16_t index_a, uint16_t index_b) {
  zolt::Fs_SwapOrder(index_a, index_b);
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Update(uint8_t *written, uint8_t *dirty) {
  return zolt::Fs_Update(written, dirty) ? 1 : 0;
}

// Extensions, ordinals 16 and up.

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_CheckTable(uint32_t *problems) { return zolt::Fs_CheckTable(problems) ? 1 : 0; }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetFileSize(uint16_t file_number, uint32_t *size) {
  return zolt::Fs_GetFileSize(file_number, size) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetGeometry(ZOLT1_Geometry *geometry) {
  // Catches a field added to only one of the two structs. It compares sizes alone: two fields of
  // equal width swapped in one struct would still pass, and the positional copy below would then
  // mix them up.
  static_assert(sizeof(ZOLT1_Geometry) == sizeof(zolt::DeviceGeometry));
  // Null reaches the internal call, which refuses it with its own line.
  if (geometry == nullptr) return zolt::Fs_GetGeometry(nullptr) ? 1 : 0;
  // A local copy keeps the caller's struct untouched when the internal call fails.
  zolt::DeviceGeometry mounted;
  if (!zolt::Fs_GetGeometry(&mounted)) return 0;
  *geometry = ZOLT1_Geometry{mounted.ClusterSize, mounted.ClusterCount,  mounted.Word2,        mounted.UnitSizeKB,
                             mounted.UnitCount,   mounted.FileTableSize, mounted.TableCluster, mounted.FirstDataCluster,
                             mounted.PanelWidth,  mounted.PanelHeight,   mounted.Word10,       mounted.ProtectedNum};
  // Reached only once all twelve fields have been written, so 1 means the whole struct is filled.
  return 1;
}

ZOLTAPI_API const char *ZOLTAPI_CALL ZOLT1_GetVersion(void) { return ZOLTAPI_VERSION_STRING; }

// The reliability extensions, at 20 and up.

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_VerifyUpdate(uint16_t *units, uint16_t capacity, uint16_t *count) {
  return zolt::Fs_VerifyUpdate(units, capacity, count) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_MarkUnits(const uint16_t *units, uint16_t count) {
  return zolt::Fs_MarkUnits(units, count) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetUnitStates(uint8_t *states, uint32_t count) {
  return zolt::Fs_GetUnitStates(states, count) ? 1 : 0;
}

// The caller's size goes along with the pointer, since the internal call has no other way to learn
// how large the buffer is.
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_ReadUnit(uint16_t unit, uint8_t *bytes, uint32_t size) {
  return zolt::Fs_ReadUnit(unit, bytes, size) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_WriteUnit(uint16_t unit, const uint8_t *bytes, uint32_t size) {
  return zolt::Fs_WriteUnit(unit, bytes, size) ? 1 : 0;
}

}  // extern "C"
