// The functions of a unit as far as a look-up read it: where a walk to an address starts instead of at the unit's first entry.
#include <string.h>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/unit_entries.h"
#include "platform/imagehlp/dwarf/unit_reader.h"

namespace zdiag::imagehlp {
namespace {

constexpr size_t kFirstCapacity = 256;

struct Hull {
    uint64_t low = UINT64_MAX, high = 0, address;
    size_t ranges = 0;
    bool holds = false;
};

}  // namespace

void UnitReader::forgetScans() {
    if (scans_ == nullptr) return;
    for (size_t i = 0; i < kScans; i++) {
        Scan &s = scans_[i];
        Candidate *keep = s.candidates;
        size_t capacity = s.capacity;
        s = Scan{};
        s.candidates = keep;
        s.capacity = capacity;
    }
}

/* The slot of `unit`'s scan; a new one starts at `first`, the entry after
** the unit's own, in place of the one used longest ago. */
UnitReader::Scan &UnitReader::scanOf(const Unit &unit, const uint8_t *first, bool children) {
    lookUps_++;
    Scan *oldest = &scans_[0];
    for (size_t i = 0; i < kScans; i++) {
        Scan &s = scans_[i];
        if (s.unit == unit.start) {
            s.used = lookUps_;
            return s;
        }
        if (s.used < oldest->used) oldest = &s;
    }
    Candidate *keep = oldest->candidates;
    size_t capacity = oldest->capacity;
    *oldest = Scan{};
    oldest->candidates = keep;
    oldest->capacity = capacity;
    oldest->unit = unit.start;
    oldest->resume = static_cast<size_t>(first - info_.data);
    oldest->depth = children ? 1 : 0;
    oldest->used = lookUps_;
    return *oldest;
}

bool UnitReader::add(Scan &scan, const Candidate &candidate) {
    if (scan.count == scan.capacity) {
        size_t capacity = scan.capacity == 0 ? kFirstCapacity : scan.capacity * 2;
        auto *grown = static_cast<Candidate *>(mapBlock(capacity * sizeof(Candidate)));
        if (grown == nullptr) return false;
        if (scan.count > 0) memcpy(static_cast<void *>(grown), scan.candidates, scan.count * sizeof(Candidate));
        unmapBlock(scan.candidates, scan.capacity * sizeof(Candidate));
        scan.candidates = grown;
        scan.capacity = capacity;
    }
    scan.candidates[scan.count++] = candidate;
    return true;
}

bool UnitReader::candidateAt(Scan &scan, const Unit &unit, uint64_t address, const Candidate **found) {
    *found = nullptr;
    size_t budget = kRangeBudget;
    for (size_t i = 0; i < scan.count; i++) {
        const Candidate &c = scan.candidates[i];
        if (address < c.low || address >= c.high) continue;
        if (c.oneRange) {
            *found = &c;
            return true;
        }
        // Between the bounds of a list: the list tells.
        Entry e;
        const uint8_t *next;
        if (!entry(unit, info_.data + c.entry, &e, &next)) return false;
        if (covers(unit, e, address, &budget)) {
            *found = &c;
            return true;
        }
        if (budget == 0) return false;
    }
    return readOn(scan, unit, address, found) || (scan.done && scan.closed);
}

/* The walk over the unit's tree, as far as the first candidate that holds
** `address`, adding every candidate it meets. Children of candidates a
** walk steps over when they do not hold the address are stepped over
** always: one that holds it is met before any of its children. */
bool UnitReader::readOn(Scan &scan, const Unit &unit, uint64_t address, const Candidate **found) {
    const uint8_t *end = info_.data + unit.end;
    const uint8_t *at = info_.data + scan.resume;
    size_t budget = kRangeBudget;
    Entry e;
    while (!scan.done && !scan.stuck) {
        if (scan.depth <= 0 || at >= end) {
            scan.done = true;
            scan.closed = scan.depth == 0;
            break;
        }
        const uint8_t *here = at;
        if (!entry(unit, here, &e, &at)) {
            scan.stuck = true;
            break;
        }
        if (e.tag == 0) {
            scan.depth--;
            if (scan.skipFrom != 0 && scan.depth < scan.skipFrom) scan.skipFrom = 0;
            scan.resume = static_cast<size_t>(at - info_.data);
            continue;
        }
        bool holds = false;
        if (scan.skipFrom == 0 && e.function()) {
            Hull hull;
            hull.address = address;
            eachRange(unit, e, &budget, [](void *data, uint64_t low, uint64_t high) {
                Hull *h = static_cast<Hull *>(data);
                if (low < high) {
                    h->low = low < h->low ? low : h->low;
                    h->high = high > h->high ? high : h->high;
                    h->ranges++;
                    h->holds = h->holds || (low <= h->address && h->address < high);
                }
                return false;
            }, &hull);
            if (budget == 0 || (hull.ranges > 0 && !add(scan, Candidate{hull.low, hull.high,
                                                                         static_cast<size_t>(here - info_.data),
                                                                         scan.depth, hull.ranges == 1}))) {
                scan.stuck = true;
                break;
            }
            holds = hull.holds;
            if (e.childrenStepped(unit)) {
                if (e.sibling != 0 && e.sibling > static_cast<size_t>(here - info_.data)) {
                    at = info_.data + e.sibling;
                    scan.resume = e.sibling;
                    if (!holds) continue;
                    *found = &scan.candidates[scan.count - 1];
                    return true;
                }
                scan.skipFrom = scan.depth + 1;
            }
        }
        if (e.children && ++scan.depth > kMaxDepth) scan.stuck = true;
        scan.resume = static_cast<size_t>(at - info_.data);
        if (holds) {
            *found = &scan.candidates[scan.count - 1];
            return true;
        }
    }
    return false;
}

}  // namespace zdiag::imagehlp
