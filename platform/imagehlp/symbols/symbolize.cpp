// Symbol, line and inlined calls of one address, from the reader of the object that holds it.
#include "platform/imagehlp/symbols/symbolize.h"

#include <string.h>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/dwarf/unit_reader.h"
#include "platform/imagehlp/symbols/object_table.h"

namespace zdiag::imagehlp {
namespace {

void onError(void *, const char *, int) {}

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

/* libbacktrace reports an address innermost first: the line table's line
** in the innermost inlined function, then each inlined function's call
** site in the function around it, and last the call site in the function
** that the symbol table names. */
struct Locations {
    static constexpr size_t kKept = kMaxInlineCalls + 1;
    size_t count = 0;
    const char *file[kKept];
    int line[kKept];
    const char *function[kKept];
    const char *outermost = nullptr;
};

int onLocation(void *data, uintptr_t, const char *file, int line, const char *function) {
    Locations *at = static_cast<Locations *>(data);
    if (file == nullptr && function == nullptr) return 0;
    if (at->count < Locations::kKept) {
        at->file[at->count] = file;
        at->line[at->count] = line;
        at->function[at->count] = function;
        at->count++;
    }
    at->outermost = function;
    return 0;
}

bool isMangled(const char *name) { return name[0] == '_' && name[1] == 'Z'; }

/* Aliases of one C function share its address, and the symbol table may
** give any of them (libc's __libc_start_main_alias_1 for
** __libc_start_main_impl); the debug information names the one that was
** written. Mangled names, and the compiler's copies of the function the
** debug information names, keep the symbol table's name, unless the
** debug information's name is a symbol at the same address too: code that
** identical-code folding made one for two functions, whose debug
** information tells whose code it is. */
const char *writtenName(const char *symbol, const char *function, LineReader *lines, uintptr_t start) {
    if (function == nullptr) return symbol;
    size_t length = lengthWithoutCloneNotes(symbol);
    if (strncmp(symbol, function, length) == 0 && function[length] == '\0') return symbol;
    if (!isMangled(symbol) && !isMangled(function)) return function;
    return lines != nullptr && readerHasSymbol(lines, start, function) ? function : symbol;
}

/* The same from the reader of large DWARF: no inlined calls, the name
** from the symbol table alone. */
bool symbolsFromLines(LineReader *lines, uintptr_t bias, uintptr_t address, AddressSymbols *out) {
    const char *name;
    uintptr_t start, size, row;
    if (readerSymbol(lines, address - bias, &name, &start, &size)) {
        out->name = name;
        out->start = start + bias;
        out->size = size;
    }
    const char *file;
    int line;
    if (readerLine(lines, address - bias, &file, &line, &row)) {
        out->file = file;
        out->line = line;
    }
    return out->name != nullptr || out->file != nullptr;
}

/* The symbol and the places of `at` (as libbacktrace reports them) in `out`. */
/* `lines`, when given, is the reader the symbol came from, at `bias`. */
bool fill(const SymbolHit &hit, const Locations &at, uintptr_t address, AddressSymbols *out, LineReader *lines = nullptr,
          uintptr_t bias = 0) {
    if (hit.name != nullptr) {
        out->name = writtenName(hit.name, at.outermost, lines, hit.start - bias);
        out->start = hit.start;
        out->size = hit.size;
    } else if (at.outermost != nullptr) {
        out->name = at.outermost;
        out->start = address;
    }
    if (at.count > 0 && at.file[0] != nullptr && at.line[0] > 0) {
        out->file = at.file[0];
        out->line = at.line[0];
    }
    for (size_t k = 0; k + 1 < at.count; k++) {
        if (at.function[k] == nullptr) continue;
        out->inlines[out->inlineCount++] = InlineCall{at.function[k], at.file[k + 1], at.line[k + 1]};
    }
    return out->name != nullptr || out->file != nullptr;
}

/* The same from the reader's units, in libbacktrace's order: the line
** table's line in the innermost function, then each call site outwards.
** False when the reader cannot tell all of it. */
bool symbolsFromUnits(LineReader *lines, uintptr_t bias, uintptr_t address, AddressSymbols *out) {
    uintptr_t at = address - bias, row;
    FunctionChain chain;
    const char *file;
    int line;
    bool haveLine = readerLine(lines, at, &file, &line, &row);
    Locations places;
    if (haveLine && readerFunctions(lines, at, &chain)) {
        onLocation(&places, address, file, line, chain.count > 0 ? chain.name[chain.count - 1] : nullptr);
    } else if (haveLine || !readerOutsideUnits(lines, at)) {
        return false;
    }  // else code that no unit describes: its symbol alone, as libbacktrace gives it
    for (size_t k = chain.count; k-- > 1;) {
        const char *callFile = readerFile(lines, chain.lineProgram, chain.callFile[k]);
        if (callFile == nullptr) return false;
        onLocation(&places, address, callFile, chain.callLine[k], chain.name[k - 1]);
    }
    SymbolHit hit;
    const char *name;
    uintptr_t start, size;
    if (readerSymbol(lines, at, &name, &start, &size)) onSymbol(&hit, address, name, start + bias, size);
    // libbacktrace knows no symbol without a size; for code outside the
    // units it is asked itself then.
    if (places.count == 0 && hit.size == 0) return false;
    return fill(hit, places, address, out, lines, bias);
}

}  // namespace

bool symbolsAt(ObjectRecord *record, uintptr_t address, AddressSymbols *out) {
    *out = AddressSymbols{};
    if (record == nullptr) return false;
    if (LineReader *lines = lineReaderOf(record)) {
        if (readerHasUnits(lines) && symbolsFromUnits(lines, biasOf(record), address, out)) return true;
        *out = AddressSymbols{};
        // Large or compressed DWARF is never handed to libbacktrace, which
        // inflates all of it, and refuses some sound streams: where its
        // units cannot tell, the symbol and line tables answer.
        if (!readerHasUnits(lines) || readerIsLarge(lines)) {
            bool known = symbolsFromLines(lines, biasOf(record), address, out);
            if (!readerBroken(lines)) return known;
        }
        *out = AddressSymbols{};  // the reader cannot tell: libbacktrace reads the object
    }
    ReaderScope scope(record);
    if (scope.reader() == nullptr) return false;
    SymbolHit hit;
    backtrace_syminfo(scope.reader(), address, onSymbol, onError, &hit);
    Locations at;
    backtrace_pcinfo(scope.reader(), address, onLocation, onError, &at);
    return fill(hit, at, address, out);
}

namespace {

struct FirstLine {
    const char *file = nullptr;
    int line = 0;
};

int onFirstLine(void *data, uintptr_t, const char *file, int line, const char *) {
    FirstLine *first = static_cast<FirstLine *>(data);
    first->file = file;
    first->line = line;
    return 1;
}

}  // namespace

bool symbolizeFileAddress(const char *path, uintptr_t address, AddressSymbols *out) {
    return symbolsAt(fileObject(path), address, out);
}

bool symbolizeLoadedAddress(uintptr_t address, const char *sessionPath, AddressSymbols *out) {
    return symbolsAt(loadedObjectAt(address, sessionPath), address, out);
}

bool lineAt(ObjectRecord *record, uintptr_t address, const char **file, int *line) {
    uintptr_t runStart;
    return lineAt(record, address, file, line, &runStart);
}

bool lineAt(ObjectRecord *record, uintptr_t address, const char **file, int *line, uintptr_t *runStart) {
    *runStart = address;
    if (record == nullptr) return false;
    if (LineReader *lines = lineReaderOf(record)) {
        uintptr_t bias = biasOf(record), row;
        bool known = readerLine(lines, address - bias, file, line, &row);
        if (known) *runStart = row + bias;
        if (known || ((!readerHasUnits(lines) || readerIsLarge(lines)) && !readerBroken(lines))) return known;
        if (readerHasUnits(lines) && readerOutsideUnits(lines, address - bias)) return false;
    }
    ReaderScope scope(record);
    if (scope.reader() == nullptr) return false;
    FirstLine first;
    backtrace_pcinfo(scope.reader(), address, onFirstLine, onError, &first);
    if (first.file == nullptr || first.line <= 0) return false;
    *file = first.file;
    *line = first.line;
    return true;
}

}  // namespace zdiag::imagehlp
