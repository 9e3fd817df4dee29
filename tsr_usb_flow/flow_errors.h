// Result codes of the flow engine: each failure site has its own code.
#ifndef TSR_FLOW_ERRORS_H
#define TSR_FLOW_ERRORS_H

#include <tsr/flow_container.h>

namespace tsrflow {

enum FlowResult : int {
    kOk = 0,

    // Tsr_flow_init
    kErrGuid = -1,
    kErrPackerLoad = -77,
    kErrKeysLibLoad = -91,
    kErrKeysLibApis = -96,

    // An exception (out of memory) stopped an export.
    kErrInternal = -9,

    // Tsr_Image_load
    kErrImgPath = -3,
    kErrImgState = -332,
    kErrImgModPath = -359,
    kErrImgCfgNotString = -362,   // third result of usb_flow_image_load not a string
    kErrImgCfgTooLong = -363,     // ... longer than 259 bytes or holding a NUL

    // Tsr_Device_plugin
    kErrDevPath = -4,
    kErrDevType = -5,
    kErrDevPara = -7,
    kErrDevNullIf = -433,
    kErrDevNoFlow = -475,         // no image loaded yet
    kErrDevState = -483,
    kErrDevModPath = -497,

    // module run-time path
    kErrRuntimePath = -123,
    kErrPathDelim = -128,

    // reading the flow sources
    kErrSrcOpen = -74,
    kErrSrcCheck = -81,
    kErrSrcItem = -89,
    kErrSrcItemSize = -94,
    kErrSrcItemRead = -102,
    kErrSrcDir = -107,
    kErrSrcKeyRead = -119,
    kErrSrcKeyLarge = -124,
    kErrSrcMainRead = -141,
    kErrSrcMainLarge = -146,

    // container loading
    kErrCtMagic = TSR_FLOW_ERR_MAGIC,
    kErrCtSize = TSR_FLOW_ERR_SIZE,
    kErrCtBlocks = TSR_FLOW_ERR_BLOCKS, // size below the header or not header + whole AES blocks
    kErrCtTable = TSR_FLOW_ERR_TABLE,   // negative item count or entry table beyond size
    kErrCtChunk = -70,                  // a chunk beyond size
    kErrCtCrc = -73,

    // state creation and version
    kErrStateNew = -133,
    kErrVerCall = -125,
    kErrVerField = -136,
    kErrVerConvert = -141,
    kErrVerShort = -148,
    kErrVerDots = -152,

    // flow selection
    kErrSelInit = -166,
    kErrSelExtInit = -183,
    kErrSelExtVer = -195,
    kErrSelExtNoVer = -199,
    kErrSelImgVer = -203,
    kErrSelVerPart = -207,        // a version part without digits or out of the 32-bit range

    // call protocol
    kCallFalse = 1,
    kErrCallPackage = -180,
    kErrCallPreload = -185,
    kErrCallLoader = -190,
    kErrCallLua = -202,
};

} // namespace tsrflow

#endif
