// Entries that a reference by section offset finds in another unit, as link-time optimisation writes them, or in a supplementary file.
#include <string.h>

#include <algorithm>
#include <utility>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/unit_entries.h"
#include "platform/imagehlp/dwarf/unit_reader.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {

bool UnitReader::entryAt(const Unit &unit, size_t offset, Entry *out, const uint8_t **next) const {
    if (offset > unit.start && offset < unit.end) return entry(unit, info_.data + offset, out, next);
    // The look-up holds the owner word, and the walked unit's
    // abbreviations are swapped back before this returns.
    return const_cast<UnitReader *>(this)->foreignEntry(offset, out, next);
}

/* The other unit's abbreviations take the place of the walked unit's
** while its entry is read, each kept for the next reference. */
bool UnitReader::foreignEntry(size_t offset, Entry *out, const uint8_t **next, const char **name, int depth) {
    if (inForeign_) return false;
    if (foreignAbbrevs_ == nullptr) foreignAbbrevs_ = static_cast<Abbrev *>(mapBlock((kMaxCode + 1) * sizeof(Abbrev)));
    if (foreignAbbrevs_ == nullptr || offset >= info_.size) return false;
    if ((offset < foreignStart_ || offset >= foreignEnd_) && !unitHolding(offset, &foreignStart_, &foreignEnd_))
        return false;
    auto swapTables = [this] {
        std::swap(abbrevs_, foreignAbbrevs_);
        std::swap(abbrevOffset_, foreignAbbrevOffset_);
        std::swap(highestCode_, foreignHighest_);
        std::swap(forms_, foreignForms_);
        std::swap(formCount_, foreignFormCount_);
        std::swap(formCapacity_, foreignFormCapacity_);
    };
    swapTables();
    Unit unit;
    Entry root;
    const uint8_t *first;
    bool found = unitAt(foreignStart_, &unit, &root, &first) && info_.data + offset >= first &&
                 entry(unit, info_.data + offset, out, next);
    if (found && name != nullptr) {
        // Refers on from there: within that unit, or to the supplementary
        // file; a third unit's tables would take the place of this one's.
        inForeign_ = true;
        out->origin = 0;
        *name = nameOf(unit, *out, offset, depth);
        inForeign_ = false;
    }
    swapTables();
    return found;
}

const char *UnitReader::foreignName(size_t offset, int depth) {
    if (inForeign_) return nullptr;
    Entry e;
    const uint8_t *next;
    const char *name = nullptr;
    return foreignEntry(offset, &e, &next, &name, depth) ? name : nullptr;
}

bool UnitReader::unitHolding(size_t offset, size_t *start, size_t *end) {
    // Units lie one after another from the section's start.
    size_t at = 0, next = 0, header;
    uint8_t offsetSize;
    for (;; at = next) {
        if (at >= info_.size || !infoThrough(at + std::min<size_t>(12, info_.size - at)) ||
            !unitExtent(info_, at, &next, &header, &offsetSize))
            return false;
        if (offset < next) break;
    }
    *start = at;
    *end = next;
    return true;
}

const char *UnitReader::nameAt(size_t offset) {
    OwnerEntry held = enterOwnerWord(owner_);
    if (held == OwnerEntry::Failed) return nullptr;
    const char *name = nullptr;
    size_t start, end;
    Unit unit;
    Entry root, e;
    const uint8_t *first, *next;
    if (load() && unitHolding(offset, &start, &end) && unitAt(start, &unit, &root, &first) &&
        info_.data + offset >= first && entry(unit, info_.data + offset, &e, &next)) {
        // As for a reference within the file: an abstract instance's own origin is not followed.
        e.origin = 0;
        name = nameOf(unit, e, offset, 0);
    }
    leaveOwnerWord(owner_, held);
    return name;
}

Bytes UnitReader::strings() {
    OwnerEntry held = enterOwnerWord(owner_);
    if (held == OwnerEntry::Failed) return Bytes{};
    Bytes str = load() ? str_ : Bytes{};
    leaveOwnerWord(owner_, held);
    return str;
}

}  // namespace zdiag::imagehlp
