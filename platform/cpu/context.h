// The register record of the processor the code is built for, for code that names its fields.
#ifndef ZDIAG_PLATFORM_CONTEXT_H
#define ZDIAG_PLATFORM_CONTEXT_H

#if defined(__x86_64__)
#include "platform/cpu/context_x86_64.h"
#elif defined(__aarch64__)
#include "platform/cpu/context_aarch64.h"
#else
#error "no register record for this processor"
#endif

#endif
