// Key source files come from key suppliers and operators: every manager that
// parses one must refuse or serve it without reading out of bounds. The first
// byte picks the source kind, the rest is the file's content; a few keys are
// taken and one is reported failed, which also rewrites the record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counter_managers.h"
#include "file_managers.h"
#include "record_managers.h"
#include "tsr/platform.h"

using namespace cofferkit;

namespace {

std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/fuzz-keys-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        tsr_debug_set_file("/dev/null");
        tsr_set_error_box_handler([](const char*, const char*, void*) {}, nullptr);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string dir = Dir();
    const std::string src = dir + "/source.bin";
    for (const char* stale : {"/source.ini", "/source.bin.ini"}) ::unlink((dir + stale).c_str());
    KeyManagerBase* m = nullptr;
    switch (data[0] % 7) {
        case 0: m = new MacManager; break;
        case 1: m = new UsidManager; break;
        case 2: m = new HwIdManager; break;
        case 3: m = new SslManager; break;
        case 4: m = new TextLineManager(TextLineManager::Format::Acs); break;
        case 5: m = new TextLineManager(TextLineManager::Format::Nfand); break;
        default: m = new EncryptFixLengthManager; break;
    }
    Write(src, data + 1, size - 1);
    if (m->Init(src.c_str()) == 0) {
        char buf[70000];
        for (int i = 0; i < 8; ++i) {
            KeyRecord req{0, buf, static_cast<int32_t>(sizeof(buf))};
            KeyRecord* h = nullptr;
            int sz = 0;
            m->GetKeySize(&sz);
            m->GetKeyCount();
            if (m->GetKeyValue(&h, &req) != 0) break;
            m->UpdateState(&h, i % 3 != 0);
        }
        m->UnInit();
    }
    delete m;
    return 0;
}
