// The room left on an alternate signal stack or a thread's own stack, without heap.
#include "platform/imagehlp/symbols/stack_room.h"

#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>

#include "platform/fault/alt_stack.h"
#include "platform/fault/stack_guard.h"
#include "platform/process/maps_lines.h"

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

/* The main thread's stack grows down to its limit, short of the mapping below. */
Span mainStack(uintptr_t previousEnd, uintptr_t stop) {
    uintptr_t low = previousEnd + kStackGuardGap;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < stop &&
        stop - limit.rlim_cur > low)
        low = stop - limit.rlim_cur;
    return low < stop ? Span{low, stop - low} : Span{0, 0};
}

/* The mapping that holds `at`: a thread's stack is a mapping of its own,
** above its guard page. */
Span stackMappingOf(uintptr_t at) {
    struct Look {
        uintptr_t at, previousEnd;
        Span found;
    } look{at, 0, Span{0, 0}};
    forEachMapsLine(
        [](const MapsLine &m, void *data) {
            Look &l = *static_cast<Look *>(data);
            if (l.at >= m.start && l.at < m.end) {
                l.found = m.mainStack ? mainStack(l.previousEnd, m.end) : Span{m.start, m.end - m.start};
                return false;
            }
            l.previousEnd = m.end;
            return true;
        },
        &look);
    return look.found;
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
