// The registers of a thread the reporter stopped, as the processor's register record.
#ifndef ZDIAG_TOOLS_REPORTER_STOPPED_CONTEXT_H
#define ZDIAG_TOOLS_REPORTER_STOPPED_CONTEXT_H

#include <sys/types.h>

#include "platform/cpu/context.h"

namespace zdiag::reporter {

// Reads the general registers of `tid`, stopped under ptrace, into `context`
// (all of it written). False when the kernel gives none.
bool readStoppedContext(pid_t tid, CONTEXT *context);

}  // namespace zdiag::reporter

#endif
