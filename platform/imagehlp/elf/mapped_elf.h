// An ELF file mapped read-only, its sections found by name and inflated when compressed.
#ifndef ZDIAG_IMAGEHLP_MAPPED_ELF_H
#define ZDIAG_IMAGEHLP_MAPPED_ELF_H

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/imagehlp/arena/map_arena.h"

namespace zdiag::imagehlp {

struct Bytes {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

class MappedElf;
}  // namespace zdiag::imagehlp
struct z_stream_s;
namespace zdiag::imagehlp {

// A section read in order, inflated (zlib) only as far as asked when it is
// compressed: into one mapping of its whole size, whose contents stay
// where they are. zlib's memory comes from the arena given.
class SectionStream {
public:
    // False when the section cannot be had (another compression).
    bool open(const MappedElf &elf, const ElfW(Shdr) &sh, MapArena *arena);
    const uint8_t *data() const { return out_; }
    size_t size() const { return size_; }
    size_t ready() const { return ready_; }
    // Makes at least `bytes` (or all) ready; false when the stream is damaged.
    bool ensure(size_t bytes);

private:
    ::z_stream_s *z_ = nullptr;
    uint8_t *out_ = nullptr;
    size_t size_ = 0, ready_ = 0;
    bool failed_ = false;
};

class MappedElf {
public:
    MappedElf() = default;
    ~MappedElf();
    MappedElf(const MappedElf &) = delete;
    MappedElf &operator=(const MappedElf &) = delete;

    // Maps `path` (an absolute name of a regular file, opened without
    // blocking) and checks its section headers. False when it is no
    // 64-bit ELF file of this machine's byte order.
    bool map(const char *path);
    // The same checks for an ELF file already in memory (8-byte aligned),
    // which stays the caller's and must outlive this.
    bool view(const uint8_t *data, size_t size);
    bool mapped() const { return data_ != nullptr; }

    // The header of the section named `name` that has contents; null when none.
    const ElfW(Shdr) *section(const char *name) const;
    // The first section of type `type`.
    const ElfW(Shdr) *sectionOfType(uint32_t type) const;
    const ElfW(Shdr) *sectionAt(size_t index) const { return index < count_ ? &headers_[index] : nullptr; }
    // The program headers, checked to lie inside the file; null (and a
    // count of 0) when there are none that do.
    const ElfW(Phdr) *programHeaders(size_t *count) const;

    // The size of the section's contents once inflated.
    size_t contentSize(const ElfW(Shdr) &sh) const;
    // The section's contents as stored, checked to lie inside the file.
    bool stored(const ElfW(Shdr) &sh, Bytes *out) const;

private:
    bool adopt(const uint8_t *data, size_t size);

    const uint8_t *data_ = nullptr;
    bool owned_ = false;
    size_t size_ = 0;
    const ElfW(Shdr) *headers_ = nullptr;
    size_t count_ = 0;
    Bytes names_;
};

}  // namespace zdiag::imagehlp

#endif
