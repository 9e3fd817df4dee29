/*
 * Maps each known result code to its macro's name, and any other value to "KEY_ERROR_UNKNOWN", so
 * callers can always print the result.
 */
#include "key_errors.h"

namespace cofferkit {

const char* KeyResultName(int code) {
    switch (code) {
    case KEY_SUCCESS: return "KEY_SUCCESS";
    case KEY_ERROR_FAILED: return "KEY_ERROR_FAILED";
    case KEY_ERROR_NAME: return "KEY_ERROR_NAME";
    case KEY_ERROR_SOURCE: return "KEY_ERROR_SOURCE";
    case KEY_ERROR_FORMAT: return "KEY_ERROR_FORMAT";
    case KEY_ERROR_INVALID_ARGUMENT: return "KEY_ERROR_INVALID_ARGUMENT";
    case KEY_ERROR_INTERNAL: return "KEY_ERROR_INTERNAL";
    case KEY_ERROR_DATABASE: return "KEY_ERROR_DATABASE";
    }
    return "KEY_ERROR_UNKNOWN";
}

}  // namespace cofferkit
