// The loaded objects read without the loader's lock are those dl_iterate_phdr lists, also while another thread holds it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/process_memory.h"
#include "platform/process/loader_list.h"
#include "platform/process/toolhelp.h"
#include "tests/support/child_process.h"

namespace zdiag {
namespace {

// As the library's start-up does: the link map is read through the memory
// layer's reader, which goes on without process_vm_readv.
const bool kReaderSet = (setLoaderListReader(readOwnMemoryPrefix), true);

struct Seen {
    uintptr_t bias;
    std::string name;
    std::vector<ElfW(Phdr)> headers;
    bool counted;
};

int collect(struct dl_phdr_info *info, size_t size, void *data) {
    auto *all = static_cast<std::vector<Seen> *>(data);
    all->push_back(Seen{info->dlpi_addr, info->dlpi_name ? info->dlpi_name : "",
                        std::vector<ElfW(Phdr)>(info->dlpi_phdr, info->dlpi_phdr + info->dlpi_phnum),
                        size > offsetof(struct dl_phdr_info, dlpi_adds)});
    return 0;
}

bool sameHeaders(const Seen &a, const Seen &b) {
    return a.headers.size() == b.headers.size() &&
           memcmp(a.headers.data(), b.headers.data(), a.headers.size() * sizeof(ElfW(Phdr))) == 0;
}

/* What the lock-free walk lists, as the calling thread reads it. */
std::vector<Seen> withoutTheLock() {
    std::vector<Seen> seen;
    avoidLoaderLockOn(gettid());
    forEachLoadedObject(collect, &seen);
    avoidLoaderLockOn(0);
    return seen;
}

TEST(LoaderList, WithoutTheLockListsWhatTheLoaderLists) {
    void *extra = dlopen(ZDIAG_FIXTURE_DWARF, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(extra, nullptr) << dlerror();
    std::vector<Seen> locked;
    dl_iterate_phdr(collect, &locked);
    std::vector<Seen> free = withoutTheLock();
    // The loader lists the vDSO too; an object it cannot find by its
    // dynamic section is left out, and nothing else.
    ASSERT_GE(free.size() + 1, locked.size());
    size_t matched = 0;
    for (const Seen &l : locked) {
        for (const Seen &f : free) {
            if (f.bias != l.bias || f.name != l.name) continue;
            EXPECT_TRUE(sameHeaders(f, l)) << l.name;
            EXPECT_FALSE(f.counted) << l.name;
            matched++;
        }
    }
    EXPECT_EQ(matched, free.size());
    EXPECT_GE(matched + 1, locked.size());
    EXPECT_EQ(free.front().name, "");
    bool fixture = false;
    for (const Seen &f : free) fixture |= f.name == ZDIAG_FIXTURE_DWARF;
    EXPECT_TRUE(fixture);
    dlclose(extra);
    for (const Seen &f : withoutTheLock()) EXPECT_NE(f.name, ZDIAG_FIXTURE_DWARF);
}

TEST(LoaderList, OnOtherThreadsTheLoaderListsAsBefore) {
    avoidLoaderLockOn(gettid() + 1);
    std::vector<Seen> seen;
    forEachLoadedObject(collect, &seen);
    avoidLoaderLockOn(0);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().counted);
    EXPECT_FALSE(loaderLockAvoided());
}

// A thread parked inside dl_iterate_phdr holds the loader's lock for good:
// the module snapshot of the thread that avoids it is whole all the same.
TEST(LoaderList, ASnapshotIsWholeWhileAnotherThreadHoldsTheLoadersLock) {
    test::ChildResult r = test::runInChild([]() -> int {
        static std::atomic<bool> held{false};
        std::thread([] {
            dl_iterate_phdr(
                [](struct dl_phdr_info *, size_t, void *) -> int {
                    held.store(true);
                    for (;;) pause();
                },
                nullptr);
        }).detach();
        while (!held.load()) sched_yield();
        avoidLoaderLockOn(gettid());
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
        if (snapshot == ZDIAG_INVALID_HANDLE_VALUE) _exit(10);
        MODULEENTRY32 entry = {};
        entry.dwSize = sizeof entry;
        int modules = 0;
        bool libc = false;
        for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) {
            modules++;
            libc |= strstr(entry.szModule, "libc.so") != nullptr;
        }
        closeSnapshot(snapshot);
        // _exit: a sanitizer's leak check at exit asks the loader, whose lock stays held.
        _exit(modules >= 3 && libc ? 0 : 11);
    }, {}, 20);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag
