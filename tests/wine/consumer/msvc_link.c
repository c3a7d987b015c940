/* Linked by lld-link against lib/zoltapi.lib and nothing else: no C runtime, so the program is its
 * own entry point and its exit status is the value start returns. It proves that the import
 * library resolves the header's names as an MSVC-built application references them. Like
 * main.c it calls no export that discovers: under Wine the library would open the real disks. */
#include <zoltapi.h>

int start(void) {
  uint16_t width = 0xFFFF, height = 0xFFFF;
  ZOLT1_GetWH(&width, &height);
  if (width != 0 || height != 0) return 1;
  if (ZOLT1_GetTotal() != 0) return 2;
  if (ZOLT1_GetFreeSpace() != 0) return 3;
  ZOLT1_FreeBuffer(0);
  {
    ZOLT1_Geometry geometry;
    uint32_t problems = 7;
    if (ZOLT1_GetGeometry(&geometry) != 0 || ZOLT1_CheckTable(&problems) != 0 || problems != 0) return 4;
  }
  return 0;
}
