// A pause for spin loops, where the processor has one.
#ifndef ZDIAG_PLATFORM_CPU_RELAX_H
#define ZDIAG_PLATFORM_CPU_RELAX_H

namespace zdiag {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace zdiag

#endif
