// Fuzz target: ZDiagSetLogLevelEx over arbitrary level strings.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "core/diag_state.h"

using namespace zdiag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The library starts once per process, on the first input; later inputs work on the same
    // component table.
    static bool started = [] {
        unsetenv("ZORVAN_CFG");
        ZDiagDllInit();
        return ZDiagPkgInit("fuzz") == 0;
    }();
    if (!started) abort();
    std::string levels(reinterpret_cast<const char *>(data), size);
    if (ZDiagSetLogLevelEx(levels.c_str()) != 0) abort();
    // Whatever the text, each level must stay within 0 to 3; component 0 is exempt from the name
    // check only.
    for (int id = 0; id < dsv.numComps; id++)
        if (gDiagInfo[id].logLevel < 0 || gDiagInfo[id].logLevel > 3 || (id > 0 && gDiagInfo[id].name == nullptr))
            abort();
    return 0;
}
