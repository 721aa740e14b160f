// Reading DWARF line programs (versions 2 to 5) straight from .debug_line, without .debug_info.
#include "platform/imagehlp/dwarf/line_table.h"

#include <limits.h>
#include <string.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>

#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {

struct LineTable::Sequence {
    uint64_t low, high;    // addresses [low, high)
    size_t program;        // offset of its line program's header
    size_t from;           // offset of its first opcode
};

struct LineTable::Program {
    int version = 0;
    int offsetSize = 4;
    int addressSize = 8;
    uint8_t minInst = 1;
    int8_t lineBase = 0;
    uint8_t lineRange = 1;
    uint8_t opcodeBase = 1;
    const uint8_t *standardLengths = nullptr;
    const uint8_t *tables = nullptr;
    const uint8_t *code = nullptr;
    const uint8_t *end = nullptr;
};

struct LineTable::Name {
    Name *next;
    size_t program;
    uint64_t file;
    const char *text;
};

namespace {

/* The walker's bounded reader, with the reads a line program needs beside
** its own: words of a size known only at run time, skips and strings. */
struct LineCursor : Cursor {
    uint64_t fixed(size_t n) {
        switch (n) {
        case 1: return u8();
        case 2: return Cursor::fixed<uint16_t>();
        case 4: return Cursor::fixed<uint32_t>();
        case 8: return Cursor::fixed<uint64_t>();
        default: ok = false; return 0;
        }
    }
    void skip(uint64_t n) {
        if (has(n)) p += n;
    }
    const char *string() {
        const uint8_t *nul = ok ? static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(end - p))) : nullptr;
        if (nul == nullptr) {
            ok = false;
            return nullptr;
        }
        const char *text = reinterpret_cast<const char *>(p);
        p = nul + 1;
        return text;
    }
};

/* The string sections a v5 table points into, inflated whole when a
** name is first taken from them: walking the tables to index a program
** only steps over the offsets. */
struct Strings {
    SectionStream *lineStr, *str;
    bool *damaged;  // set when a compressed string section cannot be inflated
};

const char *stringAt(SectionStream *section, uint64_t offset, bool *damaged) {
    if (!section->ensure(section->size())) {
        *damaged = true;
        return nullptr;
    }
    if (offset >= section->size()) return nullptr;
    const void *nul = memchr(section->data() + offset, 0, section->size() - offset);
    return nul != nullptr ? reinterpret_cast<const char *>(section->data() + offset) : nullptr;
}

constexpr uint64_t kLnctPath = 1, kLnctDirectory = 2;

/* One attribute of a v5 directory or file entry: its text (for a path)
** or its number; the text of a string section only when `wanted`. False
** for a form this reader does not know. */
bool readForm(LineCursor &c, uint64_t form, int offsetSize, const Strings &strings, bool wanted, const char **text,
              uint64_t *value) {
    *text = nullptr;
    *value = 0;
    switch (form) {
    case 0x08: *text = c.string(); break;                                    // string
    case 0x1f:                                                               // line_strp
    case 0x0e: {                                                             // strp
        uint64_t offset = c.fixed(offsetSize);
        if (!c.ok || !wanted) return c.ok;
        *text = stringAt(form == 0x1f ? strings.lineStr : strings.str, offset, strings.damaged);
        break;
    }
    case 0x0b: *value = c.fixed(1); break;                                   // data1
    case 0x05: *value = c.fixed(2); break;                                   // data2
    case 0x06: *value = c.fixed(4); break;                                   // data4
    case 0x07: *value = c.fixed(8); break;                                   // data8
    case 0x1e: c.skip(16); break;                                            // data16
    case 0x0f: *value = c.uleb(); break;                                     // udata
    case 0x09: c.skip(c.uleb()); break;                                      // block
    default: return false;
    }
    return c.ok && (form != 0x1f && form != 0x0e ? true : *text != nullptr);
}

/* Walks a v5 entry table; `want` entry's path and directory index are
** given back. */
bool walkEntries(LineCursor &c, const LineTable::Program &pr, const Strings &strings, uint64_t want, const char **path,
                 uint64_t *directory, uint64_t *count) {
    uint8_t formats = c.u8();
    uint64_t kind[32], form[32];
    if (formats > 32) return false;
    for (unsigned i = 0; i < formats; i++) {
        kind[i] = c.uleb();
        form[i] = c.uleb();
    }
    *count = c.uleb();
    // Entries of no attributes: a count of them tells nothing but costs a walk.
    if (formats == 0 && *count != 0) return false;
    for (uint64_t e = 0; e < *count && c.ok; e++) {
        for (unsigned i = 0; i < formats; i++) {
            const char *text;
            uint64_t value;
            if (!readForm(c, form[i], pr.offsetSize, strings, e == want, &text, &value)) return false;
            if (e != want) continue;
            if (kind[i] == kLnctPath) *path = text;
            else if (kind[i] == kLnctDirectory) *directory = value;
        }
    }
    return c.ok;
}

/* Walks the directory and file tables; file number `file` (as the line
** program counts them) gives back its name and directory, null when none.
** False when the tables are malformed. */
bool walkTables(const LineTable::Program &pr, const Strings &strings, uint64_t file, const char **name,
                const char **dir) {
    *name = *dir = nullptr;
    LineCursor c{{pr.tables, pr.code}};
    uint64_t directory = 0;
    if (pr.version >= 5) {
        const char *ignored;
        uint64_t none, dirs, files;
        if (!walkEntries(c, pr, strings, UINT64_MAX, &ignored, &none, &dirs)) return false;
        if (!walkEntries(c, pr, strings, file, name, &directory, &files)) return false;
        if (*name == nullptr) return true;
        LineCursor again{{pr.tables, pr.code}};
        return walkEntries(again, pr, strings, directory, dir, &none, &dirs);
    }
    uint64_t index = 0;
    const uint8_t *dirsAt = c.p;
    while (c.ok) {
        const char *d = c.string();
        if (d == nullptr || d[0] == '\0') break;
    }
    for (uint64_t k = 1; c.ok; k++) {
        const char *n = c.string();
        if (n == nullptr || n[0] == '\0') break;
        uint64_t d = c.uleb();
        c.uleb();
        c.uleb();
        if (k == file) {
            *name = n;
            index = d;
        }
    }
    if (!c.ok) return false;
    if (*name != nullptr && index > 0) {  // directory 0, the compilation's, is not in this table
        // An index past the table's end names no directory.
        LineCursor dc{{dirsAt, pr.code}};
        for (uint64_t k = 1; k <= index; k++) {
            *dir = dc.string();
            if (*dir == nullptr || (*dir)[0] == '\0') {
                *dir = nullptr;
                break;
            }
        }
    }
    return true;
}

bool readProgram(LineCursor &c, const uint8_t *sectionStart, LineTable::Program *pr) {
    uint64_t length = c.fixed(4);
    if (length >= 0xfffffff0u) {
        if (length != 0xffffffffu) return false;
        pr->offsetSize = 8;
        length = c.fixed(8);
    }
    if (!c.has(length)) return false;
    pr->end = c.p + length;
    LineCursor h{{c.p, pr->end}};
    pr->version = static_cast<int>(h.fixed(2));
    if (pr->version < 2 || pr->version > 5) return false;
    if (pr->version >= 5) {
        pr->addressSize = h.u8();
        if (h.u8() != 0 || (pr->addressSize != 4 && pr->addressSize != 8)) return false;
    }
    uint64_t headerLength = h.fixed(pr->offsetSize);
    if (!h.has(headerLength)) return false;
    pr->code = h.p + headerLength;
    pr->minInst = h.u8();
    if (pr->version >= 4) h.u8();  // operations per instruction: one on this machine
    h.u8();                        // default is_stmt: every row is taken
    pr->lineBase = static_cast<int8_t>(h.u8());
    pr->lineRange = h.u8();
    pr->opcodeBase = h.u8();
    if (pr->lineRange == 0 || pr->opcodeBase == 0) return false;
    pr->standardLengths = h.p;
    h.skip(pr->opcodeBase - 1u);
    pr->tables = h.p;
    (void)sectionStart;
    c.p = pr->end;
    return h.ok && pr->tables <= pr->code;
}

/* Runs the line program from `from`, handing each row to `row(address,
** file, line, endOfSequence, next)`, which returns false to stop. */
template <class Row>
bool execute(const LineTable::Program &pr, const uint8_t *from, Row &&row) {
    LineCursor c{{from, pr.end}};
    // The line register wraps rather than overflows; a row's line past an
    // int is refused where it is answered.
    uint64_t address = 0, file = 1, line = 1;
    while (c.ok && c.p < c.end) {
        uint8_t op = c.u8();
        bool emit = false, endSequence = false;
        if (op >= pr.opcodeBase) {
            unsigned adjusted = op - pr.opcodeBase;
            address += static_cast<uint64_t>(adjusted / pr.lineRange) * pr.minInst;
            line += static_cast<uint64_t>(pr.lineBase + static_cast<int>(adjusted % pr.lineRange));
            emit = true;
        } else if (op == 0) {
            uint64_t length = c.uleb();
            if (length == 0 || !c.has(length)) return false;
            const uint8_t *next = c.p + length;
            uint8_t sub = c.u8();
            if (sub == 1) {
                emit = endSequence = true;
            } else if (sub == 2) {
                if (length - 1 != 4 && length - 1 != 8) return false;
                address = c.fixed(length - 1);
            }
            c.p = next;
        } else {
            switch (op) {
            case 1: emit = true; break;
            case 2: address += c.uleb() * pr.minInst; break;
            case 3: line += static_cast<uint64_t>(c.sleb()); break;
            case 4: file = c.uleb(); break;
            case 8: address += static_cast<uint64_t>((255 - pr.opcodeBase) / pr.lineRange) * pr.minInst; break;
            case 9: address += c.fixed(2); break;
            case 6: case 7: case 10: case 11: break;
            default:
                for (unsigned i = 0; i < pr.standardLengths[op - 1]; i++) c.uleb();
            }
        }
        if (!c.ok) return false;
        if (emit && !row(address, file, static_cast<int64_t>(line), endSequence, c.p)) return true;
        if (endSequence) {
            address = 0;
            file = 1;
            line = 1;
        }
    }
    return c.ok;
}

}  // namespace

LineTable::~LineTable() { unmapBlock(sequences_, capacity_ * sizeof(Sequence)); }

bool LineTable::open(SectionStream *lines, SectionStream *lineStr, SectionStream *str, MapArena *arena) {
    lines_ = lines;
    lineStr_ = lineStr;
    str_ = str;
    arena_ = arena;
    // An end of sequence takes three bytes at least; pages of the bound
    // are touched only as sequences are found.
    unmapBlock(sequences_, capacity_ * sizeof(Sequence));
    capacity_ = lines->size() / 3 + 1;
    sequences_ = static_cast<Sequence *>(mapBlock(capacity_ * sizeof(Sequence)));
    return sequences_ != nullptr && lines->size() > 0;
}

bool LineTable::start() {
    bool covered;
    if (scanned_ == 0 && !complete_ && !indexNext(UINT64_MAX, &covered)) broken_ = true;
    return !broken_;
}

/* Indexes the next line program in order, stepping over one indexed
** before out of order; `covered` tells whether one of its sequences holds
** `address`. False when the program is malformed. */
bool LineTable::indexNext(uint64_t address, bool *covered) {
    *covered = false;
    size_t at = scanned_, end;
    bool early = std::find(early_, early_ + earlyCount_, at) != early_ + earlyCount_;
    if (!indexAt(at, early ? UINT64_MAX : address, !early, covered, &end)) return false;
    scanned_ = end;
    if (scanned_ >= lines_->size()) complete_ = true;
    return true;
}

/* The line program a unit names for `address`, indexed ahead of those
** before it: in order, every one before would be run first. */
bool LineTable::indexEarly(size_t at, uint64_t address) {
    if (at < scanned_ || at >= lines_->size() || earlyCount_ == kEarly) return false;
    if (std::find(early_, early_ + earlyCount_, at) != early_ + earlyCount_) return false;
    bool covered;
    size_t end, taken = count_;
    // A program that cannot be read is left to the in-order walk, which
    // then finds the table malformed as it would have.
    if (!indexAt(at, address, true, &covered, &end)) {
        count_ = taken;
        return false;
    }
    early_[earlyCount_++] = at;
    return covered;
}

/* Reads the line program at `at`, ending at `end`; its sequences are
** taken when `take`. */
bool LineTable::indexAt(size_t at, uint64_t address, bool take, bool *covered, size_t *end) {
    *covered = false;
    // The unit's length (12 bytes at most), then the whole unit.
    if (!lines_->ensure(at + 12)) return false;
    LineCursor peek{{lines_->data() + at, lines_->data() + lines_->ready()}};
    uint64_t length = peek.fixed(4);
    if (length == 0xffffffffu) length = peek.fixed(8);
    if (!peek.ok || length > lines_->size() - static_cast<size_t>(peek.p - lines_->data()) ||
        !lines_->ensure(static_cast<size_t>(peek.p - lines_->data()) + length))
        return false;
    const uint8_t *data = lines_->data();
    LineCursor c{{data + at, data + lines_->ready()}};
    Program pr;
    const char *name, *dir;
    bool damaged = false;
    if (!readProgram(c, data, &pr) || !walkTables(pr, Strings{lineStr_, str_, &damaged}, UINT64_MAX, &name, &dir))
        return false;
    const uint8_t *from = pr.code;
    uint64_t low = 0;
    bool open = false;
    *end = static_cast<size_t>(pr.end - data);
    if (!take) return true;
    bool sound = execute(pr, pr.code, [&](uint64_t row, uint64_t, int64_t, bool last, const uint8_t *next) {
        if (!open) {
            low = row;
            open = true;
        }
        if (last) {
            if (low != 0 && row > low && count_ < capacity_) {
                sequences_[count_++] = Sequence{low, row, at, static_cast<size_t>(from - data)};
                if (low <= address && address < row) *covered = true;
            }
            from = next;
            open = false;
        }
        return true;
    });
    return sound;
}

/* The sequence that holds `address` among those indexed: by binary search
** once all are indexed and sorted, else by looking at each. */
const LineTable::Sequence *LineTable::covering(uint64_t address) const {
    if (!sorted_) {
        for (size_t i = count_; i-- > 0;)
            if (sequences_[i].low <= address && address < sequences_[i].high) return &sequences_[i];
        return nullptr;
    }
    const Sequence *first = sequences_, *last = sequences_ + count_;
    const Sequence *after = std::upper_bound(first, last, address, [](uint64_t a, const Sequence &s) { return a < s.low; });
    // Sequences may overlap (code folded or discarded); look a little way back.
    for (const Sequence *s = after; s > first && after - s < 16;) {
        --s;
        if (address < s->high) return s;
    }
    return nullptr;
}

const char *LineTable::fileName(const Program &pr, uint64_t file, size_t program) {
    for (Name *n = names_; n != nullptr; n = n->next)
        if (n->program == program && n->file == file) return n->text;
    const char *name, *dir;
    bool damaged = false;
    bool walked = walkTables(pr, Strings{lineStr_, str_, &damaged}, file, &name, &dir);
    if (damaged) broken_ = true;
    if (!walked || name == nullptr) return nullptr;
    size_t nameLength = strlen(name);
    bool join = name[0] != '/' && dir != nullptr && dir[0] != '\0';
    // Before DWARF 5, a file of directory 0 or of a relative directory
    // lies below the compilation's directory.
    const char *top = nullptr;
    if (pr.version < 5 && name[0] != '/' && (!join || dir[0] != '/') && compDirOf_ != nullptr)
        top = compDirOf_(compDirContext_, program);
    if (top != nullptr && top[0] == '\0') top = nullptr;
    size_t dirLength = join ? strlen(dir) : 0, topLength = top != nullptr ? strlen(top) : 0;
    Name *n = static_cast<Name *>(arena_->take(sizeof(Name) + topLength + 1 + dirLength + 1 + nameLength + 1));
    if (n == nullptr) return nullptr;
    char *text = reinterpret_cast<char *>(n + 1);
    size_t at = 0;
    for (const char *part : {top, join ? dir : nullptr}) {
        if (part == nullptr) continue;
        size_t length = strlen(part);
        memcpy(text + at, part, length);
        at += length;
        if (text[at - 1] != '/') text[at++] = '/';
    }
    memcpy(text + at, name, nameLength + 1);
    *n = Name{names_, program, file, text};
    names_ = n;
    return text;
}

namespace {

size_t slotOf(uint64_t address, size_t slots) { return static_cast<size_t>((address * 0x9e3779b97f4a7c15ull) >> 56) % slots; }

}  // namespace

bool LineTable::recalled(uint64_t address, const char **file, int *line, uintptr_t *runStart) {
    const Answer &a = answers_[slotOf(address, kAnswers)];
    if (a.file == nullptr || a.address != address) return false;
    *file = a.file;
    *line = a.line;
    *runStart = static_cast<uintptr_t>(a.runStart);
    return true;
}

void LineTable::remember(uint64_t address, const char *file, int line, uint64_t runStart) {
    answers_[slotOf(address, kAnswers)] = Answer{address, file, line, runStart};
}

/* Callers mostly serialise reports, so the wait is short, and bounded. A
** look-up of this thread that this one interrupted (from a signal handler)
** or that was abandoned without its guard letting go (the crash) leaves the
** table to this thread, which goes on with it and leaves the word held. */
bool LineTable::find(uintptr_t address, const char **file, int *line, uintptr_t *runStart) {
    return find(address, UINTPTR_MAX, file, line, runStart);
}

bool LineTable::find(uintptr_t address, uintptr_t floor, const char **file, int *line, uintptr_t *runStart) {
    return find(address, floor, 0, file, line, runStart);
}

bool LineTable::find(uintptr_t address, uintptr_t floor, int declLine, const char **file, int *line,
                     uintptr_t *runStart) {
    return find(address, floor, declLine, kNoProgram, file, line, runStart);
}

bool LineTable::find(uintptr_t address, uintptr_t floor, int declLine, size_t program, const char **file, int *line,
                     uintptr_t *runStart) {
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return false;
    bool found = findLocked(address, floor, declLine, program, file, line, runStart);
    leaveOwnerWord(owner_, entry);
    return found;
}

bool LineTable::findLocked(uintptr_t address, uintptr_t floor, int declLine, size_t program, const char **file,
                           int *line, uintptr_t *runStart) {
    if (broken_) return false;
    // Where twins' rows overlap, a remembered answer may be the other twin's.
    if (recalled(address, file, line, runStart) && (declLine == 0 || !folded(address))) return true;
    const Sequence *s = covering(address);
    if (s == nullptr && !complete_) {
        if (std::find(outside_, outside_ + kOutside, address + 1) != outside_ + kOutside) return false;
        bool noUnit = false;
        if (program == kNoProgram && programOf_ != nullptr && !programOf_(programContext_, address, &program, &noUnit))
            program = kNoProgram;
        if (noUnit) {
            outside_[outsideNext_++ % kOutside] = address + 1;
            return false;
        }
        if (program != kNoProgram && indexEarly(program, address)) s = covering(address);
    }
    while (s == nullptr && !complete_) {
        bool covered;
        if (!indexNext(address, &covered)) {
            broken_ = true;
            return false;
        }
        if (covered) s = covering(address);
    }
    if (complete_ && !sorted_) {
        std::sort(sequences_, sequences_ + count_, [](const Sequence &a, const Sequence &b) { return a.low < b.low; });
        sorted_ = true;
        if (s != nullptr) s = covering(address);
    }
    if (s != nullptr && declLine > 0) s = twinAt(s, address, floor, declLine);
    return s != nullptr && answer(*s, address, floor, file, line, runStart);
}

/* The indexed sequences that may cover `address`: all of them until they
** are sorted, then as far back as covering() looks. */
void LineTable::candidates(uint64_t address, const Sequence **first, const Sequence **last) const {
    *first = sequences_;
    *last = sequences_ + count_;
    if (!sorted_) return;
    *last = std::upper_bound(*first, *last, address, [](uint64_t a, const Sequence &s) { return a < s.low; });
    if (*last - *first > 16) *first = *last - 16;
}

// More than one sequence covers `address`: code the linker folded.
bool LineTable::folded(uint64_t address) const {
    const Sequence *first, *last;
    candidates(address, &first, &last);
    int covering = 0;
    for (const Sequence *s = first; s < last; s++) covering += s->low <= address && address < s->high;
    return covering > 1;
}

/* Code the linker folded keeps the line rows of every twin, each sequence
** at the one address. Of those that cover `address`, the one whose line
** there is the first at or after the declaration of the function that
** holds it; `found` when none is. */
const LineTable::Sequence *LineTable::twinAt(const Sequence *found, uint64_t address, uint64_t floor, int declLine) {
    if (!folded(address)) return found;
    const Sequence *first, *last;
    candidates(address, &first, &last);
    const Sequence *best = found;
    int bestLine = INT_MAX;
    for (const Sequence *s = first; s < last; s++) {
        if (s->low > address || address >= s->high) continue;
        const char *file;
        int line;
        uintptr_t run;
        if (answer(*s, address, floor, &file, &line, &run) && line >= declLine && line < bestLine) {
            best = s;
            bestLine = line;
        }
    }
    return best;
}

const char *LineTable::fileOf(size_t program, uint64_t file) {
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return nullptr;
    const char *name = nullptr;
    Program pr;
    const uint8_t *data = lines_->data();
    if (!broken_ && program < lines_->ready()) {
        LineCursor c{{data + program, data + lines_->ready()}};
        if (readProgram(c, data, &pr)) name = fileName(pr, file, program);
    }
    leaveOwnerWord(owner_, entry);
    return name;
}

bool LineTable::answer(const Sequence &s, uint64_t address, uint64_t floor, const char **file, int *line,
                       uintptr_t *runStart) {
    const uint8_t *data = lines_->data();
    Program pr;
    LineCursor c{{data + s.program, data + lines_->ready()}};
    if (!readProgram(c, data, &pr)) return false;
    bool found = false, have = false, haveLine = false;
    uint64_t runAddress = 0, prevFile = 0, lineRun = 0, lineFile = 0;
    int64_t prevLine = 0, lineLine = 0;
    execute(pr, data + s.from, [&](uint64_t at, uint64_t f, int64_t l, bool end, const uint8_t *) {
        if (at > address || end) {
            found = have && runAddress <= address && address < at;
            return false;
        }
        if (!have || f != prevFile || l != prevLine) runAddress = at;  // a run of rows of one line starts
        prevFile = f;
        prevLine = l;
        have = true;
        if (l != 0) {
            if (!haveLine || f != lineFile || l != lineLine) lineRun = at;
            lineFile = f;
            lineLine = l;
            haveLine = true;
        }
        return true;
    });
    if (!found) return false;
    // A row of line 0 (code of no one statement, as clang marks some)
    // takes the line of the nearest row before it of the same function.
    bool borrowed = prevLine == 0;  // not remembered: it depends on the floor
    if (borrowed) {
        if (!haveLine || lineRun < floor) return false;
        prevFile = lineFile;
        prevLine = lineLine;
        runAddress = lineRun;
    }
    const char *name = fileName(pr, prevFile, s.program);
    if (name == nullptr || prevLine <= 0 || prevLine > INT_MAX) return false;
    *file = name;
    *line = static_cast<int>(prevLine);
    *runStart = static_cast<uintptr_t>(runAddress);
    if (!borrowed) remember(address, name, *line, runAddress);
    return true;
}

}  // namespace zdiag::imagehlp
