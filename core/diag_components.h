// The component registry and single-component levels: the locked work behind the exported operations.
#ifndef ZDIAG_CORE_DIAG_COMPONENTS_H
#define ZDIAG_CORE_DIAG_COMPONENTS_H

#include "zdiag.h"

namespace zdiag {

// A row's name as the library writes it, when it differs from the name
// (a registered name with control characters, escaped once at
// registration); null otherwise. Lives in the allocation of the name.
extern const char *gWrittenName[DIAG_MAX_COMPS];

// The name of row `id` as log lines and dumps show it.
inline const char *diagWrittenName(int id) {
    const char *written = gWrittenName[id];
    return written != nullptr ? written : gDiagInfo[id].name;
}

// The id of the first row named `name` without regard to case (0 for
// "Invalid"), or -1.
int getComponent(const char *name);

// The work of ZDiagRegisterComponent and ZDiagSetLogLevel after their
// prologue, for package initialisation to call without coming back to it.
int diagRegister(const char *name);
int diagSetLevel(int id, int level);

}  // namespace zdiag

#endif
