// One frame's symbol, line, inlined-call and module lines, as every stack report writes them.
#include "crash/frame_lines.h"

#include <string.h>

#include "util/control_escape.h"
#include "util/hex_digits.h"

namespace zdiag {
namespace {

// A provider's inlined calls are few; one that kept answering would not
// end the frame.
constexpr DWORD kMaxInlineLines = 64;

const char *symTypeText(SYM_TYPE type, char *buffer, size_t size) {
    static const char *const kTexts[] = {"-nosymbols-", "COFF", "CV", "PDB", "-exported-", "-deferred-", "SYM"};
    if (type >= 0 && type <= SymSym) return kTexts[type];
    snprintf(buffer, size, "symtype=%ld", static_cast<long>(type));
    return buffer;
}

/* Names and file names from an object's debug information, as written: a
** crafted or broken object must not put control characters on the terminal
** the report is read on. Each slot is one buffer, reused line by line. */
enum ShownSlot { kShownSymbol, kShownFile, kShownSlots };
constexpr size_t kShownBuffer = 4096;
char gShown[kShownSlots][kShownBuffer];

const char *shown(const char *name, ShownSlot slot) { return writtenName(name, gShown[slot], kShownBuffer); }

/* Pieces of text copied as they are added (a shown() buffer is reused by
** the next call) and written in one call into stdio when they fit. */
class Pieces {
public:
    explicit Pieces(FILE *out) : out_(out) {}
    ~Pieces() { fwrite(line_, 1, used_, out_); }
    Pieces(const Pieces &) = delete;
    Pieces &operator=(const Pieces &) = delete;
    Pieces &operator<<(const char *text) {
        size_t n = strlen(text);
        if (n > sizeof line_ - used_) {
            fwrite(line_, 1, used_, out_);
            fwrite(text, 1, n, out_);
            used_ = 0;
        } else {
            memcpy(line_ + used_, text, n);
            used_ += n;
        }
        return *this;
    }

private:
    FILE *out_;
    char line_[1024];
    size_t used_ = 0;
};

void writeError(FILE *out, const char *call, DWORD error) {
    fprintf(out, "%s: gle = %lu\n", call, static_cast<unsigned long>(error));
}

/* The frame's inlined calls, innermost first, each with the place of the
** call; the symbol and line records are free again when this runs. */
void writeInlineCalls(FILE *out, const SymbolCalls &calls, HANDLE process, DWORD64 pc, const FrameRecords &r,
                      char *name) {
    if (calls.inlineCall == nullptr) return;
    for (DWORD i = 0; i < kMaxInlineLines && calls.inlineCall(process, pc, i, r.sym, r.line); i++) {
        calls.undecorate(r.sym->Name, name, kFrameNameBuffer, UNDNAME_NAME_ONLY);
        fprintf(out, "    Inline: %s  %s(%lu)\n", shown(name, kShownSymbol), shown(r.line->FileName, kShownFile),
                static_cast<unsigned long>(r.line->LineNumber));
    }
}

}  // namespace

void clearFrameRecords(const FrameRecords &r) {
    memset(r.sym, 0, IMAGEHLP_SYMBOL_HEADER + kFrameNameBuffer);
    r.sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    r.sym->MaxNameLength = kFrameNameBuffer;
    memset(r.line, 0, sizeof *r.line);
    r.line->SizeOfStruct = sizeof *r.line;
    memset(r.module, 0, sizeof *r.module);
    r.module->SizeOfStruct = sizeof *r.module;
}

/* Not flushed: the table line before them is, before the look-ups that may
** read an object's files, and they go out with the next one. */
void writeFrameLines(FILE *out, const SymbolCalls &calls, HANDLE process, DWORD64 pc, const FrameRecords &r) {
    static char shortName[kFrameNameBuffer], declaration[kFrameNameBuffer];
    DWORD64 displacement = 0;
    if (calls.symbol(process, pc, &displacement, r.sym)) {
        calls.undecorate(r.sym->Name, shortName, kFrameNameBuffer, UNDNAME_NAME_ONLY);
        calls.undecorate(r.sym->Name, declaration, kFrameNameBuffer, UNDNAME_COMPLETE);
        char offset[32] = "";  // " %+ld bytes" past the symbol's start
        if (displacement != 0) {
            offset[0] = ' ';
            memcpy(putSignedDecimal(offset + 1, static_cast<long>(displacement)), " bytes", 7);
        }
        Pieces(out) << shown(shortName, kShownSymbol) << offset << "\n    Sig:  " << shown(r.sym->Name, kShownSymbol)
                    << "\n    Decl: " << shown(declaration, kShownSymbol) << "\n";
    } else if (calls.lastError() != ERROR_INVALID_ADDRESS) {
        writeError(out, "SymGetSymFromAddr()", calls.lastError());
    }
    if (calls.line != nullptr) {
        DWORD lineDisplacement = 0;
        if (calls.line(process, pc, &lineDisplacement, r.line)) {
            char place[64];  // "(%lu) %+ld bytes\n"
            char *at = place;
            *at++ = '(';
            at = putDecimalPadded(at, r.line->LineNumber, 0);
            memcpy(at, ") ", 2);
            memcpy(putSignedDecimal(at + 2, static_cast<long>(lineDisplacement)), " bytes\n", 8);
            Pieces(out) << "    Line: " << shown(r.line->FileName, kShownFile) << place;
        } else if (calls.lastError() != ERROR_INVALID_ADDRESS) {
            writeError(out, "SymGetLineFromAddr()", calls.lastError());
        }
    }
    writeInlineCalls(out, calls, process, pc, r, shortName);
    if (calls.moduleInfo(process, pc, r.module)) {
        char typeBuffer[80];
        char base[17];
        *putHex64(base, r.module->BaseOfImage, false) = '\0';
        const char *type = symTypeText(r.module->SymType, typeBuffer, sizeof typeBuffer);
        Pieces(out) << "    Mod:  " << r.module->ModuleName << "[" << r.module->ImageName << "], base: " << base
                    << "h\n    Sym:  type: " << type << ", file: " << r.module->LoadedImageName << "\n";
    } else {
        writeError(out, "SymGetModuleInfo)", calls.lastError());
    }
}

}  // namespace zdiag
