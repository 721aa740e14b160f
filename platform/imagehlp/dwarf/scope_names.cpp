// Qualified names of DWARF entries, made without heap memory for the crash thread's reports.
#include "platform/imagehlp/dwarf/scope_names.h"

#include <string.h>

#include "platform/imagehlp/arena/map_arena.h"

namespace zdiag::imagehlp {
namespace {

enum : uint32_t {
    kTagClass = 0x02,
    kTagStructure = 0x13,
    kTagUnion = 0x17,
    kTagCompileUnit = 0x11,
    kTagNamespace = 0x39,
    kTagPartialUnit = 0x3c,
};

// A few hundred distinct names fill a report's frames; templates of the
// standard library make each some hundred bytes.
constexpr size_t kTextBytes = 256 * 1024;
constexpr size_t kSlots = 4096;
// One qualified name at most; a longer one is left as the entry has it.
constexpr size_t kMaxName = 4096;
// Scopes nested deeper are not told.
constexpr size_t kMaxDepth = 64;
// Entries one walk reads: units without sibling links (clang's) are read
// entry by entry as far as the target.
constexpr size_t kWalkSteps = size_t{1} << 20;

uint64_t hashOf(const char *text, size_t length) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; i++) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    return h;
}

const char *scopeText(uint32_t tag, const char *name) {
    if (name != nullptr && name[0] != '\0') return name;
    switch (tag) {
    case kTagNamespace: return "(anonymous namespace)";
    case kTagClass: return "(anonymous class)";
    case kTagUnion: return "(anonymous union)";
    default: return "(anonymous struct)";
    }
}

}  // namespace

NamePool::~NamePool() {
    if (text_ != nullptr) unmapBlock(text_, kTextBytes + kSlots * sizeof(uint32_t));
}

bool NamePool::holds(const char *text) const {
    return text_ != nullptr && text >= text_ && text < text_ + used_;
}

void NamePool::clear() {
    if (slots_ != nullptr && kept_ != 0) memset(slots_, 0, kSlots * sizeof(uint32_t));
    used_ = kept_ = 0;
}

const char *NamePool::keep(const char *const *pieces, size_t count) {
    if (text_ == nullptr && !failed_) {
        void *block = mapBlock(kTextBytes + kSlots * sizeof(uint32_t));
        failed_ = block == nullptr;
        text_ = static_cast<char *>(block);
        if (text_ != nullptr) slots_ = reinterpret_cast<uint32_t *>(text_ + kTextBytes);
    }
    if (text_ == nullptr) return nullptr;
    // Made in the free space first; kept only when no copy is there yet.
    char *out = text_ + used_;
    size_t room = kTextBytes - used_, length = 0;
    for (size_t i = 0; i < count; i++) {
        size_t n = strlen(pieces[i]);
        if (n >= room - length || length + n >= kMaxName) return nullptr;
        memcpy(out + length, pieces[i], n);
        length += n;
    }
    out[length] = '\0';
    uint64_t h = hashOf(out, length);
    for (size_t probe = 0; probe < kSlots; probe++) {
        uint32_t &slot = slots_[(h + probe) % kSlots];
        if (slot == 0) {
            // A table fuller than three quarters is slow to miss in.
            if (kept_ >= kSlots / 4 * 3) return nullptr;
            slot = static_cast<uint32_t>(used_ + 1);
            used_ += length + 1;
            kept_++;
            return out;
        }
        const char *known = text_ + slot - 1;
        if (strncmp(known, out, length + 1) == 0) return known;
    }
    return nullptr;
}

const char *qualifiedName(ReadScopeStep read, const void *context, size_t root, size_t end, size_t target,
                          const char *name, NamePool *pool) {
    if (name == nullptr || target <= root || target >= end) return name;
    struct Scope {
        uint32_t tag;
        const char *name;
    };
    Scope stack[kMaxDepth];
    size_t depth = 0;
    size_t at = root;
    for (size_t steps = 0; at != target; steps++) {
        ScopeStep s;
        if (at > target || steps == kWalkSteps || !read(context, at, &s) || s.next <= at) return name;
        if (s.tag == 0) {
            if (depth == 0) return name;
            depth--;
        } else if (s.children) {
            if (s.sibling > at && s.sibling <= target) {
                at = s.sibling;  // nothing of it holds the target
                continue;
            }
            if (depth == kMaxDepth) return name;
            stack[depth++] = Scope{s.tag, s.name};
        }
        at = s.next;
    }
    const char *pieces[2 * kMaxDepth + 1];
    size_t count = 0;
    for (size_t i = 0; i < depth; i++) {
        uint32_t tag = stack[i].tag;
        if (tag == kTagCompileUnit || tag == kTagPartialUnit) continue;
        // Inside a function (a lambda's class, a local one) the name stays
        // as the entry has it, as debuggers show it.
        if (tag != kTagNamespace && tag != kTagClass && tag != kTagStructure && tag != kTagUnion) return name;
        pieces[count++] = scopeText(tag, stack[i].name);
        pieces[count++] = "::";
    }
    if (count == 0) return name;
    pieces[count++] = name;
    const char *kept = pool->keep(pieces, count);
    return kept != nullptr ? kept : name;
}

}  // namespace zdiag::imagehlp
