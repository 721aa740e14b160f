// The registers of a thread the reporter stopped, as the processor's register record.
#ifndef ZDIAG_TOOLS_REPORTER_STOPPED_CONTEXT_H
#define ZDIAG_TOOLS_REPORTER_STOPPED_CONTEXT_H

#include <sys/user.h>

#include "platform/cpu/context.h"

namespace zdiag::reporter {

// The general registers the kernel gives for a stopped thread (NT_PRSTATUS),
// as the processor's register record (all of it written).
void contextFromRegs(const user_regs_struct &regs, CONTEXT *context);

}  // namespace zdiag::reporter

#endif
