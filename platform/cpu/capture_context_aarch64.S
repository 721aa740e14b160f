/* zdiag::captureContext (HANDLE thread, CONTEXT *context): stores the caller's
** registers as they are at its call, with Pc the link register (the return
** address) and Sp the stack pointer, which a call leaves as it is, then
** tail-calls zdiag::finishContext with the same arguments, so that the
** caller is frame 0 of a walk from it. */
#include "platform/cpu/context_offsets_aarch64.h"

/* The mangled names of zdiag::captureContext and zdiag::finishContext. */
#define CAPTURE_CONTEXT _ZN5zdiag14captureContextEPvPNS_7CONTEXTE
#define FINISH_CONTEXT _ZN5zdiag13finishContextEPvPNS_7CONTEXTE

    .text
    .globl CAPTURE_CONTEXT
    .hidden CAPTURE_CONTEXT
    .type CAPTURE_CONTEXT, %function
    .p2align 2
CAPTURE_CONTEXT:
    .cfi_startproc
    hint #34  /* bti c: a landing pad where branch targets are enforced */
    cbz x1, 1f
    stp x0, x1, [x1, #ZCTX_X0 + 0 * 8]
    stp x2, x3, [x1, #ZCTX_X0 + 2 * 8]
    stp x4, x5, [x1, #ZCTX_X0 + 4 * 8]
    stp x6, x7, [x1, #ZCTX_X0 + 6 * 8]
    stp x8, x9, [x1, #ZCTX_X0 + 8 * 8]
    stp x10, x11, [x1, #ZCTX_X0 + 10 * 8]
    stp x12, x13, [x1, #ZCTX_X0 + 12 * 8]
    stp x14, x15, [x1, #ZCTX_X0 + 14 * 8]
    stp x16, x17, [x1, #ZCTX_X0 + 16 * 8]
    stp x18, x19, [x1, #ZCTX_X0 + 18 * 8]
    stp x20, x21, [x1, #ZCTX_X0 + 20 * 8]
    stp x22, x23, [x1, #ZCTX_X0 + 22 * 8]
    stp x24, x25, [x1, #ZCTX_X0 + 24 * 8]
    stp x26, x27, [x1, #ZCTX_X0 + 26 * 8]
    str x28, [x1, #ZCTX_X0 + 28 * 8]
    stp x29, x30, [x1, #ZCTX_FP]
    str x30, [x1, #ZCTX_PC]
    /* x9 is the caller's to lose across any call, and is saved above. */
    mov x9, sp
    str x9, [x1, #ZCTX_SP]
    mrs x9, nzcv
    str w9, [x1, #ZCTX_CPSR]
1:
    b FINISH_CONTEXT
    .cfi_endproc
    .size CAPTURE_CONTEXT, .-CAPTURE_CONTEXT

    .section .note.GNU-stack, "", %progbits
