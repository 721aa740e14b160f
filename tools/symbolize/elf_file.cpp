// Reading the headers and the build-id note of an ELF file with pread.
#include "tools/symbolize/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "platform/process/build_id.h"

namespace zdiag::tools {
namespace {

bool readAt(int fd, void *buffer, size_t size, uint64_t offset) {
    return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

/* The build id among the notes of one note section. */
std::string buildIdInNotes(const std::vector<unsigned char> &notes) {
    size_t at = 0;
    auto up = [](size_t n) { return (n + 3) & ~size_t{3}; };
    while (at + sizeof(ElfW(Nhdr)) <= notes.size()) {
        ElfW(Nhdr) note;
        memcpy(&note, notes.data() + at, sizeof note);
        size_t name = at + sizeof note, desc = name + up(note.n_namesz);
        if (desc > notes.size() || note.n_descsz > notes.size() - desc) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(notes.data() + name, "GNU", 4) == 0) {
            char hex[2 * kMaxBuildId + 1];
            if (buildIdText(notes.data() + desc, note.n_descsz, hex, sizeof hex)) return hex;
        }
        at = desc + up(note.n_descsz);
    }
    return "";
}

}  // namespace

bool readElfFacts(const std::string &path, ElfFacts *facts) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    ElfW(Ehdr) eh;
    if (!readAt(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
        (eh.e_shnum != 0 && eh.e_shentsize != sizeof(ElfW(Shdr))))
        return false;
    *facts = ElfFacts{};
    uint64_t lowest = UINT64_MAX;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        ElfW(Phdr) ph;
        if (!readAt(fd, &ph, sizeof ph, eh.e_phoff + i * sizeof ph)) return false;
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    long page = sysconf(_SC_PAGESIZE);
    facts->firstLoad = lowest == UINT64_MAX ? 0 : lowest & ~static_cast<uint64_t>(page - 1);
    ElfW(Shdr) names{};
    bool haveNames = eh.e_shstrndx < eh.e_shnum &&
                     readAt(fd, &names, sizeof names, eh.e_shoff + eh.e_shstrndx * sizeof(ElfW(Shdr)));
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        ElfW(Shdr) sh;
        if (!readAt(fd, &sh, sizeof sh, eh.e_shoff + i * sizeof sh)) return false;
        char name[32] = {};
        if (haveNames && sh.sh_name < names.sh_size) {
            ssize_t got = pread(fd, name, sizeof name - 1, static_cast<off_t>(names.sh_offset + sh.sh_name));
            if (got < 0) name[0] = '\0';
        }
        bool data = sh.sh_type != SHT_NOBITS;
        if ((sh.sh_type == SHT_SYMTAB || strcmp(name, ".debug_info") == 0) && data && sh.sh_size > 0)
            facts->hasSymbols = true;
        if (sh.sh_type == SHT_NOTE && facts->buildId.empty() && sh.sh_size > 0 && sh.sh_size < 65536) {
            std::vector<unsigned char> notes(sh.sh_size);
            if (readAt(fd, notes.data(), notes.size(), sh.sh_offset)) facts->buildId = buildIdInNotes(notes);
        }
    }
    return true;
}

}  // namespace zdiag::tools
