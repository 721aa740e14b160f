/* libzdiag: component-tagged, levelled diagnostic logs, status dumps and crash
** reports for server processes. This is the library's one public header; it
** is usable from C and C++. */
#ifndef ZDIAG_H
#define ZDIAG_H

#include <stdint.h>
#include <stdio.h>

#if defined(ZDIAG_BUILDING_LIBRARY)
#define ZDIAG_API __attribute__((visibility("default")))
#else
#define ZDIAG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 is success, every failure is negative. */
enum {
    DIAG_NO_COMP = -1,          /* no such component, or registering one failed */
    DIAG_E_FAIL = -2,           /* the lock failed, or the library is not started */
    DIAG_E_BADARG = -14,        /* a null argument, an id or level out of range */
    DIAG_E_NOMEM = -22,         /* an allocation failed */
    DIAG_E_NODLL = -10000,      /* package initialisation before the library started */
    DIAG_E_LOCK = -10001,       /* taking or releasing the library lock failed */
    DIAG_E_NOINIT = -10002,     /* the library or the package is not initialised */
    DIAG_E_RENAME = -10003,     /* rotation could not rename diag.log */
    DIAG_E_REOPEN = -10004,     /* rotation could not create the new diag.log */
    DIAG_E_DUMPFILE = -10005,   /* the status dump could not create dump.log */
    DIAG_E_NOTFOUND = -10006,   /* no such status-callback registration */
    DIAG_E_WRITE = -10007       /* a line or a dump was not written whole (a full or failing disk) */
};

/* The component table. */
enum {
    DIAG_MAX_COMPS = 1063,  /* rows of gDiagInfo */
    DIAG_NUM_PREDEF = 39,   /* rows 0 to 38 are named at load */
    DIAG_COMP_DIAG = 1      /* the library's own component, "Diag" */
};

/* Levels, lowest to highest; in a level string also by name, in any case:
** "off", "error", "trace", "debug". Log lines show them as the letters N, E,
** T and D. */
enum {
    DIAG_LEVEL_OFF = 0,    /* the component writes nothing */
    DIAG_LEVEL_ERROR = 1,  /* errors only: every component's level after initialisation */
    DIAG_LEVEL_TRACE = 2,  /* and trace: the level "Diag" starts at, and of a name with no level */
    DIAG_LEVEL_DEBUG = 3   /* everything */
};

struct DiagCbNode;

/* What a status callback is given during a dump; valid only during the call. */
typedef struct DiagCbContext {
    int compId;              /* the component whose callback this is */
    uintptr_t compData;      /* the registration's word */
    const char *dumpDir;     /* the dump's directory, ending in '/'; files may go there */
    int dumpMode;            /* 0 for a status dump, non-zero for a crash dump */
} DiagCbContext;

/* A status callback: writes the component's state into the dump with
** ZDiagDumpLog (or ZDiagLogEx, which a crash dump routes into it). It runs
** with the library lock held, guarded: a fault inside it ends only it. */
typedef void (*DiagStatusCallback)(DiagCbContext *context);

/* What ZDiagDumpStatus is asked to do. */
typedef struct DiagDumpRequest {
    int dumpMode;              /* 0: a status dump; non-zero: a crash dump */
    int reserved;              /* 0 */
    void *exceptionPointers;   /* the fault's exception pointers, or null for the calling thread */
} DiagDumpRequest;

/* One row of gDiagInfo; a component id is an index into the table. */
typedef struct DiagCompInfo {
    const char *name;              /* compared without regard to case */
    struct DiagCbNode *callbacks;  /* status callbacks, or null */
    char *logSubDir;               /* own log directory below the log directory, or null */
    FILE *logFp;                   /* own diag.log, once opened */
    int logLevel;                  /* 0 (nothing) to 3 (debug) */
    int nameOwned;                 /* 1 when name was copied at registration */
} DiagCompInfo;

/* The component table: DIAG_MAX_COMPS rows, read-only for its users. */
ZDIAG_API extern DiagCompInfo gDiagInfo[DIAG_MAX_COMPS];

/* What ZDiagPkgInitEx is given. */
typedef struct DiagPkgInitArgs {
    const char *serviceName;  /* names the service's directory; base of the log name */
    const char *logBaseName;  /* base of the log name, or null */
    const char *logDir;       /* log directory to use, or null to choose one */
    const char *crashDir;     /* crash and dump directory to use, or null */
    int explicitInit;         /* non-zero: re-initialise, and enable unless disabled */
    int noPidSuffix;          /* non-zero: the log name is logBaseName alone */
} DiagPkgInitArgs;

/* Names the process and initialises the package: chooses the log and crash
** directories and the log name, decides from the environment whether output
** is enabled, and sets the starting levels. With a name it re-initialises an
** initialised package; without one it only counts then.
** Returns 0, DIAG_E_NOMEM, DIAG_E_NODLL (the library did not start) or
** DIAG_E_LOCK. */
ZDIAG_API int ZDiagPkgInit(const char *name);

/* ZDiagPkgInit with caller-chosen names and directories. Returns 0,
** DIAG_E_BADARG (null record), DIAG_E_NOMEM, DIAG_E_NODLL or DIAG_E_LOCK. */
ZDIAG_API int ZDiagPkgInitEx(const DiagPkgInitArgs *args);

/* The id of a component name (compared without regard to case), adding a
** row at level 1 the first time the name is seen. Returns the id (1 or
** more), DIAG_E_BADARG for a null name, DIAG_NO_COMP for any other failure
** (the table is full, or the name is "Invalid"). */
ZDIAG_API int ZDiagRegisterComponent(const char *name);

/* The level of a component, 0 to 3; 0 also for any failure. */
ZDIAG_API int ZDiagGetLogLevel(int id);

/* Sets the level (0 to 3) of a component. Returns 0, DIAG_E_NOINIT,
** DIAG_E_BADARG or DIAG_E_LOCK. */
ZDIAG_API int ZDiagSetLogLevel(int id, int level);

/* Sets levels from a level string such as "net:3, store:debug" (a level is a
** number or a level name; a missing level is 2; "all" sets every component
** to 2), or, for null, from ZORVAN_DIAG_COMP or else ZORVAN_Y8_DIAG. Every
** component from id 2 up is reset to level 1 first. Unknown names are
** registered; an entry whose level is neither a number nor a name is passed
** over (and told under ZORVAN_DIAG_DEBUG). Returns 0 or DIAG_E_NOINIT. */
ZDIAG_API int ZDiagSetLogLevelEx(const char *levels);

/* Writes one line "time [L:component:thread:file@line] message" for a
** component whose level is at least `level` (1 error, 2 trace, 3 debug; 0
** is written whenever the component's level is not 0), into the component's
** own diag.log, else the process's diag.log, else standard output, and
** flushes it. `file` may be null (the short form without the source
** position); `message` is finished text, never a format.
** Returns 0 (also when the level or disabled output drops the line),
** DIAG_E_NOINIT, DIAG_E_BADARG, DIAG_E_WRITE (the line could not be written
** whole into its file: it is lost, and the next line starts on a line of
** its own), DIAG_E_RENAME or DIAG_E_REOPEN (rotation failed after the line
** was written). Takes no lock: callers that log from
** several threads hold ZDiagLock around formatting and logging, or use
** ZDIAG_LOG. */
ZDIAG_API int ZDiagLogEx(int comp, int level, const char *file, int line, const char *message);

/* ZDiagLogEx without a source position. */
ZDIAG_API int ZDiagLog(int comp, int level, const char *message);

/* ZDiagLogEx with a message formatted from `format` (cut at 16000 bytes
** with its terminator, as diagLogPrintf cuts) in a buffer of the calling
** thread's own. It takes the library lock itself, only while the line is
** placed and written, so any number of threads may call it; ZDIAG_LOG
** calls it. Returns what ZDiagLogEx returns. */
ZDIAG_API int ZDiagLogf(int comp, int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* Formats into the library's one 16000-byte message buffer and returns it;
** output that does not fit is cut. The buffer holds one text at a time. */
ZDIAG_API char *diagLogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes `text` unchanged into the status dump being written, else to
** standard output. Returns 0, or DIAG_E_BADARG for a null text. */
ZDIAG_API int ZDiagDumpLog(const char *text);

/* Gives a component its own diag.log in `dir` below the log directory.
** Does nothing (and returns 0) unless ZORVAN_DIAG_ENABLE_COMPDIR is set.
** Returns 0, DIAG_E_NOINIT, DIAG_E_BADARG, DIAG_E_NOMEM or DIAG_E_LOCK. */
ZDIAG_API int ZDiagSetLogDir(int id, const char *dir);

/* The directory of a component's log, a new text the caller frees; null on
** any failure. */
ZDIAG_API char *ZDiagGetLogDir(int id);

/* Registers `callback` for the dumps of component `id` under `compData`;
** a second registration with the same compData replaces the callback.
** Returns 0, DIAG_E_NOINIT, DIAG_E_BADARG, DIAG_E_NOMEM or DIAG_E_LOCK. */
ZDIAG_API int ZDiagRegisterCallback(int id, DiagStatusCallback callback, uintptr_t compData);

/* Removes a registration. Returns 0, DIAG_E_NOINIT, DIAG_E_BADARG,
** DIAG_E_NOTFOUND or DIAG_E_LOCK. */
ZDIAG_API int ZDiagUnRegisterCallback(int id, uintptr_t compData);

/* Appends a dump to dump.log in the crash directory below the process log
** name: registers and stack of the calling thread (or of the request's
** exception), then every component's callbacks. Returns 0 (also when output
** is disabled), DIAG_E_NOINIT, DIAG_E_BADARG, DIAG_E_LOCK, DIAG_E_DUMPFILE,
** or DIAG_E_WRITE when dump.log could not be written whole. */
ZDIAG_API int ZDiagDumpStatus(DiagDumpRequest *request);

/* Installs the library's crash handler when output is enabled and
** ZORVAN_DIAG_DEFAULT_HANDLER is not set: a fault that nothing else handles
** then writes a crash dump, prints "*** FATAL Application Error ***" and
** ends the process with status -2 (254). Called while output is disabled
** (before automatic initialisation), it installs the handler once a package
** initialisation enables output. Returns 0. */
ZDIAG_API int ZDiagInitSignalHandler(void);

/* Writes a crash dump for one exception, as the library's filter receives
** it (`exceptionPointers`), and removes the crash handler. Returns 1, or 0
** when ZORVAN_DIAG_DEFAULT_HANDLER is set. */
ZDIAG_API int ZDiagExceptionHandler(void *exceptionPointers);

/* Takes the library lock, which is recursive: the holder may take it again,
** and each ZDiagLock is matched by one ZDiagUnlock on the same thread. Hold it
** around formatting and logging when several threads log.
** Returns 0; -2 when the lock cannot be taken or the library did not start. */
ZDIAG_API int ZDiagLock(void);

/* Releases the library lock. Returns 0; -2 when the calling thread does not
** hold it or the library did not start. */
ZDIAG_API int ZDiagUnlock(void);

/* Lowers the package's initialisation count. Streams, directories and
** components stay as they are: the package is really ended only when the
** library is unloaded. */
ZDIAG_API void ZDiagPkgTerm(void);

/* Logs a formatted message with the caller's source position:
**
**     int net = ZDiagRegisterComponent("Net");
**     ZDIAG_LOG(net, 2, "accepted %s after %d ms", peer, ms);
**
** When the component's level drops the message, the arguments are not even
** evaluated: the test is one load and one compare. Otherwise ZDiagLogf
** formats the message on the calling thread and holds the library lock only
** to place and write the line, so any number of threads may log. Every
** level reads 0 until the package is initialised; while the
** library's own component "Diag" reads 0 as well, a dropped message asks
** the library, which initialises the package on the first call as any
** operation does. (A process that sets "Diag" to level 0 therefore pays
** one call for each dropped message.) */
#define ZDIAG_LOG(comp, level, ...)                                                          \
    do {                                                                                    \
        int zdiag_comp_ = (comp), zdiag_level_ = (level);                                   \
        if ((unsigned)zdiag_comp_ < (unsigned)DIAG_MAX_COMPS &&                             \
            zdiag_passes_(__atomic_load_n(&gDiagInfo[zdiag_comp_].logLevel, __ATOMIC_RELAXED), \
                          zdiag_comp_, zdiag_level_)) {                                     \
            ZDiagLogf(zdiag_comp_, zdiag_level_, __FILE__, __LINE__, __VA_ARGS__);          \
        }                                                                                   \
    } while (0)

/* The level test of ZDIAG_LOG: a level of 0 is asked again of the library
** while "Diag" reads 0 too, that is while the package may not be
** initialised yet. */
#define zdiag_passes_(have, comp, want)                                                   \
    ((have) != 0 ? (have) >= (want)                                                       \
                 : (__builtin_expect(__atomic_load_n(&gDiagInfo[DIAG_COMP_DIAG].logLevel, __ATOMIC_RELAXED) == 0, 0) && \
                    zdiag_admits_(ZDiagGetLogLevel(comp), (want))))
#define zdiag_admits_(have, want) ((have) != 0 && (have) >= (want))

#ifdef __cplusplus
}
#endif

#endif /* ZDIAG_H */
