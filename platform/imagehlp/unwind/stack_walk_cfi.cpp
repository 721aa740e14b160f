// Finds the call-frame entry of an address (.eh_frame, else .debug_frame) and runs its program up to that address.
#include "platform/imagehlp/unwind/stack_walk_cfi.h"

#include <dlfcn.h>
#include <string.h>

#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/unwind/cfi_entries.h"
#include "platform/imagehlp/unwind/debug_frame_objects.h"

namespace zdiag::imagehlp {
namespace {

/* The entry at `at` when it is an FDE that covers `pc`; its CIE must lie
** in the same object, at or above `floor`. */
bool parseFdeFor(const uint8_t *at, const uint8_t *floor, const uint8_t *limit, uintptr_t pc, CieBudget *cies,
                 Fde *fde) {
    if (at < floor || at >= limit) return false;
    Cursor c{at, limit};
    const uint8_t *end = nullptr;
    bool wide = false;
    if (!entryExtent(c, &end, &wide)) return false;
    c.end = end;
    const uint8_t *idField = c.p;
    uint32_t cieOffset = c.fixed<uint32_t>();
    if (!c.ok || cieOffset == 0 || cieOffset > static_cast<uintptr_t>(idField - floor)) return false;
    if (!cies->read(idField - cieOffset, limit, 0, &fde->cie)) return false;
    fde->begin = c.encoded(fde->cie.fdeEncoding, 0);
    uintptr_t range = c.encoded(fde->cie.fdeEncoding & 0x0f, 0);
    fde->end = fde->begin + range;
    if (!c.ok || pc < fde->begin || pc >= fde->end) return false;
    if (fde->cie.augmented) {
        uint64_t size = c.uleb();
        if (!c.has(size)) return false;
        c.p += size;
    }
    fde->program = Cursor{c.p, c.end};
    return c.ok;
}

/* Every entry of .eh_frame in turn: for an object without a search table. */
bool scanEhFrame(const uint8_t *ehFrame, const uint8_t *floor, const uint8_t *limit, uintptr_t pc, Fde *fde) {
    CieBudget cies{CfiFormat::EhFrame, 2 * static_cast<size_t>(limit - ehFrame) + 4096};
    Cursor c{ehFrame, limit};
    while (c.ok && c.p < limit) {
        const uint8_t *entry = c.p;
        const uint8_t *end = nullptr;
        bool wide = false;
        if (!entryExtent(c, &end, &wide)) return false;  // also the terminating zero length
        if (Cursor{c.p, end}.fixed<uint32_t>() != 0 && parseFdeFor(entry, floor, limit, pc, &cies, fde)) return true;
        c.p = end;
    }
    return false;
}

bool findFde(uintptr_t pc, Fde *fde) {
    ObjectSpan found;
    if (!findObject(pc, &found) || found.ehFrameHdr == nullptr) return false;
    // Each read stays in the mapped segment it starts in: the span may
    // cover holes between the segments, which a damaged entry could name.
    const uint8_t *hdr = static_cast<const uint8_t *>(found.ehFrameHdr);
    uintptr_t from, to;
    if (!mappedPartOf(found, reinterpret_cast<uintptr_t>(hdr), &from, &to)) return false;
    const uint8_t *limit = reinterpret_cast<const uint8_t *>(to);
    Cursor c{hdr, limit};
    uint8_t version = c.u8(), frameEnc = c.u8(), countEnc = c.u8(), tableEnc = c.u8();
    const uint8_t *ehFrame = reinterpret_cast<const uint8_t *>(c.encoded(frameEnc, 0));
    if (!c.ok || version != 1) return false;
    if (countEnc == kPeOmit || tableEnc != (kPeDatarel | kPeSdata4))
        return mappedPartOf(found, reinterpret_cast<uintptr_t>(ehFrame), &from, &to) &&
               scanEhFrame(ehFrame, reinterpret_cast<const uint8_t *>(from), reinterpret_cast<const uint8_t *>(to),
                           pc, fde);
    uint64_t count = c.encoded(countEnc, reinterpret_cast<uintptr_t>(hdr));
    const uint8_t *table = c.p;
    if (!c.ok || count == 0 || count > static_cast<uint64_t>(limit - table) / 8) return false;
    // The last entry whose start is at or below pc.
    int64_t target = static_cast<int64_t>(pc - reinterpret_cast<uintptr_t>(hdr));
    uint64_t lo = 0, hi = count;
    while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        int32_t start;
        memcpy(&start, table + 8 * mid, sizeof start);
        if (start <= target) lo = mid;
        else hi = mid;
    }
    int32_t start, entry;
    memcpy(&start, table + 8 * lo, sizeof start);
    memcpy(&entry, table + 8 * lo + 4, sizeof entry);
    if (start > target) return false;
    CieBudget one{CfiFormat::EhFrame, SIZE_MAX};
    const uint8_t *at = hdr + entry;
    return mappedPartOf(found, reinterpret_cast<uintptr_t>(at), &from, &to) &&
           parseFdeFor(at, reinterpret_cast<const uint8_t *>(from), reinterpret_cast<const uint8_t *>(to), pc, &one,
                       fde);
}

// DWARF call-frame instructions.
enum : uint8_t {
    kCfaAdvanceLoc = 0x40,
    kCfaOffset = 0x80,
    kCfaRestore = 0xc0,
    kCfaNop = 0x00,
    kCfaSetLoc = 0x01,
    kCfaAdvanceLoc1 = 0x02,
    kCfaAdvanceLoc2 = 0x03,
    kCfaAdvanceLoc4 = 0x04,
    kCfaOffsetExtended = 0x05,
    kCfaRestoreExtended = 0x06,
    kCfaUndefined = 0x07,
    kCfaSameValue = 0x08,
    kCfaRegister = 0x09,
    kCfaRememberState = 0x0a,
    kCfaRestoreState = 0x0b,
    kCfaDefCfa = 0x0c,
    kCfaDefCfaRegister = 0x0d,
    kCfaDefCfaOffset = 0x0e,
    kCfaDefCfaExpression = 0x0f,
    kCfaExpression = 0x10,
    kCfaOffsetExtendedSf = 0x11,
    kCfaDefCfaSf = 0x12,
    kCfaDefCfaOffsetSf = 0x13,
    kCfaValOffset = 0x14,
    kCfaValOffsetSf = 0x15,
    kCfaValExpression = 0x16,
    // On aarch64: the return address is now signed, or no longer (0x2d is
    // another processor's window save elsewhere, which no code of ours has).
    kCfaAarch64NegateRaState = 0x2d,
    kCfaGnuArgsSize = 0x2e,
    kCfaGnuNegativeOffsetExtended = 0x2f,
};

constexpr int kStateDepth = 8;

/* A factored operand times the CIE's factor, wrapping as the address
** arithmetic it feeds does. */
int64_t factored(uint64_t operand, int64_t factor) {
    return static_cast<int64_t>(operand * static_cast<uint64_t>(factor));
}

/* Runs a call-frame program on `row` until the location passes `pc`.
** `initial` is the row after the CIE's program, for the restore operations;
** null while that program itself runs. */
bool runProgram(Cursor c, const Cie &cie, uintptr_t loc, uintptr_t pc, CfiRow *row, const CfiRow *initial) {
    CfiRow saved[kStateDepth];
    int depth = 0;
    auto setRule = [row](uint64_t reg, RegRule rule, int64_t offset = 0) {
        if (reg >= kUnwindRegs) return;  // vector registers: the walk needs none
        row->reg[reg] = RegisterRule{rule, 0, offset, {nullptr, 0}};
    };
    auto restore = [row, initial](uint64_t reg) {
        if (reg < kUnwindRegs) row->reg[reg] = initial ? initial->reg[reg] : RegisterRule{RegRule::Same, 0, 0, {}};
    };
    auto block = [&c]() {
        uint64_t size = c.uleb();
        Expression e{c.p, 0};
        if (c.has(size)) {
            e.size = size;
            c.p += size;
        }
        return e;
    };
    auto advance = [&](uint64_t delta) {
        loc += delta * cie.codeAlign;
        return loc <= pc;
    };
    while (c.ok && c.p < c.end) {
        uint8_t op = c.u8();
        uint8_t low = op & 0x3f;
        switch (op & 0xc0) {
        case kCfaAdvanceLoc:
            if (!advance(low)) return true;
            continue;
        case kCfaOffset:
            setRule(low, RegRule::Offset, factored(c.uleb(), cie.dataAlign));
            continue;
        case kCfaRestore:
            restore(low);
            continue;
        }
        switch (op) {
        case kCfaNop: break;
        case kCfaSetLoc:
            loc = c.encoded(cie.fdeEncoding, 0) + cie.bias;
            if (loc > pc) return true;
            break;
        case kCfaAdvanceLoc1: if (!advance(c.u8())) return true; break;
        case kCfaAdvanceLoc2: if (!advance(c.fixed<uint16_t>())) return true; break;
        case kCfaAdvanceLoc4: if (!advance(c.fixed<uint32_t>())) return true; break;
        case kCfaOffsetExtended: {
            uint64_t reg = c.uleb();
            setRule(reg, RegRule::Offset, factored(c.uleb(), cie.dataAlign));
            break;
        }
        case kCfaRestoreExtended: restore(c.uleb()); break;
        case kCfaUndefined: setRule(c.uleb(), RegRule::Undefined); break;
        case kCfaSameValue: setRule(c.uleb(), RegRule::Same); break;
        case kCfaRegister: {
            uint64_t reg = c.uleb(), other = c.uleb();
            if (other >= kUnwindRegs) setRule(reg, RegRule::Undefined);
            else if (reg < kUnwindRegs) row->reg[reg] = RegisterRule{RegRule::Register, static_cast<uint16_t>(other), 0, {}};
            break;
        }
        case kCfaRememberState:
            if (depth == kStateDepth) return false;
            saved[depth++] = *row;
            break;
        case kCfaRestoreState: {
            if (depth == 0) return false;
            // The CFA rule comes back with the register rules, as GCC's
            // code expects of it.
            *row = saved[--depth];
            break;
        }
        case kCfaDefCfa:
            row->cfaIsExpression = false;
            row->cfaReg = c.uleb();
            row->cfaOffset = static_cast<int64_t>(c.uleb());
            break;
        case kCfaDefCfaSf:
            row->cfaIsExpression = false;
            row->cfaReg = c.uleb();
            row->cfaOffset = factored(static_cast<uint64_t>(c.sleb()), cie.dataAlign);
            break;
        case kCfaDefCfaRegister:
            row->cfaIsExpression = false;
            row->cfaReg = c.uleb();
            break;
        case kCfaDefCfaOffset: row->cfaOffset = static_cast<int64_t>(c.uleb()); break;
        case kCfaDefCfaOffsetSf: row->cfaOffset = factored(static_cast<uint64_t>(c.sleb()), cie.dataAlign); break;
        case kCfaDefCfaExpression:
            row->cfaIsExpression = true;
            row->cfaExpr = block();
            break;
        case kCfaExpression:
        case kCfaValExpression: {
            uint64_t reg = c.uleb();
            Expression e = block();
            if (reg < kUnwindRegs)
                row->reg[reg] = RegisterRule{op == kCfaExpression ? RegRule::Expression : RegRule::ValExpression, 0, 0, e};
            break;
        }
        case kCfaOffsetExtendedSf: {
            uint64_t reg = c.uleb();
            setRule(reg, RegRule::Offset, factored(static_cast<uint64_t>(c.sleb()), cie.dataAlign));
            break;
        }
        case kCfaValOffset: {
            uint64_t reg = c.uleb();
            setRule(reg, RegRule::ValOffset, factored(c.uleb(), cie.dataAlign));
            break;
        }
        case kCfaValOffsetSf: {
            uint64_t reg = c.uleb();
            setRule(reg, RegRule::ValOffset, factored(static_cast<uint64_t>(c.sleb()), cie.dataAlign));
            break;
        }
        case kCfaAarch64NegateRaState: row->raSigned = !row->raSigned; break;
        case kCfaGnuArgsSize: c.uleb(); break;
        case kCfaGnuNegativeOffsetExtended: {
            uint64_t reg = c.uleb();
            setRule(reg, RegRule::Offset, factored(0 - c.uleb(), cie.dataAlign));
            break;
        }
        default: return false;
        }
    }
    return c.ok;
}

/* The row of `fde` at `pc`. */
bool rowOf(const Fde &fde, uintptr_t pc, CfiRow *row) {
    memset(row, 0, sizeof *row);
    for (RegisterRule &r : row->reg) r.rule = RegRule::Same;
    row->raColumn = fde.cie.raColumn;
    row->signalFrame = fde.cie.signalFrame;
    if (row->raColumn >= kUnwindRegs) return false;
    if (!runProgram(fde.cie.program, fde.cie, fde.begin, ~uintptr_t{0}, row, nullptr)) return false;
    CfiRow initial = *row;
    return runProgram(fde.program, fde.cie, fde.begin, pc, row, &initial);
}

}  // namespace

/* .debug_frame only where .eh_frame has no entry: code built without
** unwind tables, in an object whose other code may have them. */
CfiResult cfiRowFor(uintptr_t pc, CfiRow *row) {
    Fde fde;
    if (findFde(pc, &fde)) return rowOf(fde, pc, row) ? CfiResult::EhFrame : CfiResult::EhFrameDamaged;
    switch (debugFrameFdeFor(pc, &fde)) {
    case DebugFrameFind::Found: return rowOf(fde, pc, row) ? CfiResult::DebugFrame : CfiResult::DebugFrameDamaged;
    case DebugFrameFind::Damaged: return CfiResult::DebugFrameDamaged;
    case DebugFrameFind::Unreadable: return CfiResult::DebugFrameUnreadable;
    case DebugFrameFind::None: break;
    }
    return CfiResult::None;
}

}  // namespace zdiag::imagehlp
