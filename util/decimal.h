// Decimal digits written straight to their places, two at a time.
#ifndef ZDIAG_UTIL_DECIMAL_H
#define ZDIAG_UTIL_DECIMAL_H

#include <stddef.h>
#include <string.h>

namespace zdiag {

// The number of decimal digits of `v` (1 for 0).
// From the bit length: 1233/4096 is just above log10(2), so the guess is
// the count or one more, told by one compare.
inline size_t decimalDigits(unsigned long long v) {
    static const unsigned long long kPowers[] = {1ull,
                                                 10ull,
                                                 100ull,
                                                 1000ull,
                                                 10000ull,
                                                 100000ull,
                                                 1000000ull,
                                                 10000000ull,
                                                 100000000ull,
                                                 1000000000ull,
                                                 10000000000ull,
                                                 100000000000ull,
                                                 1000000000000ull,
                                                 10000000000000ull,
                                                 100000000000000ull,
                                                 1000000000000000ull,
                                                 10000000000000000ull,
                                                 100000000000000000ull,
                                                 1000000000000000000ull,
                                                 10000000000000000000ull};
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
    unsigned guess = (bits * 1233) >> 12;  // at most 19
    return guess + 1 - ((v | 1) < kPowers[guess] ? 1 : 0);
}

// Writes the decimalDigits(v) digits of `v` so that the last one is at
// `last`. A pair a division halves the divisions, the line's dearest part.
inline void putDecimalEndingAt(char *last, unsigned long long v) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (v >= 100) {
        unsigned pair = static_cast<unsigned>(v % 100);
        v /= 100;
        memcpy(last - 1, kPairs + 2 * pair, 2);
        last -= 2;
    }
    if (v >= 10) {
        memcpy(last - 1, kPairs + 2 * v, 2);
    } else {
        *last = static_cast<char>('0' + v);
    }
}

}  // namespace zdiag

#endif
