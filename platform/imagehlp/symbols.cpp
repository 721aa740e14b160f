// Symbol and source-line look-ups through libbacktrace's reader.
#include <string.h>

#include "platform/imagehlp/provider.h"
#include "util/text.h"

using namespace zdiag;

namespace {

struct SymbolHit {
    const char *name = nullptr;
    uintptr_t start = 0;
    uintptr_t size = 0;
};

void onSymbol(void *data, uintptr_t, const char *name, uintptr_t start, uintptr_t size) {
    SymbolHit *hit = static_cast<SymbolHit *>(data);
    hit->name = name;
    hit->start = start;
    hit->size = size;
}

void onError(void *, const char *, int) {}

SymbolHit findSymbol(uintptr_t pc) {
    SymbolHit hit;
    if (backtrace_state *reader = imagehlp::symbolReader())
        backtrace_syminfo(reader, pc, onSymbol, onError, &hit);
    return hit;
}

struct LineHit {
    const char *file = nullptr;
    int line = 0;
};

/* libbacktrace reports inlined calls innermost first; the last report is the
** line inside the function that the symbol look-up names, so the two agree
** (for inlined code: the line of the inlined call). */
int onLine(void *data, uintptr_t, const char *file, int line, const char *) {
    LineHit *hit = static_cast<LineHit *>(data);
    hit->file = file;
    hit->line = line;
    return 0;
}

LineHit findLine(backtrace_state *reader, uintptr_t pc) {
    LineHit hit;
    backtrace_pcinfo(reader, pc, onLine, onError, &hit);
    return hit;
}

// How far back a line's first instruction is looked for.
constexpr uintptr_t kMaxLineSpan = 4096;

}  // namespace

/* The symbol's name as the object stores it (mangled), its start and size,
** and the displacement of `address` from the start. */
ZDIAG_PROVIDER_API BOOL SymGetSymFromAddr(HANDLE, DWORD64 address, DWORD64 *displacement,
                                          IMAGEHLP_SYMBOL *symbol) {
    if (symbol == nullptr || symbol->MaxNameLength == 0) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SymbolHit hit = findSymbol(static_cast<uintptr_t>(address));
    if (hit.name == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    copyCut(symbol->Name, symbol->MaxNameLength, hit.name);
    symbol->Address = hit.start;
    symbol->Size = static_cast<DWORD>(hit.size);
    symbol->Flags = 0;
    if (displacement) *displacement = address - hit.start;
    return TRUE;
}

/* The source file and line of `address` from the DWARF line table. The
** displacement counts from the first byte of the run of instructions, ending
** at `address`, that the table gives the same file and line. */
ZDIAG_PROVIDER_API BOOL SymGetLineFromAddr(HANDLE, DWORD64 address, DWORD *displacement,
                                           IMAGEHLP_LINE *line) {
    backtrace_state *reader = imagehlp::symbolReader();
    if (line == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t pc = static_cast<uintptr_t>(address);
    LineHit hit = reader ? findLine(reader, pc) : LineHit{};
    if (hit.file == nullptr || hit.line <= 0) {
        imagehlp::setLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    uintptr_t floor = findSymbol(pc).start;
    if (floor == 0 || pc - floor > kMaxLineSpan) floor = pc > kMaxLineSpan ? pc - kMaxLineSpan : 0;
    uintptr_t first = pc;
    while (first > floor) {
        LineHit before = findLine(reader, first - 1);
        if (before.line != hit.line || before.file == nullptr || strcmp(before.file, hit.file) != 0) break;
        first--;
    }
    line->FileName = hit.file;
    line->LineNumber = static_cast<DWORD>(hit.line);
    line->Address = first;
    line->Key = nullptr;
    if (displacement) *displacement = static_cast<DWORD>(pc - first);
    return TRUE;
}
