/* Device enumeration (libTsrDevManage.so): the scan record and the scan call. */
#ifndef TSR_DEV_MANAGE_H
#define TSR_DEV_MANAGE_H

#include <stddef.h>
#include <stdint.h>
#include "export.h"

#define TSR_SCAN_MAX 32

#pragma pack(push, 1)
typedef struct UsbDeviceInfo {
    uint8_t reserved0[64];
    char devicePath[255];   /* NUL-terminated */
    char location[257];     /* second text: location or description */
    int32_t hub;
    int32_t port;
} UsbDeviceInfo;

/* A GUID passed by value, the usual 16-byte layout. */
typedef struct TsrGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} TsrGuid;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(UsbDeviceInfo) == 584, "UsbDeviceInfo size");
static_assert(offsetof(UsbDeviceInfo, devicePath) == 64, "UsbDeviceInfo.devicePath");
static_assert(offsetof(UsbDeviceInfo, location) == 319, "UsbDeviceInfo.location");
static_assert(offsetof(UsbDeviceInfo, hub) == 576, "UsbDeviceInfo.hub");
static_assert(offsetof(UsbDeviceInfo, port) == 580, "UsbDeviceInfo.port");
static_assert(sizeof(TsrGuid) == 16, "TsrGuid size");
#endif

TSR_BEGIN_C
/* Fills records[0..*count-1] with the present devices matching the hardware-ID
 * filter ("USB\\VID_xxxx&PID_yyyy"); never more than TSR_SCAN_MAX. */
TSR_EXPORT int ScanUSBDevice(const char* hardwareId, TsrGuid interfaceGuid,
                             UsbDeviceInfo* records[TSR_SCAN_MAX], int* count);
TSR_END_C

#endif
