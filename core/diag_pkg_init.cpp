// Package initialisation: directories, log name, the enable decision and the starting levels.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/diag_components.h"
#include "core/diag_console.h"
#include "core/diag_drop.h"
#include "core/diag_dump_signal.h"
#include "core/diag_level_string.h"
#include "core/diag_logfile.h"
#include "core/diag_prologue.h"
#include "core/diag_signal.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/reporter_link.h"
#include "platform/process/process.h"
#include "util/cfg_lookup.h"
#include "util/control_escape.h"
#include "util/debug_messages.h"
#include "util/env_value.h"
#include "util/file_name.h"
#include "util/memory.h"
#include "util/str_escape.h"

namespace zdiag {

namespace {

constexpr char kSep[] = "/";
constexpr size_t kSepLength = sizeof kSep - 1;

/* The first of the fallback variables that is set (empty counts), else the
** built-in last resort. */
const char *fallbackDirectory() {
    for (const char *name : {"ZORVAN_DIAG_LOGDIR", "TMPDIR", "TMP", "TEMP"})
        if (const char *value = envValue(name)) return value;
    return defaultTempDir;
}

/* A new text of `length` characters from a format (directories and log
** names); null when the allocation fails. */
char *formatText(size_t length, const char *format, ...) __attribute__((format(printf, 2, 3)));
char *formatText(size_t length, const char *format, ...) {
    char *text = static_cast<char *>(zdiag::diagMalloc(length + 1));
    if (text == nullptr) return nullptr;
    va_list args;
    va_start(args, format);
    vsnprintf(text, length + 1, format, args);
    va_end(args);
    return text;
}

/* The log name is a directory level (of the log and the dump directory):
** a name too long for one is cut, and the process id stays. */
void fitLogName(char *name, bool withoutPid) {
    if (name == nullptr) return;
    const char *pid = strrchr(name, '_');
    size_t tail = withoutPid || pid == nullptr ? 0 : strlen(pid);
    if (fitFileName(name, tail))
        debugPrintf("Log name cut to %d characters to fit a directory name: %s\n", static_cast<int>(strlen(name)), name);
}

/* The service name is one directory level too, cut the same way when it
** is too long for one. */
char *serviceDirectory(const char *root, const char *service) {
    size_t name = strchr(service, '/') ? strlen(service) : fittedLength(service, 0);
    if (name < strlen(service))
        debugPrintf("Service directory name cut to %d characters to fit a directory name\n", static_cast<int>(name));
    size_t length = strlen(root) + name + strlen("services") + strlen("diag") + 4 * kSepLength;
    return formatText(length, "%s%sservices%s%.*s%sdiag%s", root, kSep, kSep, static_cast<int>(name), service, kSep,
                      kSep);
}

char *hostDirectory(const char *root) {
    size_t length = strlen(root) + strlen("host") + strlen("diag") + 3 * kSepLength;
    return formatText(length, "%s%shost%sdiag%s", root, kSep, kSep, kSep);
}

/* The log name: "%s" or "%s_%d" from the base, "%s_%d" from the service
** name, else "zdiag_%d". Null when the allocation fails. */
char *buildLogName(const char *serviceName, const char *logBaseName, int noPidSuffix) {
    unsigned long pid = zdiag::GetCurrentProcessId();
    char buf[32];
    if (logBaseName != nullptr) {
        if (noPidSuffix) return zdiag::diagStrdup(logBaseName);
        snprintf(buf, sizeof buf, "_%lu", pid);
        return formatText(strlen(logBaseName) + strlen(buf), "%s%s", logBaseName, buf);
    }
    if (serviceName != nullptr) {
        snprintf(buf, sizeof buf, "_%lu", pid);
        return formatText(strlen(serviceName) + strlen(buf), "%s%s", serviceName, buf);
    }
    snprintf(buf, sizeof buf, "zdiag_%lu", pid);
    return zdiag::diagStrdup(buf);
}

/* A log name from ZDiagPkgInitEx's arguments, which are not escaped, with
** its control characters escaped: it names directories and stands in file
** headers. Null when the name or its escaped copy cannot be had. */
char *withoutControls(char *name) {
    if (name == nullptr) return nullptr;
    size_t length = strlen(name);
    if (firstControl(name, length, Controls::OfName) == length) return name;
    size_t capacity = escapedLength(name, length, Controls::OfName) + 1;
    char *escaped = static_cast<char *>(diagMalloc(capacity));
    if (escaped != nullptr) escapeControls(name, length, Controls::OfName, escaped, capacity);
    free(name);
    return escaped;
}

bool endsWithSeparator(const char *text) {
    size_t n = strlen(text);
    return n >= kSepLength && strcmp(text + n - kSepLength, kSep) == 0;
}

/* Makes `*buffer` hold at least `need` bytes; the buffer never shrinks. */
bool ensureCapacity(char **buffer, int *capacity, size_t need) {
    if (*buffer != nullptr && static_cast<size_t>(*capacity) >= need) return true;
    char *grown = static_cast<char *>(zdiag::diagRealloc(*buffer, need));
    if (grown == nullptr) return false;
    *buffer = grown;
    *capacity = static_cast<int>(need);
    return true;
}

/* Copies `candidate` into `buffer` with a trailing separator. */
void storeDirectory(char *buffer, const char *candidate) {
    strcpy(buffer, candidate);
    if (!endsWithSeparator(buffer)) strcat(buffer, kSep);
}

bool enabledByEnvironment(int explicitInit) {
    return (explicitInit || envValue("ZORVAN_DIAG_ENABLE") != nullptr) && envValue("ZORVAN_DIAG_DISABLE") == nullptr;
}

/* Everything of one initialisation that the exit steps release. */
struct Scratch {
    char *dataRoot = nullptr;
    char *serviceDir = nullptr;
    char *hostDir = nullptr;
    char *hostCopy = nullptr;
    ~Scratch() {
        free(dataRoot);
        free(serviceDir);
        free(hostDir);
        free(hostCopy);
    }
};

/* Where logs and dumps go before the log name is added: the arguments,
** else below the configured data root, else the fallback directory. */
struct Candidates {
    const char *log = nullptr;
    const char *crash = nullptr;
    bool logSuffix = false;  // the log name is appended to the log directory
};

int chooseCandidates(const char *serviceName, const char *logDir, const char *crashDir, Scratch *scratch,
                     Candidates *c, const char **location) {
    c->log = logDir;
    if (c->log == nullptr && scratch->dataRoot != nullptr && serviceName != nullptr) {
        scratch->serviceDir = serviceDirectory(scratch->dataRoot, serviceName);
        if (scratch->serviceDir == nullptr) {
            *location = "malloc@diag:475";
            return DIAG_E_NOMEM;
        }
        c->log = scratch->serviceDir;
    } else if (c->log == nullptr) {
        c->logSuffix = true;
    }

    c->crash = crashDir;
    if (c->crash == nullptr && scratch->dataRoot != nullptr) {
        scratch->hostDir = hostDirectory(scratch->dataRoot);
        if (scratch->hostDir == nullptr) {
            *location = "malloc@diag:492";
            return DIAG_E_NOMEM;
        }
        c->crash = scratch->hostDir;
        if (c->log == nullptr) {
            scratch->hostCopy = diagStrdup(scratch->hostDir);
            c->log = scratch->hostCopy;
        }
    }
    if (c->log == nullptr || c->crash == nullptr) {
        const char *fallback = fallbackDirectory();
        if (c->log == nullptr) c->log = fallback;
        if (c->crash == nullptr) c->crash = fallback;
    }
    return 0;
}

/* The log name, then both directories with their separators, the log
** directory ending in the log name when it was not given. */
int storeDirectories(const Candidates &c, const char *serviceName, int explicitInit, const char *logBaseName,
                     int noPidSuffix, const char **location) {
    if (explicitInit) {
        free(dsv.logName);
        dsv.logName = nullptr;
    }
    if (dsv.logName == nullptr) {
        dsv.logName = withoutControls(buildLogName(serviceName, logBaseName, noPidSuffix));
        fitLogName(dsv.logName, logBaseName != nullptr && noPidSuffix);
    }
    bool appendName = c.logSuffix && dsv.logName != nullptr;

    size_t logNeed = strlen(c.log) + kSepLength + 1;
    if (appendName) logNeed += strlen(dsv.logName) + kSepLength;
    if (!ensureCapacity(&dsv.logDir, &dsv.logDirSize, logNeed)) {
        *location = "realloc@diag:563";
        return DIAG_E_NOMEM;
    }
    if (!ensureCapacity(&dsv.crashDir, &dsv.crashDirSize, strlen(c.crash) + kSepLength + 1)) {
        *location = "realloc@diag:574";
        return DIAG_E_NOMEM;
    }
    storeDirectory(dsv.logDir, c.log);
    storeDirectory(dsv.crashDir, c.crash);
    if (appendName) {
        strcat(dsv.logDir, dsv.logName);
        strcat(dsv.logDir, kSep);
    }
    return 0;
}

/* Output on or off from the environment, told as the variables ask. */
void decideEnabled(int explicitInit) {
    int enabled = enabledByEnvironment(explicitInit) ? 1 : 0;
    dsv.enabled.store(enabled, std::memory_order_relaxed);
    if (!enabled)
        debugPrintf("Diag output is disabled. To enable, set env var ZORVAN_DIAG_ENABLE and re-run the process.\n");
}

void announceDirectories() {
    bool asked = envValue("ZORVAN_DIAG_ENABLE") != nullptr || envValue("ZORVAN_DIAG_DEBUG") != nullptr;
    if (dsv.enabled.load(std::memory_order_relaxed) && asked) {
        printf("Diagnostic info will be logged in directory %s\n", dsv.logDir);
        printf("Crash info will be logged in directory %s\n", dsv.crashDir);
        fflush(stdout);
    }
}

}  // namespace

/* The common work of ZDiagPkgInit and ZDiagPkgInitEx, under the library
** lock. Levels are set through the locked work of the level operations, not
** through the operations themselves, whose prologue would come back here. */
int diagPkgInitEx(const char *serviceName, const char *logDir, const char *crashDir, int explicitInit,
                  const char *logBaseName, int noPidSuffix) {
    // As every exported operation's prologue does for its thread.
    ensureAltStack();
    if (!diagLibraryUp()) return DIAG_E_NODLL;
    if (ZMutexLock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    int result = 0;
    const char *location = nullptr;
    Scratch scratch;
    do {
        // Shut-down may have run while this thread waited for the lock.
        if (!diagLibraryUp()) {
            result = DIAG_E_NODLL;
            break;
        }
        if (dsv.pkgInitDone.load(std::memory_order_relaxed) == 1) {
            if (!explicitInit) {
                gInitCount++;
                break;
            }
            for (int id = 0; id < dsv.numComps; id++) diagCloseStream(&gDiagInfo[id].logFp);
        }
        dsv.pkgInitDone.store(0, std::memory_order_relaxed);
        diagStopEarlyDrops();
        scratch.dataRoot = UtilGetCfgValue("mapping", "data", 1);
        setLogDataRoot(scratch.dataRoot);
        Candidates candidates;
        result = chooseCandidates(serviceName, logDir, crashDir, &scratch, &candidates, &location);
        if (result != 0) break;
        result = storeDirectories(candidates, serviceName, explicitInit, logBaseName, noPidSuffix, &location);
        if (result != 0) break;
        diagCloseStream(&dsv.logFp);
        dsv.pkgInitDone.store(1, std::memory_order_relaxed);
        diagRefreshDrops();
        decideEnabled(explicitInit);
        gInitCount++;
        announceDirectories();
        readStderrEcho();
        diagSetLevel(DIAG_COMP_DIAG, 2);
        diagApplyLevels(nullptr);
        if (dsv.enabled.load(std::memory_order_relaxed)) startDumpSignal();
        if (dsv.enabled.load(std::memory_order_relaxed)) startReporter();
    } while (false);

    ZDiagUnlock();
    if (result != 0) reportFailure(result, location);
    else diagInstallRequestedHandler();
    return result;
}

}  // namespace zdiag

using namespace zdiag;

ZDIAG_API int ZDiagPkgInit(const char *name) {
    char *escaped = nullptr;
    if (name != nullptr) {
        escaped = UtilStrEscape(name);
        if (escaped == nullptr) return DIAG_E_NOMEM;
    }
    int result = diagPkgInitEx(escaped, nullptr, nullptr, name != nullptr, escaped, 0);
    if (result == 0 && name != nullptr) {
        if (ZMutexLock(nullptr, &diagMutex) != 0) {
            result = DIAG_E_LOCK;
        } else {
            char *copy = zdiag::diagStrdup(name);
            if (copy != nullptr) {
                free(dsv.procName);
                dsv.procName = copy;
            } else {
                result = DIAG_E_NOMEM;
            }
            if (ZMutexUnlock(nullptr, &diagMutex) != 0) result = DIAG_E_LOCK;
        }
    }
    free(escaped);
    return result;
}

ZDIAG_API int ZDiagPkgInitEx(const DiagPkgInitArgs *args) {
    if (args == nullptr) return DIAG_E_BADARG;
    return diagPkgInitEx(args->serviceName, args->logDir, args->crashDir, args->explicitInit, args->logBaseName,
                         args->noPidSuffix);
}

namespace zdiag {

int diagAutoPkgInit() { return ZDiagPkgInit(nullptr); }

}  // namespace zdiag
