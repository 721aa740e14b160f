/* libzdiag: component-tagged, levelled diagnostic logs, status dumps and crash
** reports for server processes. This is the library's one public header; it
** is usable from C and C++. */
#ifndef ZDIAG_H
#define ZDIAG_H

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
    DIAG_E_NOTFOUND = -10006    /* no such status-callback registration */
};

/* The component table. */
enum {
    DIAG_MAX_COMPS = 1063,  /* rows of gDiagInfo */
    DIAG_NUM_PREDEF = 39,   /* rows 0 to 38 are named at load */
    DIAG_COMP_DIAG = 1      /* the library's own component, "Diag" */
};

struct DiagCbNode;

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

#ifdef __cplusplus
}
#endif

#endif /* ZDIAG_H */
