// Runs addr2line on an object's file for an address of its mapping.
#include "tests/support/debug_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <sstream>
#include <tuple>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag::test {
namespace {

/* The link-time address of the object's lowest mapping: 0 for a shared
** object or a position-independent program, the fixed load address for
** another program. */
uint64_t lowestLinkAddress(const std::string &object) {
    std::string image = readFile(object);
    if (image.size() < sizeof(Elf64_Ehdr)) return 0;
    Elf64_Ehdr eh;
    memcpy(&eh, image.data(), sizeof eh);
    uint64_t lowest = ~uint64_t{0};
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        size_t at = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
        if (at + sizeof ph > image.size()) break;
        memcpy(&ph, image.data() + at, sizeof ph);
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    return lowest == ~uint64_t{0} ? 0 : lowest & ~uint64_t{0xfff};
}

std::string baseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* One run of `tool` (-a -f -i) for all addresses. */
std::map<uint64_t, std::vector<SourceLocation>> runAddr2line(const char *tool, const std::string &object,
                                                             uint64_t base, const std::vector<uint64_t> &addresses) {
    std::map<uint64_t, std::vector<SourceLocation>> out;
    uint64_t link = lowestLinkAddress(object);
    std::vector<std::string> argv = {tool, "-a", "-f", "-i", "-e", object};
    std::map<uint64_t, uint64_t> byLinkAddress;
    for (uint64_t a : addresses) {
        // A recursion's frames share addresses; each is asked once.
        if (byLinkAddress.count(a - base + link)) continue;
        char hex[32];
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(a - base + link));
        argv.push_back(hex);
        byLinkAddress[a - base + link] = a;
    }
    ChildResult r = runProgram(argv, {}, 120);
    if (!r.exitedWith(0)) return out;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<SourceLocation> *current = nullptr;
    while (std::getline(lines, line)) {
        // "-a" puts each address on a line of its own before its functions.
        if (line.rfind("0x", 0) == 0) {
            auto found = byLinkAddress.find(strtoull(line.c_str(), nullptr, 16));
            current = found == byLinkAddress.end() ? nullptr : &out[found->second];
            continue;
        }
        std::string where;
        if (current == nullptr || !std::getline(lines, where)) continue;
        SourceLocation loc;
        loc.function = line;
        // "file:line" or "file:line (discriminator n)"; "??:0" or "??:?" when unknown.
        size_t colon = where.rfind(':');
        loc.file = baseName(where.substr(0, colon));
        if (colon != std::string::npos) loc.line = atoi(where.c_str() + colon + 1);
        // An unknown address may be told twice.
        if (loc.function == "??" && loc.line == 0 && !current->empty()) continue;
        current->push_back(loc);
    }
    return out;
}

}  // namespace

/* Lines and files as LLVM's addr2line reads them (binutils 2.40 names the
** wrong file for lines of an included source in DWARF 5 line tables);
** the name of the function that holds the address as binutils' reads it,
** from the DWARF and the debug file's symbol table (LLVM's prefers an alias of the dynamic symbol table,
** and a bare DWARF name where the object has no symbol table of its own). */
std::map<uint64_t, std::vector<SourceLocation>> debugInfoAt(const std::string &object, uint64_t base,
                                                            const std::vector<uint64_t> &addresses) {
    if (addresses.empty()) return {};
    std::map<uint64_t, std::vector<SourceLocation>> lines = runAddr2line(ZDIAG_ADDR2LINE, object, base, addresses);
    std::map<uint64_t, std::vector<SourceLocation>> names =
        runAddr2line(ZDIAG_BINUTILS_ADDR2LINE, object, base, addresses);
    // Only the name of the function that holds the address: binutils names
    // the inlined calls of a chain out of order.
    for (auto &[address, chain] : lines) {
        const std::vector<SourceLocation> &named = names[address];
        if (!chain.empty() && named.size() == chain.size() && named.back().function != "??")
            chain.back().function = named.back().function;
    }
    return lines;
}

std::vector<SourceLocation> debugInfoAt(const std::string &object, uint64_t base, uint64_t address) {
    return debugInfoAt(object, base, std::vector<uint64_t>{address})[address];
}

namespace {

bool symbolTableIn(const std::string &object) {
    std::string image = readFile(object);
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh) return false;
    memcpy(&eh, image.data(), sizeof eh);
    for (int i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        size_t at = eh.e_shoff + static_cast<size_t>(i) * eh.e_shentsize;
        if (at + sizeof sh > image.size()) break;
        memcpy(&sh, image.data() + at, sizeof sh);
        if (sh.sh_type == SHT_SYMTAB) return true;
    }
    return false;
}

}  // namespace

/* Asked for every frame of a walk: the answer is kept for the file as it
** is, since reading a large host 1500 times took the deep walk's check
** most of its two minutes under the address sanitizer. */
bool hasSymbolTable(const std::string &object) {
    struct stat st;
    if (stat(object.c_str(), &st) != 0) return false;
    static std::map<std::tuple<std::string, ino_t, off_t, time_t, long>, bool> known;
    auto key = std::make_tuple(object, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    auto found = known.find(key);
    if (found != known.end()) return found->second;
    return known[key] = symbolTableIn(object);
}


std::vector<std::pair<uintptr_t, uintptr_t>> functionRanges(const std::string &path) {
    std::vector<std::pair<uintptr_t, uintptr_t>> all;
    std::istringstream in(commandOutput("nm -S --defined-only '" + path + "'"));
    for (std::string row; std::getline(in, row);) {
        std::istringstream fields(row);
        std::string value, size, type;
        if ((fields >> value >> size >> type) && (type == "t" || type == "T"))
            all.push_back({std::stoul(value, nullptr, 16), std::stoul(size, nullptr, 16)});
    }
    return all;
}

std::vector<std::string> functionSymbolsAt(const std::string &object, uint64_t base, uint64_t address) {
    std::vector<std::string> out;
    std::string image = readFile(object);
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh) return out;
    memcpy(&eh, image.data(), sizeof eh);
    uint64_t at = address - base + lowestLinkAddress(object);
    auto section = [&](size_t i, Elf64_Shdr *sh) {
        size_t offset = eh.e_shoff + i * eh.e_shentsize;
        if (i >= eh.e_shnum || offset + sizeof *sh > image.size()) return false;
        memcpy(sh, image.data() + offset, sizeof *sh);
        return true;
    };
    Elf64_Shdr symtab, strtab;
    for (size_t i = 0; section(i, &symtab); i++) {
        if (symtab.sh_type != SHT_SYMTAB || !section(symtab.sh_link, &strtab)) continue;
        if (symtab.sh_offset + symtab.sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size()) break;
        for (size_t n = 0; n + sizeof(Elf64_Sym) <= symtab.sh_size; n += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, image.data() + symtab.sh_offset + n, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strtab.sh_size) continue;
            if (at >= sym.st_value && at < sym.st_value + sym.st_size)
                out.push_back(image.c_str() + strtab.sh_offset + sym.st_name);
        }
    }
    return out;
}

std::vector<SourceLocation> debugInfoOfOwnAddress(uint64_t address) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string object = info.dli_fname;
    // The main program is named as it was started.
    if (object.empty() || object == program_invocation_name) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return {};
        object.assign(self, static_cast<size_t>(n));
    }
    return debugInfoAt(object, reinterpret_cast<uint64_t>(info.dli_fbase), address);
}

}  // namespace zdiag::test
