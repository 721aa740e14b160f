// The aarch64 register record, its group flags and the machine constant of a walk.
#ifndef ZDIAG_PLATFORM_CONTEXT_AARCH64_H
#define ZDIAG_PLATFORM_CONTEXT_AARCH64_H

#include "platform/base/win_types.h"

namespace zdiag {

constexpr DWORD CONTEXT_ARM64 = 0x00400000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_ARM64 | 0x1;  // Fp, Lr, Sp, Pc, Cpsr
constexpr DWORD CONTEXT_INTEGER = CONTEXT_ARM64 | 0x2;  // X0 .. X28
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER;

struct CONTEXT {
    DWORD ContextFlags;
    DWORD Cpsr;
    DWORD64 X[29];
    DWORD64 Fp;  // x29
    DWORD64 Lr;  // x30
    DWORD64 Sp;
    DWORD64 Pc;
};

constexpr DWORD IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

}  // namespace zdiag

#endif
