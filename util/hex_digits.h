// Hexadecimal digits written straight to their places, a byte at a time; no stdio, so the crash path may use them.
#ifndef ZDIAG_UTIL_HEX_DIGITS_H
#define ZDIAG_UTIL_HEX_DIGITS_H

#include <string.h>

#include "util/decimal.h"

namespace zdiag {

// "00" to "FF" and "00" to "ff": a byte is one copy of two characters.
struct HexPairs {
    char upper[512];
    char lower[512];
    constexpr HexPairs() : upper(), lower() {
        const char digits[] = "0123456789ABCDEF0123456789abcdef";
        for (int i = 0; i < 256; i++) {
            upper[2 * i] = digits[i >> 4];
            upper[2 * i + 1] = digits[i & 0xF];
            lower[2 * i] = digits[16 + (i >> 4)];
            lower[2 * i + 1] = digits[16 + (i & 0xF)];
        }
    }
};
inline constexpr HexPairs kHexPairs;

// The two digits of `byte` at `at`; returns the place after them.
inline char *putHexByte(char *at, unsigned byte, bool upper = true) {
    memcpy(at, (upper ? kHexPairs.upper : kHexPairs.lower) + 2 * (byte & 0xFF), 2);
    return at + 2;
}

// "%16.16llX" (or "%016llx" with `upper` false) of `value` at `at`.
inline char *putHex64(char *at, unsigned long long value, bool upper = true) {
#pragma GCC unroll 8
    for (int shift = 56; shift >= 0; shift -= 8) at = putHexByte(at, static_cast<unsigned>(value >> shift), upper);
    return at;
}

// "%llx" of `value`: no leading zeros; returns the place after it.
inline char *putHexShort(char *at, unsigned long long value) {
    int digits = 1;
    while (digits < 16 && value >> (4 * digits) != 0) digits++;
    for (int i = digits - 1; i >= 0; i--) *at++ = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
    return at;
}

// "%*llu": `value` right-aligned in `width` places; returns the place after it.
inline char *putDecimalPadded(char *at, unsigned long long value, size_t width) {
    size_t digits = decimalDigits(value);
    for (size_t i = digits; i < width; i++) *at++ = ' ';
    putDecimalEndingAt(at + digits - 1, value);
    return at + digits;
}

// "%+lld" of `value`; returns the place after it.
inline char *putSignedDecimal(char *at, long long value) {
    *at++ = value < 0 ? '-' : '+';
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    return putDecimalPadded(at, magnitude, 0);
}

}  // namespace zdiag

#endif
