// What an object's debug information says of an address, as addr2line reads it.
#ifndef ZDIAG_TESTS_SUPPORT_DEBUG_INFO_H
#define ZDIAG_TESTS_SUPPORT_DEBUG_INFO_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zdiag::test {

struct SourceLocation {
    std::string function;  // mangled, as the symbol tables hold it; "??" when unknown
    std::string file;      // base name; "??" when unknown
    int line = 0;          // 0 when unknown
};

// The function and line of `address` in `object`, whose lowest mapping
// starts at `base`: the innermost inlined call first, then the functions it
// was inlined into (addr2line -f -i). Empty when addr2line fails.
std::vector<SourceLocation> debugInfoAt(const std::string &object, uint64_t base, uint64_t address);

// The same for several addresses of one object, with one run of addr2line.
std::map<uint64_t, std::vector<SourceLocation>> debugInfoAt(const std::string &object, uint64_t base,
                                                            const std::vector<uint64_t> &addresses);

// Whether the object's file has a full symbol table (.symtab) of its own.
bool hasSymbolTable(const std::string &object);

// The names of the object's function symbols whose code holds `address`
// (more than one where identical code was folded); from .symtab.
std::vector<std::string> functionSymbolsAt(const std::string &object, uint64_t base, uint64_t address);

// The start and size of each function symbol's code, as nm lists them
// (padding between functions is no address a frame can have).
std::vector<std::pair<uintptr_t, uintptr_t>> functionRanges(const std::string &path);

// The same for an address of the calling process (the object found by dladdr).
std::vector<SourceLocation> debugInfoOfOwnAddress(uint64_t address);

}  // namespace zdiag::test

#endif
