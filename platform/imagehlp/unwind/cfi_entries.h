// Call-frame entries (CIEs and FDEs) of .eh_frame and .debug_frame, read from their bytes.
#ifndef ZDIAG_IMAGEHLP_CFI_ENTRIES_H
#define ZDIAG_IMAGEHLP_CFI_ENTRIES_H

#include <stddef.h>
#include <stdint.h>

#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/imagehlp/unwind/stack_walk_unwind.h"

namespace zdiag::imagehlp {

// The two sections differ in how a CIE is told from an FDE, in what an
// FDE's CIE pointer counts from, and in whether addresses are run-time
// ones (.eh_frame) or the object's link-time ones (.debug_frame).
enum class CfiFormat : uint8_t { EhFrame, DebugFrame };

struct Cie {
    uint64_t codeAlign = 1;
    int64_t dataAlign = 1;
    uint64_t raColumn = kPcReg;
    uint8_t fdeEncoding = kPeAbsptr;
    bool augmented = false;
    bool signalFrame = false;
    // Added to every address the entry gives: the load bias for
    // .debug_frame, 0 for .eh_frame.
    uintptr_t bias = 0;
    Cursor program{nullptr, nullptr};
};

struct Fde {
    Cie cie;
    uintptr_t begin = 0, end = 0;
    Cursor program{nullptr, nullptr};
};

// One entry's extent: `c` is left at the field after the length, `wide`
// tells a 64-bit length (and, in .debug_frame, 64-bit offsets).
bool entryExtent(Cursor &c, const uint8_t **entryEnd, bool *wide);

// The CIE at `at`, no part of it at or past `limit`. Its program starts
// where the header ends, so `cie->program.p - at` is what the header cost
// to read.
bool parseCie(const uint8_t *at, const uint8_t *limit, CfiFormat format, uintptr_t bias, Cie *cie);

/* CIEs read for the FDEs of one pass over a section. Many FDEs share one
** CIE, and a crafted one can be as long as the section, so the last CIE
** read is kept with its outcome, and the bytes of CIEs read have a budget;
** each is charged before it is parsed. */
struct CieBudget {
    CieBudget(CfiFormat f, size_t bytes) : format(f), left(bytes) {}

    CfiFormat format;
    size_t left;
    const uint8_t *lastAt = nullptr;
    bool lastOk = false;
    Cie last;

    bool read(const uint8_t *at, const uint8_t *limit, uintptr_t bias, Cie *cie);
};

// The .debug_frame entry at `at`, in the section [section, limit), when it
// is an FDE whose CIE lies in the section; its range whatever it covers.
bool parseDebugFrameFde(const uint8_t *at, const uint8_t *section, const uint8_t *limit, uintptr_t bias, Fde *fde);

}  // namespace zdiag::imagehlp

#endif
