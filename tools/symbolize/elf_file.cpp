// The build id, first address and symbols of an ELF file, read with the library's checked reader.
#include "tools/symbolize/elf_file.h"

#include <elf.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/imagehlp/elf/mapped_elf.h"
#include "platform/process/build_id.h"

namespace zdiag::tools {
namespace {

/* The build id among the notes of one note section. */
std::string buildIdInNotes(const imagehlp::Bytes &notes) {
    size_t at = 0;
    auto up = [](size_t n) { return (n + 3) & ~size_t{3}; };
    while (at + sizeof(ElfW(Nhdr)) <= notes.size) {
        ElfW(Nhdr) note;
        memcpy(&note, notes.data + at, sizeof note);
        size_t name = at + sizeof note;
        if (up(note.n_namesz) > notes.size - name) break;
        size_t desc = name + up(note.n_namesz);
        if (note.n_descsz > notes.size - desc) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(notes.data + name, "GNU", 4) == 0) {
            char hex[2 * kMaxBuildId + 1];
            if (buildIdText(notes.data + desc, note.n_descsz, hex, sizeof hex)) return hex;
        }
        if (up(note.n_descsz) > notes.size - desc) break;
        at = desc + up(note.n_descsz);
    }
    return "";
}

}  // namespace

bool readElfFacts(const std::string &path, ElfFacts *facts) {
    // The reader takes absolute names; it opens regular files only, and
    // never waits on one (a FIFO or a device is refused).
    char absolute[PATH_MAX];
    imagehlp::MappedElf elf;
    if (realpath(path.c_str(), absolute) == nullptr || !elf.map(absolute)) return false;
    *facts = ElfFacts{};
    size_t count = 0;
    const ElfW(Phdr) *phdrs = elf.programHeaders(&count);
    uint64_t lowest = UINT64_MAX;
    for (size_t i = 0; i < count; i++)
        if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_vaddr < lowest) lowest = phdrs[i].p_vaddr;
    long page = sysconf(_SC_PAGESIZE);
    facts->firstLoad = lowest == UINT64_MAX ? 0 : lowest & ~static_cast<uint64_t>(page - 1);
    for (size_t i = 0; const ElfW(Shdr) *sh = elf.sectionAt(i); i++) {
        imagehlp::Bytes contents;
        if (!elf.stored(*sh, &contents) || contents.size == 0) continue;
        if (sh->sh_type == SHT_SYMTAB) facts->hasSymbols = true;
        if (sh->sh_type == SHT_NOTE && facts->buildId.empty()) facts->buildId = buildIdInNotes(contents);
    }
    if (elf.section(".debug_info") != nullptr || elf.section(".gnu_debugdata") != nullptr) facts->hasSymbols = true;
    return true;
}

}  // namespace zdiag::tools
