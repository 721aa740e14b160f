// The library's provider, loaded into the reporter and pointed at the crashed process.
#ifndef ZDIAG_TOOLS_REPORTER_REMOTE_WALK_H
#define ZDIAG_TOOLS_REPORTER_REMOTE_WALK_H

#include <stdio.h>

#include "platform/imagehlp/host/imagehlp_api.h"
#include "tools/reporter/remote_process.h"

namespace zdiag::reporter {

// Loads the provider from beside this program; false, with the reason.
bool loadProvider(char *reason, size_t capacity);

// The provider's reads go to `target` from here on; its session holds the
// target's objects.
void attachTarget(RemoteProcess *target);

// Writes one thread's registers and frames, walked from `context`, as the
// in-process report writes them.
void writeThreadStack(FILE *out, const CONTEXT &context);

}  // namespace zdiag::reporter

#endif
