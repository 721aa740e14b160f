// Decimal digits written straight to their places, two at a time.
#ifndef ZDIAG_UTIL_DECIMAL_H
#define ZDIAG_UTIL_DECIMAL_H

#include <stddef.h>
#include <string.h>

namespace zdiag {

// The number of decimal digits of `v` (1 for 0).
inline size_t decimalDigits(unsigned long long v) {
    size_t digits = 1;
    for (; v >= 100; v /= 100) digits += 2;
    return digits + (v >= 10 ? 1 : 0);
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
