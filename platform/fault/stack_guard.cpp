// The stack-overflow test over the process's mappings.
#include "platform/fault/stack_guard.h"

#include "platform/process/maps_lines.h"

namespace zdiag {
namespace {

struct Bounds {
    uintptr_t start, end;
    bool accessible, writable;
};

// The mapping at or below an address, and the first one above it.
struct Neighbours {
    uintptr_t address;
    bool haveBelow = false, haveAbove = false;
    Bounds below{}, above{};
};

bool visit(const MapsLine &m, void *data) {
    Neighbours *n = static_cast<Neighbours *>(data);
    Bounds b = {m.start, m.end, m.readable || m.writable || m.executable, m.writable};
    if (m.start <= n->address) {
        n->below = b;
        n->haveBelow = true;
        return true;
    }
    n->above = b;
    n->haveAbove = true;
    return false;
}

}  // namespace

bool isStackGuardFault(uintptr_t address, uintptr_t sp, bool instructionFetch) {
    if (instructionFetch) return false;
    Neighbours n;
    n.address = address;
    if (!forEachMapsLine(visit, &n) || !n.haveAbove || !n.above.writable || sp >= n.above.end) return false;
    bool inBelow = n.haveBelow && address < n.below.end;
    // The stack pointer is in this stack, or has left it by one frame at
    // most: another stack lying above the faulting thread's (qemu-user lays
    // thread stacks out above the main one) is not its overflow.
    uintptr_t lowest = inBelow ? n.below.start : n.above.start - kStackGuardGap;
    if (sp < lowest && lowest - sp > kStackGuardGap) return false;
    if (inBelow) return !n.below.accessible && n.below.end == n.above.start;
    return n.above.start - address <= kStackGuardGap;
}

}  // namespace zdiag
