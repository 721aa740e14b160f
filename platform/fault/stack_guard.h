// Whether a fault is a stack overflow: an access to the guard region below a thread's stack.
#ifndef ZDIAG_PLATFORM_STACK_GUARD_H
#define ZDIAG_PLATFORM_STACK_GUARD_H

#include <stdint.h>

namespace zdiag {

// How far below its stack an overflowing thread's access may land: the
// kernel keeps this gap free below a growing stack.
constexpr uintptr_t kStackGuardGap = uintptr_t{1} << 20;

// True when a data access to `address` by a thread whose stack pointer was
// `sp` hit the guard region of that thread's stack: an inaccessible mapping
// right below the writable mapping that holds the stack (a thread's guard
// pages), or no mapping at all within kStackGuardGap below it (the main
// thread's stack, grown to its limit). An instruction fetch never is, nor an
// access to memory that is mapped with any access. Reads /proc/self/maps
// with fixed buffers: safe in a signal handler.
bool isStackGuardFault(uintptr_t address, uintptr_t sp, bool instructionFetch);

}  // namespace zdiag

#endif
