// The crash report's header lines, and the remembered path of the report.
#include "crash/crash_header.h"

#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>

#include "crash/signal_codes.h"
#include "platform/process/process.h"
#include "util/control_escape.h"
#include "util/utc_time.h"

namespace zdiag {
namespace {

// The report one exception record went to: the path is written before the
// record is published, so a reader that finds its record finds its path.
char gReportPath[1024];
std::atomic<const EXCEPTION_RECORD *> gReportRecord{nullptr};

const char *orNumber(const char *name) { return name ? name : "?"; }

}  // namespace

bool faultAddressOf(const EXCEPTION_RECORD *record, ULONG_PTR *address) {
    if (record->SignalCode <= 0) return false;
    *address = record->NumberParameters >= 2 ? record->ExceptionInformation[1]
                                             : reinterpret_cast<ULONG_PTR>(record->ExceptionAddress);
    return true;
}

void writeCrashHeader(FILE *fp, const EXCEPTION_POINTERS *pointers, const char *dumpFile) {
    const EXCEPTION_RECORD *record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record == nullptr) return;
    const char *where = dumpFile ? dumpFile : "standard error";
    size_t length = strlen(where);
    gReportRecord.store(nullptr);
    if (length < sizeof gReportPath) {
        memcpy(gReportPath, where, length + 1);
        gReportRecord.store(record);
    }
    fprintf(fp, "\n*********** Crash report ************\n");
    fprintf(fp, "Exception code: 0x%08lx\n", static_cast<unsigned long>(record->ExceptionCode));
    fprintf(fp, "Signal: %s (%d), code %s (%d)\n", orNumber(signalName(record->Signal)), record->Signal,
            orNumber(signalCodeName(record->Signal, record->SignalCode)), record->SignalCode);
    ULONG_PTR address;
    if (faultAddressOf(record, &address))
        fprintf(fp, "Fault address: 0x%016lx\n", static_cast<unsigned long>(address));
    else
        fprintf(fp, "Fault address: none (the signal was sent)\n");
    // The dump runs on the thread of the exception; its name and the time
    // come from the kernel, with neither heap nor the C library's time.
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    long tid = static_cast<long>(GetCurrentThreadId());
    char shown[3 * sizeof name];
    if (name[0] != '\0') fprintf(fp, "Thread: %ld (%s)\n", tid, writtenName(name, shown, sizeof shown));
    else fprintf(fp, "Thread: %ld\n", tid);
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    char when[48];
    formatUtcTime(when, sizeof when, now.tv_sec);
    fprintf(fp, "Time: %s\n", when);
    fflush(fp);
}

const char *crashReportPath(const EXCEPTION_RECORD *record) {
    return record != nullptr && gReportRecord.load() == record ? gReportPath : nullptr;
}

}  // namespace zdiag
