// A report's register lines, or the line that says why they were left out.
#include <stdio.h>

#include "crash/memory_dump.h"
#include "crash/raw_rows.h"
#include "crash/registers.h"
#include "crash/trace_stream.h"

namespace zdiag {

void ReportRegisters(const CONTEXT *context) {
    FILE *out = traceOut();
    if (rawMemoryAllowed(out)) {
        DumpRegisters(context);
        return;
    }
    writeRegistersLeftOut(out);
}

}  // namespace zdiag
