// The room left on an alternate signal stack or a thread's own stack, without heap.
#include "platform/imagehlp/symbols/stack_room.h"

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/fault/alt_stack.h"

namespace zdiag::imagehlp {
namespace {

struct Span {
    uintptr_t low, size;  // size 0: not known
    bool holds(uintptr_t at) const { return size != 0 && at >= low && at - low < size; }
};

/* The calling thread's alternate stack as last seen, when it is one the
** library keeps (it swaps only smaller ones): a frame outside it runs on
** the thread's own stack, told without a system call each time. */
__thread Span tAltStack __attribute__((tls_model("initial-exec")));

/* The thread's own stack, once looked for. */
struct ThreadStack {
    bool asked;
    Span span;
};
__thread ThreadStack tThreadStack __attribute__((tls_model("initial-exec")));

uintptr_t hexAt(const char **p) {
    uintptr_t v = 0;
    for (;; ++*p) {
        char c = **p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return v;
        v = v << 4 | static_cast<uintptr_t>(d);
    }
}

/* The main thread's stack grows down to its limit, short of the mapping below. */
Span mainStack(uintptr_t previousEnd, uintptr_t stop) {
    uintptr_t low = previousEnd + uintptr_t{256} * 4096;  // the kernel's stack guard gap
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < stop &&
        stop - limit.rlim_cur > low)
        low = stop - limit.rlim_cur;
    return low < stop ? Span{low, stop - low} : Span{0, 0};
}

/* The mapping of /proc/self/maps that holds `at`: a thread's stack is a
** mapping of its own, above its guard page. */
Span stackMappingOf(uintptr_t at) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Span{0, 0};
    char buffer[4096];
    size_t kept = 0;
    bool inCutLine = false;  // the rest of a line longer than the buffer
    uintptr_t previousEnd = 0;
    Span found{0, 0};
    bool done = false;
    // One line's start (its addresses) and whether it is whole.
    auto consider = [&](const char *line, size_t length, bool whole) {
        const char *p = line;
        uintptr_t start = hexAt(&p);
        uintptr_t stop = *p == '-' ? (++p, hexAt(&p)) : 0;
        if (at >= start && at < stop) {
            bool mainThread = whole && length >= 7 && memcmp(line + length - 7, "[stack]", 7) == 0;
            found = mainThread ? mainStack(previousEnd, stop) : Span{start, stop - start};
            done = true;
        }
        previousEnd = stop;
    };
    while (!done) {
        ssize_t n = read(fd, buffer + kept, sizeof buffer - kept);
        if (n <= 0) break;
        kept += static_cast<size_t>(n);
        char *line = buffer;
        char *end;
        while (!done && (end = static_cast<char *>(memchr(line, '\n', kept - (line - buffer)))) != nullptr) {
            if (!inCutLine) consider(line, static_cast<size_t>(end - line), true);
            inCutLine = false;
            line = end + 1;
        }
        size_t rest = kept - static_cast<size_t>(line - buffer);
        if (rest == sizeof buffer) {
            if (!inCutLine) consider(line, rest, false);
            inCutLine = true;
            rest = 0;
        }
        memmove(buffer, line, rest);
        kept = rest;
    }
    close(fd);
    return found;
}

bool roomAbove(const Span &s, uintptr_t here, size_t bytes) { return here - s.low > bytes; }

bool threadStackHolds(uintptr_t here, size_t bytes) {
    ThreadStack &t = tThreadStack;
    if (!t.asked) {
        t.asked = true;
        t.span = stackMappingOf(here);
    }
    return !t.span.holds(here) || roomAbove(t.span, here, bytes);
}

}  // namespace

bool stackHolds(size_t bytes) {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    Span seen = tAltStack;
    if (seen.size != 0 && !seen.holds(here)) return threadStackHolds(here, bytes);
    stack_t ss;
    if (sigaltstack(nullptr, &ss) != 0) return true;
    Span alt{reinterpret_cast<uintptr_t>(ss.ss_sp), ss.ss_size};
    if ((ss.ss_flags & SS_DISABLE) == 0 && ss.ss_size >= kAltStackSize) tAltStack = alt;
    if ((ss.ss_flags & SS_ONSTACK) == 0) return threadStackHolds(here, bytes);
    return alt.holds(here) && roomAbove(alt, here, bytes);
}

}  // namespace zdiag::imagehlp
