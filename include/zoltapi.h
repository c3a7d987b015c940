/*
 * zoltapi: host library for the USB display device with its own flash file system.
 *
 * Cdecl functions exported undecorated: the fifteen at ordinals 1 to 15 in alphabetical order,
 * then the extensions appended behind them (ordinals 16 and up).
 * There is no handle: every call works on the one device, transport and flash image of the
 * calling process, and calls must come one at a time.
 *
 * Truth values are one byte (1 success, 0 failure), not a 32-bit BOOL.
 */
#ifndef ZOLTAPI_H
#define ZOLTAPI_H

#include <stdint.h>

/* The version of this header and of the library it came with; the build reads it from here, so
 * the DLL's version resource, the CMake package and the release all carry the same one.
 * Between releases the string carries a "-dev" suffix (1.2.0-dev comes before 1.2.0): a build of
 * work not yet released never passes for the release. ZOLT1_GetVersion gives the library's. */
#define ZOLTAPI_VERSION_MAJOR 1
#define ZOLTAPI_VERSION_MINOR 2
#define ZOLTAPI_VERSION_PATCH 0
#define ZOLTAPI_VERSION_STRING "1.2.0-dev"

#if defined(_WIN32)
#define ZOLTAPI_CALL __cdecl
#if defined(ZOLTAPI_BUILDING)
#define ZOLTAPI_API
#else
#define ZOLTAPI_API __declspec(dllimport)
#endif
#else
#define ZOLTAPI_CALL
#if defined(ZOLTAPI_BUILDING)
#define ZOLTAPI_API __attribute__((visibility("default")))
#else
#define ZOLTAPI_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Stores a new file in the image. The first argument is not read; callers pass three. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_AddFile(uint32_t unused, const uint8_t *data, uint32_t size);
/* Deletes every file of the image. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteAll(void);
/* Deletes the file with this number (its position among the live files, from 0). */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_DeleteFile(uint16_t file_number);
/* Finds the device, reads its geometry and builds the flash image. Comes before any file call. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Detect(void);
/* Releases a block that ZOLT1_ReadFile handed out; null is allowed. */
ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_FreeBuffer(uint8_t *block);
/* Finds and opens the device. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetDevice(void);
/* Free space of the mounted image in bytes; 0 without a mounted image. */
ZOLTAPI_API uint32_t ZOLTAPI_CALL ZOLT1_GetFreeSpace(void);
/* The device's ProtectedNum; 0 when its inquiry fails. */
ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetProtNum(void);
/* Number of live files; 0 without a mounted image. */
ZOLTAPI_API uint16_t ZOLTAPI_CALL ZOLT1_GetTotal(void);
/* Panel width and height from the last successful inquiry. */
ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_GetWH(uint16_t *width, uint16_t *height);
/* Vendor inquiry on the device of the last discovery. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Inquiry(void);
/* Copies file file_number into a new block. *block must be null on entry; the caller owns the
 * block and returns it with ZOLT1_FreeBuffer. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_ReadFile(uint16_t file_number, uint8_t **block, uint32_t *size);
/* Sets the device clock. date: century, year, month, day; time: hour, minute, second, weekday;
 * each packed least significant byte first. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_SetRTC(uint32_t date, uint32_t time);
/* Exchanges two entries of the file table (entry indices). */
ZOLTAPI_API void ZOLTAPI_CALL ZOLT1_SwapOrder(uint16_t index_a, uint16_t index_b);
/* Writes the image's changes to the device. *written receives the erase units written, *dirty
 * the dirty units found (each modulo 256). */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_Update(uint8_t *written, uint8_t *dirty);

/*
 * Extensions, exported at ordinals 16 and up (same cdecl convention, one-byte truth values).
 * None of them sends a device command. Each that reads the image (16 to 18) needs a completed
 * ZOLT1_Detect; without one it traces "No ZOLT1 device" and returns 0.
 */

/* The geometry of the mounted image: the device's twelve inquiry words in the device's order,
 * as numbers of the host (the device sends them big-endian). 24 bytes, no padding. */
typedef struct ZOLT1_Geometry {
  uint16_t ClusterSize;      /* bytes per cluster */
  uint16_t ClusterCount;     /* entries of the cluster table, table-area clusters included */
  uint16_t Word2;            /* not interpreted by the library; as the device sent it */
  uint16_t UnitSizeKB;       /* erase-unit size in KiB */
  uint16_t UnitCount;        /* erase units of the flash */
  uint16_t FileTableSize;    /* entries of the file table: the most files the device holds */
  uint16_t TableCluster;     /* the cluster where the table area begins */
  uint16_t FirstDataCluster; /* the lowest cluster a file may use */
  uint16_t PanelWidth;
  uint16_t PanelHeight;
  uint16_t Word10; /* not interpreted by the library; as the device sent it */
  uint16_t ProtectedNum;
} ZOLT1_Geometry;
typedef char ZOLT1_Geometry_is_24_bytes[sizeof(ZOLT1_Geometry) == 24 ? 1 : -1];

/* Ordinal 16. Checks the mounted cluster and file tables without reading file data: every
 * file's chain starts at a data cluster, stays among the data clusters, ends in CLUSTER_END,
 * has no cycle, has as many clusters as its size needs and shares none with another chain;
 * every entry's status is known; no file stands behind a free slot, hidden from every scan;
 * every data cluster in use is in a chain; and the last ZOLT1_Detect did not format a table
 * that held files. Returns 1 when the tables are sound.
 * Each problem is one trace line; *problems (may be null) receives their number, 0 when the
 * check could not run (no image, no memory). Changes nothing. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_CheckTable(uint32_t *problems);
/* Ordinal 17. *size receives the size of file file_number, read from the file table alone (no
 * unit beyond the table unit is read). 0 when there is no such file; *size is then unchanged.
 * Looking up files 0, 1, 2, ... in order costs the same for each. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetFileSize(uint16_t file_number, uint32_t *size);
/* Ordinal 18. *geometry receives the geometry the mounted image was built with (the panel size
 * and ProtectedNum included, as that mount's inquiry gave them). */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetGeometry(ZOLT1_Geometry *geometry);
/* Ordinal 19. The library's version string, ZOLTAPI_VERSION_STRING of the header it was built
 * with: static, never null, needs no ZOLT1_Detect and traces nothing. An application that
 * compares its first character with ZOLTAPI_VERSION_STRING's knows whether the library it loaded
 * has the major version it was compiled for. */
ZOLTAPI_API const char *ZOLTAPI_CALL ZOLT1_GetVersion(void);

/*
 * Reliability extensions, ordinals 20 and up. ZOLT1_Update trusts every command that went
 * through, and a device can report good status for an erase it refused or a write it stored
 * wrongly; these let an application prove a commit and finish it, also in a later run. Unlike
 * the extensions above, ZOLT1_VerifyUpdate and ZOLT1_ReadUnit send device commands (reads).
 * Each needs a completed ZOLT1_Detect; without one it traces "No ZOLT1 device" and returns 0.
 * A unit's state is one of: 0 not read from the device, 1 read and unchanged, 2 waiting to be
 * written, 3 unchanged and never read (ZOLT1_DeleteAll counts every unit behind the table unit
 * as erased flash without reading it).
 */

/* Ordinal 20. Reads back from the device every erase unit the last ZOLT1_Update erased (whether
 * or not that commit succeeded) and compares it with the image. Returns 1 when every one of
 * them holds the image's bytes. *count (may be null) receives the number of units that differ
 * or could not be read, and the first `capacity` of their numbers, in increasing order, go to
 * units (may be null when capacity is 0). Each such unit is one trace line. Needs the device
 * that the last discovery found; changes nothing in the image. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_VerifyUpdate(uint16_t *units, uint16_t capacity, uint16_t *count);
/* Ordinal 21. Marks these units to be written (state 2), so that the next ZOLT1_Update erases
 * and writes them again: after a ZOLT1_VerifyUpdate that found differences, pass its list.
 * Every unit must be in the image, at or behind the table unit (a commit writes no other), and
 * read from the device before; when one is not, nothing is marked and the result is 0. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_MarkUnits(const uint16_t *units, uint16_t count);
/* Ordinal 22. Copies the state of every unit of the image into states, which has room for
 * count bytes, at least the geometry's UnitCount. Sends no device command. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_GetUnitStates(uint8_t *states, uint32_t count);
/* Ordinal 23. Copies unit `unit` of the image into bytes; size must be the unit size
 * (UnitSizeKB x 1024). A unit not yet read is read from the device first, as a file read would.
 * What the image holds is what the next commit writes, changes not committed included. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_ReadUnit(uint16_t unit, uint8_t *bytes, uint32_t size);
/* Ordinal 24. Replaces unit `unit` of the image with size bytes (the unit size) and marks it to
 * be written: how a commit kept from an earlier run is loaded back before ZOLT1_Update. Only
 * units at or behind the table unit. When the table unit is replaced, the file counts are
 * those of the old tables until ZOLT1_GetTotal and ZOLT1_GetFreeSpace count again (as
 * ZOLT1_Detect does); make no file call before them. */
ZOLTAPI_API uint8_t ZOLTAPI_CALL ZOLT1_WriteUnit(uint16_t unit, const uint8_t *bytes, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZOLTAPI_H */
