// The engine's result codes: our own codes must never be mistaken for another
// site's, and the name lookup must tell every code apart.
#include "flow_errors.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace tsrflow;

TEST(FlowErrors, ChosenCodesCollideWithNoOtherCode)
{
    std::multimap<int, std::string> byCode;
    for (size_t i = 0; i < kFlowResultCount; ++i)
        byCode.emplace(kFlowResults[i].code, kFlowResults[i].name);
    for (size_t i = 0; i < kFlowResultCount; ++i) {
        const FlowResultInfo& r = kFlowResults[i];
        if (!r.chosen)
            continue;
        EXPECT_EQ(byCode.count(r.code), 1u)
            << r.name << " = " << r.code << " is also used by " << std::prev(byCode.upper_bound(r.code))->second;
        // Failures are negative; 0 and 1 are the success and "false" results.
        EXPECT_LT(r.code, 0) << r.name;
    }
}

TEST(FlowErrors, OnlyTheOneKnownFixedValueIsShared)
{
    std::map<int, int> uses;
    for (size_t i = 0; i < kFlowResultCount; ++i)
        ++uses[kFlowResults[i].code];
    std::set<int> shared;
    for (const auto& u : uses) {
        if (u.second > 1)
            shared.insert(u.first);
    }
    // -141 is both the unreadable external main flow and an unconvertible
    // version; callers know both by that value.
    EXPECT_EQ(shared, std::set<int>{-141});
}

TEST(FlowErrors, NamesTellCodesApart)
{
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "kOk"},
        {1, "kCallFalse"},
        {-61, "kErrCtMagic"},
        {-66, "kErrCtBlocks"},
        {-9, "kErrInternal"},
        {-207, "kErrSelVerPart"},
        {-141, "kErrSrcMainRead/kErrVerConvert"},
        // A script's own error code and a Lua load status are not ours.
        {-2, "unknown"},
        {4, "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(tsr_flow_error_name(c.code), c.name) << c.code;

    std::set<std::string> names;
    for (size_t i = 0; i < kFlowResultCount; ++i) {
        const std::string n = tsr_flow_error_name(kFlowResults[i].code);
        EXPECT_NE(n, "unknown") << kFlowResults[i].name;
        names.insert(n);
    }
    // One name per distinct value.
    std::set<int> values;
    for (size_t i = 0; i < kFlowResultCount; ++i)
        values.insert(kFlowResults[i].code);
    EXPECT_EQ(names.size(), values.size());
}
