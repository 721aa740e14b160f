// The .xz stream decoder over liblzma's one-call functions, its memory from an arena.
#include "platform/imagehlp/elf/xz_block.h"

#include <lzma.h>
#include <stdint.h>

#include "platform/imagehlp/arena/map_arena.h"

namespace zdiag::imagehlp {
namespace {

/* The largest preset's dictionary (64 MiB) and the decoder's state. Only
** the pages the dictionary is written to are ever touched. */
constexpr uint64_t kDecoderMemory = 72 << 20;
// An index of one block per MiB of the largest stream taken needs far less.
constexpr uint64_t kIndexMemory = 1 << 20;

void *arenaAlloc(void *opaque, size_t items, size_t size) {
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    return static_cast<MapArena *>(opaque)->take(items * size);
}

void arenaFree(void *, void *) {}

/* The unpacked size the stream's index gives; 0 when it cannot be read.
** The decoder checks the blocks against the index, so no stream unpacks
** to more than this. */
uint64_t indexedSize(Bytes packed, const lzma_allocator *allocator) {
    if (packed.size < 2 * LZMA_STREAM_HEADER_SIZE) return 0;
    lzma_stream_flags header, footer;
    if (lzma_stream_header_decode(&header, packed.data) != LZMA_OK ||
        lzma_stream_footer_decode(&footer, packed.data + packed.size - LZMA_STREAM_HEADER_SIZE) != LZMA_OK ||
        lzma_stream_flags_compare(&header, &footer) != LZMA_OK ||
        footer.backward_size > packed.size - 2 * LZMA_STREAM_HEADER_SIZE)
        return 0;
    size_t indexSize = static_cast<size_t>(footer.backward_size);
    const uint8_t *at = packed.data + packed.size - LZMA_STREAM_HEADER_SIZE - indexSize;
    lzma_index *index = nullptr;
    uint64_t memory = kIndexMemory;
    size_t pos = 0;
    if (lzma_index_buffer_decode(&index, &memory, allocator, at, &pos, indexSize) != LZMA_OK) return 0;
    uint64_t size = lzma_index_stream_count(index) == 1 ? lzma_index_uncompressed_size(index) : 0;
    lzma_index_end(index, allocator);
    return size;
}

}  // namespace

bool unpackXz(Bytes packed, size_t limit, Bytes *out) {
    *out = Bytes{};
    MapArena arena;
    const lzma_allocator allocator = {arenaAlloc, arenaFree, &arena};
    uint64_t size = indexedSize(packed, &allocator);
    if (size == 0 || size > limit) return false;
    uint8_t *block = static_cast<uint8_t *>(mapBlock(static_cast<size_t>(size)));
    if (block == nullptr) return false;
    uint64_t memory = kDecoderMemory;
    size_t inPos = 0, outPos = 0;
    lzma_ret rc = lzma_stream_buffer_decode(&memory, 0, &allocator, packed.data, &inPos, packed.size, block, &outPos,
                                            static_cast<size_t>(size));
    if (rc != LZMA_OK || outPos != size || inPos != packed.size) {
        unmapBlock(block, static_cast<size_t>(size));
        return false;
    }
    *out = Bytes{block, static_cast<size_t>(size)};
    return true;
}

}  // namespace zdiag::imagehlp
