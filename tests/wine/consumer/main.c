/* Links against zoltapi.dll's import library and calls the exports that touch no device: the
 * panel size before any inquiry, and the two queries that answer 0 without a mounted image.
 * Exit status 0 when each answered as it must.
 *
 * Under Wine this program runs as a Windows NT version, on which the library would discover the
 * device by opening the machine's disks; it must never call an export that discovers. */
#include <stdio.h>
#include <zoltapi.h>

int main(void) {
  uint16_t width = 0xFFFF, height = 0xFFFF;
  uint16_t total;
  uint32_t free_space;
  int failures = 0;

  ZOLT1_GetWH(&width, &height);
  if (width != 0 || height != 0) {
    printf("FAIL: ZOLT1_GetWH before any inquiry gave %u x %u\n", (unsigned)width, (unsigned)height);
    ++failures;
  }
  total = ZOLT1_GetTotal();
  free_space = ZOLT1_GetFreeSpace();
  if (total != 0 || free_space != 0) {
    printf("FAIL: without ZOLT1_Detect, ZOLT1_GetTotal gave %u and ZOLT1_GetFreeSpace %lu\n", (unsigned)total,
           (unsigned long)free_space);
    ++failures;
  }
  ZOLT1_FreeBuffer(NULL);
  {
    /* The extensions through the same import library: each refuses without a mounted image. */
    ZOLT1_Geometry geometry;
    uint32_t problems = 7, size = 7;
    if (ZOLT1_GetGeometry(&geometry) != 0 || ZOLT1_CheckTable(&problems) != 0 || problems != 0 ||
        ZOLT1_GetFileSize(0, &size) != 0 || size != 7) {
      printf("FAIL: an extension answered without ZOLT1_Detect\n");
      ++failures;
    }
  }
  printf("consumer.exe (find_package, libzoltapi.dll.a): %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
