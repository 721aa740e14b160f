// One step of the stack walk: from a frame's registers to its caller's, by call-frame information or a fallback.
#ifndef ZDIAG_IMAGEHLP_STACK_WALK_UNWIND_H
#define ZDIAG_IMAGEHLP_STACK_WALK_UNWIND_H

#include <stddef.h>
#include <stdint.h>

#include "platform/base/win_types.h"

namespace zdiag::imagehlp {

// DWARF register numbers of the registers the walk follows.
#if defined(__x86_64__)
// 0-15 the integer registers, 16 the return address column (rip).
constexpr int kUnwindRegs = 17;
constexpr int kSpReg = 7;
constexpr int kFpReg = 6;
constexpr int kPcReg = 16;
#elif defined(__aarch64__)
// x0-x30 and sp; the program counter, which DWARF does not number, after them.
constexpr int kUnwindRegs = 33;
constexpr int kSpReg = 31;
constexpr int kFpReg = 29;
constexpr int kPcReg = 32;
#else
#error "the stack walk does not know this processor's registers"
#endif

// A frame's registers, by DWARF number; `known` has a bit for each register
// whose value the walk knows.
struct UnwindFrame {
    uint64_t reg[kUnwindRegs];
    uint64_t known;
    // The program counter is the instruction itself (the context's, or one
    // interrupted by a signal), not a return address.
    bool exact;

    uintptr_t pc() const { return reg[kPcReg]; }
    uintptr_t sp() const { return reg[kSpReg]; }
    // Where the frame's code lies: a return address may follow a call that
    // ends its function, so the byte before it is taken.
    uintptr_t lookupPc() const { return exact ? pc() : pc() - 1; }
};

enum class StepEnd {
    Caller,     // `caller` holds the caller's registers
    Outermost,  // the frame says it has no caller
    Lost,       // neither unwind information nor a sound fallback gives one
};

// Why a Lost step found no caller.
enum class LostReason : uint8_t {
    NoInformation,      // no call-frame entry covers the code, and no fallback gives a caller
    EhFrameEntry,       // the .eh_frame entry that covers it cannot be followed
    DebugFrameEntry,    // the same for a .debug_frame entry
    DebugFrameUnread,   // the object's .debug_frame could not be read
};

struct StepResult {
    StepEnd end;
    uintptr_t cfa;  // the frame's canonical frame address; its stack pointer when unknown
    // The frame is a signal handler's return trampoline (its call-frame
    // entry has the 'S' augmentation): its program counter, a return
    // address, is the trampoline's first instruction and is looked up as it is.
    bool signalFrame;
    LostReason why = LostReason::NoInformation;  // for a Lost step
};

// Unwinds one frame of the calling process. Reads memory only through
// reads that fail instead of faulting; takes no heap, and only locks whose
// waits are bounded (an object's .debug_frame is read at its first need).
StepResult unwindStep(const UnwindFrame &frame, UnwindFrame *caller);

// The architecture's part.
void frameFromContext(const CONTEXT *context, UnwindFrame *frame);
// The interrupted frame of a signal trampoline whose call-frame entry does
// not restore every register; false for any other frame.
bool callerBySignalFrame(const UnwindFrame &frame, UnwindFrame *caller);
// The caller of a frame whose code has not run yet (a call that faulted at
// its target): the return address the call pushed.
bool callerAtEntry(const UnwindFrame &frame, UnwindFrame *caller);
// The caller by the frame-pointer chain; false where the chain is not sound.
bool callerByFramePointer(const UnwindFrame &frame, UnwindFrame *caller);
// Whether `address` may be a return address: it lies in a loaded object and
// follows a call instruction.
bool plausibleReturnAddress(uintptr_t address);

}  // namespace zdiag::imagehlp

#endif
