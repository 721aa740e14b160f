// Finding and escaping control characters without slowing down text that has none.
#include "util/control_escape.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zdiag {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

bool escaped(unsigned char c, Controls which) {
    if (which == Controls::OfMessage && (c == '\t' || c == '\n')) return false;
    return c < 0x20 || c == 0x7f;
}

/* Non-zero when a byte of `w` is below 0x20 or is 0x7f: the usual test
** for a byte below n, and for a zero byte of w ^ 0x7f.. . */
uint64_t mayHoldControl(uint64_t w) {
    uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
    uint64_t del = w ^ (kOnes * 0x7f);
    return below | ((del - kOnes) & ~del & kHighs);
}

}  // namespace

size_t firstControl(const char *text, size_t length, Controls which) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step: a byte is a control when it is at most 0x1f
    // (unsigned) or is 0x7f.
    const __m128i top = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v), _mm_cmpeq_epi8(v, del));
        if (_mm_movemask_epi8(hit) == 0) continue;
        for (size_t k = i; k < i + 16; k++)
            if (escaped(static_cast<unsigned char>(text[k]), which)) return k;
    }
#endif
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        memcpy(&w, text + i, 8);
        if (mayHoldControl(w) == 0) continue;
        for (size_t k = i; k < i + 8; k++)
            if (escaped(static_cast<unsigned char>(text[k]), which)) return k;
    }
    if (i == length) return length;
    // The rest: as the last eight bytes when there are eight (a word
    // without a control ends the scan), else byte by byte.
    if (length >= 8) {
        uint64_t w;
        memcpy(&w, text + length - 8, 8);
        if (mayHoldControl(w) == 0) return length;
    } else if (length >= 4) {
        // Four to seven bytes as two overlapping halves of a word.
        uint32_t low, high;
        memcpy(&low, text, 4);
        memcpy(&high, text + length - 4, 4);
        if (mayHoldControl(low | static_cast<uint64_t>(high) << 32) == 0) return length;
    }
    for (; i < length; i++)
        if (escaped(static_cast<unsigned char>(text[i]), which)) return i;
    return length;
}

size_t escapedLength(const char *text, size_t length, Controls which) {
    size_t n = length;
    for (size_t i = firstControl(text, length, which); i < length; i++)
        if (escaped(static_cast<unsigned char>(text[i]), which)) n += 2;
    return n;
}

size_t escapeControls(const char *text, size_t length, Controls which, char *out, size_t capacity) {
    static const char kHex[] = "0123456789abcdef";
    if (capacity == 0) return 0;
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!escaped(c, which)) {
            if (n + 1 >= capacity) break;
            out[n++] = static_cast<char>(c);
            continue;
        }
        if (n + 3 >= capacity) break;
        out[n++] = '%';
        out[n++] = kHex[c >> 4];
        out[n++] = kHex[c & 0xf];
    }
    out[n] = '\0';
    return n;
}

const char *writtenName(const char *name, char *buffer, size_t capacity) {
    size_t length = strlen(name);
    if (firstControl(name, length, Controls::OfName) == length) return name;
    escapeControls(name, length, Controls::OfName, buffer, capacity);
    return buffer;
}

}  // namespace zdiag
