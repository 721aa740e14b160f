// The x86-64 register record, its group flags and the machine constant of a walk.
#ifndef ZDIAG_PLATFORM_CONTEXT_X86_64_H
#define ZDIAG_PLATFORM_CONTEXT_X86_64_H

#include "platform/base/win_types.h"

namespace zdiag {

constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;   // Rip, Rsp, Rbp, EFlags, SegCs, SegSs
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;   // Rax .. R15 but Rsp and Rbp
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;  // SegDs, SegEs, SegFs, SegGs
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;

struct CONTEXT {
    DWORD ContextFlags;
    DWORD EFlags;
    WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
    DWORD64 Rip;
};

constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;

}  // namespace zdiag

#endif
