// The keys providers' own view of their result codes (the codes themselves
// are in tsr/key_provider.h): the list the uniqueness test walks and the name
// lookup both libraries share.
#ifndef COFFERKIT_KEY_ERRORS_H
#define COFFERKIT_KEY_ERRORS_H

#include "tsr/key_provider.h"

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

#endif
