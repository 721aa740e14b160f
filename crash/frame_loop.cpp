// The frame table of a stack walk, written once for the in-process report and the one from outside.
#include "crash/frame_loop.h"

#include <string.h>

#include <initializer_list>

#include "crash/walk_end.h"
#include "platform/cpu/cpu_context.h"
#include "util/hex_digits.h"

namespace zdiag {
namespace {

/* The frame's table line, left open for its symbol; flushed, as the
** look-ups that follow may read an object's files. */
void writeTableLine(FILE *out, int number, const STACKFRAME &frame) {
    // "\n%3d %c%c %016llx %016llx %016llx %016llx " without format parsing.
    char line[96];
    char *at = line;
    *at++ = '\n';
    at = putDecimalPadded(at, static_cast<unsigned>(number), 3);
    *at++ = ' ';
    *at++ = frame.Far ? 'F' : '.';
    *at++ = frame.Virtual ? 'V' : '.';
    for (DWORD64 value : {frame.AddrPC.Offset, frame.AddrReturn.Offset, frame.AddrFrame.Offset, frame.AddrStack.Offset}) {
        *at++ = ' ';
        at = putHex64(at, value, false);
    }
    *at++ = ' ';
    fwrite(line, 1, static_cast<size_t>(at - line), out);
    fflush(out);
}

/* False for a frame with no code address: its line says so instead. */
bool writeFrameStart(FILE *out, int number, const STACKFRAME &frame) {
    writeTableLine(out, number, frame);
    if (frame.AddrPC.Offset != 0) return true;
    fputs("(-nosymbols- PC == 0)\n", out);
    fflush(out);
    return false;
}

}  // namespace

void writeFrameTable(FILE *out, FrameSource *source, const CONTEXT *start) {
    static STACKFRAME frame;
    memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = contextPc(start);
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = contextFp(start);
    frame.AddrFrame.Mode = AddrModeFlat;
    fprintf(out, "\n--# FV %s RetAddr--------- FramePtr-------- StackPtr-------- Symbol\n", kPcColumn);
    fflush(out);
    // Past the limit the walk goes on without writing, keeping the
    // outermost frames, where the walker can (a recursion's start, main).
    static STACKFRAME outermost[kOutermostFrames];
    uint64_t past = 0;
    DWORD64 previous = contextSp(start);
    DWORD lost = ERROR_SUCCESS;  // why the last frame's caller could not be found
    for (int number = 0; source->step(&frame); number++) {
        lost = frame.AddrReturn.Offset == 0 ? source->lastError() : ERROR_SUCCESS;
        if (number >= kShownFrames) {
            outermost[past++ % kOutermostFrames] = frame;
            if (frame.AddrReturn.Offset == 0) break;
            continue;
        }
        if (writeFrameStart(out, number, frame)) {
            source->describe(frame);
            source->writeParams(frame);
            source->writeStretch(previous, frame.AddrFrame.Offset);
            previous = frame.AddrFrame.Offset;
        }
        if (frame.AddrReturn.Offset == 0) {
            source->setLastError(ERROR_SUCCESS);
            break;
        }
    }
    if (past > 0) {
        uint64_t kept = past < kOutermostFrames ? past : kOutermostFrames;
        fprintf(out, "\n%llu frames left out; the outermost %llu follow\n", static_cast<unsigned long long>(past - kept),
                static_cast<unsigned long long>(kept));
        fflush(out);
        for (uint64_t i = past - kept; i < past; i++) {
            const STACKFRAME &f = outermost[i % kOutermostFrames];
            if (!writeFrameStart(out, static_cast<int>(kShownFrames + i), f)) continue;
            source->describe(f);
            source->writeParams(f);
        }
        source->setLastError(ERROR_NO_MORE_ITEMS);  // the limit's line, as a walk cut there has it
    }
    writeWalkEnd(out, lost);
}

}  // namespace zdiag
