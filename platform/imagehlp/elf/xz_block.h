// Unpacking one whole .xz stream held in memory into a mapping of its own, with bounded memory.
#ifndef ZDIAG_IMAGEHLP_XZ_BLOCK_H
#define ZDIAG_IMAGEHLP_XZ_BLOCK_H

#include <stddef.h>

#include "platform/imagehlp/elf/mapped_elf.h"

namespace zdiag::imagehlp {

// The most an .xz stream is unpacked to; a larger one is refused unread.
constexpr size_t kMaxUnpacked = 64 << 20;

// Unpacks `packed`, one .xz stream (its index says how large it unpacks),
// into a mapping of exactly that size (mapBlock), which the caller gives
// back with unmapBlock(out->data, out->size). The decoder's memory comes
// from mappings released before this returns, never the heap, and is
// limited; nothing is locked. False, with nothing kept, when the stream is
// damaged in any way (its check included), unpacks to more than `limit`
// or needs more memory than is allowed.
bool unpackXz(Bytes packed, size_t limit, Bytes *out);

}  // namespace zdiag::imagehlp

#endif
