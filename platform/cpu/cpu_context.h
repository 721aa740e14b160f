// What the processor-neutral code may know of a register context; each processor's files define it.
#ifndef ZDIAG_PLATFORM_CPU_CONTEXT_H
#define ZDIAG_PLATFORM_CPU_CONTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Room for one CONTEXT, for code that keeps one without knowing its layout;
// each processor's record is checked to fit.
struct alignas(16) ContextStorage {
    unsigned char bytes[1024];
    CONTEXT *get() { return reinterpret_cast<CONTEXT *>(bytes); }
};

// The size of this processor's CONTEXT, for code that passes one on.
extern const size_t kContextSize;
// The machine constant a stack walk is given for this processor.
extern const DWORD kImageMachine;
// The frame table's heading of its program counter column, sixteen wide.
extern const char kPcColumn[];
// The program counter's name on the register lines, and the first name there.
extern const char kPcRegisterName[];
extern const char kFirstRegisterName[];

// The instruction, stack and frame pointers of a context.
DWORD64 contextPc(const CONTEXT *context);
DWORD64 contextSp(const CONTEXT *context);
DWORD64 contextFp(const CONTEXT *context);

// Zero-fills a context and asks for every register group.
void contextClearFull(CONTEXT *context);
void contextCopy(CONTEXT *to, const CONTEXT *from);

// A signal's instruction and stack pointers, and what its memory access
// was: 0 a read, 1 a write, 8 an instruction fetch.
ULONG_PTR signalPc(const ucontext_t *uc);
ULONG_PTR signalSp(const ucontext_t *uc);
ULONG_PTR signalAccessKind(const ucontext_t *uc);

// A code address as the processor would branch to it: a return address
// saved with a pointer signature loses the signature.
uintptr_t stripCodeAddress(uintptr_t address);

}  // namespace zdiag

#endif
