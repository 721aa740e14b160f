// The address reserve: mappings the system refuses for want of address space are made in it, for the allowed thread only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/imagehlp/arena/address_reserve.h"
#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/used_up_address_space.h"

namespace zdiag::imagehlp {
namespace {

bool gAllowed = true;
bool allowed() { return gAllowed; }

constexpr size_t kReserve = 4 << 20;

TEST(AddressReserve, AnAllowedThreadMapsAndGivesBackInsideIt) {
    test::TempDir dir;
    std::string path = dir.file("data");
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string text(10000, 'z');
    fputs(text.c_str(), out);
    fclose(out);
    test::ChildResult r = test::runInChild([&] {
        setAddressReserveUse(allowed);
        if (!reserveAddressSpace(kReserve) || reserveAddressSpace(kReserve)) return 10;
        if (!test::useUpAddressSpace()) return 11;
        unsigned long refusedBefore = mappingsRefused();
        // The arena's pieces and a whole file, as the readers map them.
        MapArena arena;
        char *piece = static_cast<char *>(arena.take(100 * 1024));
        if (piece == nullptr) return 12;
        memset(piece, 1, 100 * 1024);
        int fd = open(path.c_str(), O_RDONLY);
        void *view = mapPages(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (view == MAP_FAILED || memcmp(view, text.data(), text.size()) != 0) return 13;
        if (addressReserveLeft() >= kReserve) return 14;
        unmapPages(view, text.size());
        arena.release();
        if (addressReserveLeft() != kReserve || mappingsRefused() != refusedBefore) return 15;
        // Given back, it serves again; a thread not allowed gets nothing.
        void *again = mapPages(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (again == MAP_FAILED) return 16;
        unmapPages(again, kReserve);
        gAllowed = false;
        errno = 0;
        void *refused = mapPages(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return refused == MAP_FAILED && errno == ENOMEM && mappingsRefused() == refusedBefore + 1 ? 0 : 17;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

// A process over its limit, which the kernel refuses even a mapping that
// only replaces one: the reserve still serves, a file's bytes and zeroed
// memory again after they were given back.
TEST(AddressReserve, ServesAProcessOverItsLimit) {
    test::TempDir dir;
    std::string path = dir.file("data");
    std::string text(10000, 'q');
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(text.c_str(), out);
    fclose(out);
    test::ChildResult r = test::runInChild([&] {
        setAddressReserveUse(allowed);
        if (!reserveAddressSpace(kReserve) || !test::useUpAddressSpace() || !test::overAddressSpaceLimit()) return 10;
        int fd = open(path.c_str(), O_RDONLY);
        void *view = mapPages(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (view == MAP_FAILED || memcmp(view, text.data(), text.size()) != 0) return 12;
        unmapPages(view, text.size());
        // The same pages, first fit.
        auto *block = static_cast<unsigned char *>(mapBlock(text.size()));
        if (block == nullptr || block != view) return 13;
        for (size_t i = 0; i < text.size(); i++)
            if (block[i] != 0) return 14;
        unmapBlock(block, text.size());
        return addressReserveLeft() == kReserve ? 0 : 15;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

// Far more than the reserve holds is refused, and leaves it whole.
TEST(AddressReserve, MoreThanItHoldsIsRefused) {
    test::ChildResult r = test::runInChild([] {
        setAddressReserveUse(allowed);
        if (!reserveAddressSpace(kReserve) || !test::useUpAddressSpace()) return 10;
        unsigned long refusedBefore = mappingsRefused();
        void *p = mapPages(nullptr, 2 * kReserve, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED && addressReserveLeft() == kReserve && mappingsRefused() == refusedBefore + 1 ? 0 : 11;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

__attribute__((noinline)) int symbolizedHere() { return 42; }

// A thread the reserve is not for reads no object when the address space
// is used up: that is told, and the object is read in a later report once
// there is room again.
TEST(AddressReserve, AReaderRefusedRoomIsMadeInTheNextReport) {
    test::ChildResult r = test::runInChild([] {
        uintptr_t pc = reinterpret_cast<uintptr_t>(&symbolizedHere) + 1;
        AddressSymbols found;
        if (!test::useUpAddressSpace()) return 10;
        if (symbolizeLoadedAddress(pc, nullptr, &found)) return 11;
        if (!readerShortOfMemory(loadedObjectAt(pc, nullptr))) return 12;
        if (!test::addressSpaceBack()) return 13;
        noteLoaderChanges(false);
        if (!symbolizeLoadedAddress(pc, nullptr, &found) || found.name == nullptr ||
            strstr(found.name, "symbolizedHere") == nullptr)
            return 14;
        return readerShortOfMemory(loadedObjectAt(pc, nullptr)) ? 15 : 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag::imagehlp
