// A bounded reader of DWARF data: fixed-size words, LEB128 numbers and encoded pointers.
#ifndef ZDIAG_IMAGEHLP_DWARF_READER_H
#define ZDIAG_IMAGEHLP_DWARF_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/imagehlp/host/provider.h"

namespace zdiag::imagehlp {

// Pointer encodings of .eh_frame and .eh_frame_hdr.
enum : uint8_t {
    kPeOmit = 0xff,
    kPeAbsptr = 0x00,
    kPeUleb128 = 0x01,
    kPeUdata2 = 0x02,
    kPeUdata4 = 0x03,
    kPeUdata8 = 0x04,
    kPeSleb128 = 0x09,
    kPeSdata2 = 0x0a,
    kPeSdata4 = 0x0b,
    kPeSdata8 = 0x0c,
    kPePcrel = 0x10,
    kPeDatarel = 0x30,
    kPeAligned = 0x50,
    kPeIndirect = 0x80,
};

/* Reads within [p, end); a read past the end fails the cursor and gives 0,
** so that damaged information ends a step instead of running wild. */
struct Cursor {
    const uint8_t *p;
    const uint8_t *end;
    bool ok = true;

    bool has(size_t n) {
        if (ok && static_cast<size_t>(end - p) >= n) return true;
        ok = false;
        return false;
    }
    template <typename T>
    T fixed() {
        T v{};
        if (!has(sizeof v)) return v;
        memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
    uint8_t u8() { return fixed<uint8_t>(); }
    uint64_t uleb() {
        uint64_t v = 0;
        for (unsigned shift = 0; has(1); shift += 7) {
            uint8_t b = *p++;
            if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return 0;
    }
    int64_t sleb() {
        uint64_t v = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        do {
            if (!has(1)) return 0;
            b = *p++;
            if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(v);
    }
    // A pointer in `encoding`; `dataBase` for data-relative ones.
    uintptr_t encoded(uint8_t encoding, uintptr_t dataBase) {
        if (encoding == kPeOmit) return 0;
        uintptr_t field = reinterpret_cast<uintptr_t>(p);
        if ((encoding & 0x70) == kPeAligned) {
            uintptr_t aligned = (field + 7) & ~uintptr_t{7};
            if (!has(aligned - field)) return 0;
            p += aligned - field;
            field = aligned;
        }
        uint64_t v;
        switch (encoding & 0x0f) {
        case kPeAbsptr: v = fixed<uint64_t>(); break;
        case kPeUleb128: v = uleb(); break;
        case kPeUdata2: v = fixed<uint16_t>(); break;
        case kPeUdata4: v = fixed<uint32_t>(); break;
        case kPeUdata8: v = fixed<uint64_t>(); break;
        case kPeSleb128: v = static_cast<uint64_t>(sleb()); break;
        case kPeSdata2: v = static_cast<uint64_t>(static_cast<int64_t>(fixed<int16_t>())); break;
        case kPeSdata4: v = static_cast<uint64_t>(static_cast<int64_t>(fixed<int32_t>())); break;
        case kPeSdata8: v = fixed<uint64_t>(); break;
        default: ok = false; return 0;
        }
        switch (encoding & 0x70) {
        case 0: case kPeAligned: break;
        case kPePcrel: v += field; break;
        case kPeDatarel: v += dataBase; break;
        default: ok = false; return 0;  // text- and function-relative: not used for these pointers
        }
        if (encoding & kPeIndirect) {
            uint64_t target = 0;
            if (!readWord(v, &target)) ok = false;
            v = target;
        }
        return v;
    }
    // `n` bytes as a little-endian number.
    uint64_t bytes(size_t n) {
        uint64_t v = 0;
        if (n > sizeof v || !has(n)) return 0;
        memcpy(&v, p, n);
        p += n;
        return v;
    }
};

}  // namespace zdiag::imagehlp

#endif
