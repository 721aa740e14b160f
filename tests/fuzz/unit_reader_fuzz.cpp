// Fuzz target: the reader of DWARF by units over arbitrary section contents and addresses.
//
// The input is an address (8 bytes, little-endian), then .debug_aranges,
// .debug_abbrev, .debug_info, .debug_rnglists, .debug_str,
// .debug_line_str, .debug_ranges, .debug_addr and .debug_str_offsets, then
// a supplementary file's .debug_info, .debug_abbrev and .debug_str, each
// as a 2-byte length and its bytes (the input's end cuts the last one
// short; missing ones are empty; without the supplementary .debug_info
// there is no supplementary file). Each section is
// copied into an allocation of its exact size. The address given is looked
// up, and so are the starts, middles and ends of the first ranges that
// .debug_aranges lists; each also by a reader opened anew for it. The
// seeds are the sections of the inline, DWARF
// and lines fixtures (objcopy --dump-section), the inline fixture built by
// clang (index forms, no .debug_aranges) and as DWARF 4, one crafted unit
// whose entries use every form and range list entry the reader reads, and
// one crafted DWARF 5 unit of the index forms (strx1 to strx4, addrx to
// addrx3, rnglistx, an indirect form, a section-offset reference) through
// its bases, with range lists of every indexed entry and no .debug_aranges,
// and a gcc-built C++ unit whose inlined calls have no linkage names and
// lie in nested scopes (a namespace, a class template and a class in it,
// an anonymous namespace and a union), and a unit dwz moved the common
// entries of into a supplementary file (GNU forms: ref_alt, strp_alt, an
// imported partial unit).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/imagehlp/dwarf/unit_reader.h"

using namespace zdiag::imagehlp;

namespace {

struct Section {
    uint8_t *data = nullptr;
    size_t size = 0;
    Section() = default;
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
    ~Section() { free(data); }
    Bytes bytes() const { return Bytes{data, size}; }
    bool holds(const char *p) const {
        auto *u = reinterpret_cast<const uint8_t *>(p);
        return data != nullptr && u >= data && u < data + size && memchr(u, 0, static_cast<size_t>(data + size - u));
    }
};

uint64_t word(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    memcpy(&v, p, n);
    return v;
}

/* Starts, middles and ends of the first tuples of the first set of
** address ranges, read as a well-formed one would be. */
size_t rangeAddresses(const Section &aranges, uint64_t *out, size_t max) {
    size_t n = 0;
    for (size_t at = 16; at + 16 <= aranges.size && n + 3 <= max; at += 16) {
        uint64_t start = word(aranges.data + at, 8), size = word(aranges.data + at + 8, 8);
        if (size == 0) continue;
        out[n++] = start;
        out[n++] = start + size / 2;
        out[n++] = start + size - 1;
    }
    return n;
}

// Names by their text: each reader makes its scoped names in a pool of its own.
bool sameName(const char *a, const char *b) { return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0); }

/* `kept` may be the bare name where `fresh` is qualified: the kept
** reader's pool of qualified names can run out of room within one input. */
bool sameOrBare(const char *kept, const char *fresh) {
    if (sameName(kept, fresh)) return true;
    if (kept == nullptr || fresh == nullptr) return false;
    size_t k = strlen(kept), f = strlen(fresh);
    return f > k + 2 && strcmp(fresh + f - k, kept) == 0 && memcmp(fresh + f - k - 2, "::", 2) == 0;
}

bool sameChain(const FunctionChain &a, const FunctionChain &b, bool (*same)(const char *, const char *) = sameName) {
    if (a.count != b.count || a.lineProgram != b.lineProgram) return false;
    for (size_t k = 0; k < a.count; k++)
        if (!same(a.name[k], b.name[k]) || a.callLine[k] != b.callLine[k] || a.callFile[k] != b.callFile[k])
            return false;
    return true;
}

struct Texts {
    const Section &info, &str, &lineStr, &supInfo, &supStr;
    bool hold(const char *p) const {
        return info.holds(p) || str.holds(p) || lineStr.holds(p) || supInfo.holds(p) || supStr.holds(p);
    }
};

void lookUp(UnitReader &reader, UnitReader &fresh, const UnitSections &sections, uint64_t address,
            const Texts &texts) {
    FunctionChain chain, again;
    bool known = reader.functionsAt(address, &chain);
    // What the reader kept of the look-ups before does not change an
    // answer: one that read nothing before gives the same, where it can
    // tell (the range lists it reads in one look-up may run out sooner).
    if (known && fresh.open(sections) && fresh.functionsAt(address, &again) &&
        !sameChain(chain, again, sameOrBare))
        abort();
    reader.hasUnitAt(address);
    if (const char *dir = reader.compDirOf(chain.lineProgram)) {
        if (!texts.hold(dir)) abort();
    }
    if (!known) return;
    if (chain.count > FunctionChain::kMax) abort();
    for (size_t k = 0; k < chain.count; k++) {
        const char *name = chain.name[k];
        // A name is a terminated text of one of the sections, or one the
        // reader made of such texts and its scopes.
        if (name != nullptr && !texts.hold(name) && !reader.madeName(name)) abort();
    }
    // The second answer comes from what the reader kept.
    if (!reader.functionsAt(address, &again) || !sameChain(chain, again)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static UnitReader *reader = new UnitReader, *fresh = new UnitReader, *sup = new UnitReader;
    if (size < 8) return 0;
    uint64_t address = word(data, 8);
    data += 8;
    size -= 8;
    Section sections[12];
    for (Section &s : sections) {
        if (size < 2) break;
        size_t length = static_cast<size_t>(word(data, 2));
        data += 2;
        size -= 2;
        if (length > size) length = size;
        s.data = static_cast<uint8_t *>(malloc(length));
        s.size = length;
        if (length > 0) memcpy(s.data, data, length);
        data += length;
        size -= length;
    }
    const Section &aranges = sections[0], &abbrev = sections[1], &info = sections[2], &rnglists = sections[3],
                  &str = sections[4], &lineStr = sections[5];
    UnitSections given{info.bytes(), abbrev.bytes(), aranges.bytes(), rnglists.bytes(), str.bytes(),
                       lineStr.bytes(), sections[6].bytes(), sections[7].bytes(), sections[8].bytes()};
    const Section &supInfo = sections[9], &supStr = sections[11];
    UnitSections supplement{supInfo.bytes(), sections[10].bytes(), {}, {}, supStr.bytes(), {}, {}, {}, {}};
    UnitReader *withSup = supInfo.size > 0 && sup->open(supplement) ? sup : nullptr;
    reader->setSupplement(withSup);
    fresh->setSupplement(withSup);
    if (!reader->open(given)) return 0;
    uint64_t addresses[1 + 24] = {address};
    size_t count = 1 + rangeAddresses(aranges, addresses + 1, 24);
    Texts texts{info, str, lineStr, supInfo, supStr};
    for (size_t i = 0; i < count; i++) lookUp(*reader, *fresh, given, addresses[i], texts);
    return 0;
}
