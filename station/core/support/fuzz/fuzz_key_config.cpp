// The key configuration comes from image packages, which anybody can build:
// both item formats must take any bytes. The input is split at its first NUL
// into the plain list and the XML document.
#include "key_config.h"
#include "station_seam.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    (void)once;
    const char* p = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(std::memchr(p, 0, size));
    const size_t listSize = nul ? size_t(nul - p) : size;
    const QByteArray list(p, int(listSize));
    const QByteArray xml = nul ? QByteArray(nul + 1, int(size - listSize - 1)) : QByteArray();

    RecordingSeam seam;
    KeyConfig keys;
    keys.appendPlainList(list, size % 2 == 1);
    const bool ok = keys.appendXml(xml, seam);
    // A failure shows exactly one box; success none.
    if (seam.calls().size() != (ok ? 0 : 1))
        __builtin_trap();
    int type = -1;
    for (const KeyConfigEntry& e : keys.entries()) {
        keys.keyType(e.name, type);
        keys.configRead(e.name, {{e.name.toUpper(), true}});
    }
    keys.logEntries();
    return 0;
}
