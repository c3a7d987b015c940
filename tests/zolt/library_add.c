/* An application of libzoltapi.so on the device ZOLT_EMULATED_IMAGE attaches: adds the file it
 * is given and writes the change to the device, as a program that knows only the C exports
 * would. Exits 0 when ZOLT1_Update succeeded, 1 otherwise, with the step that failed.
 *
 *   library_add FILE */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "zoltapi.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: library_add FILE\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  static uint8_t data[1 << 20];
  const size_t size = fread(data, 1, sizeof data, in);
  fclose(in);
  if (!ZOLT1_Detect()) {
    fprintf(stderr, "library_add: no device\n");
    return 1;
  }
  if (!ZOLT1_AddFile(0, data, (uint32_t)size)) {
    fprintf(stderr, "library_add: ZOLT1_AddFile failed\n");
    return 1;
  }
  uint8_t written = 0, dirty = 0;
  if (!ZOLT1_Update(&written, &dirty)) {
    fprintf(stderr, "library_add: ZOLT1_Update failed\n");
    return 1;
  }
  return 0;
}
