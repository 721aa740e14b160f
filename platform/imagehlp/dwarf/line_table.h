// The DWARF line table of one file, read from .debug_line alone: which file and line an address is.
#ifndef ZDIAG_IMAGEHLP_LINE_TABLE_H
#define ZDIAG_IMAGEHLP_LINE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/elf/mapped_elf.h"

namespace zdiag::imagehlp {

class LineTable {
public:
    LineTable() = default;
    ~LineTable();
    LineTable(const LineTable &) = delete;
    LineTable &operator=(const LineTable &) = delete;

    // Takes `lines` (DWARF 2 to 5; strings of forms line_strp and strp from
    // `lineStr` and `str`, inflated when a name is first needed), read only
    // as far as look-ups need: its line
    // programs are indexed in order until one covers the address asked
    // for, the one a unit names for it first. Memory comes from `arena`, which must outlive the table.
    bool open(SectionStream *lines, SectionStream *lineStr, SectionStream *str, MapArena *arena);
    // Indexes the first line program; false when it cannot be read.
    bool start();

    // The file and line of the row that covers `address` (a virtual
    // address of the file), and the address where the run of rows of that
    // file and line, up to `address`, starts within its sequence. The
    // file's text lives as long as the arena. False when no sequence
    // covers the address, or when the table turned out malformed.
    bool find(uintptr_t address, const char **file, int *line, uintptr_t *runStart);
    // The same, where a row of line 0 gives the line of the nearest row
    // before it in its sequence, not below `floor` (the start of the
    // function that holds the address): an approximate line, and the start
    // of that row's run.
    bool find(uintptr_t address, uintptr_t floor, const char **file, int *line, uintptr_t *runStart);
    // The same, where sequences of folded twins overlap at `address`: the
    // one whose line comes first at or after `declLine` (where the
    // function that holds the address is declared; 0: not known) answers.
    bool find(uintptr_t address, uintptr_t floor, int declLine, const char **file, int *line, uintptr_t *runStart);
    // The same, where `program` (an offset of the section) is the line
    // program of the unit that holds the address, read first when it is
    // not indexed yet; kNoProgram: the one takeProgramsOf tells, if any.
    static constexpr size_t kNoProgram = SIZE_MAX;
    bool find(uintptr_t address, uintptr_t floor, int declLine, size_t program, const char **file, int *line,
              uintptr_t *runStart);

    // The name of file `file` of the line program at `program` (an offset
    // of the section, as a unit's stmt_list gives it); null when none.
    const char *fileOf(size_t program, uint64_t file);

    // Before DWARF 5 a file of directory 0 lies below the compilation's
    // directory, which only .debug_info tells: `compDirOf(context,
    // program)` tells it for the line program at offset `program` (null
    // when it cannot; the name is then left relative).
    using CompDirOf = const char *(*)(void *context, size_t program);
    void takeCompDirs(CompDirOf compDirOf, void *context) {
        compDirOf_ = compDirOf;
        compDirContext_ = context;
    }

    // Which line program a unit names for an address, asked only when the
    // programs indexed so far do not cover it; false when no unit says,
    // and `noUnit` when every unit is known and none holds the address:
    // its line programs have no row there either, and are not read for it.
    using ProgramOf = bool (*)(void *context, uint64_t address, size_t *program, bool *noUnit);
    void takeProgramsOf(ProgramOf programOf, void *context) {
        programOf_ = programOf;
        programContext_ = context;
    }

    // A part of the table was malformed or of a form this reader does not
    // know (or its compressed stream damaged): the caller reads the file
    // another way from now on.
    bool broken() const { return broken_.load(std::memory_order_relaxed); }

    struct Sequence;
    struct Program;
    struct Name;

private:
    SectionStream *lines_ = nullptr;
    SectionStream *lineStr_ = nullptr, *str_ = nullptr;
    MapArena *arena_ = nullptr;
    Sequence *sequences_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
    size_t scanned_ = 0;  // line programs before this offset are indexed
    bool complete_ = false, sorted_ = false;
    CompDirOf compDirOf_ = nullptr;
    void *compDirContext_ = nullptr;
    ProgramOf programOf_ = nullptr;
    void *programContext_ = nullptr;
    // Addresses (plus one; 0: empty) that no unit holds, asked again at
    // each dump (the start files' _start).
    static constexpr size_t kOutside = 8;
    uint64_t outside_[kOutside] = {};
    size_t outsideNext_ = 0;
    std::atomic<bool> broken_{false};
    bool indexNext(uint64_t address, bool *covered);
    bool indexAt(size_t at, uint64_t address, bool take, bool *covered, size_t *end);
    bool indexEarly(size_t at, uint64_t address);
    // Programs indexed ahead of the in-order walk, which steps over them.
    static constexpr size_t kEarly = 64;
    size_t early_[kEarly] = {};
    size_t earlyCount_ = 0;
    const Sequence *covering(uint64_t address) const;
    bool answer(const Sequence &s, uint64_t address, uint64_t floor, const char **file, int *line,
                uintptr_t *runStart);
    Name *names_ = nullptr;
    const char *fileName(const Program &program, uint64_t file, size_t programOffset);

    // Answers already given: a steady dump asks for the same addresses
    // each time, and running a sequence up to an address is the cost.
    struct Answer {
        uint64_t address;
        const char *file;  // null: empty slot
        int line;
        uint64_t runStart;
    };
    static constexpr size_t kAnswers = 256;
    Answer answers_[kAnswers] = {};
    bool recalled(uint64_t address, const char **file, int *line, uintptr_t *runStart);
    void remember(uint64_t address, const char *file, int line, uint64_t runStart);

    // The thread looking up (its kernel id), 0 when none: look-ups index and
    // sort as they go, so one runs at a time.
    std::atomic<unsigned long> owner_{0};
    bool findLocked(uintptr_t address, uintptr_t floor, int declLine, size_t program, const char **file, int *line,
                    uintptr_t *runStart);
    const Sequence *twinAt(const Sequence *found, uint64_t address, uint64_t floor, int declLine);
    void candidates(uint64_t address, const Sequence **first, const Sequence **last) const;
    bool folded(uint64_t address) const;
};

}  // namespace zdiag::imagehlp

#endif
