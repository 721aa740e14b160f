// Entries that a reference by section offset finds in another unit, as link-time optimisation writes them.
#include <string.h>

#include <algorithm>
#include <utility>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/unit_entries.h"
#include "platform/imagehlp/dwarf/unit_reader.h"

namespace zdiag::imagehlp {

bool UnitReader::entryAt(const Unit &unit, size_t offset, Entry *out, const uint8_t **next) const {
    if (offset > unit.start && offset < unit.end) return entry(unit, info_.data + offset, out, next);
    // The look-up holds the owner word, and the walked unit's
    // abbreviations are swapped back before this returns.
    return const_cast<UnitReader *>(this)->foreignEntry(offset, out, next);
}

/* The other unit's abbreviations take the place of the walked unit's
** while its entry is read, each kept for the next reference. */
bool UnitReader::foreignEntry(size_t offset, Entry *out, const uint8_t **next) {
    if (foreignAbbrevs_ == nullptr) foreignAbbrevs_ = static_cast<Abbrev *>(mapBlock((kMaxCode + 1) * sizeof(Abbrev)));
    if (foreignAbbrevs_ == nullptr || offset >= info_.size) return false;
    if (offset < foreignStart_ || offset >= foreignEnd_) {
        // Units lie one after another from the section's start.
        size_t start = 0, end = 0, header;
        uint8_t offsetSize;
        for (;; start = end) {
            if (start >= info_.size || !infoThrough(start + std::min<size_t>(12, info_.size - start)) ||
                !unitExtent(info_, start, &end, &header, &offsetSize))
                return false;
            if (offset < end) break;
        }
        foreignStart_ = start;
        foreignEnd_ = end;
    }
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
    swapTables();
    return found;
}

}  // namespace zdiag::imagehlp
