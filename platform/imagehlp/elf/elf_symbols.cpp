// Section-header reader that tells which symbols and debug information an object has.
#include "platform/imagehlp/elf/elf_symbols.h"

#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/imagehlp/elf/object_file.h"

namespace zdiag::imagehlp {
namespace {

// Decides what symbols an object has by reading selected pieces of it with pread into stack
// buffers. classifyElf has readFacts gather an ElfFacts for the object. When that shows no line
// table, findDebugFile builds candidate paths from the build id and then the link name, and
// takeDebugFile runs readFacts on a candidate to compare it with the object. The facts of both
// files then settle the kind and the count. No state outlives a call, and the caller's path buffer
// doubles as the workspace for candidates.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A short read counts as failure, so callers get either the full size or false. pread leaves the
// file position alone, so reads may come in any order.
bool readAt(int fd, void *buf, size_t size, off_t offset) {
    return pread(fd, buf, size, offset) == static_cast<ssize_t>(size);
}

constexpr size_t kMaxBuildId = 64;
constexpr size_t kMaxLinkName = 256;

// buildId is set only up to buildIdSize, so the size has to be tested before the bytes are used.
struct ElfFacts {
    bool lines = false;
    bool haveSymtab = false, haveDynsym = false;
    bool miniSymbols = false;  // a packed .symtab in .gnu_debugdata
    DWORD symtab = 0, dynsym = 0;
    unsigned char buildId[kMaxBuildId];
    size_t buildIdSize = 0;
    char linkName[kMaxLinkName] = {};
};

void readBuildId(int fd, const ElfW(Shdr) &note, ElfFacts *facts) {
    unsigned char buf[256];
    ElfW(Nhdr) nh;
    if (note.sh_size < sizeof nh || note.sh_size > sizeof buf ||
        !readAt(fd, buf, note.sh_size, static_cast<off_t>(note.sh_offset)))
        return;
    memcpy(&nh, buf, sizeof nh);
    size_t nameLen = (static_cast<size_t>(nh.n_namesz) + 3) & ~size_t{3};
    // At least two id bytes are required because findDebugFile makes the first one the directory
    // and the rest the file name. A 20-byte id needs 12 + 4 + 20 = 36 bytes of section.
    if (nh.n_type != NT_GNU_BUILD_ID || nh.n_namesz != 4 || memcmp(buf + sizeof nh, "GNU", 4) != 0 ||
        sizeof nh + nameLen + nh.n_descsz > note.sh_size || nh.n_descsz < 2 || nh.n_descsz > kMaxBuildId)
        return;
    memcpy(facts->buildId, buf + sizeof nh + nameLen, nh.n_descsz);
    facts->buildIdSize = nh.n_descsz;
}

void readLinkName(int fd, const ElfW(Shdr) &link, ElfFacts *facts) {
    size_t n = link.sh_size < kMaxLinkName - 1 ? link.sh_size : kMaxLinkName - 1;
    // A failed pread may have filled part of the buffer, so the name is emptied.
    if (!readAt(fd, facts->linkName, n, static_cast<off_t>(link.sh_offset))) facts->linkName[0] = '\0';
    facts->linkName[n] = '\0';
}

/* The name of section header `sh`, from the section-name table that is
** either held in `names` or, when it did not fit, read from the file. */
void sectionName(int fd, const ElfW(Shdr) &table, const char *names, size_t namesSize, const ElfW(Shdr) &sh,
                 char *out, size_t capacity) {
    out[0] = '\0';
    // Also keeps namesSize - sh.sh_name below from wrapping, since readFacts passes this same
    // sh_size as namesSize.
    if (sh.sh_name >= table.sh_size) return;
    if (names != nullptr) {
        size_t room = namesSize - sh.sh_name;
        size_t n = strnlen(names + sh.sh_name, room);
        // A cut name cannot be mistaken for a sought one: readFacts gives room for 31 characters,
        // and the longest name it compares, .note.gnu.build-id, has 18.
        if (n >= capacity) n = capacity - 1;
        memcpy(out, names + sh.sh_name, n);
        out[n] = '\0';
        return;
    }
    // Reads on into whatever follows the name, whose own terminator ends the text, so a short read
    // is no failure here.
    ssize_t got = pread(fd, out, capacity - 1, static_cast<off_t>(table.sh_offset + sh.sh_name));
    out[got > 0 ? got : 0] = '\0';
}

/* The header is checked before anything else is read, and only headers,
** notes and names are: never the whole file, however large it says it is. */
bool readFacts(const char *path, ElfFacts *facts) {
    struct stat st;
    Fd fd(openElfFile(path, &st));
    ElfW(Ehdr) eh;
    if (fd.get() < 0 || !readAt(fd.get(), &eh, sizeof eh, 0)) return false;
    ElfW(Shdr) table;
    if (!readAt(fd.get(), &table, sizeof table, static_cast<off_t>(eh.e_shoff + eh.e_shstrndx * sizeof(ElfW(Shdr)))))
        return false;
    char nameBuf[4096];
    const char *names = nullptr;
    if (table.sh_size <= sizeof nameBuf && readAt(fd.get(), nameBuf, table.sh_size, static_cast<off_t>(table.sh_offset)))
        names = nameBuf;

    ElfW(Shdr) batch[32];
    // 70 headers are read as batches of 32, 32 and 6, which bounds the stack used whatever e_shnum
    // says.
    for (unsigned first = 0; first < eh.e_shnum; first += 32) {
        unsigned n = eh.e_shnum - first < 32 ? eh.e_shnum - first : 32;
        if (!readAt(fd.get(), batch, n * sizeof batch[0], static_cast<off_t>(eh.e_shoff + first * sizeof batch[0])))
            return false;
        for (unsigned i = 0; i < n; i++) {
            const ElfW(Shdr) &sh = batch[i];
            char name[32];
            sectionName(fd.get(), table, names, table.sh_size, sh, name, sizeof name);
            // An entry size of 0 gives a count of 0 instead of a division by zero.
            DWORD entries = sh.sh_entsize ? static_cast<DWORD>(sh.sh_size / sh.sh_entsize) : 0;
            if (sh.sh_type == SHT_SYMTAB) {
                facts->haveSymtab = true;
                facts->symtab = entries;
            } else if (sh.sh_type == SHT_DYNSYM) {
                facts->haveDynsym = true;
                facts->dynsym = entries;
            } else if (sh.sh_type == SHT_NOBITS) {
                continue;  // a debug file keeps the headers of what it left out
            } else if (strcmp(name, ".debug_line") == 0) {
                facts->lines = true;
            } else if (sh.sh_type == SHT_NOTE && strcmp(name, ".note.gnu.build-id") == 0) {
                readBuildId(fd.get(), sh, facts);
            } else if (strcmp(name, ".gnu_debugdata") == 0) {
                facts->miniSymbols = true;
            } else if (strcmp(name, ".gnu_debuglink") == 0) {
                readLinkName(fd.get(), sh, facts);
            }
        }
    }
    return true;
}

/* A debug file is taken when it carries lines and, when the object names a
** build id, the same one: a debug file without one may be of any build,
** or made up to name the object's code as it likes. */
bool takeDebugFile(const char *candidate, const ElfFacts &object, ElfFacts *debug) {
    *debug = ElfFacts{};
    if (!readFacts(candidate, debug) || !debug->lines) return false;
    if (object.buildIdSize == 0) return true;
    // A debug file without an id has size 0 and fails here, before its unset id bytes could be
    // compared.
    return debug->buildIdSize == object.buildIdSize &&
           memcmp(debug->buildId, object.buildId, object.buildIdSize) == 0;
}

bool findDebugFile(const char *path, const ElfFacts &object, ElfFacts *debug, char *out, size_t capacity) {
    if (object.buildIdSize > 0) {
        int len = snprintf(out, capacity, "/usr/lib/debug/.build-id/%02x/", object.buildId[0]);
        // snprintf returns the length it wanted, so len can pass capacity; the test ends the loop
        // before capacity - len would wrap. The id ab cd ef gives
        // /usr/lib/debug/.build-id/ab/cdef.debug.
        for (size_t i = 1; i < object.buildIdSize && len > 0 && static_cast<size_t>(len) < capacity; i++)
            len += snprintf(out + len, capacity - static_cast<size_t>(len), "%02x", object.buildId[i]);
        if (len > 0 && static_cast<size_t>(len) < capacity)
            snprintf(out + len, capacity - static_cast<size_t>(len), ".debug");
        if (takeDebugFile(out, object, debug)) return true;
    }
    // A link name with a slash is refused, which keeps the search to the three directories below.
    if (object.linkName[0] == '\0' || strchr(object.linkName, '/') != nullptr) return false;
    const char *slash = strrchr(path, '/');
    // path must contain a slash. For /bin/ls dir is 4, so the link name ls.debug is tried as
    // /bin/ls.debug, /bin/.debug/ls.debug and /usr/lib/debug/bin/ls.debug.
    int dir = static_cast<int>(slash - path);
    static const char *const kForms[] = {"%.*s/%s", "%.*s/.debug/%s", "/usr/lib/debug%.*s/%s"};
    for (const char *form : kForms) {
        int len = snprintf(out, capacity, form, dir, path, object.linkName);
        if (len > 0 && static_cast<size_t>(len) < capacity && strcmp(out, path) != 0 &&
            takeDebugFile(out, object, debug))
            return true;
    }
    return false;
}

}  // namespace

bool classifyElf(const char *path, SymbolKind *kind, char *debugPath, size_t capacity) {
    ElfFacts facts;
    if (!readFacts(path, &facts)) return false;
    debugPath[0] = '\0';
    // Stands in as well for a debug file that has lines but no .symtab.
    DWORD count = facts.haveSymtab ? facts.symtab : facts.dynsym;
    ElfFacts debug;
    if (facts.lines) {
        *kind = {SymDwarf, count};
    } else if (findDebugFile(path, facts, &debug, debugPath, capacity)) {
        *kind = {SymDwarf, debug.haveSymtab ? debug.symtab : count};
    } else {
        // A failed search can leave its last candidate in the buffer, and callers take the empty
        // text to mean that there is no debug file.
        debugPath[0] = '\0';
        if (facts.haveSymtab) *kind = {SymSym, facts.symtab};
        else if (facts.miniSymbols) *kind = {SymSym, facts.dynsym};  // counted when unpacked, not here
        else if (facts.haveDynsym) *kind = {SymExport, facts.dynsym};
        else *kind = {SymNone, 0};
    }
    return true;
}

}  // namespace zdiag::imagehlp
