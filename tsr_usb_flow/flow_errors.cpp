#include "flow_errors.h"

namespace tsrflow {

const FlowResultInfo kFlowResults[] = {
#define TSR_FLOW_RESULT_INFO(name, value, kind) {(value), #name, TSR_FLOW_RESULT_##kind},
#define TSR_FLOW_RESULT_FIXED false
#define TSR_FLOW_RESULT_CHOSEN true
    TSR_FLOW_RESULTS(TSR_FLOW_RESULT_INFO)
#undef TSR_FLOW_RESULT_CHOSEN
#undef TSR_FLOW_RESULT_FIXED
#undef TSR_FLOW_RESULT_INFO
};
const size_t kFlowResultCount = sizeof kFlowResults / sizeof kFlowResults[0];

const char* tsr_flow_error_name(int code)
{
    // The one shared value: both sites are named, since the code alone
    // cannot tell them apart.
    if (code == kErrSrcMainRead)
        return "kErrSrcMainRead/kErrVerConvert";
    for (const FlowResultInfo& r : kFlowResults) {
        if (r.code == code)
            return r.name;
    }
    return "unknown";
}

} // namespace tsrflow
