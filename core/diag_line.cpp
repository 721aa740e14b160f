// The log line's pieces by copying numbers only, a few times cheaper than a printf format.
#include "core/diag_line.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <time.h>

#include <atomic>

#include "util/control_escape.h"
#include "util/decimal.h"
#include "util/direct_write.h"
#include "util/text.h"
#include "util/timestamp.h"

namespace zdiag {
namespace {

/* Writes `c`, then `value` in decimal, into `out`; returns the length. */
size_t putNumber(char *out, char c, int value) {
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    size_t n = decimalDigits(magnitude) + (value < 0 ? 1 : 0);
    out[0] = c;
    if (value < 0) out[1] = '-';
    putDecimalEndingAt(out + n, magnitude);
    return n + 1;
}

/* A thread's id is the same in each of its lines: its text, ":tid", is
** kept per thread and copied. */
struct ThreadPart {
    int id;
    unsigned char length;  // 0 until made
    char text[14];
};
__thread ThreadPart tThreadPart __attribute__((tls_model("initial-exec")));

size_t putThreadPart(char *out, int id) {
    ThreadPart &t = tThreadPart;
    if (t.length == 0 || t.id != id) {
        t.length = static_cast<unsigned char>(putNumber(t.text, ':', id));
        t.id = id;
    }
    memcpy(out, t.text, sizeof t.text);
    return t.length;
}

/* A thread's lines of one second, level and component start alike: that
** start is copied whole, at a fixed length, and made only when one of them
** changes. */
constexpr size_t kHeadText = 96;
struct KeptHead {
    time_t second;
    const char *letter;
    const char *component;
    int threadId;
    unsigned epoch;
    size_t length;  // 0 until made
    char text[kHeadText];
};
__thread KeptHead tHead __attribute__((tls_model("initial-exec")));
std::atomic<unsigned> gHeadEpoch{0};

bool makeHead(KeptHead &h, time_t now, const char *letter, const char *component, int threadId, unsigned epoch) {
    h.length = 0;
    char stamp[64];
    if (UtilGetTimeStamp(stamp, 0) != 0) return false;
    size_t s = strlen(stamp), l = strlen(letter), c = strlen(component);
    // The id at its longest, ":-2147483648".
    if (s + 2 + l + 1 + c + 12 > kHeadText) return false;
    char *at = h.text;
    memcpy(at, stamp, s);
    at += s;
    memcpy(at, " [", 2);
    memcpy(at + 2, letter, l);
    at += 2 + l;
    *at++ = ':';
    memcpy(at, component, c);
    at += c;
    at += putNumber(at, ':', threadId);
    h.second = now;
    h.letter = letter;
    h.component = component;
    h.threadId = threadId;
    h.epoch = epoch;
    h.length = static_cast<size_t>(at - h.text);
    return true;
}

/* The line's place, ":base@line] ", of the last path and line a thread
** logged from, with that path's text: a caller's path may be a buffer it
** writes again, so the text is compared, not only the pointer. */
constexpr size_t kPlaceText = 64;
constexpr size_t kKeptPath = 192;
struct KeptPlace {
    const char *path;
    int line;
    size_t length;  // 0 until made
    size_t pathLength;
    char text[kPlaceText];
    char pathText[kKeptPath + 8];  // a word's room past the nul
};
__thread KeptPlace tPlace __attribute__((tls_model("initial-exec")));
__thread bool tHeadBusy __attribute__((tls_model("initial-exec")));

/* Whether `path` reads as `kept` (`length` bytes and a nul), a word a step
** while the word lies in the page of `path` it starts in: no call into the
** C library, and no read past a page a shorter path ends in. */
ZDIAG_WORD_READS bool samePath(const char *path, const char *kept, size_t length) {
    size_t i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i <= length && (reinterpret_cast<uintptr_t>(path + i) & 4095) <= 4096 - 8; i += 8) {
        uint64_t a, b;
        memcpy(&a, path + i, 8);
        memcpy(&b, kept + i, 8);
        uint64_t differ = a ^ b;
        // Past the nul the bytes are neither's.
        if (length + 1 - i < 8) differ &= (1ull << (8 * (length + 1 - i))) - 1;
        if (differ != 0) return false;
    }
#endif
    for (; i <= length; i++)
        if (path[i] != kept[i]) return false;
    return true;
}

/* ":base@line] " of `path` into `out` (`capacity` bytes); its length, or 0
** when it does not fit or the base name holds a control character. */
size_t putPlace(char *out, size_t capacity, const char *path, int line) {
    const char *base = baseNameOf(path);
    size_t n = strlen(base);
    if (n == 0) {
        base = "*EMPTY*";
        n = 7;
    }
    // The line number at its longest and the ending.
    if (n + 16 > capacity || firstControl(base, n, Controls::OfName) != n) return 0;
    out[0] = ':';
    memcpy(out + 1, base, n);
    size_t at = 1 + n;
    at += putNumber(out + at, '@', line);
    memcpy(out + at, "] ", 2);
    return at + 2;
}

/* The kept head `h`, whole, then the place (the kept one when it is this
** path's and line's) or "] " into `out`, which holds at least kHeadText +
** kPlaceText bytes. */
size_t putHead(char *out, size_t capacity, const KeptHead &h, const char *path, int line, bool nested) {
    memcpy(out, h.text, kHeadText);
    char *at = out + h.length;
    if (path == nullptr) {
        memcpy(at, "] ", 2);
        return h.length + 2;
    }
    KeptPlace &p = tPlace;
    if (!nested && p.length != 0 && p.path == path && p.line == line && samePath(path, p.pathText, p.pathLength)) {
        memcpy(at, p.text, kPlaceText);
        return h.length + p.length;
    }
    size_t n = putPlace(at, capacity - h.length, path, line);
    if (n == 0) return 0;
    if (!nested) {
        size_t pathLength = strlen(path);
        p.length = 0;
        if (n <= kPlaceText && pathLength < kKeptPath) {
            memcpy(p.text, at, n);
            memcpy(p.pathText, path, pathLength + 1);
            p.pathLength = pathLength;
            p.path = path;
            p.line = line;
            p.length = n;
        }
    }
    return h.length + n;
}

void add(LogLinePieces *p, const char *data, size_t length) {
    p->piece[p->count++] = iovec{const_cast<char *>(data), length};
    p->length += length;
}

}  // namespace

void layOutLogLine(const LogLine &l, LogLinePieces *out) {
    out->count = 0;
    out->length = 0;
    add(out, l.stamp, strlen(l.stamp));
    add(out, " [", 2);
    add(out, l.letter, strlen(l.letter));
    add(out, ":", 1);
    add(out, l.component, strlen(l.component));
    size_t n = putNumber(out->threadPart, ':', l.threadId);
    if (l.file != nullptr) {
        out->threadPart[n++] = ':';
        add(out, out->threadPart, n);
        add(out, l.file, strlen(l.file));
        n = putNumber(out->linePart, '@', l.line);
        memcpy(out->linePart + n, "] ", 2);
        add(out, out->linePart, n + 2);
    } else {
        add(out, out->threadPart, n);
        add(out, "] ", 2);
    }
    add(out, l.text, l.textLength);
    add(out, "\n", 1);
}

size_t layOutLineHead(char *out, size_t capacity, const char *letter, const char *component, int threadId,
                      const char *path, int line, time_t *second) {
    // A signal handler that logs while its thread is in here makes its
    // head apart: the kept ones may be half written.
    KeptHead aside;
    bool nested = tHeadBusy;
    tHeadBusy = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    KeptHead &h = nested ? aside : tHead;
    if (nested) h.length = 0;
    size_t result = 0;
    time_t now = time(nullptr);
    *second = now;
    unsigned epoch = gHeadEpoch.load(std::memory_order_acquire);
    if ((h.length != 0 && h.second == now && h.letter == letter && h.component == component &&
         h.threadId == threadId && h.epoch == epoch) ||
        (now != static_cast<time_t>(-1) && makeHead(h, now, letter, component, threadId, epoch))) {
        result = capacity >= kHeadText + kPlaceText ? putHead(out, capacity, h, path, line, nested) : 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tHeadBusy = nested;
    return result;
}

void renewLineHeads() { gHeadEpoch.fetch_add(1, std::memory_order_acq_rel); }

size_t layOutLogLineInto(const LogLine &l, char *out, size_t capacity) {
    size_t stamp = strlen(l.stamp), letter = strlen(l.letter), component = strlen(l.component);
    size_t file = l.file ? strlen(l.file) : 0;
    // The fixed parts and both numbers at their longest.
    if (stamp + letter + component + file + l.textLength + 40 > capacity) return 0;
    char *at = out;
    memcpy(at, l.stamp, stamp);
    at += stamp;
    memcpy(at, " [", 2);
    memcpy(at + 2, l.letter, letter);
    at += 2 + letter;
    *at++ = ':';
    memcpy(at, l.component, component);
    at += component;
    at += putThreadPart(at, l.threadId);
    if (l.file != nullptr) {
        *at++ = ':';
        memcpy(at, l.file, file);
        at += file;
        at += putNumber(at, '@', l.line);
    }
    memcpy(at, "] ", 2);
    memcpy(at + 2, l.text, l.textLength);
    at += 2 + l.textLength;
    *at++ = '\n';
    return static_cast<size_t>(at - out);
}

/* A line of up to kGatherLimit bytes is gathered into one buffer first: the
** kernel copies one piece several times faster than ten, and past eight
** pieces it even allocates for the list. Longer lines go as they are. */
long writeLogLine(int fd, const LogLinePieces &p, bool retryShort) {
    constexpr size_t kGatherLimit = 1024;
    char gathered[kGatherLimit];
    iovec left[LogLinePieces::kMaxPieces];
    int count = p.count;
    if (count == 1) {
        left[0] = p.piece[0];
    } else if (p.length <= kGatherLimit) {
        size_t at = 0;
        for (int i = 0; i < p.count; i++) {
            memcpy(gathered + at, p.piece[i].iov_base, p.piece[i].iov_len);
            at += p.piece[i].iov_len;
        }
        left[0] = iovec{gathered, at};
        count = 1;
    } else {
        memcpy(left, p.piece, sizeof(iovec) * static_cast<size_t>(p.count));
    }
    iovec *at = left;
    size_t done = 0;
    while (count > 0) {
        // System calls, not the C library's cancellation points: see directWrite.
        ssize_t n = count == 1 ? directWrite(fd, at->iov_base, at->iov_len)
                               : static_cast<ssize_t>(syscall(SYS_writev, fd, at, count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        if (!retryShort) break;
        size_t taken = static_cast<size_t>(n);
        for (; count > 0 && taken >= at->iov_len; at++, count--) taken -= at->iov_len;
        if (count > 0) {
            at->iov_base = static_cast<char *>(at->iov_base) + taken;
            at->iov_len -= taken;
        }
    }
    return static_cast<long>(done);
}

long putLogLine(FILE *stream, const LogLinePieces &p) {
    size_t done = 0;
    flockfile(stream);
    for (int i = 0; i < p.count; i++) done += fwrite_unlocked(p.piece[i].iov_base, 1, p.piece[i].iov_len, stream);
    fflush_unlocked(stream);
    funlockfile(stream);
    return static_cast<long>(done);
}

}  // namespace zdiag
