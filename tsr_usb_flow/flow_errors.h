// Result codes of the flow engine: each failure site has its own code.
//
// The list below is the one place a code is defined. FIXED codes are the
// ones stations and flows already rely on, so they keep their values even
// where two sites share one (-141); CHOSEN codes are our own and each has a
// value no other code uses (the tests check this over the whole list).
#ifndef TSR_FLOW_ERRORS_H
#define TSR_FLOW_ERRORS_H

#include <flow_format.h>

#include <cstddef>

// X(name, value, kind)
#define TSR_FLOW_RESULTS(X)                                                                                            \
    X(kOk, 0, FIXED)                                                                                                   \
    /* the script entry returned false as its first result */                                                          \
    X(kCallFalse, 1, FIXED)                                                                                            \
                                                                                                                       \
    /* Tsr_flow_init */                                                                                                \
    X(kErrGuid, -1, FIXED)                                                                                             \
    X(kErrPackerLoad, -77, FIXED)                                                                                      \
    X(kErrKeysLibLoad, -91, FIXED)                                                                                     \
    X(kErrKeysLibApis, -96, FIXED)                                                                                     \
                                                                                                                       \
    /* an exception (out of memory) stopped an export */                                                               \
    X(kErrInternal, -9, CHOSEN)                                                                                        \
                                                                                                                       \
    /* Tsr_Image_load */                                                                                               \
    X(kErrImgPath, -3, FIXED)                                                                                          \
    X(kErrImgState, -332, FIXED)                                                                                       \
    X(kErrImgModPath, -359, FIXED)                                                                                     \
    X(kErrImgCfgNotString, -362, CHOSEN) /* third result of usb_flow_image_load not a string */                        \
    X(kErrImgCfgTooLong, -363, CHOSEN)   /* ... longer than 259 bytes or holding a NUL */                              \
                                                                                                                       \
    /* Tsr_Device_plugin */                                                                                            \
    X(kErrDevPath, -4, FIXED)                                                                                          \
    X(kErrDevType, -5, FIXED)                                                                                          \
    X(kErrDevPara, -7, FIXED)                                                                                          \
    X(kErrDevNullIf, -433, FIXED)                                                                                      \
    X(kErrDevNoFlow, -475, CHOSEN) /* no image loaded yet */                                                           \
    X(kErrDevState, -483, FIXED)                                                                                       \
    X(kErrDevModPath, -497, FIXED)                                                                                     \
                                                                                                                       \
    /* module run-time path */                                                                                         \
    X(kErrRuntimePath, -123, FIXED)                                                                                    \
    X(kErrPathDelim, -128, FIXED)                                                                                      \
                                                                                                                       \
    /* reading the flow sources */                                                                                     \
    X(kErrSrcOpen, -74, FIXED)                                                                                         \
    X(kErrSrcCheck, -81, FIXED)                                                                                        \
    X(kErrSrcItem, -89, FIXED)                                                                                         \
    X(kErrSrcItemSize, -94, FIXED)                                                                                     \
    X(kErrSrcItemRead, -102, FIXED)                                                                                    \
    X(kErrSrcDir, -107, FIXED)                                                                                         \
    X(kErrSrcKeyRead, -119, FIXED)                                                                                     \
    X(kErrSrcKeyLarge, -124, FIXED)                                                                                    \
    X(kErrSrcMainRead, -141, FIXED)                                                                                    \
    X(kErrSrcMainLarge, -146, FIXED)                                                                                   \
                                                                                                                       \
    /* container loading */                                                                                            \
    X(kErrCtMagic, TSR_FLOW_ERR_MAGIC, FIXED)                                                                          \
    X(kErrCtSize, TSR_FLOW_ERR_SIZE, FIXED)                                                                            \
    X(kErrCtBlocks, TSR_FLOW_ERR_BLOCKS, CHOSEN) /* size below the header or not header + whole blocks */              \
    X(kErrCtTable, TSR_FLOW_ERR_TABLE, CHOSEN)   /* negative item count or entry table beyond size */                  \
    X(kErrCtChunk, -70, CHOSEN)                  /* a chunk beyond size */                                             \
    X(kErrCtCrc, -73, FIXED)                                                                                           \
                                                                                                                       \
    /* state creation and version */                                                                                   \
    X(kErrStateNew, -133, FIXED)                                                                                       \
    X(kErrVerCall, -125, FIXED)                                                                                        \
    X(kErrVerField, -136, FIXED)                                                                                       \
    X(kErrVerConvert, -141, FIXED)                                                                                     \
    X(kErrVerShort, -148, FIXED)                                                                                       \
    X(kErrVerDots, -152, FIXED)                                                                                        \
                                                                                                                       \
    /* flow selection */                                                                                               \
    X(kErrSelInit, -166, FIXED)                                                                                        \
    X(kErrSelExtInit, -183, FIXED)                                                                                     \
    X(kErrSelExtVer, -195, FIXED)                                                                                      \
    X(kErrSelExtNoVer, -199, FIXED)                                                                                    \
    X(kErrSelImgVer, -203, FIXED)                                                                                      \
    X(kErrSelVerPart, -207, CHOSEN) /* a version part without digits or out of the 32-bit range */                     \
                                                                                                                       \
    /* call protocol */                                                                                                \
    X(kErrCallPackage, -180, FIXED)                                                                                    \
    X(kErrCallPreload, -185, FIXED)                                                                                    \
    X(kErrCallLoader, -190, FIXED)                                                                                     \
    X(kErrCallLua, -202, FIXED)

namespace tsrflow {

enum FlowResult : int {
#define TSR_FLOW_RESULT_ENUM(name, value, kind) name = (value),
    TSR_FLOW_RESULTS(TSR_FLOW_RESULT_ENUM)
#undef TSR_FLOW_RESULT_ENUM
};

struct FlowResultInfo {
    int code;
    const char* name;
    bool chosen; // our own value, not one that callers already rely on
};

// Every code of the list above, in its order.
extern const FlowResultInfo kFlowResults[];
extern const size_t kFlowResultCount;

// The name of a result code ("kErrCtCrc"); a value shared by two sites names
// both ("kErrSrcMainRead/kErrVerConvert"). A code that is none of ours (a
// script's own error code, a Lua status) gives "unknown".
const char* tsr_flow_error_name(int code);

} // namespace tsrflow

#endif
