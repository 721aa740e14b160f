// The crash report's fallback to standard error, and the dump's write test.
#include "core/diag_dump_file.h"

#include <unistd.h>

#include <atomic>

#include "core/diag_console.h"
#include "crash/dump_stream.h"
#include "platform/sync/crash_mode.h"

namespace zdiag {

FILE *crashReportFallback(const char *dumpDir) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true, std::memory_order_relaxed))
        stderrNote("no dump file can be made in %s; the crash report follows on standard error\n", dumpDir);
    // The crash thread writes it through a stream made at start-up: the
    // lock of stderr's own may be held by a thread that will not run again.
    if (isCrashThread()) {
        if (FILE *premade = reportStreamAdopt(STDERR_FILENO)) return premade;
    }
    return stderr;
}

bool dumpWriteFailed(FILE *fp) { return fflush(fp) != 0 || ferror(fp) != 0 || reportStreamCut(fp); }

}  // namespace zdiag
