// Section-header reader that tells which symbols and debug information an object has.
#include "platform/imagehlp/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zdiag::imagehlp {
namespace {

// Grades an ELF file by the best symbol information it offers, reading it piecemeal with pread
// into stack buffers. classifyElf checks the file header, fetches the header of the section-name
// table, then walks the section headers once, noting symbol tables, line information and the
// build-id note. That note goes to hasBuildIdDebugFile, which only tests that a file exists at the
// path the id spells. The kind is picked after the walk, and a false return leaves *kind
// untouched.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool readAt(int fd, void *buf, size_t size, off_t offset) {
    // A short read counts as failure, so callers never use a partly filled header.
    return pread(fd, buf, size, offset) == static_cast<ssize_t>(size);
}

/* True when the separate debug file named by the build-id note exists. */
bool hasBuildIdDebugFile(int fd, const ElfW(Shdr) &note) {
    unsigned char buf[256];
    if (note.sh_size > sizeof buf || !readAt(fd, buf, note.sh_size, static_cast<off_t>(note.sh_offset)))
        return false;
    const ElfW(Nhdr) *nh = reinterpret_cast<const ElfW(Nhdr) *>(buf);
    // The name is padded to four bytes before the id starts: a length of 5 takes 8.
    size_t nameLen = (nh->n_namesz + 3) & ~3u;
    // The first id byte names the directory and the rest the file, so two are needed.
    if (nh->n_type != NT_GNU_BUILD_ID || sizeof *nh + nameLen + nh->n_descsz > note.sh_size ||
        nh->n_descsz < 2)
        return false;
    const unsigned char *id = buf + sizeof *nh + nameLen;
    char path[128 + 2 * 64];
    int len = snprintf(path, sizeof path, "/usr/lib/debug/.build-id/%02x/", id[0]);
    // Stopping at 200 characters leaves room for the suffix in the 256-byte path.
    for (size_t i = 1; i < nh->n_descsz && len < 200; i++) len += snprintf(path + len, sizeof path - static_cast<size_t>(len), "%02x", id[i]);
    snprintf(path + len, sizeof path - static_cast<size_t>(len), ".debug");
    struct stat st;
    return stat(path, &st) == 0;
}

}  // namespace

bool classifyElf(const char *path, SymbolKind *kind) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    ElfW(Ehdr) eh;
    // The index test also refuses a file with no section headers, as any index is >= 0.
    if (fd.get() < 0 || !readAt(fd.get(), &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shstrndx >= eh.e_shnum)
        return false;
    ElfW(Shdr) names;
    if (!readAt(fd.get(), &names, sizeof names,
                static_cast<off_t>(eh.e_shoff + eh.e_shstrndx * sizeof(ElfW(Shdr)))))
        return false;

    bool lines = false, debugFile = false;
    DWORD symtab = 0, dynsym = 0;
    bool haveSymtab = false, haveDynsym = false;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        ElfW(Shdr) sh;
        if (!readAt(fd.get(), &sh, sizeof sh, static_cast<off_t>(eh.e_shoff + i * sizeof sh))) return false;
        // Zero-filled and read one byte short, so the name stays terminated.
        char name[32] = {};
        if (sh.sh_name < names.sh_size)
            pread(fd.get(), name, sizeof name - 1, static_cast<off_t>(names.sh_offset + sh.sh_name));
        DWORD entries = sh.sh_entsize ? static_cast<DWORD>(sh.sh_size / sh.sh_entsize) : 0;
        if (sh.sh_type == SHT_SYMTAB) {
            haveSymtab = true;
            symtab = entries;
        } else if (sh.sh_type == SHT_DYNSYM) {
            haveDynsym = true;
            dynsym = entries;
        } else if (strcmp(name, ".debug_line") == 0) {
            lines = true;
        } else if (sh.sh_type == SHT_NOTE && strcmp(name, ".note.gnu.build-id") == 0) {
            debugFile = hasBuildIdDebugFile(fd.get(), sh);
        }
    }
    // Separate flags let an empty .symtab still count as present, with 0 entries.
    if (lines || debugFile) *kind = {SymDwarf, haveSymtab ? symtab : dynsym};
    else if (haveSymtab) *kind = {SymSym, symtab};
    else if (haveDynsym) *kind = {SymExport, dynsym};
    else *kind = {SymNone, 0};
    return true;
}

}  // namespace zdiag::imagehlp
