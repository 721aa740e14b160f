// The frame table of a stack walk, in-process and from outside: numbering, the frame limit, the outermost frames, the walk's end.
#ifndef ZDIAG_CRASH_FRAME_LOOP_H
#define ZDIAG_CRASH_FRAME_LOOP_H

#include <stdint.h>
#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Frames written before the walk's limit; of those past it, the outermost
// kept and written after a line that says how many were left out.
constexpr int kShownFrames = 1024;
constexpr uint64_t kOutermostFrames = 32;

// One walk's steps and the lines it writes under a frame's table line.
// Called in the crash handler: implementations take no heap and no lock.
class FrameSource {
public:
    // Steps `frame` on to the next frame, the first from the walk's start;
    // false when there is none.
    virtual bool step(STACKFRAME *frame) = 0;
    // The walker's last error, and setting it.
    virtual DWORD lastError() = 0;
    virtual void setLastError(DWORD error) = 0;
    // The frame's symbol, line, inlined-call and module lines.
    virtual void describe(const STACKFRAME &frame) = 0;
    // Its arguments, and the stack from `from` up to its frame.
    virtual void writeParams(const STACKFRAME &frame) = 0;
    virtual void writeStretch(DWORD64 from, DWORD64 to) = 0;

protected:
    ~FrameSource() = default;
};

// Writes the frame table's heading, then each frame's table line and its
// lines, walking on from `start`, whose stack pointer is where the first
// frame's stretch starts; past kShownFrames how many were left out and
// the outermost frames; then the walk's end. The source's last error is
// left as the walk's: 0 when it reached the outermost frame,
// ERROR_NO_MORE_ITEMS past the limit. Serialised by the report's writer.
void writeFrameTable(FILE *out, FrameSource *source, const CONTEXT *start);

}  // namespace zdiag

#endif
