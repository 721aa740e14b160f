// The library's provider, loaded into the reporter and pointed at the crashed process.
#ifndef ZDIAG_TOOLS_REPORTER_REMOTE_WALK_H
#define ZDIAG_TOOLS_REPORTER_REMOTE_WALK_H

#include <stdio.h>

#include "platform/imagehlp/host/imagehlp_api.h"
#include "tools/reporter/remote_process.h"

namespace zdiag::reporter {

// Loads the provider from beside this program; false, with the reason.
bool loadProvider(char *reason, size_t capacity);

// The provider's reads go to `target` from here on; `raw` says whether
// raw memory may be written.
void attachTarget(RemoteProcess *target, bool raw);
// Writes the module table of the target and loads its objects' symbols.
void writeModules(FILE *out);

// Writes one thread's register lines; its frames, walked from `context`,
// with their raw stack; or both. As the in-process report writes them.
void writeRegisters(FILE *out, const CONTEXT &context);
void writeFrames(FILE *out, const CONTEXT &context);
void writeThreadStack(FILE *out, const CONTEXT &context);

}  // namespace zdiag::reporter

#endif
