// Key managers that compute their keys from counters kept in the source file
// itself (counter scheme): MAC ranges, serial-ID groups, hardware IDs.
#ifndef COFFERKIT_COUNTER_MANAGERS_H
#define COFFERKIT_COUNTER_MANAGERS_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "durable.h"
#include "manager_base.h"

namespace cofferkit {

struct MacRange {
    std::string section;
    uint64_t start = 0, size = 0, used = 0;
    uint64_t Remaining() const { return used < size ? size - used : 0; }
};
struct MacState {
    std::vector<MacRange> ranges;
    std::size_t cur = 0;
    std::vector<std::string> returned;
    int64_t handedOut = 0;
};

class MacManager : public SnapshotManager<MacState> {
public:
    MacManager() : SnapshotManager("MacManager") {}

protected:
    bool TextKeys() const override { return true; }
    int OnInit(const std::string& path) override;
    long long Count() override;
    int KeySize(int* size) override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

private:
    using Range = MacRange;
    std::vector<bool> touched_;  // ranges whose used must be written back
    int64_t totalAtInit_ = 0;
    std::string path_;
    IniDoc doc_;
};

struct UsidParam {
    int n = 0;
    std::string format;  // one integer conversion taking a long long
    bool hex = false, random = false;
    uint64_t start = 0, end = 0, used = 0, count = 0;
    // Random parameters: the key of the permutation their values follow.
    uint64_t seed = 0;
    bool newSeed = false;
};
struct UsidGroup {
    std::string section;
    std::string pattern;
    std::vector<UsidParam> params;  // ascending n
    uint64_t capacity = 0, position = 0;
    uint64_t Remaining() const { return position < capacity ? capacity - position : 0; }
};
struct UsidState {
    std::vector<UsidGroup> groups;
    std::size_t cur = 0;
    std::vector<std::string> returned;
    int64_t handedOut = 0;
};

class UsidManager : public SnapshotManager<UsidState> {
public:
    UsidManager() : SnapshotManager("UsidManager") {}

protected:
    bool TextKeys() const override { return true; }
    int OnInit(const std::string& path) override;
    long long Count() override;
    int KeySize(int* size) override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

private:
    using Param = UsidParam;
    using Group = UsidGroup;
    // False for a group that yields no keys (skipped); *danger is set for
    // one whose keys could repeat (refused).
    bool LoadGroup(const std::string& section, Group* g, std::string* danger);
    // The text of the group with every parameter at the given step of its
    // own count; spans receives where each parameter's output lies in it.
    std::string Render(const Group& g, const std::vector<uint64_t>& steps,
                       std::vector<std::pair<std::size_t, std::size_t>>* spans) const;

    std::vector<bool> touched_;
    int64_t totalAtInit_ = 0;
    int size_ = 0;
    std::string dangerKey_;  // the key a refused group is refused for
    std::string path_;
    IniDoc doc_;
};

// A bijection of [0, n) keyed by seed: random serial-ID parameters take the
// value at their step, so they look random yet never repeat in a cycle.
uint64_t PermuteIndex(uint64_t i, uint64_t n, uint64_t seed);

struct HwIdState {
    int64_t seq = 0;
    std::vector<int64_t> returned;
};

class HwIdManager : public SnapshotManager<HwIdState> {
public:
    HwIdManager() : SnapshotManager("HwID") {}

protected:
    int OnInit(const std::string& path) override;
    long long Count() override;
    int KeySize(int* size) override;
    int Take(const KeyRecord& request, TakenKey* out) override;
    void GiveBack(const KeyRecord& handle, const std::string& token) override;
    int Save(std::string* error) override;

private:
    int odm_ = 1, rsv_ = 0;
    std::string path_;
    IniDoc doc_;
};

// Turns a parameter format of a serial-ID group into a safe printf format:
// literal text and exactly one integer conversion (d, D, i, u, x, X, o),
// rewritten to take a long long. False for anything else (%s, %n, two
// conversions, ...), which would otherwise read arbitrary memory.
bool SanitizeIntFormat(const std::string& in, std::string* out, bool* hex);

}  // namespace cofferkit

#endif
