// StackWalk over libgcc's unwinder, with the module-base and function-table callbacks.
#include <dlfcn.h>
#include <string.h>
#include <unwind.h>

#include "platform/cpu_context.h"
#include "platform/imagehlp/provider.h"

using namespace zdiag;

namespace {

// Frames a walk reports at most; each step walks again from the top, so
// this also bounds the work of a walk through a runaway recursion.
constexpr uint64_t kMaxFrames = 1024;

// What the walker keeps in the frame record between calls.
enum Reserved { kFramesDone = 0, kFirstFrameSp = 1 };

// One frame as the unwinder shows it. The unwinder gives a frame's stack
// pointer (the callee's canonical frame address); the frame's own canonical
// frame address is the stack pointer of the frame after it.
struct LiveFrame {
    uintptr_t ip;  // as the unwinder gives it
    bool exact;    // ip is the instruction itself, not a return address
    uintptr_t sp;
};

struct Walk {
    // Given.
    uintptr_t startIp = 0, startSp = 0;
    uintptr_t firstSp = 0;   // 0 until the first frame is known
    bool exactOnly = true;   // while looking for the first frame: exact match only
    uint64_t want = 0;       // index of the frame to report
    // Found.
    bool started = false;
    uint64_t index = 0;
    bool haveWanted = false, haveNext = false;
    LiveFrame wanted{}, next{};
};

/* A signal's context is the live frame at exactly its instruction and stack
** pointer; a captured one is the innermost live frame at or above its stack
** pointer, the frames below being those that walk. */
bool isFirstFrame(const Walk &w, const LiveFrame &f) {
    if (w.firstSp != 0) return f.sp == w.firstSp;
    if (w.exactOnly) return f.ip == w.startIp && f.sp == w.startSp;
    return f.sp >= w.startSp;
}

_Unwind_Reason_Code visit(struct _Unwind_Context *ctx, void *arg) {
    Walk *w = static_cast<Walk *>(arg);
    int beforeInsn = 0;
    LiveFrame f{_Unwind_GetIPInfo(ctx, &beforeInsn), beforeInsn != 0, _Unwind_GetCFA(ctx)};
    if (!w->started) {
        if (!isFirstFrame(*w, f)) return _URC_NO_REASON;
        w->started = true;
        w->index = 0;
    }
    if (w->index == w->want) {
        w->wanted = f;
        w->haveWanted = true;
    } else if (w->index == w->want + 1) {
        w->next = f;
        w->haveNext = true;
        return _URC_END_OF_STACK;
    }
    w->index++;
    return f.ip == 0 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void setAddress(ADDRESS *a, uintptr_t offset) {
    a->Offset = offset;
    a->Segment = 0;
    a->Mode = AddrModeFlat;
}

}  // namespace

/* Walks the calling thread from `context`, one frame per call. The first
** frame is the one the context is in: the faulting instruction for a signal's
** context (the live frame whose instruction the context holds), or the
** function that captured the context (the innermost live frame above its
** stack pointer). Frames past the first report the last byte of their call
** instruction as AddrPC, so that look-ups name the call site; AddrReturn
** holds the exact return address. AddrFrame is the frame's canonical frame
** address, AddrStack its stack pointer, Params the four words above its
** return address. */
ZDIAG_PROVIDER_API BOOL StackWalk(DWORD machine, HANDLE process, HANDLE, STACKFRAME *frame, void *context,
                                  PREAD_PROCESS_MEMORY_ROUTINE, PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess,
                                  PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE) {
    if (machine != kImageMachine || frame == nullptr || context == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CONTEXT *c = static_cast<const CONTEXT *>(context);
    uint64_t done = frame->Reserved[kFramesDone];
    if (done >= kMaxFrames) {
        imagehlp::setLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    Walk w;
    w.startIp = contextPc(c);
    w.startSp = contextSp(c);
    w.firstSp = done ? frame->Reserved[kFirstFrameSp] : 0;
    w.want = done;
    _Unwind_Backtrace(visit, &w);
    // A captured context lies above the walker's own frames; one whose stack
    // pointer lies below them names no frame of this walk at all.
    uintptr_t walkerSp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!w.started && done == 0 && contextSp(c) > walkerSp) {
        w.exactOnly = false;
        _Unwind_Backtrace(visit, &w);
    }
    if (!w.haveWanted) {
        imagehlp::setLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }

    uintptr_t pc;
    if (done == 0) pc = w.exactOnly ? contextPc(c) : contextPc(c) - 1;
    else pc = w.wanted.exact ? w.wanted.ip : w.wanted.ip - 1;
    // Without a frame after it, the outermost frame's extent is unknown:
    // it is given as empty.
    uintptr_t sp = done == 0 ? contextSp(c) : w.wanted.sp;
    uintptr_t cfa = w.haveNext ? w.next.sp : sp;
    setAddress(&frame->AddrPC, pc);
    setAddress(&frame->AddrReturn, w.haveNext ? w.next.ip : 0);
    setAddress(&frame->AddrFrame, cfa);
    setAddress(&frame->AddrStack, sp);
    for (int i = 0; i < 4; i++) {
        uint64_t word = 0;
        imagehlp::readMemory(cfa + 8 * static_cast<uintptr_t>(i), &word, sizeof word);
        frame->Params[i] = word;
    }
    frame->FuncTableEntry = tableAccess ? tableAccess(process, pc) : nullptr;
    frame->Far = FALSE;
    frame->Virtual = FALSE;
    if (done == 0) frame->Reserved[kFirstFrameSp] = w.wanted.sp;
    frame->Reserved[kFramesDone] = done + 1;
    return TRUE;
}

/* x86-64 code carries no frame-pointer-omission records: there is never a
** table entry to give. */
ZDIAG_PROVIDER_API void *SymFunctionTableAccess(HANDLE, DWORD64) {
    imagehlp::setLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
}

/* The start of the object's lowest mapping, found without taking the
** loader's lock. */
ZDIAG_PROVIDER_API DWORD64 SymGetModuleBase(HANDLE, DWORD64 address) {
    struct dl_find_object found;
    if (_dl_find_object(reinterpret_cast<void *>(address), &found) != 0) {
        imagehlp::setLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return reinterpret_cast<DWORD64>(found.dlfo_map_start);
}
