// Qualified names of DWARF entries: the scopes around an entry, found by a walk from its unit's start, in front of its name.
#ifndef ZDIAG_IMAGEHLP_SCOPE_NAMES_H
#define ZDIAG_IMAGEHLP_SCOPE_NAMES_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag::imagehlp {

// What the walk needs of one entry. Offsets are of .debug_info.
struct ScopeStep {
    uint32_t tag = 0;  // 0: the end of a list of children
    bool children = false;
    const char *name = nullptr;
    size_t sibling = 0;  // the next entry at the same depth; 0: not told
    size_t next = 0;     // right past the entry
};

// Reads the entry at `offset`; false when it cannot.
using ReadScopeStep = bool (*)(const void *context, size_t offset, ScopeStep *out);

/* Texts made once and kept as long as the pool, each only once: the names
** a reader hands out stay valid while it lives, and a steady dump asks
** for the same few again and again. Its memory is one mapping of its own,
** made at the first name; when that is full no more names are made. */
class NamePool {
public:
    NamePool() = default;
    ~NamePool();
    NamePool(const NamePool &) = delete;
    NamePool &operator=(const NamePool &) = delete;

    // The pool's copy of the `count` pieces joined; null when it has no room.
    const char *keep(const char *const *pieces, size_t count);
    // `text` is one the pool made.
    bool holds(const char *text) const;
    // Forgets every text, for a reader opened on other sections.
    void clear();

private:
    char *text_ = nullptr;
    uint32_t *slots_ = nullptr;  // offsets in text_ plus one, by hash; 0: free
    size_t used_ = 0, kept_ = 0;
    bool failed_ = false;
};

/* `name` with the scopes around the entry at `target` in front, as C++
** writes them ("std::sort<...>", "(anonymous namespace)::helper"). The
** walk runs from the unit's first entry at `root` to `target`, stepping
** over each subtree that ends before it. `name` itself when the entry has
** no such scope, lies inside a function (its name is local there), or the
** walk or the pool cannot tell. */
const char *qualifiedName(ReadScopeStep read, const void *context, size_t root, size_t end, size_t target,
                          const char *name, NamePool *pool);

}  // namespace zdiag::imagehlp

#endif
