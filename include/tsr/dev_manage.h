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

/* Arrival and removal notifications, in place of the window's device-change
 * messages. The event values are those of the messages' wParam. */
#define TSR_DEV_ARRIVAL 0x8000
#define TSR_DEV_REMOVE_COMPLETE 0x8004
/* Runs on the library's own notification thread (never inside libusb's event
 * handling): keep it short and hand the event to the thread that scans. */
typedef void (*TsrDevNotifyFn)(int event, const char* devicePath, void* ctx);
/* Starts watching (libusb hotplug for devices of the build's vendor ID, and
 * the simulator's events). Returns an id > 0, or a negative code. */
TSR_EXPORT int TsrDevRegisterNotify(TsrDevNotifyFn fn, void* ctx);
/* After it returns the callback is no longer running nor called (unless
 * called from inside the callback). 0, or -1 for an unknown id. */
TSR_EXPORT int TsrDevUnregisterNotify(int id);
/* The directory of the device simulator (tsr-devsim --dir) whose devices are
 * scanned and watched besides the real ones; NULL or "" for none. Until
 * called, the environment variable TSR_DEVSIM is used. 0 on success. */
TSR_EXPORT int TsrDevSetSimulator(const char* dir);
TSR_END_C

#endif
