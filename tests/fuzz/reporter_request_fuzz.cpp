// Fuzz target: what zdiag-reporter reads from a crashed process: the request, the context, program headers, maps lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/process/build_id.h"
#include "tools/reporter/remote_process.h"
#include "tools/reporter/request.h"

using namespace zdiag;
using namespace zdiag::reporter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One selector byte and eight base bytes are needed; an input of exactly nine leaves n at 0,
    // so the parsers meet empty data too.
    if (size < 9) return 0;
    uint8_t which = data[0];
    uint64_t base;
    memcpy(&base, data + 1, sizeof base);
    const uint8_t *rest = data + 9;
    size_t n = size - 9;
    switch (which % 4) {
    case 0: {
        ReporterRequest request;
        // The mask keeps the number passed within 0 to 4194303, whatever the base holds.
        if (parseRequest(rest, n, static_cast<int>(base & 0x3fffff), &request) &&
            (request.tid <= 0 || request.contextSize != sizeof(CONTEXT)))
            abort();
        break;
    }
    case 1: {
        CONTEXT context;
        if (parseContext(rest, n, &context) && context.Rsp == 0) abort();
        break;
    }
    case 2: {
        // The image as copied: only its own bytes are read.
        uint8_t *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
        memcpy(copy, rest, n);
        uintptr_t end = static_cast<uintptr_t>(base) + (uintptr_t{1} << 24);
        uintptr_t at = ehFrameHdrOf(copy, n, static_cast<uintptr_t>(base), end);
        if (at != 0 && (at < base || at >= end)) abort();
        // Two characters for each of kMaxBuildId bytes and one for the terminator; an id that is
        // found must therefore have an even length.
        char id[2 * kMaxBuildId + 1];
        if (buildIdOf(copy, n, id, sizeof id) && strlen(id) % 2 != 0) abort();
        free(copy);
        break;
    }
    default: {
        std::string line(reinterpret_cast<const char *>(rest), n);
        uintptr_t start, stop;
        bool readable;
        std::string path;
        // start and stop hold no value until parseMapsLine succeeds, so the range test must stay
        // behind the &&. An accepted range with start equal to stop aborts as well.
        if (parseMapsLine(line.c_str(), &start, &stop, &readable, &path) && stop <= start) abort();
        break;
    }
    }
    return 0;
}
