// Anonymous mappings handed out in pieces, released all at once.
#include "platform/imagehlp/arena/map_arena.h"

#include <stdint.h>
#include <sys/mman.h>

#include "platform/imagehlp/arena/address_reserve.h"

namespace zdiag::imagehlp {

// Cuts small pieces from larger mappings obtained through mapPages, without using the heap. Each
// chunk begins with its own header, linked to the chunk made before it. Pieces come from the
// newest chunk and are not freed singly: release unmaps every chunk, ending all of them together.
struct MapArena::Chunk {
    Chunk *next;
    size_t size;
    size_t used;
};

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kAlign = 16;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void *mapBlock(size_t size) {
    if (size == 0) size = 1;
    void *p = mapPages(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmapBlock(void *block, size_t size) {
    // Zero becomes 1 as in mapBlock, so both calls cover the same length.
    if (block != nullptr) unmapPages(block, size == 0 ? 1 : size);
}

void *MapArena::take(size_t size) {
    size = roundUp(size == 0 ? 1 : size, kAlign);
    size_t header = roundUp(sizeof(Chunk), kAlign);
    Chunk *c = chunks_;
    if (c == nullptr || c->size - c->used < size) {
        // With a 32-byte header, a request of 65536 needs 65568 bytes and gets a chunk of 131072.
        size_t bytes = roundUp(header + size, kChunk);
        void *p = mapBlock(bytes);
        if (p == nullptr) return nullptr;
        c = static_cast<Chunk *>(p);
        c->next = chunks_;
        c->size = bytes;
        c->used = header;
        chunks_ = c;
    }
    void *piece = reinterpret_cast<char *>(c) + c->used;
    c->used += size;
    return piece;
}

void MapArena::release() {
    while (chunks_ != nullptr) {
        // The link lies inside the chunk, so it is read before the unmapping.
        Chunk *next = chunks_->next;
        unmapBlock(chunks_, chunks_->size);
        chunks_ = next;
    }
}

}  // namespace zdiag::imagehlp
