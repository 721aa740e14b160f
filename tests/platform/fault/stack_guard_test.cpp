// The stack-overflow test against the real stacks of the test process.
#include "platform/fault/stack_guard.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "platform/process/maps_lines.h"

namespace zdiag {
namespace {

// Reads the real bounds of a stack from the process's memory map and feeds isStackGuardFault
// addresses around them. here() gives an address in the calling thread's stack, stackHolding()
// turns it into the ends of its mapping, and the tests place a fault address and a stack pointer
// relative to the low end.
struct Stack {
    uintptr_t low = 0, high = 0;
    bool guardBelow = false;  // an inaccessible mapping right below it
};

/* The mapping that holds `inside`, and whether the one below it is a guard. */
Stack stackHolding(uintptr_t inside) {
    struct Search {
        uintptr_t inside;
        Stack stack;
        uintptr_t previousEnd = 0;
        bool previousInaccessible = false;
    } search{inside, {}, 0, false};
    forEachMapsLine(
        [](const MapsLine &m, void *data) {
            Search *s = static_cast<Search *>(data);
            if (m.start <= s->inside && s->inside < m.end) {
                // A guard must end exactly where this mapping starts and allow no access, so the
                // verdict rests on the line seen just before and needs lines in ascending order.
                s->stack = Stack{m.start, m.end, s->previousEnd == m.start && s->previousInaccessible};
                return false;
            }
            s->previousEnd = m.end;
            s->previousInaccessible = !m.readable && !m.writable && !m.executable;
            return true;
        },
        &search);
    // Both bounds stay 0 when no line holds the address.
    return search.stack;
}

uintptr_t here() {
    volatile char local = 0;
    // Returned as a number, never read through: the frame is gone, but the address still lies in
    // the caller's stack.
    return reinterpret_cast<uintptr_t>(&local);
}

TEST(StackGuard, AThreadsGuardPagesAreItsOverflow) {
    std::thread([] {
        Stack s = stackHolding(here());
        ASSERT_TRUE(s.guardBelow) << "a thread's stack has guard pages below it";
        // A nearly used-up stack: the fault at low - 8 is 72 bytes below this pointer.
        uintptr_t sp = s.low + 64;
        EXPECT_TRUE(isStackGuardFault(s.low - 8, sp, false));
        EXPECT_FALSE(isStackGuardFault(s.low - 8, sp, true)) << "an instruction fetch is no overflow";
        EXPECT_FALSE(isStackGuardFault(here(), here() - 64, false)) << "the stack itself is mapped";
    }).join();
}

TEST(StackGuard, AnotherStacksGuardIsNotThisThreadsOverflow) {
    // Taken before the thread starts, so it points into a different stack than the guard's.
    uintptr_t mainSp = here();
    std::thread([mainSp] {
        Stack s = stackHolding(here());
        EXPECT_FALSE(isStackGuardFault(s.low - 8, mainSp, false));
    }).join();
}

TEST(StackGuard, BelowTheMainStackWithinTheGapIsItsOverflow) {
    Stack s = stackHolding(here());
    ASSERT_NE(s.low, 0u);
    EXPECT_TRUE(isStackGuardFault(s.low - 8, s.low + 64, false));
    // The fault is only 4096 bytes below the given pointer but kStackGuardGap + 4096 below the
    // mapping, so nearness to the pointer alone must not count.
    EXPECT_FALSE(isStackGuardFault(s.low - kStackGuardGap - 4096, s.low - kStackGuardGap, false))
        << "farther below than the gap";
}

TEST(StackGuard, MappedMemoryNearTheStackPointerIsNoOverflow) {
    static char data[4096];
    uintptr_t address = reinterpret_cast<uintptr_t>(data);
    EXPECT_FALSE(isStackGuardFault(address, address + 64, false));
    EXPECT_FALSE(isStackGuardFault(0x10, 0x40, false)) << "the zero page";
}

}  // namespace
}  // namespace zdiag
