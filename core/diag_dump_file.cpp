// The crash report's fallback to standard error, and the dump's write test.
#include "core/diag_dump_file.h"

#include <atomic>

#include "core/diag_console.h"

namespace zdiag {

FILE *crashReportFallback(const char *dumpDir) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true, std::memory_order_relaxed))
        stderrNote("no dump file can be made in %s; the crash report follows on standard error\n", dumpDir);
    return stderr;
}

bool dumpWriteFailed(FILE *fp) { return fflush(fp) != 0 || ferror(fp) != 0; }

}  // namespace zdiag
