/* Byte offsets of aarch64 CONTEXT fields, shared by the C++ record and the capture routine. */
#ifndef ZDIAG_PLATFORM_CONTEXT_OFFSETS_AARCH64_H
#define ZDIAG_PLATFORM_CONTEXT_OFFSETS_AARCH64_H

#define ZCTX_CPSR 4
#define ZCTX_X0 8
#define ZCTX_FP 240
#define ZCTX_LR 248
#define ZCTX_SP 256
#define ZCTX_PC 264

#endif
