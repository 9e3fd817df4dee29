/* The simulator's socket: one Unix stream socket "<dir>/devsim.sock" carries
 * both the text control commands and the device sessions. A connection whose
 * first line is "DEVICE <hub>-<port>" becomes a device session and then
 * carries these binary frames (little-endian), one request answered by one
 * reply, in order. docs/sim-protocol.md describes the whole exchange. */
#ifndef TSR_SIMWIRE_H
#define TSR_SIMWIRE_H

#include <stdint.h>

#define TSR_SIM_SOCKET_NAME "devsim.sock"
#define TSR_SIM_REQ_MAGIC 0x51525354u /* "TSRQ" */
#define TSR_SIM_REP_MAGIC 0x41525354u /* "TSRA" */

enum TsrSimKind {
    TSR_SIM_CONTROL = 1,
    TSR_SIM_BULK_OUT = 2,
    TSR_SIM_BULK_IN = 3
};

/* Transfer results carried in TsrSimReply.status: libusb's numbers, so that
 * both transports of libtsrfastboot report the same codes. */
enum TsrSimStatus {
    TSR_SIM_OK = 0,
    TSR_SIM_E_IO = -1,
    TSR_SIM_E_INVALID = -2,
    TSR_SIM_E_NO_DEVICE = -4,
    TSR_SIM_E_TIMEOUT = -7,
    TSR_SIM_E_OVERFLOW = -8,
    TSR_SIM_E_PIPE = -9
};

#pragma pack(push, 1)
typedef struct TsrSimRequest {
    uint32_t magic;
    uint32_t seq;
    uint8_t kind;          /* TsrSimKind */
    uint8_t bmRequestType; /* control only */
    uint8_t bRequest;      /* control only */
    uint8_t endpoint;      /* bulk only: 0x01 or 0x81 */
    uint16_t wValue;
    uint16_t wIndex;
    uint32_t length;       /* control: wLength; bulk: transfer length */
    uint32_t timeoutMs;    /* informational: the client enforces it */
} TsrSimRequest;           /* followed by `length` bytes for control OUT and bulk OUT */

typedef struct TsrSimReply {
    uint32_t magic;
    uint32_t seq;          /* of the request answered */
    int32_t status;        /* TsrSimStatus */
    uint32_t actual;       /* bytes transferred */
} TsrSimReply;             /* followed by `actual` bytes for control IN and bulk IN */
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TsrSimRequest) == 24, "TsrSimRequest");
static_assert(sizeof(TsrSimReply) == 16, "TsrSimReply");
#endif

#endif
