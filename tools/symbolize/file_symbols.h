// Symbols and source lines of an address of an ELF file on disk, as the library's symbol reader finds them.
#ifndef ZDIAG_TOOLS_SYMBOLIZE_FILE_SYMBOLS_H
#define ZDIAG_TOOLS_SYMBOLIZE_FILE_SYMBOLS_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace zdiag::tools {

// One function at an address: the innermost inlined call comes first, the
// function the symbol table names last.
struct SourceFrame {
    std::string function;  // as the file stores it (mangled)
    std::string file;
    int line = 0;
};

struct AddressInfo {
    std::string symbol;     // mangled; empty when no symbol covers the address
    uint64_t symbolStart = 0;
    std::vector<SourceFrame> frames;
    uint64_t lineStart = 0; // first address of the run with the outermost frame's line
};

// The symbols of one ELF file, read with libbacktrace, by addresses as the
// file's own program headers give them (file-relative virtual addresses).
class FileSymbols {
public:
    virtual ~FileSymbols() = default;
    virtual AddressInfo lookup(uint64_t fileAddress) = 0;
};

// Null when the file cannot be read.
std::unique_ptr<FileSymbols> openFileSymbols(const std::string &path);

}  // namespace zdiag::tools

#endif
