// One frame's symbol, line, inlined-call and module lines, in-process and from outside alike.
#ifndef ZDIAG_CRASH_FRAME_LINES_H
#define ZDIAG_CRASH_FRAME_LINES_H

#include <stdio.h>

#include "platform/imagehlp/host/imagehlp_api.h"

namespace zdiag {

// The provider's look-ups a frame's lines are made of, and where its last
// error is read. `line` and `inlineCall` may be null.
struct SymbolCalls {
    PSymGetSymFromAddr symbol;
    PSymGetLineFromAddr line;
    PSymGetInlineCallFromAddr inlineCall;
    PSymGetModuleInfo moduleInfo;
    PUnDecorateSymbolName undecorate;
    DWORD (*lastError)();
};

// The records a frame's look-ups fill: `sym` with room for a name of
// kFrameNameBuffer bytes.
struct FrameRecords {
    IMAGEHLP_SYMBOL *sym;
    IMAGEHLP_LINE *line;
    IMAGEHLP_MODULE *module;
};
constexpr size_t kFrameNameBuffer = 1024;

// Makes the records empty, with their sizes set, before a walk.
void clearFrameRecords(const FrameRecords &records);

// Writes the lines that follow the table line of the frame at `pc`: its
// symbol with Sig: and Decl:, Line:, one Inline: a call inlined there, Mod:
// and Sym:, or the look-ups' errors. Names are escaped; no heap. Reports
// that use it are serialised by their writer.
void writeFrameLines(FILE *out, const SymbolCalls &calls, HANDLE process, DWORD64 pc, const FrameRecords &records);

}  // namespace zdiag

#endif
