// Mapping an ELF file, finding its sections and inflating compressed ones without the heap.
#include "platform/imagehlp/elf/mapped_elf.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/imagehlp/arena/address_reserve.h"
#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/elf/object_file.h"

namespace zdiag::imagehlp {
namespace {

/* zlib's state and window come from the reader's arena. */
voidpf arenaAlloc(voidpf opaque, uInt items, uInt size) {
    // Widened before multiplying, so the product of two 32-bit counts cannot wrap.
    return static_cast<MapArena *>(opaque)->take(static_cast<size_t>(items) * size);
}

// inflateEnd calls this, but the blocks stay with the arena.
void arenaFree(voidpf, voidpf) {}

}  // namespace

// The file must stay mapped while the stream is in use: uncompressed data is served from the
// mapping itself, and compressed input is read from it by later ensure calls. The arena must last
// as long, since it holds the output and zlib's state.
bool SectionStream::open(const MappedElf &elf, const ElfW(Shdr) &sh, MapArena *arena) {
    Bytes raw;
    if (!elf.stored(sh, &raw)) return false;
    if ((sh.sh_flags & SHF_COMPRESSED) == 0) {
        out_ = const_cast<uint8_t *>(raw.data);  // never written: ready from the start
        size_ = ready_ = raw.size;
        return true;
    }
    ElfW(Chdr) ch;
    if (raw.size < sizeof ch) return false;
    memcpy(&ch, raw.data, sizeof ch);
    // zlib counts input and output space in 32 bits, so both sizes must fit.
    if (ch.ch_type != ELFCOMPRESS_ZLIB || ch.ch_size == 0 || ch.ch_size > UINT32_MAX || raw.size > UINT32_MAX)
        return false;
    z_ = static_cast<z_stream *>(arena->take(sizeof(z_stream)));
    out_ = static_cast<uint8_t *>(arena->take(ch.ch_size));
    if (z_ == nullptr || out_ == nullptr) return false;
    z_->zalloc = arenaAlloc;
    z_->zfree = arenaFree;
    z_->opaque = arena;
    if (inflateInit(z_) != Z_OK) return false;
    z_->next_in = const_cast<Bytef *>(raw.data + sizeof ch);
    z_->avail_in = static_cast<uInt>(raw.size - sizeof ch);
    z_->next_out = out_;
    size_ = ch.ch_size;
    return true;
}

bool SectionStream::ensure(size_t bytes) {
    // Steps of 32 KiB at least keep zlib's calls few and inflate little
    // more than the line programs a look-up needs.
    constexpr size_t kStep = 32 * 1024;
    if (bytes > size_) bytes = size_;
    // Answers for an uncompressed section, which has no z_, and for a finished stream, whose zlib
    // state is already ended. Bytes inflated before a failure also remain available.
    if (ready_ >= bytes) return true;
    if (failed_ || z_ == nullptr) return false;
    // With size_ 100000, a request for 10 bytes inflates up to 32768, and one for 40000 after it
    // up to 65536. A goal past the end is cut to size_.
    size_t goal = bytes - ready_ < kStep ? ready_ + kStep : bytes;
    if (goal > size_) goal = size_;
    z_->avail_out = static_cast<uInt>(goal - ready_);
    int rc = inflate(z_, goal == size_ ? Z_FINISH : Z_SYNC_FLUSH);
    ready_ = static_cast<size_t>(z_->next_out - out_);
    bool whole = ready_ == size_;
    // The stream must end exactly at size_: an earlier end falls short of the size its header
    // gave, and a full buffer without an end means the stream is not complete at that size.
    if ((rc != Z_OK && rc != Z_STREAM_END) || (rc == Z_STREAM_END && !whole) || (whole && rc != Z_STREAM_END) ||
        ready_ < bytes) {
        failed_ = true;
        inflateEnd(z_);
        return false;
    }
    if (whole) inflateEnd(z_);
    return true;
}

MappedElf::~MappedElf() {
    if (data_ != nullptr && owned_) unmapPages(const_cast<uint8_t *>(data_), size_);
}

bool MappedElf::map(const char *path) {
    struct stat st;
    int fd = openObjectFile(path, &st);
    if (fd < 0) return false;
    size_t size = static_cast<size_t>(st.st_size);
    // A file too short for an ELF header is treated like a failed mapping, so adopt can read the
    // header straight away.
    void *p = size >= sizeof(ElfW(Ehdr)) ? mapPages(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) return false;
    // adopt clears data_ when it fails, so the destructor leaves these pages alone and they are
    // unmapped below.
    if (adopt(static_cast<const uint8_t *>(p), size)) {
        owned_ = true;
        return true;
    }
    unmapPages(p, size);
    return false;
}

bool MappedElf::view(const uint8_t *data, size_t size) {
    // The reads in place need the alignment a mapping has.
    if (data == nullptr || size < sizeof(ElfW(Ehdr)) || reinterpret_cast<uintptr_t>(data) % alignof(ElfW(Shdr)) != 0)
        return false;
    owned_ = false;
    return adopt(data, size);
}

// Callers have made sure that a whole ELF header is there. data_ and size_ are set before the
// checks because stored works from them.
bool MappedElf::adopt(const uint8_t *data, size_t size) {
    data_ = data;
    size_ = size;
    const ElfW(Ehdr) *eh = reinterpret_cast<const ElfW(Ehdr) *>(data_);
    // e_shoff is held to size before it is subtracted, so the room left cannot wrap. With 1000
    // bytes and e_shoff 872, two 64-byte headers fit. The last test also rules out an empty table.
    bool sound = memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                 eh->e_ident[EI_DATA] == ELFDATA2LSB && eh->e_shentsize == sizeof(ElfW(Shdr)) &&
                 eh->e_shoff % alignof(ElfW(Shdr)) == 0 && eh->e_shoff <= size &&
                 eh->e_shnum <= (size - eh->e_shoff) / sizeof(ElfW(Shdr)) && eh->e_shstrndx < eh->e_shnum;
    if (sound) {
        headers_ = reinterpret_cast<const ElfW(Shdr) *>(data_ + eh->e_shoff);
        count_ = eh->e_shnum;
        sound = stored(headers_[eh->e_shstrndx], &names_);
    }
    if (!sound) {
        data_ = nullptr;
        size_ = 0;
        headers_ = nullptr;
        count_ = 0;
    }
    return sound;
}

const ElfW(Shdr) *MappedElf::section(const char *name) const {
    size_t length = strlen(name);
    for (size_t i = 0; i < count_; i++) {
        const ElfW(Shdr) &sh = headers_[i];
        // The name and its terminator must both lie inside the name table, so length + 1 bytes
        // have to be left.
        if (sh.sh_type == SHT_NOBITS || sh.sh_name >= names_.size || names_.size - sh.sh_name <= length) continue;
        // Comparing the terminator too keeps .debug_line from matching .debug_line_str.
        if (memcmp(names_.data + sh.sh_name, name, length + 1) == 0) return &sh;
    }
    return nullptr;
}

// Unlike section, this does not look at whether the header has contents; the range is checked only
// once stored is called on it.
const ElfW(Shdr) *MappedElf::sectionOfType(uint32_t type) const {
    for (size_t i = 0; i < count_; i++)
        if (headers_[i].sh_type == type) return &headers_[i];
    return nullptr;
}

const ElfW(Phdr) *MappedElf::programHeaders(size_t *count) const {
    *count = 0;
    if (data_ == nullptr) return nullptr;
    const ElfW(Ehdr) *eh = reinterpret_cast<const ElfW(Ehdr) *>(data_);
    // The same bounds as for section headers in adopt, but failing them leaves the file usable,
    // only without program headers.
    if (eh->e_phnum == 0 || eh->e_phentsize != sizeof(ElfW(Phdr)) || eh->e_phoff % alignof(ElfW(Phdr)) != 0 ||
        eh->e_phoff > size_ || eh->e_phnum > (size_ - eh->e_phoff) / sizeof(ElfW(Phdr)))
        return nullptr;
    *count = eh->e_phnum;
    return reinterpret_cast<const ElfW(Phdr) *>(data_ + eh->e_phoff);
}

bool MappedElf::stored(const ElfW(Shdr) &sh, Bytes *out) const {
    // Subtracting avoids a sum that could wrap: in a 100-byte file, offset 90 with size 20 fails
    // because 20 > 10. Offset 100 with size 0 passes and gives empty bytes.
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > size_ || sh.sh_size > size_ - sh.sh_offset) return false;
    out->data = data_ + sh.sh_offset;
    out->size = sh.sh_size;
    return true;
}

size_t MappedElf::contentSize(const ElfW(Shdr) &sh) const {
    Bytes raw;
    if ((sh.sh_flags & SHF_COMPRESSED) == 0 || !stored(sh, &raw) || raw.size < sizeof(ElfW(Chdr))) return sh.sh_size;
    ElfW(Chdr) ch;
    // Copied out because nothing here has checked that the section's offset is aligned for this
    // header.
    memcpy(&ch, raw.data, sizeof ch);
    // This is the size the compression header states; nothing is inflated to confirm it.
    return ch.ch_size;
}

}  // namespace zdiag::imagehlp
