// Fuzz target: the reader of large DWARF's line table, over arbitrary .debug_line contents, plain or compressed.
//
// The first byte chooses how the section is stored (plain, compressed with
// zlib, or the input itself taken for a compressed stream), the next eight
// an address to look up; the rest is the section. The file is a small ELF
// file in memory, with fixed string sections for the forms that name them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/line_table.h"
#include "platform/imagehlp/elf/mapped_elf.h"
#include "tests/support/tiny_elf.h"

using namespace zdiag::imagehlp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("lines.debug", 0);
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (size < 9) return 0;
    uint8_t mode = data[0] % 3;
    uint64_t address;
    memcpy(&address, data + 1, sizeof address);
    std::string lines(reinterpret_cast<const char *>(data + 9), size - 9);
    zdiag::test::TinySection section{".debug_line", lines};
    if (mode == 1) {
        section = {".debug_line", zdiag::test::zlibSection(lines, lines.size()), true};
    } else if (mode == 2) {
        Elf64_Chdr ch{};
        ch.ch_type = ELFCOMPRESS_ZLIB;
        ch.ch_size = 4 * lines.size() + 1;
        section = {".debug_line", std::string(reinterpret_cast<const char *>(&ch), sizeof ch) + lines, true};
    }
    std::string file = zdiag::test::tinyElf({{".debug_line_str", std::string("/src\0f.c\0", 9)},
                                             {".debug_str", std::string("g.c\0", 4)},
                                             section});
    if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) return 0;

    MappedElf elf;
    if (!elf.map(path)) abort();  // the file is always sound ELF
    MapArena arena;
    SectionStream stream, lineStr, str;
    const ElfW(Shdr) *sh = elf.section(".debug_line");
    if (sh == nullptr || !lineStr.open(elf, *elf.section(".debug_line_str"), &arena) ||
        !str.open(elf, *elf.section(".debug_str"), &arena))
        abort();
    if (!stream.open(elf, *sh, &arena)) return 0;
    LineTable table;
    if (!table.open(&stream, &lineStr, &str, &arena) || !table.start()) return 0;
    // The first look-up names a line program, as a unit would: any offset.
    size_t program = static_cast<size_t>(address >> 40) % (lines.size() + 2);
    bool first = true;
    for (uint64_t at : {address, address + 1, address - 1, uint64_t{0x1000}, uint64_t{0x1004}}) {
        const char *name = nullptr;
        int line = 0;
        uintptr_t runStart = 0;
        bool found = first ? table.find(static_cast<uintptr_t>(at), UINTPTR_MAX, 0, program, &name, &line, &runStart)
                           : table.find(static_cast<uintptr_t>(at), &name, &line, &runStart);
        first = false;
        if (!found) continue;
        // An answer names a file by a text that ends, on a positive line, in a run that starts at or below it.
        if (name == nullptr || strlen(name) > (size_t{1} << 30) || line <= 0 || runStart > at) abort();
    }
    return 0;
}
