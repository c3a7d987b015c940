/* A plain C program that knows only the library's exports, as ctypes and Mono do: it opens
 * libzoltapi.so with dlopen, works on the device that ZOLT_EMULATED_IMAGE attached, unloads the
 * library, loads it again, and exits with the library still loaded. Each unload step closes the
 * device handle on the emulated host, which must still be there, at dlclose and at exit.
 *
 *   dlopen_test LIBRARY        (run.sh c ... sets up the image and checks it afterwards)
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint8_t (*detect_t)(void);
typedef uint16_t (*total_t)(void);
typedef uint8_t (*add_t)(uint32_t, const uint8_t *, uint32_t);
typedef uint8_t (*update_t)(uint8_t *, uint8_t *);

static int failures;

static void check(int condition, const char *what) {
  printf("%s%s\n", condition ? "ok    " : "FAIL  ", what);
  if (!condition) ++failures;
}

static void *open_library(const char *path) {
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) fprintf(stderr, "dlopen: %s\n", dlerror());
  return library;
}

/* dlsym's object pointer to a function pointer, without the cast ISO C leaves undefined. */
static void symbol(void *library, const char *name, void *function, size_t size) {
  void *address = dlsym(library, name);
  if (address == NULL) fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
  memcpy(function, &address, size);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dlopen_test LIBRARY\n");
    return 2;
  }
  void *library = open_library(argv[1]);
  if (library == NULL) return 1;
  detect_t detect;
  total_t total;
  add_t add;
  update_t update;
  symbol(library, "ZOLT1_Detect", &detect, sizeof detect);
  symbol(library, "ZOLT1_GetTotal", &total, sizeof total);
  symbol(library, "ZOLT1_AddFile", &add, sizeof add);
  symbol(library, "ZOLT1_Update", &update, sizeof update);
  check(dlsym(library, "DllMain") == NULL, "the library's load step is not exported");
  if (!detect || !total || !add || !update) return 1;

  static const uint8_t file[] = "one file, written before the first unload";
  uint8_t written = 0, dirty = 0;
  check(detect() == 1, "Detect");
  check(add(0, file, sizeof file) == 1, "AddFile");
  check(update(&written, &dirty) == 1, "Update");
  check(dlclose(library) == 0, "dlclose after a successful Detect");

  library = open_library(argv[1]);
  if (library == NULL) return 1;
  symbol(library, "ZOLT1_Detect", &detect, sizeof detect);
  symbol(library, "ZOLT1_GetTotal", &total, sizeof total);
  if (!detect || !total) return 1;
  check(detect() == 1 && total() == 1, "loaded again: Detect finds the file on the same device");

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed; exiting with the library loaded\n");
  return 0;
}
