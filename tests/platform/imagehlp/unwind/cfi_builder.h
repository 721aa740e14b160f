// Call-frame sections of a test's own making, byte by byte.
#ifndef ZDIAG_TESTS_CFI_BUILDER_H
#define ZDIAG_TESTS_CFI_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zdiag::imagehlp {

struct Builder {
    std::vector<uint8_t> b;
    Builder &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Builder &u32(uint32_t v) {
        for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Builder &u64(uint64_t v) {
        for (int i = 0; i < 8; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Builder &text(const char *s) {
        do u8(static_cast<uint8_t>(*s)); while (*s++ != '\0');
        return *this;
    }
    // An entry: its length, then `body`, padded with DW_CFA_nop to four bytes.
    size_t entry(Builder body) {
        while (body.b.size() % 4 != 0) body.u8(0);
        size_t at = b.size();
        u32(static_cast<uint32_t>(body.b.size()));
        b.insert(b.end(), body.b.begin(), body.b.end());
        return at;
    }
    // The same with a 64-bit length.
    size_t wideEntry(Builder body) {
        while (body.b.size() % 8 != 0) body.u8(0);
        size_t at = b.size();
        u32(0xffffffffu).u64(body.b.size());
        b.insert(b.end(), body.b.begin(), body.b.end());
        return at;
    }
};

}  // namespace zdiag::imagehlp

#endif
