// The device model takes records and bulk bytes from the host: any sequence
// of transfers must leave it consistent (no crash, no overrun, answers in
// range). Input: a list of operations, each
//   'C' rt req valueLo valueHi lenLo lenHi <len bytes for OUT>   control
//   'O' lenLo lenHi <len bytes>                                   bulk OUT
//   'I' lenLo lenHi                                               bulk IN
//   'A'                                                           leave/arrive
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <vector>

#include "devmodel.h"
#include "tsr_simwire.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A plain array, not a std::string: the clean-up runs at exit, after static
// objects may already have been destroyed.
char g_storeDir[64];

std::string storeDir() {
    if (!g_storeDir[0]) {
        snprintf(g_storeDir, sizeof g_storeDir, "/tmp/fuzz_devmodel-XXXXXX");
        if (!mkdtemp(g_storeDir))
            g_storeDir[0] = '\0';
        else
            atexit([] { nftw(g_storeDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS); });
    }
    return g_storeDir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tsr::sim::ModelConfig cfg;
    cfg.serial = "FUZZ";
    if (size && (data[0] & 1))
        cfg.storeDir = storeDir();
    tsr::sim::DeviceModel model(cfg);
    size_t i = size ? 1 : 0;
    std::vector<uint8_t> buf;
    auto need = [&](size_t n) { return i + n <= size; };
    while (i < size) {
        uint8_t op = data[i++];
        if (op == 'C' && need(6)) {
            uint8_t rt = data[i], req = data[i + 1];
            uint16_t value = uint16_t(data[i + 2] | data[i + 3] << 8);
            uint16_t len = uint16_t((data[i + 4] | data[i + 5] << 8) & 0x0FFF);
            i += 6;
            buf.assign(len, 0);
            if (!(rt & 0x80)) {
                size_t n = std::min<size_t>(len, size - i);
                if (n)
                    memcpy(buf.data(), data + i, n);
                i += n;
            }
            uint32_t actual = 0;
            int r = model.control(rt, req, value, 0, buf.data(), len, &actual);
            if ((r != 0 && r != TSR_SIM_E_PIPE) || actual > len)
                abort();
            int ms;
            model.takeLeave(&ms);
        } else if (op == 'O' && need(2)) {
            size_t len = size_t(data[i] | data[i + 1] << 8);
            i += 2;
            len = std::min(len, size - i);
            size_t accepted = 0;
            uint64_t expected = model.bulkOutExpected();
            int r = model.bulkOut(data + i, len, &accepted);
            if (accepted > len || accepted > expected || (r == 0) != (accepted == len))
                abort();
            i += len;
        } else if (op == 'I' && need(2)) {
            size_t len = size_t(data[i] | data[i + 1] << 8);
            i += 2;
            buf.assign(len, 0);
            size_t actual = 0;
            model.bulkIn(buf.data(), len, &actual);
            if (actual > len)
                abort();
        } else if (op == 'A') {
            model.arrive(true);
        }
    }
    return 0;
}
