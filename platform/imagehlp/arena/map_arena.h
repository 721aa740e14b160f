// A bump allocator over anonymous mappings, for readers that must not take heap memory.
#ifndef ZDIAG_IMAGEHLP_MAP_ARENA_H
#define ZDIAG_IMAGEHLP_MAP_ARENA_H

#include <stddef.h>

namespace zdiag::imagehlp {

// Memory handed out lives until release(); nothing is freed on its own.
// Each piece is 16-byte aligned. Async-signal-safe (mmap and munmap only).
class MapArena {
public:
    MapArena() = default;
    ~MapArena() { release(); }
    MapArena(const MapArena &) = delete;
    MapArena &operator=(const MapArena &) = delete;

    // Zeroed memory of `size` bytes; null when the system has none.
    void *take(size_t size);
    // Unmaps everything taken.
    void release();

private:
    struct Chunk;
    Chunk *chunks_ = nullptr;
};

// A mapping of its own for one large block (an inflated section);
// null when the system has none.
void *mapBlock(size_t size);
void unmapBlock(void *block, size_t size);

}  // namespace zdiag::imagehlp

#endif
