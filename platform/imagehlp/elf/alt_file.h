// Where a debug file's supplementary file is, the one .gnu_debugaltlink or .debug_sup names with its build id.
#ifndef ZDIAG_IMAGEHLP_ALT_FILE_H
#define ZDIAG_IMAGEHLP_ALT_FILE_H

#include <stddef.h>

#include "platform/imagehlp/elf/mapped_elf.h"

namespace zdiag::imagehlp {

// The name and build id a debug file gives its supplementary file; the
// name points into the section and is terminated there.
struct AltLink {
    const char *name = nullptr;
    const unsigned char *id = nullptr;
    size_t idSize = 0;
    bool sup = false;  // from .debug_sup: the id is the supplementary file's checksum there
};

// The link of `debug`, from .gnu_debugaltlink (name, then build id) or
// .debug_sup (a file that is not itself supplementary); false when it has
// none, or one without a name or a build id.
bool altLinkOf(const MappedElf &debug, AltLink *link);

// Maps the supplementary file of `debug`, whose file is `debugPath`, into
// `alt` (an unmapped one): the name of the link, relative to the debug
// file's directory or absolute, then /usr/lib/debug/.build-id/xx/rest.debug
// by the id. Only a file that carries that id (its build id, or for a
// .debug_sup link its own .debug_sup checksum) is taken. False when none is.
bool mapAltFile(const MappedElf &debug, const char *debugPath, MappedElf *alt);

}  // namespace zdiag::imagehlp

#endif
