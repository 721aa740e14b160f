// The objects whose symbols the provider has looked at, each read at most once for the life of the process.
#ifndef ZDIAG_IMAGEHLP_OBJECT_TABLE_H
#define ZDIAG_IMAGEHLP_OBJECT_TABLE_H

#include <stdint.h>

#include "platform/imagehlp/elf/elf_symbols.h"

namespace zdiag::imagehlp {

struct ObjectRecord;

// The record of the loaded object that holds `pc`, made on first need; null
// when no absolute path of a regular file stands for it (the vDSO) or the
// table is full. `sessionPath`, when given, is the object's file as the
// session named it, preferred to the loader's name.
ObjectRecord *loadedObjectAt(uintptr_t pc, const char *sessionPath);

// The record of the object loaded at `base` from `path`; null with a last
// error when `path` names no regular file. A path that is not absolute gets
// `*noFile` and no record. The bias of an object the loader here does not
// know comes from `biasAt(base)`.
ObjectRecord *loadedObjectFile(const char *path, uintptr_t base, uintptr_t (*biasAt)(uintptr_t base), bool *noFile,
                               DWORD *error);

// The record of a file read on its own: addresses are its own virtual ones.
ObjectRecord *fileObject(const char *path);

// Records made before the loader added an object are confirmed again (by
// the identity of their file) when next used. Called when a report starts.
// `withoutLoader` for a caller that must not wait for the loader's lock:
// every record is then confirmed again.
void noteLoaderChanges(bool withoutLoader);

// What the record's file holds; read once, when first asked.
SymbolKind kindOf(ObjectRecord *record);
// The file symbols come from: the separate debug file, else the object's.
const char *symbolFileOf(ObjectRecord *record);
// The object's own file.
const char *objectFileOf(ObjectRecord *record);

class LineReader;

// The record's reader (see line_reader.h), made at the first look-up;
// null when the file cannot be read at all.
LineReader *lineReaderOf(ObjectRecord *record);
// The record's reader could not be made, the last time it was tried,
// because the system refused it memory or address space; it is tried
// again once in each later report.
bool readerShortOfMemory(ObjectRecord *record);
// The load bias of the record's object (0 for a file read on its own).
uintptr_t biasOf(ObjectRecord *record);

}  // namespace zdiag::imagehlp

#endif
