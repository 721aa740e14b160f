/* Byte offsets of x86-64 CONTEXT fields, shared by the C++ record and the capture routine. */
#ifndef ZDIAG_PLATFORM_CONTEXT_OFFSETS_X86_64_H
#define ZDIAG_PLATFORM_CONTEXT_OFFSETS_X86_64_H

#define ZCTX_EFLAGS 4
#define ZCTX_RAX 24
#define ZCTX_RCX 32
#define ZCTX_RDX 40
#define ZCTX_RBX 48
#define ZCTX_RSP 56
#define ZCTX_RBP 64
#define ZCTX_RSI 72
#define ZCTX_RDI 80
#define ZCTX_R8 88
#define ZCTX_R9 96
#define ZCTX_R10 104
#define ZCTX_R11 112
#define ZCTX_R12 120
#define ZCTX_R13 128
#define ZCTX_R14 136
#define ZCTX_R15 144
#define ZCTX_RIP 152

#endif
