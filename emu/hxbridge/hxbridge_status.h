/*
 * What the emulated device behind hxbridge.dll has seen since the bridge was loaded, for test
 * programs that drive zoltapi.dll through it. A real bridge has none of this: callers find these
 * two functions with GetProcAddress on the loaded hxbridge.dll and must cope with their absence.
 *
 * Both are cdecl and exported undecorated. HXBRIDGE_Status always fills the record and answers
 * 1; HXBRIDGE_Command answers 0 for an index past the end of the firmware's log.
 */
#ifndef HXBRIDGE_STATUS_H
#define HXBRIDGE_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HxBridgeStatus {
  uint32_t open_calls;  /* USBTEST_OpenDevice calls */
  uint32_t close_calls; /* USBTEST_CloseDevice calls */
  uint32_t pipe_calls;  /* USBTEST_BulkRead and USBTEST_BulkWrite calls */
  uint32_t failed_pipe_calls;
  uint32_t protocol_errors; /* wrappers or phases a real device would have refused */
  uint32_t violations;      /* units programmed that were not erased first */
  uint32_t commands;        /* commands the firmware executed or refused (HxBridgeCommand) */
  char open_close[64];      /* 'C' per close and 'O' per open, in call order (the first 63) */
  char image[260];          /* the image file in use, or the one that failed to open */
  char error[256];          /* the first protocol error, image error or write-through error */
} HxBridgeStatus;

typedef struct HxBridgeCommand {
  uint8_t kind;   /* 0 standard INQUIRY, 1 vendor command, 2 unknown command */
  uint8_t opcode; /* vendor opcode (0 inquiry, 1 erase, 2 read, 3 write, 4 clock) */
  uint8_t ok;     /* 0 when the firmware refused it */
  uint8_t reserved;
  uint32_t param1; /* unit number, or the clock's date bytes */
  uint32_t param2; /* byte count, or the clock's time bytes */
} HxBridgeCommand;

#if defined(_WIN32)
#define HXBRIDGE_CALL __cdecl
#else
#define HXBRIDGE_CALL
#endif

typedef uint8_t(HXBRIDGE_CALL *HXBRIDGE_Status_t)(HxBridgeStatus *status);
typedef uint8_t(HXBRIDGE_CALL *HXBRIDGE_Command_t)(uint32_t index, HxBridgeCommand *command);

#ifdef __cplusplus
}
#endif

#endif /* HXBRIDGE_STATUS_H */
