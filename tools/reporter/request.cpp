// Checks of the request, the context and an object's program headers, all read from the crashed process.
#include "tools/reporter/request.h"

#include <elf.h>
#include <string.h>

#include "platform/cpu/cpu_context.h"
#include "platform/process/build_id.h"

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

namespace {

/* The image's program headers when its file header and their table lie
** inside its first `size` bytes; the lowest loaded address, page-aligned,
** goes to `lowest`. False for anything else. */
bool programHeaders(const uint8_t *image, size_t size, Elf64_Ehdr *header, uint64_t *lowest) {
    if (image == nullptr || size < sizeof *header) return false;
    memcpy(header, image, sizeof *header);
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_phentsize != sizeof(Elf64_Phdr) || header->e_phoff >= size ||
        header->e_phnum > (size - header->e_phoff) / sizeof(Elf64_Phdr))
        return false;
    *lowest = UINT64_MAX;
    for (unsigned i = 0; i < header->e_phnum; i++) {
        Elf64_Phdr p;
        memcpy(&p, image + header->e_phoff + i * sizeof p, sizeof p);
        if (p.p_type == PT_LOAD && p.p_vaddr < *lowest) *lowest = p.p_vaddr;
    }
    if (*lowest == UINT64_MAX) return false;
    *lowest &= ~uint64_t{4095};
    return true;
}

Elf64_Phdr headerAt(const uint8_t *image, const Elf64_Ehdr &header, unsigned i) {
    Elf64_Phdr p;
    memcpy(&p, image + header.e_phoff + i * sizeof p, sizeof p);
    return p;
}

}  // namespace

uintptr_t ehFrameHdrOf(const uint8_t *image, size_t size, uintptr_t base, uintptr_t end) {
    Elf64_Ehdr header;
    uint64_t lowest;
    if (end <= base || !programHeaders(image, size, &header, &lowest)) return 0;
    uint64_t table = 0;
    bool hasTable = false;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr p = headerAt(image, header, i);
        if (p.p_type == PT_GNU_EH_FRAME) {
            table = p.p_vaddr;
            hasTable = true;
        }
    }
    if (!hasTable) return 0;
    // The first mapping starts at the page of the lowest segment.
    uint64_t at = base - lowest + table;
    if (table < lowest || at < base || at >= end) return 0;
    return static_cast<uintptr_t>(at);
}

/* Notes are a header, the name and the descriptor, each of the last two
** padded to four bytes; only what lies inside the image is read. */
bool buildIdOf(const uint8_t *image, size_t size, char *hex, size_t hexSize) {
    Elf64_Ehdr header;
    uint64_t lowest;
    if (!programHeaders(image, size, &header, &lowest)) return false;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr p = headerAt(image, header, i);
        if (p.p_type != PT_NOTE || p.p_vaddr < lowest) continue;
        uint64_t from = p.p_vaddr - lowest;
        if (from >= size || p.p_memsz > size - from) continue;
        const uint8_t *at = image + from, *end = at + p.p_memsz;
        while (static_cast<size_t>(end - at) >= sizeof(Elf64_Nhdr)) {
            Elf64_Nhdr note;
            memcpy(&note, at, sizeof note);
            size_t name = (static_cast<size_t>(note.n_namesz) + 3) & ~size_t{3};
            size_t desc = (static_cast<size_t>(note.n_descsz) + 3) & ~size_t{3};
            size_t left = static_cast<size_t>(end - at) - sizeof note;
            if (name > left || desc > left - name) break;
            const uint8_t *text = at + sizeof note;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(text, "GNU", 4) == 0 &&
                note.n_descsz > 0 && note.n_descsz <= kMaxBuildId)
                return buildIdText(text + name, note.n_descsz, hex, hexSize);
            at += sizeof note + name + desc;
        }
    }
    return false;
}

}  // namespace zdiag::reporter
