// Builds the index of a .debug_frame section in one pass over its entries, and finds an address's FDE in it.
#include "platform/imagehlp/unwind/debug_frame_index.h"

#include <algorithm>

namespace zdiag::imagehlp {
namespace {

// FDEs past this many are left out, as of a damaged section.
constexpr size_t kMaxEntries = size_t{4} << 20;

/* One pass: with `out` null it counts the FDEs, else it fills `out` with
** those it can read. */
size_t scan(const uint8_t *section, size_t size, DebugFrameEntry *out, bool *damaged) {
    const uint8_t *limit = section + size;
    Cursor c{section, limit};
    CieBudget budget{CfiFormat::DebugFrame, 2 * size + 4096};
    size_t n = 0;
    while (c.p < limit && n < kMaxEntries) {
        const uint8_t *entry = c.p;
        if (static_cast<size_t>(limit - c.p) >= 4 && Cursor{c.p, limit}.fixed<uint32_t>() == 0) {
            c.p += 4;  // padding
            continue;
        }
        const uint8_t *end = nullptr;
        bool wide = false;
        if (!entryExtent(c, &end, &wide)) {
            *damaged = true;
            break;
        }
        Cursor body{c.p, end};
        uint64_t id = wide ? body.fixed<uint64_t>() : body.fixed<uint32_t>();
        c.p = end;
        if (!body.ok) {
            *damaged = true;
            continue;
        }
        if (id == (wide ? ~uint64_t{0} : 0xffffffffu)) continue;  // a CIE
        if (out == nullptr) {
            n++;
            continue;
        }
        Cie cie;
        if (id >= size || !budget.read(section + id, limit, 0, &cie)) {
            *damaged = true;
            continue;
        }
        uint64_t begin = body.encoded(cie.fdeEncoding, 0);
        uint64_t range = body.encoded(cie.fdeEncoding & 0x0f, 0);
        // Code that the link discarded keeps its FDE, at address 0 (or
        // the tombstone, all ones).
        if (!body.ok || range == 0 || range > UINT32_MAX || begin == 0 || begin + range < begin) continue;
        out[n++] = DebugFrameEntry{begin, static_cast<uint32_t>(range), static_cast<uint32_t>(entry - section)};
    }
    if (c.p < limit && n == kMaxEntries) *damaged = true;
    return n;
}

}  // namespace

bool buildDebugFrameIndex(const uint8_t *section, size_t size, MapArena *arena, DebugFrameIndex *index) {
    *index = DebugFrameIndex{};
    if (size > kMaxDebugFrameSize) return false;
    bool damaged = false;
    size_t count = scan(section, size, nullptr, &damaged);
    auto *entries = count > 0 ? static_cast<DebugFrameEntry *>(arena->take(count * sizeof(DebugFrameEntry))) : nullptr;
    if (count > 0 && entries == nullptr) return false;
    if (count > 0) {
        damaged = false;
        count = scan(section, size, entries, &damaged);
    }
    std::sort(entries, entries + count,
              [](const DebugFrameEntry &a, const DebugFrameEntry &b) { return a.begin < b.begin; });
    index->section = section;
    index->size = size;
    index->entries = entries;
    index->count = count;
    index->damaged = damaged;
    return true;
}

DebugFrameFind findDebugFrameFde(const DebugFrameIndex &index, uintptr_t pc, uintptr_t bias, Fde *fde) {
    uint64_t at = pc - bias;
    const DebugFrameEntry *first = index.entries, *last = index.entries + index.count;
    const DebugFrameEntry *after =
        std::upper_bound(first, last, at, [](uint64_t a, const DebugFrameEntry &e) { return a < e.begin; });
    if (after == first || at - after[-1].begin >= after[-1].size)
        return index.damaged ? DebugFrameFind::Unreadable : DebugFrameFind::None;
    const uint8_t *entry = index.section + after[-1].offset;
    if (!parseDebugFrameFde(entry, index.section, index.section + index.size, bias, fde) || pc < fde->begin ||
        pc >= fde->end)
        return DebugFrameFind::Damaged;
    return DebugFrameFind::Found;
}

}  // namespace zdiag::imagehlp
