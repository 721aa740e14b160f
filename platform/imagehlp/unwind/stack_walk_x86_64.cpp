// The x86-64 side of the stack walk: the context's registers, return addresses and the frame-pointer chain.
#include <dlfcn.h>

#include "platform/cpu/context_x86_64.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/unwind/stack_walk_unwind.h"

namespace zdiag::imagehlp {
namespace {

constexpr uint64_t kAllRegs = (uint64_t{1} << kUnwindRegs) - 1;
// A frame larger than this is taken for a broken chain.
constexpr uintptr_t kMaxFrameSize = uintptr_t{16} << 20;

/* Whether the bytes before `address` end with a call: a direct one (E8 and
** four bytes) or an indirect one (FF /2 with any addressing form). */
bool followsCall(uintptr_t address) {
    unsigned char code[8];
    if (address < sizeof code || !readMemory(address - sizeof code, code, sizeof code)) return false;
    const unsigned char *end = code + sizeof code;
    if (end[-5] == 0xE8) return true;
    for (int length = 2; length <= 7; length++) {
        const unsigned char *insn = end - length;
        if (insn[0] != 0xFF || ((insn[1] >> 3) & 7) != 2) continue;
        unsigned mod = insn[1] >> 6, rm = insn[1] & 7;
        int want = 2;
        if (mod != 3 && rm == 4) {
            want++;  // SIB byte
            if (mod == 0 && (insn[2] & 7) == 5) want += 4;
        }
        if (mod == 0 && rm == 5) want += 4;  // rip-relative
        if (mod == 1) want += 1;
        if (mod == 2) want += 4;
        if (want == length) return true;
    }
    return false;
}

}  // namespace

void frameFromContext(const CONTEXT *c, UnwindFrame *f) {
    const DWORD64 values[kUnwindRegs] = {c->Rax, c->Rdx, c->Rcx, c->Rbx, c->Rsi, c->Rdi, c->Rbp, c->Rsp, c->R8,
                                         c->R9,  c->R10, c->R11, c->R12, c->R13, c->R14, c->R15, c->Rip};
    for (int i = 0; i < kUnwindRegs; i++) f->reg[i] = values[i];
    f->known = kAllRegs;
    f->exact = true;
}

bool plausibleReturnAddress(uintptr_t address) {
    ObjectSpan found;
    return address != 0 && findObject(address, &found) && followsCall(address);
}

/* The signal trampolines' call-frame entries restore every register. */
bool callerBySignalFrame(const UnwindFrame &, UnwindFrame *) { return false; }

bool callerAtEntry(const UnwindFrame &frame, UnwindFrame *caller) {
    uint64_t ret = 0;
    if (!readWord(frame.sp(), &ret) || !plausibleReturnAddress(ret)) return false;
    *caller = frame;
    caller->reg[kPcReg] = ret;
    caller->reg[kSpReg] = frame.sp() + 8;
    caller->exact = false;
    return true;
}

/* Sound only where the frame keeps the chain: the frame pointer lies in the
** frame, above its stack pointer, and the word above the saved one is a
** return address after a call. */
bool callerByFramePointer(const UnwindFrame &frame, UnwindFrame *caller) {
    uint64_t need = (uint64_t{1} << kFpReg) | (uint64_t{1} << kSpReg);
    if ((frame.known & need) != need) return false;
    uintptr_t fp = frame.reg[kFpReg], sp = frame.sp();
    if (fp < sp || fp - sp > kMaxFrameSize || (fp & 7) != 0) return false;
    uint64_t savedFp = 0, ret = 0;
    if (!readWord(fp, &savedFp) || !readWord(fp + 8, &ret) || !plausibleReturnAddress(ret)) return false;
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
