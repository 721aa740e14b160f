// Log line formatting by copying, a few times cheaper than a printf format.
#include "core/diag_line.h"

#include <string.h>

namespace zdiag {
namespace {

class Writer {
public:
    Writer(char *out, size_t capacity) : out_(out), capacity_(capacity) {}
    void put(const char *s, size_t n) {
        if (length_ + n <= capacity_) memcpy(out_ + length_, s, n);
        length_ += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(char c) {
        if (length_ < capacity_) out_[length_] = c;
        length_++;
    }
    void put(int value) {
        char digits[12];
        size_t n = 0;
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) digits[sizeof digits - 1 - n++] = '-';
        put(digits + sizeof digits - n, n);
    }
    size_t length() const { return length_; }

private:
    char *out_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace

size_t formatLogLine(const LogLine &l, char *out, size_t capacity) {
    Writer w(out, capacity);
    w.put(l.stamp);
    w.put(" [", 2);
    w.put(l.letter);
    w.put(':');
    w.put(l.component);
    w.put(':');
    w.put(l.threadId);
    if (l.file != nullptr) {
        w.put(':');
        w.put(l.file);
        w.put('@');
        w.put(l.line);
    }
    w.put("] ", 2);
    w.put(l.text, l.textLength);
    w.put('\n');
    return w.length();
}

}  // namespace zdiag
