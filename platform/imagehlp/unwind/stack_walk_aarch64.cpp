// The aarch64 side of the stack walk: the context's registers, return addresses, signal frames and frame records.
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>

#include "platform/cpu/context_aarch64.h"
#include "platform/cpu/cpu_context.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/unwind/stack_walk_unwind.h"

namespace zdiag::imagehlp {
namespace {

constexpr uint64_t kAllRegs = (uint64_t{1} << kUnwindRegs) - 1;
constexpr int kLrReg = 30;
// A frame larger than this is taken for a broken chain.
constexpr uintptr_t kMaxFrameSize = uintptr_t{16} << 20;
// mov x8, #139 (rt_sigreturn); svc #0: the kernel's return from a signal
// handler in the vDSO, and an emulator's.
constexpr uint32_t kMovX8Sigreturn = 0xd2801168;
constexpr uint32_t kSvc0 = 0xd4000001;

/* Whether the instruction before `address` is a call: BL, BLR, or one of
** the authenticated BLRAA, BLRAB, BLRAAZ and BLRABZ. */
bool followsCall(uintptr_t address) {
    uint32_t insn = 0;
    if (address < sizeof insn || (address & 3) != 0 || !readMemory(address - sizeof insn, &insn, sizeof insn))
        return false;
    return (insn & 0xFC000000u) == 0x94000000u ||  // BL
           (insn & 0xFFFFFC1Fu) == 0xD63F0000u ||  // BLR
           (insn & 0xFFFFF81Fu) == 0xD63F081Fu ||  // BLRAAZ, BLRABZ
           (insn & 0xFFFFF800u) == 0xD73F0800u;    // BLRAA, BLRAB
}

}  // namespace

void frameFromContext(const CONTEXT *c, UnwindFrame *f) {
    for (int i = 0; i < 29; i++) f->reg[i] = c->X[i];
    f->reg[29] = c->Fp;
    f->reg[kLrReg] = c->Lr;
    f->reg[kSpReg] = c->Sp;
    f->reg[kPcReg] = c->Pc;
    f->known = kAllRegs;
    f->exact = true;
}

bool plausibleReturnAddress(uintptr_t address) {
    struct dl_find_object found;
    return address != 0 && _dl_find_object(reinterpret_cast<void *>(address), &found) == 0 && followsCall(address);
}

/* The trampoline's call-frame entry, where there is one, restores only the
** frame pointer and the link register, from a frame record that skips the
** interrupted frame. The kernel's frame holds the signal's information and
** then its user context at the stack pointer, which has every register. */
bool callerBySignalFrame(const UnwindFrame &frame, UnwindFrame *caller) {
    uint32_t code[2] = {0, 0};
    if ((frame.known & (uint64_t{1} << kSpReg)) == 0 || (frame.pc() & 3) != 0 ||
        !readMemory(frame.pc(), code, sizeof code) || code[0] != kMovX8Sigreturn || code[1] != kSvc0)
        return false;
    mcontext_t m;
    uintptr_t at = frame.sp() + sizeof(siginfo_t) + offsetof(ucontext_t, uc_mcontext);
    if (!readMemory(at, &m, offsetof(mcontext_t, __reserved))) return false;
    *caller = frame;
    for (int i = 0; i < 31; i++) caller->reg[i] = m.regs[i];
    caller->reg[kSpReg] = m.sp;
    caller->reg[kPcReg] = m.pc;
    caller->known = kAllRegs;
    caller->exact = true;
    return true;
}

/* A frame that has run none of its code (a call that faulted at its target)
** still has its return address in the link register. */
bool callerAtEntry(const UnwindFrame &frame, UnwindFrame *caller) {
    if ((frame.known & (uint64_t{1} << kLrReg)) == 0) return false;
    uintptr_t ret = stripCodeAddress(frame.reg[kLrReg]);
    if (!plausibleReturnAddress(ret)) return false;
    *caller = frame;
    caller->reg[kPcReg] = ret;
    caller->exact = false;
    return true;
}

/* Sound only where the frame keeps the chain: the frame pointer lies in the
** frame, above its stack pointer, and the record's saved link register is a
** return address after a call (signed, in code built with return address
** signing). The caller's stack pointer lies at least past the record; where
** in its frame the record sits, the record does not say. */
bool callerByFramePointer(const UnwindFrame &frame, UnwindFrame *caller) {
    uint64_t need = (uint64_t{1} << kFpReg) | (uint64_t{1} << kSpReg);
    if ((frame.known & need) != need) return false;
    uintptr_t fp = frame.reg[kFpReg], sp = frame.sp();
    if (fp < sp || fp - sp > kMaxFrameSize || (fp & 7) != 0) return false;
    uint64_t savedFp = 0, lr = 0;
    if (!readWord(fp, &savedFp) || !readWord(fp + 8, &lr)) return false;
    uintptr_t ret = stripCodeAddress(lr);
    if (!plausibleReturnAddress(ret)) return false;
    *caller = frame;
    // The chain tells nothing of the registers the frame may have saved.
    caller->known = (uint64_t{1} << kFpReg) | (uint64_t{1} << kSpReg) | (uint64_t{1} << kPcReg);
    caller->reg[kFpReg] = savedFp;
    caller->reg[kSpReg] = fp + 16;
    caller->reg[kPcReg] = ret;
    caller->exact = false;
    return true;
}

}  // namespace zdiag::imagehlp
