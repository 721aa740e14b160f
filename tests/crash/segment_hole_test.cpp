// A damaged search-table entry that points into a hole between the program's segments.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

// Copies the value out because an offset in the file need not be aligned for T. The caller must
// keep the whole value inside the string.
template <class T>
T at(const std::string &b, uint64_t offset) {
    T value;
    memcpy(&value, b.data() + offset, sizeof value);
    return value;
}

/* `function`'s entry of .eh_frame_hdr's table pointed 64 KiB past the end
** of the code segment, into the hole before the next one. */
bool pointIntoHole(std::string *b, const char *function) {
    auto eh = at<Elf64_Ehdr>(*b, 0);
    uint64_t holeAt = 0;
    for (int i = 0; i < eh.e_phnum; i++) {
        auto ph = at<Elf64_Phdr>(*b, eh.e_phoff + i * sizeof(Elf64_Phdr));
        // The segment's end is rounded up to a page before 64 KiB are added: an end of 0x1234
        // becomes 0x2000 and then 0x12000.
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) holeAt = ((ph.p_vaddr + ph.p_memsz + 0xfff) & ~0xfffULL) + 0x10000;
    }
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (int i = 0; i < eh.e_shnum; i++) sh[i] = at<Elf64_Shdr>(*b, eh.e_shoff + i * sizeof(Elf64_Shdr));
    const char *names = b->data() + sh[eh.e_shstrndx].sh_offset;
    uint64_t start = 0;
    for (const Elf64_Shdr &s : sh) {
        // Function names are looked up in the full symbol table, so a host without one leaves
        // `start` at 0 and the patch is refused.
        if (s.sh_type != SHT_SYMTAB) continue;
        const char *strings = b->data() + sh[s.sh_link].sh_offset;
        for (uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); k++) {
            auto sym = at<Elf64_Sym>(*b, s.sh_offset + k * sizeof(Elf64_Sym));
            if (strcmp(strings + sym.st_name, function) == 0) start = sym.st_value;
        }
    }
    for (const Elf64_Shdr &s : sh) {
        if (strcmp(names + s.sh_name, ".eh_frame_hdr") != 0) continue;
        // version, frame pointer, count and table encodings; then the count, sdata4 pairs
        if (holeAt == 0 || start == 0 || at<uint32_t>(*b, s.sh_offset) != 0x3b03'1b01) return false;
        // The count follows four encoding bytes and a four-byte pointer. The pairs begin at 12,
        // eight bytes each, so entry 2 lies at offset 28.
        uint32_t count = at<uint32_t>(*b, s.sh_offset + 8);
        for (uint32_t k = 0; k < count; k++) {
            uint64_t entry = s.sh_offset + 12 + 8 * k;
            // Both halves of a pair are relative to the section's own address, so it is added here
            // and subtracted from the hole's address below.
            if (s.sh_addr + at<int32_t>(*b, entry) != start) continue;
            int32_t into = static_cast<int32_t>(holeAt - s.sh_addr);
            // Only the second half, which leads to the unwind data, is replaced. The function's
            // start stays, so a lookup still lands on this entry and then follows it into the
            // hole.
            memcpy(&(*b)[entry + 4], &into, sizeof into);
            return true;
        }
    }
    return false;
}

TEST(SegmentHole, AnEntryPointingIntoItEndsTheWalkThereAndKeepsTheFramesBefore) {
    test::TempDir dir;
    std::string bytes = test::readFile(ZDIAG_SEGMENT_HOLE_HOST);
    ASSERT_TRUE(pointIntoHole(&bytes, "middle"));
    std::string host = dir.path() + "/host";
    test::writeFile(host, bytes);
    // The patched copy is a newly written file and needs the execute permission before it can be
    // run.
    ASSERT_EQ(chmod(host.c_str(), 0700), 0);
    test::ChildResult r = test::runProgram({host}, {{"CRASH_HOST_DIR", dir.path()}}, 60);
    ASSERT_TRUE(r.exitedWith(254)) << test::describe(r);
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    std::vector<test::ReportFrame> frames = test::parseFrames(dump);
    // The entry of `middle` is needed only to step out of it. Its own frame is found by unwinding
    // `innermost`, so two frames must survive the damage.
    ASSERT_GE(frames.size(), 2u) << dump;
    EXPECT_EQ(frames[0].shortName, "innermost");
    EXPECT_EQ(frames[1].shortName, "middle");
    EXPECT_EQ(dump.find("Exception during Stack walk"), std::string::npos) << dump;
}

}  // namespace
}  // namespace zdiag
