// Test-only exports of the engine variant libtsr_usb_flow_faults.so: the
// shipped engine plus the allocation failure seam, reachable through dlsym
// like the four exports.
#include "flow_state.h"

#include <tsr/export.h>

extern "C" {

TSR_EXPORT void tsr_flow_test_alloc_faults(long long failFrom)
{
    tsrflow::AllocFaults::arm(failFrom);
}

TSR_EXPORT long long tsr_flow_test_alloc_disarm(void)
{
    const long long seen = tsrflow::AllocFaults::seen();
    tsrflow::AllocFaults::disarm();
    return seen;
}

} // extern "C"
