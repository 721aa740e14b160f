// The NT_GNU_BUILD_ID note of a loaded object, found through its program headers.
#include "platform/process/build_id.h"

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/process/loader_list.h"

namespace zdiag {
namespace {

struct Search {
    uintptr_t base;
    const unsigned char *id;
    size_t length;
};

uintptr_t pageSize() {
    static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

/* The start of the object's lowest mapping, as the module sources give it. */
uintptr_t lowestMapping(const struct dl_phdr_info *info) {
    uintptr_t lowest = UINTPTR_MAX;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    return lowest == UINTPTR_MAX ? 0 : (info->dlpi_addr + lowest) & ~(pageSize() - 1);
}

/* Walks the notes of one PT_NOTE segment; each note is a header, its name
** and its descriptor, the last two padded to the segment's alignment. */
bool findInNotes(const unsigned char *at, size_t size, size_t align, Search *s) {
    size_t pad = align == 8 ? 8 : 4;
    auto up = [pad](size_t n) { return (n + pad - 1) & ~(pad - 1); };
    size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) note;
        memcpy(&note, at + offset, sizeof note);
        size_t name = offset + sizeof note;
        size_t desc = name + up(note.n_namesz);
        if (desc > size || note.n_descsz > size - desc) return false;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(at + name, "GNU", 4) == 0 &&
            note.n_descsz > 0 && note.n_descsz <= kMaxBuildId) {
            s->id = at + desc;
            s->length = note.n_descsz;
            return true;
        }
        offset = desc + up(note.n_descsz);
    }
    return false;
}

/* The object's note, when it has one. */
void findNote(const struct dl_phdr_info *info, Search *s) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const unsigned char *at = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
        if (findInNotes(at, ph.p_memsz, ph.p_align, s)) return;
    }
}

int visit(struct dl_phdr_info *info, size_t, void *data) {
    Search *s = static_cast<Search *>(data);
    if (info->dlpi_phnum == 0 || lowestMapping(info) != s->base) return 0;
    findNote(info, s);
    return 1;
}

/* Every object's note, found in one pass: a report asks for each module in
** turn, and a pass per module would visit every object each time. The
** loader's counts of loads and unloads tell whether the table still holds;
** while they stand, the objects and their notes stay mapped. Read without
** the loader's lock there are no counts: the table then holds for as long
** as the thread reads that way (one crash report). One thread at a time
** uses it; another one meanwhile (a crash report that went on without the
** reports' lock) searches on its own. */
constexpr size_t kMaxKnown = 1024;
struct Known {
    bool valid;
    bool complete;  // every object fitted
    bool counted;   // adds and subs are the loader's; else epoch holds
    unsigned long long adds, subs;
    unsigned epoch;
    size_t count;
    Search objects[kMaxKnown];
};
Known gKnown;
std::atomic<bool> gKnownBusy{false};

bool hasCounts(size_t size) {
    return size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof(unsigned long long);
}

int readCounts(struct dl_phdr_info *info, size_t size, void *data) {
    unsigned long long *counts = static_cast<unsigned long long *>(data);
    if (hasCounts(size)) {
        counts[0] = info->dlpi_adds;
        counts[1] = info->dlpi_subs;
    }
    return 1;
}

int record(struct dl_phdr_info *info, size_t size, void *) {
    if (gKnown.count == 0) {
        gKnown.valid = true;
        gKnown.counted = hasCounts(size);
        gKnown.epoch = loaderListEpoch();
        if (gKnown.counted) {
            gKnown.adds = info->dlpi_adds;
            gKnown.subs = info->dlpi_subs;
        }
    }
    if (info->dlpi_phnum == 0) return 0;
    if (gKnown.count == kMaxKnown) {
        gKnown.complete = false;
        return 1;
    }
    Search &s = gKnown.objects[gKnown.count++];
    s = Search{lowestMapping(info), nullptr, 0};
    findNote(info, &s);
    return 0;
}

/* The table, made again when an object came or went since it was made. */
const Known *knownObjects() {
    if (loaderLockAvoided()) {
        if (gKnown.valid && !gKnown.counted && gKnown.epoch == loaderListEpoch()) return &gKnown;
    } else {
        unsigned long long counts[2] = {~0ULL, ~0ULL};
        dl_iterate_phdr(readCounts, counts);
        if (gKnown.valid && gKnown.counted && counts[0] == gKnown.adds && counts[1] == gKnown.subs) return &gKnown;
    }
    gKnown.valid = false;
    gKnown.complete = true;
    gKnown.count = 0;
    forEachLoadedObject(record, nullptr);
    return gKnown.valid ? &gKnown : nullptr;
}

}  // namespace

bool buildIdText(const unsigned char *id, size_t length, char *hex, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    if (size < 2 * length + 1) return false;
    for (size_t i = 0; i < length; i++) {
        hex[2 * i] = kDigits[id[i] >> 4];
        hex[2 * i + 1] = kDigits[id[i] & 0xF];
    }
    hex[2 * length] = '\0';
    return true;
}

bool loadedBuildId(uintptr_t base, char *hex, size_t size) {
    if (!gKnownBusy.exchange(true, std::memory_order_acquire)) {
        const Known *known = knownObjects();
        const Search *found = nullptr;
        bool searched = known != nullptr && known->complete;
        for (size_t i = 0; known != nullptr && i < known->count && found == nullptr; i++)
            if (known->objects[i].base == base) found = &known->objects[i];
        bool ok = found != nullptr && found->id != nullptr && buildIdText(found->id, found->length, hex, size);
        gKnownBusy.store(false, std::memory_order_release);
        if (found != nullptr || searched) return ok;
    }
    Search s = {base, nullptr, 0};
    forEachLoadedObject(visit, &s);
    return s.id != nullptr && buildIdText(s.id, s.length, hex, size);
}

}  // namespace zdiag
