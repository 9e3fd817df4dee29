// Test helper: the host side of the reference burn protocol, spoken through
// libtsrfastboot's entry table (so it works for "sim:" and "usb:" paths).
#ifndef TSR_SIM_TESTS_PROTO_CLIENT_H
#define TSR_SIM_TESTS_PROTO_CLIENT_H

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "devmodel.h"
#include "tsr/fbusb_apis.h"
#include "tsr_devproto.h"

namespace fbtest {

// Loads libtsrfastboot from the build's run directory and fetches its entry table with index 0.
// The lambda initialises a function-local static, so this runs once (thread-safely) and every Dev
// shares the table. The result is nullptr when the library or its entry symbol is missing; the
// methods below dereference it unchecked, so a test must assert api() first.
inline const FbusbApis* api() {
    static const FbusbApis* table = [] {
        void* so = dlopen(TSR_RUN_DIR "/usb_flow/libtsrfastboot.so", RTLD_NOW);
        if (!so)
            return static_cast<const FbusbApis*>(nullptr);
        auto get = reinterpret_cast<tsr_Fbusb_apis_get_entry_fn>(dlsym(so, "tsr_Fbusb_apis_get_entry"));
        return get ? get(0) : nullptr;
    }();
    return table;
}

/* Results: a transfer error (< 0, libusb numbers) or the device's status code (>= 0). */
class Dev {
public:
    // The timeout applies to every transfer made through this Dev. The handle is not owned:
    // closing it is the caller's job, and several Dev objects may share one handle.
    explicit Dev(void* handle, int timeoutMs = 5000) : h_(handle), timeout_(timeoutMs) {}
    void* handle() const { return h_; }

    int ctrlIn(uint8_t request, void* buf, int len, int* got = nullptr) {
        int n = 0;
        int r = api()->control(h_, TSR_DP_RT_IN, request, 0, 0, buf, len, timeout_, &n);
        if (got)
            *got = n;
        return r;
    }
    int ctrlOut(uint8_t request, uint16_t value, const void* data, int len) {
        int n = 0;
        return api()->control(h_, TSR_DP_RT_OUT, request, value, 0, const_cast<void*>(data), len, timeout_, &n);
    }
    int identify(TsrDpIdentify* id) { return ctrlIn(TSR_DP_IDENTIFY, id, sizeof *id); }
    // s is zeroed, so *st is defined even when the transfer fails. A transfer error is returned
    // unchanged; otherwise the record's code is returned.
    int status(TsrDpStatus* st = nullptr) {
        TsrDpStatus s{};
        int r = ctrlIn(TSR_DP_GET_STATUS, &s, sizeof s);
        if (st)
            *st = s;
        return r < 0 ? r : int(s.code);
    }
    /* A command followed by its status. */
    int command(uint8_t request, uint16_t value, const void* data, int len, TsrDpStatus* st = nullptr) {
        // When the OUT transfer fails, the status is never fetched and the transfer error is
        // returned.
        int r = ctrlOut(request, value, data, len);
        return r < 0 ? r : status(st);
    }
    int bulkOut(const void* data, size_t len, int* sent = nullptr) {
        int n = 0;
        int r = api()->bulkOut(h_, const_cast<void*>(data), int(len), timeout_, &n);
        if (sent)
            *sent = n;
        return r;
    }
    int bulkIn(void* data, size_t len, int* got) { return api()->bulkIn(h_, data, int(len), timeout_, got); }

    int begin(const std::string& name, uint64_t size) {
        TsrDpWriteBegin wb{};
        // Copying at most size-1 bytes into a zeroed record keeps the name NUL-terminated; longer
        // names are cut short.
        strncpy(wb.name, name.c_str(), sizeof wb.name - 1);
        wb.size = size;
        return command(TSR_DP_WRITE_BEGIN, 0, &wb, sizeof wb);
    }
    int chunk(uint64_t offset, const uint8_t* data, uint32_t len, TsrDpStatus* st = nullptr, int sumDelta = 0) {
        // The record carries the host's sum of the data. A nonzero sumDelta skews it (1 makes it
        // one too high) to provoke TSR_DP_BAD_CHECKSUM. The order is: control record, then bulk
        // data, then status.
        TsrDpChunk ch{offset, len, tsr::sim::addSum(data, len) + uint32_t(sumDelta)};
        int r = ctrlOut(TSR_DP_WRITE_CHUNK, 0, &ch, sizeof ch);
        if (r < 0)
            return r;
        int sent = 0;
        r = bulkOut(data, len, &sent);
        if (r < 0)
            return r;
        return status(st);
    }
    int end(TsrDpStatus* st = nullptr) { return command(TSR_DP_WRITE_END, 0, nullptr, 0, st); }

    int writePartition(const std::string& name, const std::vector<uint8_t>& data, size_t chunkSize) {
        int r = begin(name, data.size());
        // The first non-OK result stops the loop and is returned without WRITE_END. Empty data
        // sends only begin and end. For example, 10 bytes with chunkSize 4 go as chunks at 0, 4
        // and 8 of 4, 4 and 2 bytes.
        for (size_t off = 0; r == TSR_DP_OK && off < data.size(); off += chunkSize) {
            size_t n = std::min(chunkSize, data.size() - off);
            r = chunk(off, data.data() + off, uint32_t(n));
        }
        return r == TSR_DP_OK ? end() : r;
    }
    int writeKey(const std::string& name, const std::vector<uint8_t>& key, int sumDelta = 0) {
        TsrDpKey k{};
        strncpy(k.name, name.c_str(), sizeof k.name - 1);
        k.length = uint32_t(key.size());
        k.sum = tsr::sim::addSum(key.data(), key.size()) + uint32_t(sumDelta);
        int r = ctrlOut(TSR_DP_WRITE_KEY, 0, &k, sizeof k);
        if (r < 0)
            return r;
        r = bulkOut(key.data(), key.size());
        return r < 0 ? r : status();
    }
    /* kind 0 partition, 1 key */
    int read(const std::string& name, uint32_t kind, uint64_t offset, uint32_t len, std::vector<uint8_t>* out) {
        TsrDpRead rd{};
        strncpy(rd.name, name.c_str(), sizeof rd.name - 1);
        rd.offset = offset;
        rd.length = len;
        rd.kind = kind;
        // A pending read is signalled by BUSY. Any other status or transfer error is returned as
        // is, and *out is left untouched.
        int r = command(TSR_DP_READ_BEGIN, 0, &rd, sizeof rd);
        if (r != TSR_DP_BUSY)
            return r;
        out->assign(len, 0);
        size_t done = 0;
        // Bulk reads repeat until len bytes have arrived. A zero-length read ends early and leaves
        // the rest of *out zero-filled.
        while (done < len) {
            int got = 0;
            r = bulkIn(out->data() + done, len - done, &got);
            if (r < 0)
                return r;
            if (got == 0)
                break;
            done += size_t(got);
        }
        TsrDpStatus st{};
        r = status(&st);
        // The final status carries the device's sum. It is compared with the sum of the whole
        // buffer, including any zero-filled tail.
        if (r == TSR_DP_OK && st.sum != tsr::sim::addSum(out->data(), out->size()))
            return TSR_DP_BAD_CHECKSUM;
        return r;
    }

private:
    void* h_;
    int timeout_;
};

} // namespace fbtest

#endif
