/* zdiag::captureContext (HANDLE thread, CONTEXT *context): stores the caller's
** registers as they are at its call, with Rip the return address and Rsp the
** stack pointer after the return, then tail-calls zdiag::finishContext with
** the same arguments, so that the caller is frame 0 of a walk from it. */
#include "platform/cpu/context_offsets_x86_64.h"

/* The mangled names of zdiag::captureContext and zdiag::finishContext. */
#define CAPTURE_CONTEXT _ZN5zdiag14captureContextEPvPNS_7CONTEXTE
#define FINISH_CONTEXT _ZN5zdiag13finishContextEPvPNS_7CONTEXTE

    .text
    .globl CAPTURE_CONTEXT
    .hidden CAPTURE_CONTEXT
    .type CAPTURE_CONTEXT, @function
CAPTURE_CONTEXT:
    .cfi_startproc
    testq %rsi, %rsi
    jz 1f
    movq %rax, ZCTX_RAX(%rsi)
    movq %rcx, ZCTX_RCX(%rsi)
    movq %rdx, ZCTX_RDX(%rsi)
    movq %rbx, ZCTX_RBX(%rsi)
    movq %rbp, ZCTX_RBP(%rsi)
    movq %rsi, ZCTX_RSI(%rsi)
    movq %rdi, ZCTX_RDI(%rsi)
    movq %r8, ZCTX_R8(%rsi)
    movq %r9, ZCTX_R9(%rsi)
    movq %r10, ZCTX_R10(%rsi)
    movq %r11, ZCTX_R11(%rsi)
    movq %r12, ZCTX_R12(%rsi)
    movq %r13, ZCTX_R13(%rsi)
    movq %r14, ZCTX_R14(%rsi)
    movq %r15, ZCTX_R15(%rsi)
    movq (%rsp), %rax
    movq %rax, ZCTX_RIP(%rsi)
    leaq 8(%rsp), %rax
    movq %rax, ZCTX_RSP(%rsi)
    pushfq
    .cfi_adjust_cfa_offset 8
    popq %rax
    .cfi_adjust_cfa_offset -8
    movl %eax, ZCTX_EFLAGS(%rsi)
    movq ZCTX_RAX(%rsi), %rax
1:
    jmp FINISH_CONTEXT
    .cfi_endproc
    .size CAPTURE_CONTEXT, .-CAPTURE_CONTEXT

    .section .note.GNU-stack, "", @progbits
