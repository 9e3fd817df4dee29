/* Values the station, the flow engine, the device enumeration and the tools
 * must agree on: sizes of the buffers that cross the tool interfaces, the
 * product IDs and interface classes of the two device kinds, the option
 * buffers. The image query sizes live in image_check.h, the tool identifier
 * in tool_interfaces.h. */
#ifndef TSR_STATION_CONTRACT_H
#define TSR_STATION_CONTRACT_H

/* Output buffers of the interface operations (caller-supplied, zeroed). */
#define TSR_DEV_PATH_BUFFER_SIZE 256   /* Device_Get_Path */
#define TSR_DEV_TYPE_BUFFER_SIZE 200   /* Device_Get_Type */
#define TSR_DEV_PORT_BUFFER_SIZE 128   /* Device_Get_Port */
#define TSR_DEV_PARA_BLOCK_SIZE 2309   /* the block Device_Get_Para hands out */
#define TSR_TOOL_UID_BUFFER_SIZE 40    /* Tool_Get_uid: the engine supplies 40 bytes */
#define TSR_TOOL_UID_LENGTH 36
#define TSR_IMG_PATH_BUFFER_SIZE 256   /* Tool_Get_ImgPath; the path itself at most 255 bytes */
#define TSR_IMG_PART_NAME_BUFFER_SIZE 128 /* Img_Get_PartName */
#define TSR_KEY_NAME_BUFFER_SIZE 128   /* Key_Get_KeyName; names stay below 128 bytes */
#define TSR_KEY_INFO_MAX 255           /* Key_Set_KeyInfo keeps at most this many bytes */

/* UI_get_option: six buffers of 255 bytes, one per option name. */
#define TSR_OPTION_BUFFER_SIZE 255
#define TSR_OPTION_COUNT 6
#define TSR_OPTION_TYPE_BOOL 1
#define TSR_OPTION_TYPE_FILE 2
#define TSR_OPTION_TYPE_DIR 4

/* Device kinds: product IDs under the build's vendor ID (TSR_USB_VENDOR_ID),
 * type values and the type texts that select the flow's entry. */
#define TSR_USB_PID_DNL 0xC004
#define TSR_USB_PID_PINEWICK 0xC003
#define TSR_DEV_TYPE_DNL 0
#define TSR_DEV_TYPE_PINEWICK 1
#define TSR_DEV_TYPE_DNL_TEXT "dnl"
#define TSR_DEV_TYPE_PINEWICK_TEXT "pinewick"

/* Interface classes passed with the scan filters, as TsrGuid initialisers. */
#define TSR_GUID_DNL_INIT {0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}}
#define TSR_GUID_USB_DEVICE_INIT {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}}

#endif
