// Test stand-in for the outside PlayReady key box generators: writes a
// numbered box into "<program directory>/license/<STANDIN_OUTPUT>". Built in
// variants that write nothing or lack the entry, for the failure paths.
// Never shipped.
#include <cstdio>
#include <string>

#include "tsr/platform.h"

#ifndef STANDIN_NO_ENTRY
extern "C" __attribute__((visibility("default"))) void _PR_GeneratePlayReaykeybox(void) {
#ifdef STANDIN_OUTPUT
    static int made = 0;
    char dir[4096];
    if (tsr_exe_dir(dir, sizeof(dir)) <= 0) return;
    std::string path = std::string(dir) + "license/" + STANDIN_OUTPUT;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "BOX-%s-%04d", STANDIN_OUTPUT, ++made);
        std::fclose(f);
    }
#endif
}
#else
extern "C" __attribute__((visibility("default"))) void SomethingElse(void) {}
#endif
