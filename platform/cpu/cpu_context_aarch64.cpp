// The aarch64 side of the processor-neutral context functions.
#include "platform/cpu/cpu_context.h"

#include <asm/sigcontext.h>
#include <string.h>

#include "platform/cpu/context_aarch64.h"

namespace zdiag {

static_assert(sizeof(CONTEXT) <= sizeof(ContextStorage) && alignof(CONTEXT) <= alignof(ContextStorage));

const DWORD kImageMachine = IMAGE_FILE_MACHINE_ARM64;
const size_t kContextSize = sizeof(CONTEXT);
const char kPcColumn[] = "PC--------------";
const char kPcRegisterName[] = "Pc";
const char kFirstRegisterName[] = "X0";

DWORD64 contextPc(const CONTEXT *context) { return context->Pc; }
DWORD64 contextSp(const CONTEXT *context) { return context->Sp; }
DWORD64 contextFp(const CONTEXT *context) { return context->Fp; }

void contextClearFull(CONTEXT *context) {
    memset(context, 0, sizeof *context);
    context->ContextFlags = CONTEXT_FULL;
}

void contextCopy(CONTEXT *to, const CONTEXT *from) { *to = *from; }

ULONG_PTR signalPc(const ucontext_t *uc) { return static_cast<ULONG_PTR>(uc->uc_mcontext.pc); }
ULONG_PTR signalSp(const ucontext_t *uc) { return static_cast<ULONG_PTR>(uc->uc_mcontext.sp); }

namespace {

/* The exception syndrome record of a signal's context, where the kernel
** saved one. */
bool signalSyndrome(const ucontext_t *uc, uint64_t *esr) {
    // The records follow one another in the reserved area, each with its
    // magic and size, up to one of magic 0; a size that does not fit ends the search.
    const unsigned char *at = uc->uc_mcontext.__reserved;
    const unsigned char *end = at + sizeof uc->uc_mcontext.__reserved;
    while (static_cast<size_t>(end - at) >= sizeof(_aarch64_ctx)) {
        _aarch64_ctx head;
        memcpy(&head, at, sizeof head);
        if (head.magic == 0 || head.size < sizeof head || head.size > static_cast<size_t>(end - at)) return false;
        if (head.magic == ESR_MAGIC && head.size >= sizeof(esr_context)) {
            memcpy(esr, at + offsetof(esr_context, esr), sizeof *esr);
            return true;
        }
        at += head.size;
    }
    return false;
}

}  // namespace

/* The exception syndrome the kernel saves with a fault says what the access
** was: an instruction abort is a fetch; a data abort has its write bit (a
** cache maintenance operation counts as a read). Without the record (an
** emulator leaves it out), a fault at the instruction's own address is a
** fetch and anything else is taken for a read. */
ULONG_PTR signalAccessKind(const ucontext_t *uc) {
    uint64_t esr = 0;
    if (signalSyndrome(uc, &esr)) {
        unsigned ec = static_cast<unsigned>(esr >> 26) & 0x3F;
        if (ec == 0x20 || ec == 0x21) return 8;
        if (ec == 0x24 || ec == 0x25) return ((esr & (1u << 6)) && !(esr & (1u << 8))) ? 1 : 0;
        return 0;
    }
    return uc->uc_mcontext.fault_address == uc->uc_mcontext.pc ? 8 : 0;
}

/* xpaclri strips the signature from x30 and is a no-op hint on processors
** without pointer authentication, so it is safe on any aarch64. */
uintptr_t stripCodeAddress(uintptr_t address) {
    register uintptr_t lr __asm__("x30") = address;
    __asm__("hint #7" : "+r"(lr));
    return lr;
}

}  // namespace zdiag
