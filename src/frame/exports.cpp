// The fifteen exports of zoltapi.dll, in the order of their ordinals (src/zoltapi.def). Each one
// only crosses the C boundary: the work, and every trace line, is in the internal function it
// names, in src/fs/ or src/device/.
#include "device/device.h"
#include "fs/fs.h"
#include "zoltapi.h"

extern "C" {

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_AddFile(uint32_t, const uint8_t *data, uint32_t size) {
  return zolt::Fs_AddFile(data, size) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteAll(void) { return zolt::Fs_DeleteAll() ? 1 : 0; }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteFile(uint16_t file_number) {
  return zolt::Fs_DeleteFile(file_number) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Detect(void) { return zolt::Fs_Detect() ? 1 : 0; }

ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_FreeBuffer(uint8_t *block) { zolt::Fs_FreeBuffer(block); }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetDevice(void) { return zolt::Dev_GetDevice() ? 1 : 0; }

ZOLTAPI_API uint32_t ZOLTAPI_CALL ZOLT1_GetFreeSpace(void) { return zolt::Fs_GetFreeSpace(); }

ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetProtNum(void) { return zolt::Dev_GetProtNum(); }

ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetTotal(void) { return zolt::Fs_GetTotal(); }

ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_GetWH(uint16_t *width, uint16_t *height) { zolt::Dev_GetWH(width, height); }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Inquiry(void) { return zolt::Dev_InquiryCall() ? 1 : 0; }

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_ReadFile(uint16_t file_number, uint8_t **block, uint32_t *size) {
  return zolt::Fs_ReadFile(file_number, block, size) ? 1 : 0;
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_SetRTC(uint32_t date, uint32_t time) {
  return zolt::Dev_SetRTCCall(date, time) ? 1 : 0;
}

ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_SwapOrder(uint16_t index_a, uint16_t index_b) {
  zolt::Fs_SwapOrder(index_a, index_b);
}

ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Update(uint8_t *written, uint8_t *dirty) {
  return zolt::Fs_Update(written, dirty) ? 1 : 0;
}

}  // extern "C"
