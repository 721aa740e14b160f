// A printf subset for log messages: literal text and plain conversions, a few times cheaper than vsnprintf.
#include "util/fast_format.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/control_escape.h"
#include "util/decimal.h"
#include "util/text.h"

namespace zdiag {
namespace {

// Fills the caller's buffer in one pass over the format and gives up with -1 at the first thing it
// can't render exactly, so the result is either the whole text or a refusal. fastFormat alternates
// between Out::putLiteral, which copies up to the next '%', and a switch that pulls one argument
// and appends it through Out. Out holds the write position and the room left, and its methods
// report a lack of room instead of cutting. Along the way the caller's optional flag is raised
// when the message holds a control character to escape.
enum class Length { Int, Long, LongLong, Size, Max, Diff };

// Goes through unsigned char because a plain char may be signed: a UTF-8 byte such as 0xc3 would
// then be negative and pass for one below 0x20.
bool isMessageControl(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t' && u != '\n') || u == 0x7f;
}

#if defined(__SSE2__)
// The bytes of `v` a message escapes: below 0x20 but tab and line feed, and 0x7f.
unsigned controlMask(__m128i v) {
    // SSE2 has no unsigned "less than" for bytes, so a byte that equals its minimum with 0x1f is
    // one of at most 0x1f.
    __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    __m128i hit = _mm_or_si128(_mm_andnot_si128(kept, low), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The write cursor over the output buffer. at_ never passes end_, the last byte, which is kept
// free for the terminating nul; capacity must therefore be at least 1.
class Out {
public:
    Out(char *out, size_t capacity) : at_(out), end_(out + capacity - 1) {}
    // All or nothing: a piece that does not fit leaves the cursor where it was.
    bool put(const char *text, size_t n) {
        if (n > static_cast<size_t>(end_ - at_)) return false;
        copy(at_, text, n);
        at_ += n;
        return true;
    }
    // A message's pieces are mostly short: up to sixteen bytes as two
    // overlapping moves, without a call.
    static void copy(char *to, const char *from, size_t n) {
        if (n > 16) {
            memcpy(to, from, n);
        } else if (n >= 8) {
            // Eleven bytes, for example, move as bytes 0 to 7 and 3 to 10; the overlap is written
            // twice with the same values.
            uint64_t a, b;
            memcpy(&a, from, 8);
            memcpy(&b, from + n - 8, 8);
            memcpy(to, &a, 8);
            memcpy(to + n - 8, &b, 8);
        } else if (n >= 4) {
            uint32_t a, b;
            memcpy(&a, from, 4);
            memcpy(&b, from + n - 4, 4);
            memcpy(to, &a, 4);
            memcpy(to + n - 4, &b, 4);
        } else {
            for (size_t i = 0; i < n; i++) to[i] = from[i];
        }
    }
    bool putChar(char c) { return put(&c, 1); }
    /* The format's literal text up to its next '%' or its end, sixteen
    ** bytes a step while they lie in one page and fit the room; a control
    ** character of a message among them is told in `*controls` when asked.
    ** Returns where it stopped, or null when the text does not fit. */
    ZDIAG_WORD_READS const char *putLiteral(const char *p, bool *controls) {
#if defined(__SSE2__)
        const __m128i percent = _mm_set1_epi8('%'), zero = _mm_setzero_si128();
        // The load may run past the format's nul, which is harmless within a page but could fault
        // on the next one, so the last offset allowed is 4080. The store writes all sixteen bytes
        // even when the text stops sooner, hence the demand for sixteen bytes of room.
        while (end_ - at_ >= 16 && (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(at_), v);
            unsigned stop = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, zero))));
            if (controls != nullptr) {
                // Keeps the bytes before the first stop: with stop = 0x48 the lowest set bit is 8,
                // so the mask is 7 and bytes 0 to 2 count. What lies after a '%' or the nul is not
                // literal text yet.
                unsigned before = stop != 0 ? (stop & (0u - stop)) - 1 : 0xffffu;
                if ((controlMask(v) & before) != 0) *controls = true;
            }
            if (stop == 0) {
                p += 16;
                at_ += 16;
                continue;
            }
            unsigned k = static_cast<unsigned>(__builtin_ctz(stop));
            at_ += k;
            return p + k;
        }
#endif
        // Finishes the literal byte by byte near a page's end or the buffer's end.
        for (;; p++) {
            char c = *p;
            if (c == '%' || c == '\0') return p;
            // Tested after the stop characters, so that text which exactly fills the room still
            // succeeds.
            if (at_ == end_) return nullptr;
            if (controls != nullptr && isMessageControl(c)) *controls = true;
            *at_++ = c;
        }
    }
    // The digits straight to their places, as the line's numbers; each
    // base its own loop, so that neither carries the other's choice.
    bool putUnsigned(unsigned long long v, unsigned base, bool upper, bool negative = false) {
        size_t digits = 1;
        if (base == 10) {
            digits = decimalDigits(v);
        } else {
            // One digit more for each division by 16 that leaves something: 500 goes to 31, then
            // 1, giving 3 digits (1f4).
            for (unsigned long long rest = v; rest >= 16; rest >>= 4) digits++;
        }
        size_t n = digits + (negative ? 1 : 0);
        if (n > static_cast<size_t>(end_ - at_)) return false;
        if (negative) *at_ = '-';
        char *at = at_ + n - 1;
        if (base == 10) {
            putDecimalEndingAt(at, v);
        } else {
            const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
            // Runs at least once, so that zero is written as "0".
            do {
                *at-- = set[v & 15];
                v >>= 4;
            } while (v != 0);
        }
        at_ += n;
        return true;
    }
    char *at() const { return at_; }

private:
    char *at_;
    char *end_;
};

long long signedArg(Length length, va_list *args) {
    switch (length) {
    case Length::Long: return va_arg(*args, long);
    case Length::LongLong: return va_arg(*args, long long);
    // Read as size_t, then reinterpreted: an argument of all one bits prints as -1 under %zd.
    case Length::Size: return static_cast<long long>(va_arg(*args, size_t));
    case Length::Max: return va_arg(*args, intmax_t);
    case Length::Diff: return va_arg(*args, ptrdiff_t);
    default: return va_arg(*args, int);
    }
}

unsigned long long unsignedArg(Length length, va_list *args) {
    switch (length) {
    case Length::Long: return va_arg(*args, unsigned long);
    case Length::LongLong: return va_arg(*args, unsigned long long);
    case Length::Size: return va_arg(*args, size_t);
    case Length::Max: return va_arg(*args, uintmax_t);
    case Length::Diff: return static_cast<unsigned long long>(va_arg(*args, ptrdiff_t));
    default: return va_arg(*args, unsigned);
    }
}

}  // namespace

// Returns the length without the nul, or -1 when the capacity is zero, the text does not fit or a
// conversion is not handled; the buffer may then hold an unterminated beginning. `*controls` is
// only ever set to true, so the caller clears it first.
int fastFormat(char *out, size_t capacity, const char *format, va_list given, bool *controls) {
    if (capacity == 0) return -1;
    va_list copy;
    // The arguments are read from a copy, so after a -1 `given` still stands at its first
    // argument.
    va_copy(copy, given);
    va_list *args = &copy;
    int result = -1;
    Out o(out, capacity);
    for (const char *p = format;;) {
        const char *percent = o.putLiteral(p, controls);
        if (percent == nullptr) break;
        if (*percent == '\0') {
            *o.at() = '\0';
            result = static_cast<int>(o.at() - out);
            break;
        }
        p = percent + 1;
        if (*p == 'd') {
            // The message's commonest conversion, before the length's tests.
            int v = va_arg(*args, int);
            // Negated as unsigned, since -INT_MIN overflows an int: -2147483648 gives the
            // magnitude 2147483648.
            unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            if (!o.putUnsigned(magnitude, 10, false, v < 0)) break;
            p++;
            continue;
        }
        Length length = Length::Int;
        if (*p == 'l') {
            length = p[1] == 'l' ? Length::LongLong : Length::Long;
            p += p[1] == 'l' ? 2 : 1;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            length = *p == 'z' ? Length::Size : (*p == 'j' ? Length::Max : Length::Diff);
            p++;
        }
        bool ok;
        switch (*p) {
        // A length before the second '%', as in "%l%", is refused.
        case '%': ok = length == Length::Int && o.putChar('%'); break;
        case 'd':
        case 'i': {
            long long v = signedArg(length, args);
            unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            ok = o.putUnsigned(magnitude, 10, false, v < 0);
            break;
        }
        case 'u': ok = o.putUnsigned(unsignedArg(length, args), 10, false); break;
        case 'x': ok = o.putUnsigned(unsignedArg(length, args), 16, false); break;
        case 'X': ok = o.putUnsigned(unsignedArg(length, args), 16, true); break;
        case 'c': {
            char c = static_cast<char>(va_arg(*args, int));
            if (controls != nullptr && isMessageControl(c)) *controls = true;
            // "%lc" takes a wide character, which is not converted here, so it fails like the
            // other unhandled forms.
            ok = length == Length::Int && o.putChar(c);
            break;
        }
        case 's': {
            if (length != Length::Int) {
                ok = false;
                break;
            }
            const char *s = va_arg(*args, const char *);
            if (s == nullptr) s = "(null)";
            size_t n = strlen(s);
            // firstControl returns n when it finds nothing; the scan is skipped when the caller
            // did not ask.
            if (controls != nullptr && firstControl(s, n, Controls::OfMessage) != n) *controls = true;
            ok = o.put(s, n);
            break;
        }
        case 'p': {
            if (length != Length::Int) {
                ok = false;
                break;
            }
            void *v = va_arg(*args, void *);
            ok = v == nullptr ? o.put("(nil)", 5)
                              : o.put("0x", 2) && o.putUnsigned(reinterpret_cast<uintptr_t>(v), 16, false);
            break;
        }
        // A format that ends right after '%' lands here too, so p does not step past the nul.
        default: ok = false;  // a flag, a width, a precision or another conversion
        }
        if (!ok) break;
        p++;
    }
    // Failures leave the loop by break, not return, so that the copied list is ended on every
    // path.
    va_end(copy);
    return result;
}

}  // namespace zdiag
