// Reads CIEs and FDEs: the header fields of both sections' entries, within bounds.
#include "platform/imagehlp/unwind/cfi_entries.h"

#include <string.h>

namespace zdiag::imagehlp {
namespace {

// In .debug_frame an id of all ones marks a CIE, as wide as the entry's length form; any other
// value there is an FDE's offset to its CIE.
constexpr uint64_t kDebugFrameCieId32 = 0xffffffffu;
constexpr uint64_t kDebugFrameCieId64 = ~uint64_t{0};

/* Addresses of .debug_frame are the object's own: one relative to where
** the section happens to be mapped means nothing there. */
bool absoluteEncoding(uint8_t encoding) { return (encoding & 0x70) == 0 && (encoding & kPeIndirect) == 0; }

}  // namespace

// Leaves the cursor just past the length field, from which the length counts: a 32-bit length of
// 0x14 at offset 0 puts the cursor at 4 and the end at 0x18. A length of zero fails, as does one
// that runs past the cursor's end; it is compared with the bytes left before it is added, so the
// pointer cannot overflow.
bool entryExtent(Cursor &c, const uint8_t **entryEnd, bool *wide) {
    uint64_t length = c.fixed<uint32_t>();
    *wide = length == 0xffffffffu;
    if (*wide) length = c.fixed<uint64_t>();
    if (!c.ok || length == 0 || length > static_cast<uint64_t>(c.end - c.p)) return false;
    *entryEnd = c.p + length;
    return true;
}

// Keeps the last CIE parsed, failures included, so that a run of FDEs sharing one CIE pays for it
// once. The address alone is the key: repeated reads of one address must come with the same limit
// and bias. Alternating between two CIEs is charged each time.
bool CieBudget::read(const uint8_t *at, const uint8_t *limit, uintptr_t bias, Cie *cie) {
    if (at != lastAt) {
        Cursor c{at, limit};
        const uint8_t *end = nullptr;
        bool wide = false;
        if (!entryExtent(c, &end, &wide)) return false;
        // The cost is the whole entry with its length field, taken before parsing, so the bytes
        // parsed never exceed the budget.
        size_t cost = static_cast<size_t>(end - at);
        if (cost > left) return false;
        left -= cost;
        lastAt = at;
        lastOk = parseCie(at, limit, format, bias, &last);
    }
    *cie = last;
    return lastOk;
}

bool parseCie(const uint8_t *at, const uint8_t *limit, CfiFormat format, uintptr_t bias, Cie *cie) {
    Cursor c{at, limit};
    // A scan reads one CIE after another into the same record.
    *cie = Cie{};
    cie->bias = bias;
    const uint8_t *end = nullptr;
    bool wide = false;
    if (!entryExtent(c, &end, &wide)) return false;
    c.end = end;
    if (format == CfiFormat::EhFrame) {
        if (c.fixed<uint32_t>() != 0) return false;  // not a CIE
    } else if (wide ? c.fixed<uint64_t>() != kDebugFrameCieId64 : c.fixed<uint32_t>() != kDebugFrameCieId32) {
        return false;
    }
    uint8_t version = c.u8();
    if (version != 1 && version != 3 && version != 4) return false;
    const char *aug = reinterpret_cast<const char *>(c.p);
    size_t augLength = strnlen(aug, static_cast<size_t>(c.end - c.p));
    // The extra byte is the terminator: a string that runs to the entry's end without one is
    // refused.
    if (!c.has(augLength + 1)) return false;
    c.p += augLength + 1;
    if (version == 4) {
        // Addresses of this machine's size, and no segments.
        uint8_t addressSize = c.u8(), segmentSize = c.u8();
        if (format == CfiFormat::DebugFrame && c.ok && (addressSize != sizeof(uintptr_t) || segmentSize != 0))
            return false;
    }
    cie->codeAlign = c.uleb();
    cie->dataAlign = c.sleb();
    cie->raColumn = version == 1 ? c.u8() : c.uleb();
    const uint8_t *afterAugData = nullptr;
    if (augLength > 0 && aug[0] == 'z') {
        cie->augmented = true;
        uint64_t size = c.uleb();
        if (!c.has(size)) return false;
        afterAugData = c.p + size;
    }
    for (size_t i = cie->augmented ? 1 : 0; i < augLength && c.ok; i++) {
        switch (aug[i]) {
        case 'R': cie->fdeEncoding = c.u8(); break;
        case 'L': c.u8(); break;
        // The personality routine plays no part in unwinding: its pointer
        // is passed over, not followed.
        case 'P': {
            uint8_t encoding = c.u8();
            // Without the indirect bit the cursor only steps over the pointer. The omit value
            // contains that bit, so it is passed on whole, or it would read as another encoding.
            c.encoded(encoding == kPeOmit ? encoding : static_cast<uint8_t>(encoding & ~kPeIndirect), 0);
            break;
        }
        case 'S': cie->signalFrame = true; break;
        case 'B': case 'G': break;
        default:
            // Data of an unknown letter can only be passed over as a whole.
            if (afterAugData == nullptr) return false;
            i = augLength;
        }
    }
    if (format == CfiFormat::DebugFrame && !absoluteEncoding(cie->fdeEncoding)) return false;
    // The declared size decides where the instructions start, whatever the letters above consumed.
    if (afterAugData != nullptr) c.p = afterAugData;
    cie->program = Cursor{c.p, c.end};
    return c.ok;
}

// On failure the record may be partly filled, so it is only to be used when the result is true.
bool parseDebugFrameFde(const uint8_t *at, const uint8_t *section, const uint8_t *limit, uintptr_t bias, Fde *fde) {
    if (at < section || at >= limit) return false;
    Cursor c{at, limit};
    const uint8_t *end = nullptr;
    bool wide = false;
    if (!entryExtent(c, &end, &wide)) return false;
    c.end = end;
    uint64_t cieOffset = wide ? c.fixed<uint64_t>() : c.fixed<uint32_t>();
    // The CIE id in this place means the entry is itself a CIE. Otherwise the value is an offset
    // from the section's start.
    if (!c.ok || cieOffset == (wide ? kDebugFrameCieId64 : kDebugFrameCieId32) ||
        cieOffset >= static_cast<uint64_t>(limit - section))
        return false;
    if (!parseCie(section + cieOffset, limit, CfiFormat::DebugFrame, bias, &fde->cie)) return false;
    uintptr_t begin = c.encoded(fde->cie.fdeEncoding, 0);
    // The range is a length, so only the encoding's size and sign bits apply, not what an address
    // would be relative to.
    uintptr_t range = c.encoded(fde->cie.fdeEncoding & 0x0f, 0);
    if (!c.ok || range == 0 || begin + range < begin) return false;
    fde->begin = begin + bias;
    fde->end = fde->begin + range;
    if (fde->cie.augmented) {
        uint64_t size = c.uleb();
        if (!c.has(size)) return false;
        c.p += size;
    }
    fde->program = Cursor{c.p, c.end};
    return c.ok;
}

}  // namespace zdiag::imagehlp
