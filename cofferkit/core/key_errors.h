// Result codes of both keys providers and their names.
//
// -1 to -4 are the codes the engine and the scripts already know; they keep
// their values even where one value covers several faults (-1 is both "no
// manager for the name" and "the manager failed"). Every other code is ours
// and has a value of its own, so that a log line names the fault.
#ifndef COFFERKIT_KEY_ERRORS_H
#define COFFERKIT_KEY_ERRORS_H

#include "tsr/export.h"

enum KeyResult {
    KEY_SUCCESS = 0,
    KEY_ERROR_FAILED = -1,            // no manager, no key, no buffer, read error
    KEY_ERROR_NAME = -2,              // name not configured / without a manager
    KEY_ERROR_SOURCE = -3,            // key source cannot be opened
    KEY_ERROR_FORMAT = -4,            // source format, size or usage record
    KEY_ERROR_INVALID_ARGUMENT = -20, // a null parameter or output pointer
    KEY_ERROR_INTERNAL = -21,         // out of memory or another C++ failure
    KEY_ERROR_DATABASE = -22,         // shared usage records unreachable
};

namespace cofferkit {

// The codes whose values were chosen here; each must be distinct from every
// other code.
constexpr int kChosenCodes[] = {KEY_ERROR_INVALID_ARGUMENT, KEY_ERROR_INTERNAL, KEY_ERROR_DATABASE};
constexpr int kAllCodes[] = {KEY_SUCCESS,          KEY_ERROR_FAILED,           KEY_ERROR_NAME,
                             KEY_ERROR_SOURCE,     KEY_ERROR_FORMAT,           KEY_ERROR_INVALID_ARGUMENT,
                             KEY_ERROR_INTERNAL,   KEY_ERROR_DATABASE};

// "KEY_ERROR_…" for a known code, "KEY_ERROR_UNKNOWN" otherwise; never null.
const char* KeyResultName(int code);

}  // namespace cofferkit

// The name of a code, as libusb_error_name does for libusb's: one per
// library, so a host that loads only one of them can name its results.
TSR_EXTERN_C TSR_EXPORT const char* cofferkit_error_name(int code);
TSR_EXTERN_C TSR_EXPORT const char* cofferkit_custom_error_name(int code);

#endif
