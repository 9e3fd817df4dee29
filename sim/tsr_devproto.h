/* The reference burn protocol spoken by the simulated devices (tsr-devsim and
 * the emulated USB device of the tests). docs/sim-protocol.md is the prose
 * description; this header is the one declaration of its numbers and records.
 * All multi-byte fields are little-endian. */
#ifndef TSR_DEVPROTO_H
#define TSR_DEVPROTO_H

#include <stdint.h>

#define TSR_DP_VERSION 1

/* USB identity: vendor is the build's TSR_USB_VENDOR_ID. */
#define TSR_DP_PID_DNL 0xC004
#define TSR_DP_PID_PINEWICK 0xC003
#define TSR_DP_INTERFACE 0
#define TSR_DP_EP_OUT 0x01
#define TSR_DP_EP_IN 0x81

/* bmRequestType of every request: vendor, device recipient. */
#define TSR_DP_RT_OUT 0x40
#define TSR_DP_RT_IN 0xC0

enum TsrDpRequest {
    TSR_DP_IDENTIFY = 0x01,     /* IN,  wLength 64: TsrDpIdentify */
    TSR_DP_GET_STATUS = 0x02,   /* IN,  wLength 16: TsrDpStatus */
    TSR_DP_ERASE = 0x10,        /* OUT, wValue 0: data TsrDpName; wValue 1: all partitions, no data */
    TSR_DP_WRITE_BEGIN = 0x11,  /* OUT, data TsrDpWriteBegin */
    TSR_DP_WRITE_CHUNK = 0x12,  /* OUT, data TsrDpChunk, then the chunk on bulk OUT */
    TSR_DP_WRITE_END = 0x13,    /* OUT, no data */
    TSR_DP_WRITE_KEY = 0x14,    /* OUT, data TsrDpKey, then the key on bulk OUT */
    TSR_DP_READ_BEGIN = 0x15,   /* OUT, data TsrDpRead, then the bytes on bulk IN */
    TSR_DP_RESET = 0x20,        /* OUT, no data: leaves the bus, stays away */
    TSR_DP_SECOND_STAGE = 0x21  /* OUT, wValue = delay in ms (0: 300): leaves, returns in stage 2 */
};

/* The code of TsrDpStatus: result of the last command. */
enum TsrDpCode {
    TSR_DP_OK = 0,
    TSR_DP_BUSY = 1,         /* bulk data of the current command still pending */
    TSR_DP_BAD_CHECKSUM = 2, /* chunk or key not stored: sum differs */
    TSR_DP_BAD_REQUEST = 3,  /* bad name, bad length, zero-length chunk */
    TSR_DP_BAD_STATE = 4,    /* command not allowed now (chunk without WRITE_BEGIN ...) */
    TSR_DP_OUT_OF_RANGE = 5, /* chunk not at the next offset / past the size, read past the end */
    TSR_DP_NOT_FOUND = 6,    /* read of a partition or key never written */
    TSR_DP_IO_ERROR = 7,     /* the device could not store or read */
    TSR_DP_INCOMPLETE = 8    /* WRITE_END before all bytes arrived */
};

#define TSR_DP_TYPE_DNL 0
#define TSR_DP_TYPE_PINEWICK 1
#define TSR_DP_NAME_MAX 32           /* including the NUL padding */
#define TSR_DP_MAX_CHUNK (64u << 20) /* longest chunk or key in one command */
#define TSR_DP_DEFAULT_RETURN_MS 300

#pragma pack(push, 1)
typedef struct TsrDpIdentify {
    char magic[4];      /* "TSRD" */
    uint16_t version;   /* TSR_DP_VERSION */
    uint8_t type;       /* TSR_DP_TYPE_* */
    uint8_t stage;      /* 1 first stage, 2 after SECOND_STAGE */
    char serial[16];    /* NUL-padded */
    uint32_t bootCount; /* 0 at first plug, +1 on every return to the bus */
    uint32_t maxChunk;  /* TSR_DP_MAX_CHUNK */
    uint8_t reserved[32];
} TsrDpIdentify;

typedef struct TsrDpStatus {
    uint32_t code;  /* TsrDpCode */
    uint32_t sum;   /* device-side sum of the last chunk/key/read */
    uint64_t count; /* bytes: of the write session, of the pending chunk/key/read */
} TsrDpStatus;

typedef struct TsrDpName {
    char name[TSR_DP_NAME_MAX];
} TsrDpName;

typedef struct TsrDpWriteBegin {
    char name[TSR_DP_NAME_MAX];
    uint64_t size;
} TsrDpWriteBegin;

typedef struct TsrDpChunk {
    uint64_t offset;
    uint32_t length;
    uint32_t sum;
} TsrDpChunk;

typedef struct TsrDpKey {
    char name[TSR_DP_NAME_MAX];
    uint32_t length;
    uint32_t sum;
} TsrDpKey;

typedef struct TsrDpRead {
    char name[TSR_DP_NAME_MAX];
    uint64_t offset;
    uint32_t length;
    uint32_t kind; /* 0 partition, 1 key */
} TsrDpRead;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TsrDpIdentify) == 64, "TsrDpIdentify");
static_assert(sizeof(TsrDpStatus) == 16, "TsrDpStatus");
static_assert(sizeof(TsrDpWriteBegin) == 40, "TsrDpWriteBegin");
static_assert(sizeof(TsrDpChunk) == 16, "TsrDpChunk");
static_assert(sizeof(TsrDpKey) == 40, "TsrDpKey");
static_assert(sizeof(TsrDpRead) == 48, "TsrDpRead");
#endif

#endif
