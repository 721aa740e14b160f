// A printf subset for log messages: literal text and plain conversions, a few times cheaper than vsnprintf.
#include "util/fast_format.h"

#include <stdint.h>
#include <string.h>

#include "util/decimal.h"

namespace zdiag {
namespace {

enum class Length { Int, Long, LongLong, Size, Max, Diff };

class Out {
public:
    Out(char *out, size_t capacity) : at_(out), end_(out + capacity - 1) {}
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
    // The digits straight to their places, as the line's numbers; each
    // base its own loop, so that neither carries the other's choice.
    bool putUnsigned(unsigned long long v, unsigned base, bool upper, bool negative = false) {
        size_t digits = 1;
        if (base == 10) {
            digits = decimalDigits(v);
        } else {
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

int fastFormat(char *out, size_t capacity, const char *format, va_list given) {
    if (capacity == 0) return -1;
    va_list copy;
    va_copy(copy, given);
    va_list *args = &copy;
    int result = -1;
    Out o(out, capacity);
    for (const char *p = format;;) {
        const char *percent = strchrnul(p, '%');
        if (!o.put(p, static_cast<size_t>(percent - p))) break;
        if (*percent == '\0') {
            *o.at() = '\0';
            result = static_cast<int>(o.at() - out);
            break;
        }
        p = percent + 1;
        if (*p == 'd') {
            // The message's commonest conversion, before the length's tests.
            int v = va_arg(*args, int);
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
        case 'c': ok = length == Length::Int && o.putChar(static_cast<char>(va_arg(*args, int))); break;
        case 's': {
            if (length != Length::Int) {
                ok = false;
                break;
            }
            const char *s = va_arg(*args, const char *);
            if (s == nullptr) s = "(null)";
            ok = o.put(s, strlen(s));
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
        default: ok = false;  // a flag, a width, a precision or another conversion
        }
        if (!ok) break;
        p++;
    }
    va_end(copy);
    return result;
}

}  // namespace zdiag
