// Finding a debug file's supplementary file by the name and build id it links.
#include "platform/imagehlp/elf/alt_file.h"

#include <stdio.h>
#include <string.h>

namespace zdiag::imagehlp {
namespace {

constexpr size_t kMaxBuildId = 64;

bool sectionBytes(const MappedElf &elf, const char *name, Bytes *out) {
    const ElfW(Shdr) *sh = elf.section(name);
    return sh != nullptr && (sh->sh_flags & SHF_COMPRESSED) == 0 && elf.stored(*sh, out) && out->size > 0;
}

/* The id a supplementary file carries: its .debug_sup checksum, when the
** link came from .debug_sup, else its build id note. */
bool idOf(const MappedElf &alt, bool sup, Bytes *id) {
    Bytes b;
    if (sup) {
        // Version 5, supplementary, no name, the checksum.
        if (!sectionBytes(alt, ".debug_sup", &b) || b.size < 5 || b.data[0] != 5 || b.data[1] != 0 || b.data[2] != 1 ||
            b.data[3] != 0 || (b.data[4] & 0x80) != 0 || b.data[4] > b.size - 5)
            return false;
        *id = Bytes{b.data + 5, b.data[4]};
        return true;
    }
    ElfW(Nhdr) nh;
    if (!sectionBytes(alt, ".note.gnu.build-id", &b) || b.size < sizeof nh + 4) return false;
    memcpy(&nh, b.data, sizeof nh);
    if (nh.n_type != NT_GNU_BUILD_ID || nh.n_namesz != 4 || memcmp(b.data + sizeof nh, "GNU", 4) != 0 ||
        nh.n_descsz > b.size - sizeof nh - 4)
        return false;
    *id = Bytes{b.data + sizeof nh + 4, nh.n_descsz};
    return true;
}

bool sameBuild(const MappedElf &alt, const AltLink &link) {
    Bytes id;
    return idOf(alt, link.sup, &id) && id.size == link.idSize && memcmp(id.data, link.id, id.size) == 0;
}

/* Maps `path` into `alt` when it is the file the link names. */
bool take(const char *path, const AltLink &link, MappedElf *alt) {
    {
        MappedElf probe;  // a file of another build is let go at once
        if (!probe.map(path) || !sameBuild(probe, link)) return false;
    }
    return alt->map(path) && sameBuild(*alt, link);
}

}  // namespace

bool altLinkOf(const MappedElf &debug, AltLink *link) {
    *link = AltLink{};
    Bytes b;
    if (sectionBytes(debug, ".gnu_debugaltlink", &b)) {
        const void *nul = memchr(b.data, 0, b.size);
        if (nul == nullptr) return false;
        size_t nameSize = static_cast<size_t>(static_cast<const unsigned char *>(nul) - b.data);
        link->name = reinterpret_cast<const char *>(b.data);
        link->id = b.data + nameSize + 1;
        link->idSize = b.size - nameSize - 1;
    } else if (sectionBytes(debug, ".debug_sup", &b)) {
        // Version 5, not supplementary itself, a name, then a checksum
        // (the build id) of a length in one LEB128 byte.
        if (b.size < 4 || b.data[0] != 5 || b.data[1] != 0 || b.data[2] != 0) return false;
        const void *nul = memchr(b.data + 3, 0, b.size - 3);
        if (nul == nullptr) return false;
        size_t at = static_cast<size_t>(static_cast<const unsigned char *>(nul) - b.data) + 1;
        if (at >= b.size || (b.data[at] & 0x80) != 0 || b.data[at] > b.size - at - 1) return false;
        link->name = reinterpret_cast<const char *>(b.data + 3);
        link->id = b.data + at + 1;
        link->idSize = b.data[at];
        link->sup = true;
    } else {
        return false;
    }
    return link->name[0] != '\0' && link->idSize > 0 && link->idSize <= kMaxBuildId;
}

bool mapAltFile(const MappedElf &debug, const char *debugPath, MappedElf *alt) {
    AltLink link;
    if (!altLinkOf(debug, &link)) return false;
    char path[512];
    int len;
    if (link.name[0] == '/') {
        len = snprintf(path, sizeof path, "%s", link.name);
    } else {
        const char *slash = strrchr(debugPath, '/');
        int dir = slash != nullptr ? static_cast<int>(slash - debugPath) : 0;
        len = snprintf(path, sizeof path, "%.*s/%s", dir, debugPath, link.name);
    }
    if (len > 0 && static_cast<size_t>(len) < sizeof path && take(path, link, alt)) return true;
    len = snprintf(path, sizeof path, "/usr/lib/debug/.build-id/%02x/", link.id[0]);
    for (size_t i = 1; i < link.idSize && len > 0 && static_cast<size_t>(len) < sizeof path; i++)
        len += snprintf(path + len, sizeof path - static_cast<size_t>(len), "%02x", link.id[i]);
    if (len > 0 && static_cast<size_t>(len) < sizeof path)
        len += snprintf(path + len, sizeof path - static_cast<size_t>(len), ".debug");
    return len > 0 && static_cast<size_t>(len) < sizeof path && take(path, link, alt);
}

}  // namespace zdiag::imagehlp
