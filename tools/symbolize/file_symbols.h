// Symbols and source lines of an address of an ELF file on disk, as the library's symbol reader finds them.
#ifndef ZDIAG_TOOLS_SYMBOLIZE_FILE_SYMBOLS_H
#define ZDIAG_TOOLS_SYMBOLIZE_FILE_SYMBOLS_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace zdiag::tools {

// One inlined call at an address: the function that was inlined (as the
// file stores its name, mangled for C++) and the place of the call in the
// function around it.
struct InlineCall {
    std::string name;
    std::string file;
    int line = 0;
};

struct AddressInfo {
    std::string symbol;          // ELF symbol (as stored), else the DWARF function; empty when none
    uint64_t symbolStart = 0;    // where the symbol starts; the address itself for a DWARF function
    bool fromSymbolTable = false;
    std::string file;            // the line table's (innermost) file and line; empty when none
    int line = 0;
    uint64_t lineStart = 0;      // first address of the run, ending at the address, with that line
    std::vector<InlineCall> inlines;  // innermost first
};

// The symbols of one ELF file, read by the library's own symbol reader, by
// addresses as the file's own program headers give them (file-relative
// virtual addresses).
class FileSymbols {
public:
    virtual ~FileSymbols() = default;
    virtual AddressInfo lookup(uint64_t fileAddress) = 0;
};

// Null when the file cannot be read.
std::unique_ptr<FileSymbols> openFileSymbols(const std::string &path);

// A stored name as the library's report writes it: the qualified name alone
// with `nameOnly`, else the complete declaration.
std::string undecorate(const std::string &name, bool nameOnly);

}  // namespace zdiag::tools

#endif
