// Checks of the request, the context and an object's program headers, all read from the crashed process.
#include "tools/reporter/request.h"

#include <elf.h>
#include <string.h>

#include "platform/cpu/cpu_context.h"

namespace zdiag::reporter {

bool parseRequest(const void *bytes, size_t size, int hostPid, ReporterRequest *request) {
    if (bytes == nullptr || size != sizeof *request) return false;
    memcpy(request, bytes, sizeof *request);
    return request->magic == kReporterRequestMagic && request->version == kReporterVersion &&
           request->pid == hostPid && request->tid > 0 && request->contextAddress != 0 &&
           request->contextSize == sizeof(CONTEXT) && request->contextAddress % alignof(CONTEXT) == 0;
}

bool parseContext(const void *bytes, size_t size, CONTEXT *context) {
    if (bytes == nullptr || size != sizeof *context) return false;
    memcpy(context, bytes, sizeof *context);
    constexpr DWORD kNeeded = CONTEXT_CONTROL | CONTEXT_INTEGER;
    return (context->ContextFlags & kNeeded) == kNeeded && (context->ContextFlags & ~CONTEXT_FULL) == 0 &&
           contextSp(context) != 0;
}

uintptr_t ehFrameHdrOf(const uint8_t *image, size_t size, uintptr_t base, uintptr_t end) {
    Elf64_Ehdr header;
    if (image == nullptr || size < sizeof header || end <= base) return 0;
    memcpy(&header, image, sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff >= size ||
        header.e_phnum > (size - header.e_phoff) / sizeof(Elf64_Phdr))
        return 0;
    uint64_t lowest = UINT64_MAX, table = 0;
    bool hasTable = false;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr p;
        memcpy(&p, image + header.e_phoff + i * sizeof p, sizeof p);
        if (p.p_type == PT_LOAD && p.p_vaddr < lowest) lowest = p.p_vaddr;
        if (p.p_type == PT_GNU_EH_FRAME) {
            table = p.p_vaddr;
            hasTable = true;
        }
    }
    if (!hasTable || lowest == UINT64_MAX) return 0;
    // The first mapping starts at the page of the lowest segment.
    uint64_t bias = base - (lowest & ~uint64_t{4095});
    uint64_t at = bias + table;
    if (table < lowest || at < base || at >= end) return 0;
    return static_cast<uintptr_t>(at);
}

}  // namespace zdiag::reporter
