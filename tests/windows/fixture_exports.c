/* Fixture for the DLL check's self-test: every export with a trivial body, so that the
 * test can link DLLs with wrong .def files or foreign imports and see the check reject them.
 * It only has to link; nothing calls it. */
#include "zoltapi.h"

#ifdef FIXTURE_ADVAPI32
#include <windows.h>
#endif
#ifdef FIXTURE_WINPTHREAD
#include <pthread.h>
#endif

static uint32_t touched;

uint8_t ZOLT1_AddFile(uint32_t unused, const uint8_t *data, uint32_t size) {
  (void)unused;
  (void)data;
  /* Only the low byte survives the cast, so a size of 256 returns 0 and 257 returns 1. */
  return (uint8_t)size;
}
uint8_t ZOLT1_DeleteAll(void) { return 1; }
uint8_t ZOLT1_DeleteFile(uint16_t file_number) { return (uint8_t)file_number; }
uint8_t ZOLT1_Detect(void) { return 0; }
void ZOLT1_FreeBuffer(uint8_t *block) { touched += block != 0; }
uint8_t ZOLT1_GetDevice(void) {
#ifdef FIXTURE_ADVAPI32
  /* The reference itself matters, not the result: it makes the linker pull in a symbol from
     advapi32. */
  return RegCloseKey(0) == 0;
#elif defined(FIXTURE_WINPTHREAD)
  /* Likewise a reference to the pthread library, taken only when FIXTURE_ADVAPI32 is not defined,
     since that branch is tested first. */
  return pthread_self() != 0;
#else
  return 0;
#endif
}
uint32_t ZOLT1_GetFreeSpace(void) { return touched; }
uint16_t ZOLT1_GetProtNum(void) { return 2; }
uint16_t ZOLT1_GetTotal(void) { return 3; }
void ZOLT1_GetWH(uint16_t *width, uint16_t *height) { *width = *height = 4; }
uint8_t ZOLT1_Inquiry(void) { return 5; }
uint8_t ZOLT1_ReadFile(uint16_t file_number, uint8_t **block, uint32_t *size) {
  *block = 0;
  *size = file_number;
  return 0;
}
uint8_t ZOLT1_SetRTC(uint32_t date, uint32_t time) { return (uint8_t)(date ^ time); }
void ZOLT1_SwapOrder(uint16_t index_a, uint16_t index_b) { touched += index_a + index_b; }
uint8_t ZOLT1_Update(uint8_t *written, uint8_t *dirty) {
  *written = *dirty = 0;
  return 1;
}
uint8_t ZOLT1_CheckTable(uint32_t *problems) {
  *problems = 0;
  return 1;
}
uint8_t ZOLT1_GetFileSize(uint16_t file_number, uint32_t *size) {
  *size = file_number;
  return 1;
}
uint8_t ZOLT1_GetGeometry(ZOLT1_Geometry *geometry) {
  geometry->ClusterSize = 6;
  return 1;
}
const char *ZOLT1_GetVersion(void) { return "0"; }
uint8_t ZOLT1_VerifyUpdate(uint16_t *units, uint16_t capacity, uint16_t *count) {
  /* With a capacity of 0 the array is left alone, so units may then be null. */
  if (capacity != 0) units[0] = 0;
  *count = 0;
  return 1;
}
/* The count is tested first, so units is not read when it is 0. */
uint8_t ZOLT1_MarkUnits(const uint16_t *units, uint16_t count) { return (uint8_t)(count != 0 && units[0] == 0); }
uint8_t ZOLT1_GetUnitStates(uint8_t *states, uint32_t count) {
  states[0] = (uint8_t)count;
  return 1;
}
uint8_t ZOLT1_ReadUnit(uint16_t unit, uint8_t *bytes, uint32_t size) {
  bytes[0] = (uint8_t)(unit + size);
  return 1;
}
uint8_t ZOLT1_WriteUnit(uint16_t unit, const uint8_t *bytes, uint32_t size) {
  return (uint8_t)(bytes[0] + unit + size);
}
