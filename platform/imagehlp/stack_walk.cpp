// StackWalk over the process's call-frame information, with the module-base and function-table callbacks.
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/cpu/cpu_context.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/unwind/stack_walk_session.h"
#include "platform/imagehlp/unwind/stack_walk_unwind.h"

using namespace zdiag;
using namespace zdiag::imagehlp;

namespace {

// Frames a walk reports at most: a runaway recursion ends there.
constexpr uint64_t kMaxFrames = 1024;
// StackWalkOn's: a stack of 64 MiB in frames of 256 bytes.
constexpr uint64_t kMaxFramesOn = uint64_t{1} << 18;

// What the walker keeps in the frame record between calls: the number of
// frames given, and the session that holds the next frame's registers.
enum Reserved { kFramesDone = 0, kSessionGeneration = 1, kSessionSlot = 2 };
// In the slot word: the last frame has been given.
constexpr uint64_t kWalkEnded = ~uint64_t{0};

void setAddress(ADDRESS *a, uintptr_t offset) {
    a->Offset = offset;
    a->Segment = 0;
    a->Mode = AddrModeFlat;
}

/* A context captured in a function that has returned lies below the
** walker's own frame on the stack the walker runs on: its frames are gone. */
__attribute__((noinline)) bool contextIsGone(const CONTEXT *c) {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (contextSp(c) >= here) return false;
    stack_t alt;
    if (sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_ONSTACK)) {
        uintptr_t base = reinterpret_cast<uintptr_t>(alt.ss_sp);
        return contextSp(c) >= base && contextSp(c) < base + alt.ss_size;
    }
    return true;
}

DWORD lostError(LostReason why) {
    switch (why) {
    case LostReason::EhFrameEntry: return ERROR_INVALID_DATA;
    case LostReason::DebugFrameEntry: return ERROR_BAD_FORMAT;
    case LostReason::DebugFrameUnread: return ERROR_FILE_CORRUPT;
    case LostReason::NoInformation: break;
    }
    return ERROR_NOT_FOUND;
}

/* Frame `index` of the walk from `c`, unwound from the top: for a record
** whose session was taken over. */
bool frameByUnwinding(const CONTEXT *c, uint64_t index, UnwindFrame *frame) {
    frameFromContext(c, frame);
    for (uint64_t i = 0; i < index; i++) {
        UnwindFrame caller;
        if (unwindStep(*frame, &caller).end != StepEnd::Caller) return false;
        *frame = caller;
    }
    return true;
}

}  // namespace

/* Walks from `context`, one frame per call, by the call-frame information
** of the loaded objects (and, for code without any, by the return address
** on top of the stack or the frame-pointer chain). Frame 0 is the
** context's own: AddrPC is its instruction pointer. Frames entered through
** a return address report the byte before it as AddrPC, so that look-ups
** name the call site; a signal handler's return trampoline and the frame
** its signal interrupted report their exact addresses. AddrReturn
** is the caller's exact return address (0 for the last frame), AddrFrame the
** frame's canonical frame address (its stack pointer where unknown),
** AddrStack its stack pointer, Params the four words above its return
** address. Each call unwinds one frame: the registers of the next are kept
** in a session of the calling thread between calls. A last frame (no
** return address) whose caller could not be found leaves as the last
** error why: ERROR_NOT_FOUND where no call-frame entry covers its code and
** no fallback gave a caller, ERROR_INVALID_DATA where its .eh_frame entry
** and ERROR_BAD_FORMAT where its .debug_frame entry cannot be followed,
** ERROR_FILE_CORRUPT where its object's .debug_frame could not be read. */
namespace {

BOOL walkStep(DWORD machine, HANDLE process, STACKFRAME *frame, void *context,
              PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess, uint64_t limit) {
    if (machine != kImageMachine || frame == nullptr || context == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CONTEXT *c = static_cast<const CONTEXT *>(context);
    uint64_t done = frame->Reserved[kFramesDone];
    WalkSession session(frame->Reserved[kSessionSlot], frame->Reserved[kSessionGeneration]);
    if (done >= limit || (done > 0 && frame->Reserved[kSessionSlot] == kWalkEnded) ||
        (done == 0 && !remoteHost() && contextIsGone(c))) {
        if (done > 0) session.release();
        setLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    UnwindFrame current;
    if (done == 0) frameFromContext(c, &current);
    else if (!session.take(done, &current) && !frameByUnwinding(c, done, &current)) {
        setLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    UnwindFrame caller;
    StepResult step = unwindStep(current, &caller);
    bool more = step.end == StepEnd::Caller;

    // The trampoline's entry starts a byte before its code, so that the
    // look-up above finds it; its name is at the return address itself.
    uintptr_t pc = step.signalFrame ? current.pc() : current.lookupPc();
    setAddress(&frame->AddrPC, pc);
    setAddress(&frame->AddrReturn, more ? caller.pc() : 0);
    setAddress(&frame->AddrFrame, step.cfa);
    setAddress(&frame->AddrStack, current.sp());
    // In one read where all four words can be read, else word by word.
    if (!readMemory(step.cfa, frame->Params, sizeof frame->Params)) {
        for (int i = 0; i < 4; i++) {
            uint64_t word = 0;
            readMemory(step.cfa + 8 * static_cast<uintptr_t>(i), &word, sizeof word);
            frame->Params[i] = word;
        }
    }
    frame->FuncTableEntry = tableAccess ? tableAccess(process, pc) : nullptr;
    frame->Far = FALSE;
    frame->Virtual = FALSE;
    frame->Reserved[kFramesDone] = done + 1;
    // A last frame whose caller could not be found, rather than one that
    // says it has none, tells so through the last error.
    setLastError(step.end == StepEnd::Lost ? lostError(step.why) : ERROR_SUCCESS);
    if (more) {
        session.keep(done + 1, caller);
        frame->Reserved[kSessionSlot] = session.slot();
        frame->Reserved[kSessionGeneration] = session.generation();
    } else {
        session.release();
        frame->Reserved[kSessionSlot] = kWalkEnded;
    }
    return TRUE;
}

}  // namespace

ZDIAG_PROVIDER_API BOOL StackWalk(DWORD machine, HANDLE process, HANDLE, STACKFRAME *frame, void *context,
                                  PREAD_PROCESS_MEMORY_ROUTINE, PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess,
                                  PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE) {
    return walkStep(machine, process, frame, context, tableAccess, kMaxFrames);
}

/* StackWalk without its limit of 1024 frames (up to kMaxFramesOn), for a
** report that walks on to the outermost frames without writing those
** between. */
ZDIAG_PROVIDER_API BOOL StackWalkOn(DWORD machine, HANDLE process, HANDLE, STACKFRAME *frame, void *context,
                                    PREAD_PROCESS_MEMORY_ROUTINE, PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess,
                                    PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE) {
    return walkStep(machine, process, frame, context, tableAccess, kMaxFramesOn);
}

/* x86-64 code carries no frame-pointer-omission records: there is never a
** table entry to give. */
ZDIAG_PROVIDER_API void *SymFunctionTableAccess(HANDLE, DWORD64) {
    setLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
}

/* The start of the object's lowest mapping, found without taking the
** loader's lock. */
ZDIAG_PROVIDER_API DWORD64 SymGetModuleBase(HANDLE, DWORD64 address) {
    imagehlp::ObjectSpan found;
    if (!imagehlp::findObject(static_cast<uintptr_t>(address), &found)) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return found.mapStart;
}
