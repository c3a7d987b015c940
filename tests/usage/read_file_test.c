/* The usage notes' C example (docs/snippets/read_file.c, spliced into docs/USAGE.md), in a
 * program linked against libzoltapi.so, on the device that ZOLT_EMULATED_IMAGE attached.
 *
 *   read_file_test LIBRARY     (run.sh c ... sets up the image and checks it afterwards; the
 *                               library is linked, the argument only names it)
 */
#include <stdio.h>
#include <string.h>

#include "read_file.c"

static const uint8_t file[] = "one file, written before the first unload";
static int seen;

static void use(const uint8_t *bytes, uint32_t size) { seen = size == sizeof file && memcmp(bytes, file, size) == 0; }

int main(void) {
  uint8_t written = 0, dirty = 0;
  if (!ZOLT1_Detect() || !ZOLT1_AddFile(0, file, sizeof file) || !ZOLT1_Update(&written, &dirty)) {
    fprintf(stderr, "FAIL: Detect, AddFile or Update\n");
    return 1;
  }
  if (!with_file(0, use) || !seen) {
    fprintf(stderr, "FAIL: with_file(0) did not hand over the file's bytes\n");
    return 1;
  }
  if (with_file(1, use)) {
    fprintf(stderr, "FAIL: with_file(1) read a file that does not exist\n");
    return 1;
  }
  printf("ok    with_file reads file 0 back and refuses file 1\n");
  return 0;
}
