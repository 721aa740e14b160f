// Symbol, line and inlined calls of one address, from the reader of the object that holds it.
#include "platform/imagehlp/symbols/symbolize.h"

#include <string.h>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/dwarf/unit_reader.h"
#include "platform/imagehlp/symbols/object_table.h"

namespace zdiag::imagehlp {
namespace {

struct SymbolHit {
    const char *name = nullptr;
    uintptr_t start = 0;
    uintptr_t size = 0;
};

/* The places of an address, innermost first: the line table's line in
** the innermost inlined function, then each inlined function's call site
** in the function around it, and last the call site in the function that
** the symbol table names. */
struct Locations {
    static constexpr size_t kKept = kMaxInlineCalls + 1;
    size_t count = 0;
    const char *file[kKept];
    int line[kKept];
    const char *function[kKept];
    const char *outermost = nullptr;
};

void addPlace(Locations *at, const char *file, int line, const char *function) {
    if (file == nullptr && function == nullptr) return;
    if (at->count < Locations::kKept) {
        at->file[at->count] = file;
        at->line[at->count] = line;
        at->function[at->count] = function;
        at->count++;
    }
    at->outermost = function;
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

/* Where the units cannot tell: no inlined calls, the name from the
** symbol table alone, the line from the line table. */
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

/* The symbol and the places of `at` in `out`; `lines` is the reader the
** symbol came from, at `bias`. */
bool fill(const SymbolHit &hit, const Locations &at, uintptr_t address, AddressSymbols *out, LineReader *lines,
          uintptr_t bias) {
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

/* The same from the reader's units: the line table's line in the
** innermost function, then each call site outwards. False when the
** reader cannot tell all of it. */
bool symbolsFromUnits(LineReader *lines, uintptr_t bias, uintptr_t address, AddressSymbols *out) {
    uintptr_t at = address - bias, row;
    FunctionChain chain;
    const char *file;
    int line;
    // The functions first: where folded twins share the code, the line is
    // the function's that the units say holds it.
    bool haveChain = readerFunctions(lines, at, &chain);
    bool haveLine = haveChain ? readerLine(lines, at, chain.declLine, chain.lineProgram, &file, &line, &row)
                              : readerLine(lines, at, 0, &file, &line, &row);
    if (!haveLine) chain.count = 0;
    Locations places;
    if (haveLine && haveChain) {
        addPlace(&places, file, line, chain.count > 0 ? chain.name[chain.count - 1] : nullptr);
    } else if (haveLine || !readerOutsideUnits(lines, at)) {
        return false;
    }  // else code that no unit describes: its symbol alone
    for (size_t k = chain.count; k-- > 1;) {
        const char *callFile = readerFile(lines, chain.lineProgram, chain.callFile[k]);
        if (callFile == nullptr) return false;
        addPlace(&places, callFile, chain.callLine[k], chain.name[k - 1]);
    }
    SymbolHit hit;
    const char *name;
    uintptr_t start, size;
    if (readerSymbol(lines, at, &name, &start, &size)) hit = SymbolHit{name, start + bias, size};
    return fill(hit, places, address, out, lines, bias);
}

}  // namespace

bool symbolsAt(ObjectRecord *record, uintptr_t address, AddressSymbols *out) {
    *out = AddressSymbols{};
    LineReader *lines = lineReaderOf(record);
    if (lines == nullptr) return false;
    uintptr_t bias = biasOf(record);
    if (readerHasUnits(lines) && symbolsFromUnits(lines, bias, address, out)) return true;
    *out = AddressSymbols{};
    return symbolsFromLines(lines, bias, address, out);
}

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
    LineReader *lines = lineReaderOf(record);
    if (lines == nullptr) return false;
    uintptr_t bias = biasOf(record), row;
    if (!readerLine(lines, address - bias, file, line, &row)) return false;
    *runStart = row + bias;
    return true;
}

}  // namespace zdiag::imagehlp
