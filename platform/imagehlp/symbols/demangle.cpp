// Name undecoration with libiberty's demangler, which writes through a callback and takes no heap.
#include <stdint.h>
#include <string.h>

// glibc declares basename already, in a form libiberty's own would clash with.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include "platform/imagehlp/symbols/stack_room.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "util/text.h"

namespace zdiag::imagehlp {
namespace {

// The demangler's work space is on the stack and grows with the name.
constexpr size_t kMaxMangled = 2048;

/* The demangler recurses once a nesting level, some 430 bytes each, and
** a name can nest at every byte. */
constexpr size_t kStackPerByte = 448;
constexpr size_t kStackMargin = 32 * 1024;

struct Sink {
    char *out;
    size_t size;
    size_t used;
};

void append(const char *text, size_t n, void *data) {
    Sink *sink = static_cast<Sink *>(data);
    size_t room = sink->size - 1 - sink->used;
    if (n > room) n = room;
    memcpy(sink->out + sink->used, text, n);
    sink->used += n;
    sink->out[sink->used] = '\0';
}

bool isIdentifierChar(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           (!first && c >= '0' && c <= '9');
}

/* The length of `name` without the notes the compiler appends to the copies
** it makes of a function (".isra.0", ".part.1", ".constprop.0", ".cold"):
** a mangled name ends at its first dot, and so does a C identifier that is
** followed only by such notes. */
}  // namespace

size_t lengthWithoutCloneNotes(const char *name) {
    const char *dot = strchr(name, '.');
    if (dot == nullptr || dot == name) return strlen(name);
    if (name[0] == '_' && name[1] == 'Z') return static_cast<size_t>(dot - name);
    for (const char *p = name; p < dot; p++)
        if (!isIdentifierChar(*p, p == name)) return strlen(name);
    for (const char *p = dot; *p != '\0'; p++)
        if (*p != '.' && !isIdentifierChar(*p, false)) return strlen(name);
    return static_cast<size_t>(dot - name);
}

size_t undecorateName(const char *name, char *out, size_t size, bool nameOnly) {
    if (size == 0) return 0;
    out[0] = '\0';
    size_t length = lengthWithoutCloneNotes(name);
    if (length < kMaxMangled && name[0] == '_' && name[1] == 'Z' && stackHolds(length * kStackPerByte + kStackMargin)) {
        char mangled[kMaxMangled];
        memcpy(mangled, name, length);
        mangled[length] = '\0';
        Sink sink{out, size, 0};
        int options = nameOnly ? DMGL_ANSI : DMGL_PARAMS | DMGL_ANSI;
        if (cplus_demangle_v3_callback(mangled, options, append, &sink) != 0) return sink.used;
        out[0] = '\0';
        return copyCut(out, size, name);
    }
    size_t n = length < size ? length : size - 1;
    memcpy(out, name, n);
    out[n] = '\0';
    return n;
}

}  // namespace zdiag::imagehlp

