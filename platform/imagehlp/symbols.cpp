// Symbol, source-line and inlined-call look-ups of the own process's addresses.
#include <string.h>

#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "util/text.h"

using namespace zdiag;

namespace {

imagehlp::ObjectRecord *objectAt(uintptr_t pc) {
    if (imagehlp::remoteHost()) return imagehlp::sessionObjectAt(pc);
    return imagehlp::loadedObjectAt(pc, imagehlp::sessionImageAt(pc));
}

// How far back a line's first instruction is looked for.
constexpr uintptr_t kMaxLineSpan = 4096;

bool validSymbolRecord(const IMAGEHLP_SYMBOL *symbol) { return symbol != nullptr && symbol->MaxNameLength != 0; }

/* Nothing known of the address; a reader the system had no memory for is
** told apart from one that has nothing there, so that the report says so. */
void setNotFound(imagehlp::ObjectRecord *record) {
    imagehlp::setLastError(imagehlp::readerShortOfMemory(record) ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_ADDRESS);
}

}  // namespace

/* The symbol's name as the object stores it (mangled), its start and size,
** and the displacement of `address` from the start. A function that only
** the debug information names starts, as far as it tells, at `address`. */
ZDIAG_PROVIDER_API BOOL SymGetSymFromAddr(HANDLE, DWORD64 address, DWORD64 *displacement,
                                          IMAGEHLP_SYMBOL *symbol) {
    if (!validSymbolRecord(symbol)) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    imagehlp::AddressSymbols found;
    uintptr_t pc = static_cast<uintptr_t>(address);
    imagehlp::ObjectRecord *record = objectAt(pc);
    if (!imagehlp::symbolsAt(record, pc, &found) || found.name == nullptr) {
        setNotFound(record);
        return FALSE;
    }
    copyCut(symbol->Name, symbol->MaxNameLength, found.name);
    symbol->Address = found.start;
    symbol->Size = static_cast<DWORD>(found.size);
    symbol->Flags = 0;
    if (displacement) *displacement = address - found.start;
    return TRUE;
}

/* The source file and line of `address` from the DWARF line table: for
** inlined code, the line inside the innermost inlined function. The
** displacement counts from the first byte of the run of instructions,
** ending at `address`, that the table gives the same file and line. */
ZDIAG_PROVIDER_API BOOL SymGetLineFromAddr(HANDLE, DWORD64 address, DWORD *displacement,
                                           IMAGEHLP_LINE *line) {
    if (line == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t pc = static_cast<uintptr_t>(address);
    imagehlp::ObjectRecord *record = objectAt(pc);
    const char *file = nullptr;
    int number = 0;
    uintptr_t first = pc;
    if (!imagehlp::lineAt(record, pc, &file, &number, &first)) {
        setNotFound(record);
        return FALSE;
    }
    imagehlp::AddressSymbols found;
    uintptr_t floor = imagehlp::symbolsAt(record, pc, &found) && found.size != 0 ? found.start : 0;
    if (floor == 0 || pc - floor > kMaxLineSpan) floor = pc > kMaxLineSpan ? pc - kMaxLineSpan : 0;
    while (first > floor) {
        const char *beforeFile = nullptr;
        int beforeLine = 0;
        uintptr_t beforeStart;
        if (!imagehlp::lineAt(record, first - 1, &beforeFile, &beforeLine, &beforeStart) || beforeLine != number ||
            strcmp(beforeFile, file) != 0)
            break;
        first = beforeStart;
    }
    if (first < floor) first = floor;
    line->FileName = file;
    line->LineNumber = static_cast<DWORD>(number);
    line->Address = first;
    line->Key = nullptr;
    if (displacement) *displacement = static_cast<DWORD>(pc - first);
    return TRUE;
}

/* The inlined call number `index` (0 the innermost) of the code at
** `address`: the inlined function's name as stored, and in `line` the
** place of the call in the function around it. ERROR_NO_MORE_ITEMS past
** the last one. */
ZDIAG_PROVIDER_API BOOL SymGetInlineCallFromAddr(HANDLE, DWORD64 address, DWORD index, IMAGEHLP_SYMBOL *symbol,
                                                 IMAGEHLP_LINE *line) {
    if (!validSymbolRecord(symbol) || line == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uintptr_t pc = static_cast<uintptr_t>(address);
    imagehlp::AddressSymbols found;
    if (!imagehlp::symbolsAt(objectAt(pc), pc, &found)) {
        imagehlp::setLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (index >= found.inlineCount) {
        imagehlp::setLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const imagehlp::InlineCall &call = found.inlines[index];
    copyCut(symbol->Name, symbol->MaxNameLength, call.name);
    symbol->Address = 0;
    symbol->Size = 0;
    symbol->Flags = 0;
    line->FileName = call.file != nullptr ? call.file : "?";
    line->LineNumber = call.file != nullptr && call.line > 0 ? static_cast<DWORD>(call.line) : 0;
    line->Address = 0;
    line->Key = nullptr;
    return TRUE;
}
