// Per object: its .debug_frame found (debug file first, then its own file), mapped, inflated and indexed once.
#include "platform/imagehlp/unwind/debug_frame_objects.h"

#include <string.h>

#include <atomic>
#include <new>

#include "platform/imagehlp/elf/mapped_elf.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {
namespace {

enum class State : uint8_t {
    Unread,
    Reading,  // seen again: a read that a fault or a deadline abandoned
    Ready,
    Absent,   // neither file has the section
    Failed,
};

struct ObjectFrames {
    ObjectRecord *record;
    State state;
    uintptr_t bias;
    DebugFrameIndex index;
};

// Objects with .debug_frame that a process walks through are few; one
// past the table goes without.
constexpr size_t kMaxObjects = 256;

struct Table {
    std::atomic<unsigned long> owner{0};
    size_t count = 0;
    ObjectFrames objects[kMaxObjects];
    // In storage of its own, never destroyed: an index lives as long as
    // the process, and a walk may still run while it exits.
    alignas(MapArena) unsigned char arenaStorage[sizeof(MapArena)];
    MapArena *arena = nullptr;
} gTable;

struct TableLock : OwnerWordScope {
    TableLock() : OwnerWordScope(gTable.owner) {}
};

ObjectRecord *objectAt(uintptr_t pc) {
    if (remoteHost()) return sessionObjectAt(pc);
    return loadedObjectAt(pc, sessionImageAt(pc));
}

/* The section of `path`, inflated when compressed; Absent when the file
** has none. The file stays mapped: the index points into it. */
State sectionOf(const char *path, MapArena *arena, const uint8_t **data, size_t *size) {
    void *room = arena->take(sizeof(MappedElf));
    if (room == nullptr) return State::Failed;
    MappedElf *elf = new (room) MappedElf;
    const ElfW(Shdr) *sh = elf->map(path) ? elf->section(".debug_frame") : nullptr;
    SectionStream stream;
    State state = !elf->mapped() ? State::Failed : sh == nullptr ? State::Absent : State::Ready;
    if (state == State::Ready && elf->contentSize(*sh) > kMaxDebugFrameSize) state = State::Failed;
    if (state == State::Ready && (!stream.open(*elf, *sh, arena) || !stream.ensure(stream.size())))
        state = State::Failed;
    if (state != State::Ready) {
        elf->~MappedElf();
        return state;
    }
    *data = stream.data();
    *size = stream.size();
    return State::Ready;
}

/* The debug file first: a stripped object keeps no .debug_frame. */
State readObject(ObjectFrames *o, const char *symbolFile, const char *objectFile) {
    const uint8_t *data = nullptr;
    size_t size = 0;
    State state = sectionOf(symbolFile, gTable.arena, &data, &size);
    if (state != State::Ready && strcmp(symbolFile, objectFile) != 0) {
        State own = sectionOf(objectFile, gTable.arena, &data, &size);
        if (own == State::Ready || state == State::Absent) state = own;
    }
    if (state != State::Ready) return state;
    return buildDebugFrameIndex(data, size, gTable.arena, &o->index) ? State::Ready : State::Failed;
}

}  // namespace

DebugFrameFind debugFrameFdeFor(uintptr_t pc, Fde *fde) {
    ObjectRecord *record = objectAt(pc);
    if (record == nullptr) return DebugFrameFind::None;
    uintptr_t bias = biasOf(record);
    TableLock lock;
    if (!lock.held()) return DebugFrameFind::Unreadable;
    ObjectFrames *o = nullptr;
    for (size_t i = 0; i < gTable.count && o == nullptr; i++)
        if (gTable.objects[i].record == record) o = &gTable.objects[i];
    if (o == nullptr) {
        if (gTable.count == kMaxObjects) return DebugFrameFind::Unreadable;
        o = &gTable.objects[gTable.count++];
        *o = ObjectFrames{record, State::Unread, bias, {}};
    }
    o->bias = bias;
    if (o->state == State::Reading) o->state = State::Failed;
    if (o->state == State::Unread) {
        // Marked first: finding the debug file opens files too, and a
        // deadline that abandons it must leave the object unreadable,
        // not to be found again.
        o->state = State::Reading;
        const char *symbolFile = symbolFileOf(record);
        const char *objectFile = objectFileOf(record);
        if (gTable.arena == nullptr) gTable.arena = new (gTable.arenaStorage) MapArena;
        o->state = readObject(o, symbolFile, objectFile);
    }
    switch (o->state) {
    case State::Ready: return findDebugFrameFde(o->index, pc, o->bias, fde);
    case State::Absent: return DebugFrameFind::None;
    default: return DebugFrameFind::Unreadable;
    }
}

}  // namespace zdiag::imagehlp
