/* The public header as a C99 program sees it. Each export is bound to a pointer of the exact
 * type an application expects, so a changed width, a lost const or a lost prototype fails the
 * build (incompatible pointer types under -Werror); linking proves the names are exported
 * unmangled. The program is built, not run. */
#include "zoltapi.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Spelled out rather than taken from the header, so a changed convention there fails here. */
#if defined(_WIN32)
#define EXPECTED_CALL __cdecl
#else
#define EXPECTED_CALL
#endif

typedef void (*any_fn)(void);

/* The record as a C application lays it out: twelve 16-bit words, nothing between them. */
typedef char geometry_is_24_bytes[sizeof(ZOLT1_Geometry) == 24 ? 1 : -1];
typedef char protected_num_is_word_11[offsetof(ZOLT1_Geometry, ProtectedNum) == 22 ? 1 : -1];
typedef char first_data_cluster_is_word_7[offsetof(ZOLT1_Geometry, FirstDataCluster) == 14 ? 1 : -1];

int main(void) {
  uint8_t(EXPECTED_CALL * add_file)(uint32_t, const uint8_t *, uint32_t) = ZOLT1_AddFile;
  uint8_t(EXPECTED_CALL * delete_all)(void) = ZOLT1_DeleteAll;
  uint8_t(EXPECTED_CALL * delete_file)(uint16_t) = ZOLT1_DeleteFile;
  uint8_t(EXPECTED_CALL * detect)(void) = ZOLT1_Detect;
  void(EXPECTED_CALL * free_buffer)(uint8_t *) = ZOLT1_FreeBuffer;
  uint8_t(EXPECTED_CALL * get_device)(void) = ZOLT1_GetDevice;
  uint32_t(EXPECTED_CALL * get_free_space)(void) = ZOLT1_GetFreeSpace;
  uint16_t(EXPECTED_CALL * get_prot_num)(void) = ZOLT1_GetProtNum;
  uint16_t(EXPECTED_CALL * get_total)(void) = ZOLT1_GetTotal;
  void(EXPECTED_CALL * get_wh)(uint16_t *, uint16_t *) = ZOLT1_GetWH;
  uint8_t(EXPECTED_CALL * inquiry)(void) = ZOLT1_Inquiry;
  uint8_t(EXPECTED_CALL * read_file)(uint16_t, uint8_t **, uint32_t *) = ZOLT1_ReadFile;
  uint8_t(EXPECTED_CALL * set_rtc)(uint32_t, uint32_t) = ZOLT1_SetRTC;
  void(EXPECTED_CALL * swap_order)(uint16_t, uint16_t) = ZOLT1_SwapOrder;
  uint8_t(EXPECTED_CALL * update)(uint8_t *, uint8_t *) = ZOLT1_Update;
  uint8_t(EXPECTED_CALL * check_table)(uint32_t *) = ZOLT1_CheckTable;
  uint8_t(EXPECTED_CALL * get_file_size)(uint16_t, uint32_t *) = ZOLT1_GetFileSize;
  uint8_t(EXPECTED_CALL * get_geometry)(ZOLT1_Geometry *) = ZOLT1_GetGeometry;

  /* Printed so that no pointer is optimised away before the linker has resolved its name. */
  any_fn all[18];
  unsigned i;
  all[0] = (any_fn)add_file;
  all[1] = (any_fn)delete_all;
  all[2] = (any_fn)delete_file;
  all[3] = (any_fn)detect;
  all[4] = (any_fn)free_buffer;
  all[5] = (any_fn)get_device;
  all[6] = (any_fn)get_free_space;
  all[7] = (any_fn)get_prot_num;
  all[8] = (any_fn)get_total;
  all[9] = (any_fn)get_wh;
  all[10] = (any_fn)inquiry;
  all[11] = (any_fn)read_file;
  all[12] = (any_fn)set_rtc;
  all[13] = (any_fn)swap_order;
  all[14] = (any_fn)update;
  all[15] = (any_fn)check_table;
  all[16] = (any_fn)get_file_size;
  all[17] = (any_fn)get_geometry;
  for (i = 0; i < 18; ++i) printf("%p\n", (void *)(uintptr_t)all[i]);
  return 0;
}
