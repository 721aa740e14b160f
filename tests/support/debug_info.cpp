// Runs addr2line on an object's file for an address of its mapping.
#include "tests/support/debug_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include <sstream>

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

}  // namespace

std::vector<SourceLocation> debugInfoAt(const std::string &object, uint64_t base, uint64_t address) {
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx",
             static_cast<unsigned long long>(address - base + lowestLinkAddress(object)));
    ChildResult r = runProgram({ZDIAG_ADDR2LINE, "-f", "-i", "-e", object, hex}, {}, 60);
    std::vector<SourceLocation> out;
    if (!r.exitedWith(0)) return out;
    std::istringstream lines(r.out);
    std::string function, where;
    while (std::getline(lines, function) && std::getline(lines, where)) {
        SourceLocation loc;
        loc.function = function;
        // "file:line" or "file:line (discriminator n)"; "??:0" or "??:?" when unknown.
        size_t colon = where.rfind(':');
        loc.file = baseName(where.substr(0, colon));
        if (colon != std::string::npos) loc.line = atoi(where.c_str() + colon + 1);
        out.push_back(loc);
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
