// Storage of the state record, the component table and the library lock.
#include "core/diag_state.h"

namespace zdiag {

// Holds the process-wide data that the inline tests in the header read on behalf of the exported
// operations. Static storage starts dsv at zero, so the first prologue finds pkgInitDone 0 and
// tries automatic initialisation, and diagValidId rejects even the rows named below until numComps
// is raised.
DiagState dsv;
// Indexed directly by level, so a level must pass diagValidLevel first: 2 gives "T", 4 would read
// past the end.
const char *const strLogLevel[4] = {"N", "E", "T", "D"};
// The final slash matters: directory and file name are joined without a separator.
const char defaultTempDir[] = "/tmp/";
// Unlike pDiagMutex, which the crash layer allocates and frees, this lock has static storage.
ZMutex diagMutex;
// A plain int, so threads that change it need a lock around it.
int gInitCount;
// Zero alone does not let operations begin: diagLibraryUp also wants a successful start-up
// counted.
std::atomic<int> gDiagShutDown{0};

}  // namespace zdiag

using namespace zdiag;

// Rows 0 to 38 are named at load; the rest stay zero until registration.
DiagCompInfo gDiagInfo[DIAG_MAX_COMPS] = {
    {"Invalid", nullptr, nullptr, nullptr, 0, 0}, {"Diag", nullptr, nullptr, nullptr, 0, 0},
    {"Core", nullptr, nullptr, nullptr, 0, 0},    {"Net", nullptr, nullptr, nullptr, 0, 0},
    {"Rpc", nullptr, nullptr, nullptr, 0, 0},     {"Sched", nullptr, nullptr, nullptr, 0, 0},
    {"Store", nullptr, nullptr, nullptr, 0, 0},   {"Cache", nullptr, nullptr, nullptr, 0, 0},
    {"Auth", nullptr, nullptr, nullptr, 0, 0},    {"Cfg", nullptr, nullptr, nullptr, 0, 0},
    {"Ipc", nullptr, nullptr, nullptr, 0, 0},     {"Timer", nullptr, nullptr, nullptr, 0, 0},
    {"Disk", nullptr, nullptr, nullptr, 0, 0},    {"Mem", nullptr, nullptr, nullptr, 0, 0},
    {"Thread", nullptr, nullptr, nullptr, 0, 0},  {"Queue", nullptr, nullptr, nullptr, 0, 0},
    {"Stats", nullptr, nullptr, nullptr, 0, 0},   {"Admin", nullptr, nullptr, nullptr, 0, 0},
    {"Http", nullptr, nullptr, nullptr, 0, 0},    {"Sql", nullptr, nullptr, nullptr, 0, 0},
    {"Index", nullptr, nullptr, nullptr, 0, 0},   {"Repl", nullptr, nullptr, nullptr, 0, 0},
    {"Backup", nullptr, nullptr, nullptr, 0, 0},  {"Crypto", nullptr, nullptr, nullptr, 0, 0},
    {"Sess", nullptr, nullptr, nullptr, 0, 0},    {"Lock", nullptr, nullptr, nullptr, 0, 0},
    {"Txn", nullptr, nullptr, nullptr, 0, 0},     {"Event", nullptr, nullptr, nullptr, 0, 0},
    {"Alarm", nullptr, nullptr, nullptr, 0, 0},   {"Perf", nullptr, nullptr, nullptr, 0, 0},
    {"Proxy", nullptr, nullptr, nullptr, 0, 0},   {"Dns", nullptr, nullptr, nullptr, 0, 0},
    {"Snmp", nullptr, nullptr, nullptr, 0, 0},    {"Cli", nullptr, nullptr, nullptr, 0, 0},
    {"Api", nullptr, nullptr, nullptr, 0, 0},     {"Web", nullptr, nullptr, nullptr, 0, 0},
    {"Job", nullptr, nullptr, nullptr, 0, 0},     {"Monitor", nullptr, nullptr, nullptr, 0, 0},
    {"Agent", nullptr, nullptr, nullptr, 0, 0},
};
// Counts the array's rows, not the names listed. A row's index is its component id, so a name
// inserted midway renumbers those after it.
static_assert(sizeof gDiagInfo / sizeof gDiagInfo[0] == DIAG_MAX_COMPS);
