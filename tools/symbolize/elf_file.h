// What the symboliser needs to know of an ELF file on disk: its build id, its first address, its symbols.
#ifndef ZDIAG_TOOLS_SYMBOLIZE_ELF_FILE_H
#define ZDIAG_TOOLS_SYMBOLIZE_ELF_FILE_H

#include <stdint.h>

#include <string>

namespace zdiag::tools {

struct ElfFacts {
    std::string buildId;      // lower-case hexadecimal; empty when the file has none
    uint64_t firstLoad = 0;   // the lowest PT_LOAD address, page-aligned as mapped
    bool hasSymbols = false;  // a .symtab, a packed one (.gnu_debugdata) or DWARF (.debug_info)
};

// Reads the ELF headers, program headers and section headers of `path`.
// False when it is no ELF file that can be read.
bool readElfFacts(const std::string &path, ElfFacts *facts);

}  // namespace zdiag::tools

#endif
