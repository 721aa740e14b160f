// A 64-bit ELF file made in memory from named sections, for feeding the file readers crafted contents.
#ifndef ZDIAG_TESTS_SUPPORT_TINY_ELF_H
#define ZDIAG_TESTS_SUPPORT_TINY_ELF_H

#include <elf.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace zdiag::test {

struct TinySection {
    std::string name;
    std::string bytes;     // the contents as stored
    bool compressed = false;  // `bytes` already starts with its compression header
};

/* The section's contents behind an ELFCOMPRESS_ZLIB header of `size`
** (its inflated size as the header claims it). */
inline std::string zlibSection(const std::string &plain, uint64_t claimedSize) {
    uLongf room = compressBound(plain.size());
    std::string packed(room, '\0');
    compress(reinterpret_cast<Bytef *>(&packed[0]), &room, reinterpret_cast<const Bytef *>(plain.data()), plain.size());
    packed.resize(room);
    Elf64_Chdr ch{};
    ch.ch_type = ELFCOMPRESS_ZLIB;
    ch.ch_size = claimedSize;
    ch.ch_addralign = 1;
    return std::string(reinterpret_cast<const char *>(&ch), sizeof ch) + packed;
}

/* Header, the sections' contents, the section-name table, and last the
** section headers (the null one, then each section, then the names). */
inline std::string tinyElf(const std::vector<TinySection> &sections) {
    std::string file(sizeof(Elf64_Ehdr), '\0');
    std::string names(1, '\0');
    std::vector<Elf64_Shdr> headers(1);
    for (const TinySection &s : sections) {
        Elf64_Shdr sh{};
        sh.sh_name = static_cast<Elf64_Word>(names.size());
        names += s.name + '\0';
        sh.sh_type = SHT_PROGBITS;
        sh.sh_flags = s.compressed ? SHF_COMPRESSED : 0;
        sh.sh_offset = file.size();
        sh.sh_size = s.bytes.size();
        sh.sh_addralign = 1;
        file += s.bytes;
        headers.push_back(sh);
    }
    Elf64_Shdr strtab{};
    strtab.sh_name = static_cast<Elf64_Word>(names.size());
    names += std::string(".shstrtab") + '\0';
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = file.size();
    strtab.sh_size = names.size();
    file += names;
    headers.push_back(strtab);
    file.resize((file.size() + 7) / 8 * 8, '\0');

    Elf64_Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    eh.e_shoff = file.size();
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = static_cast<Elf64_Half>(headers.size());
    eh.e_shstrndx = static_cast<Elf64_Half>(headers.size() - 1);
    file.replace(0, sizeof eh, reinterpret_cast<const char *>(&eh), sizeof eh);
    file.append(reinterpret_cast<const char *>(headers.data()), headers.size() * sizeof(Elf64_Shdr));
    return file;
}

}  // namespace zdiag::test

#endif
