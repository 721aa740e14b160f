// The two module sources list the same objects with the same base, size, name and path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/base/last_error.h"
#include "platform/loader/loader.h"
#include "platform/memory/psapi.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"

namespace zdiag {
namespace {

// Lists the process's loaded objects through two interfaces, a Toolhelp snapshot and the PSAPI
// calls, and requires the results to be equal. Each listing becomes a map from base address to
// size, name and path, so the order in which a source reports its objects does not matter. The
// remaining tests cover path resolution across a reload, short arrays, bad handles and process
// ids, and the life of a snapshot. A snapshot has to be closed before the next is made, so the
// helper that takes one closes it before returning.
struct Module {
    uintptr_t size;
    std::string name, path;
    bool operator==(const Module &o) const { return size == o.size && name == o.name && path == o.path; }
};
using ModuleMap = std::map<uintptr_t, Module>;

// GoogleTest finds this by argument-dependent lookup and uses it to print the map's values when a
// comparison fails.
void PrintTo(const Module &m, std::ostream *os) { *os << m.size << " " << m.path; }

ModuleMap fromToolhelp() {
    ModuleMap out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    EXPECT_NE(snap, ZDIAG_INVALID_HANDLE_VALUE);
    MODULEENTRY32 entry;
    memset(&entry, 0, sizeof entry);
    // The Toolhelp interface has the caller state the structure's size before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL ok = Module32First(snap, &entry); ok; ok = Module32Next(snap, &entry))
        out[reinterpret_cast<uintptr_t>(entry.modBaseAddr)] = {entry.modBaseSize, entry.szModule, entry.szExePath};
    // The loop stops at any failure, so the error code is what tells the end of the list from a
    // walk that broke off early.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(CloseHandle(snap));
    return out;
}

ModuleMap fromPsapi() {
    ModuleMap out;
    // Static because 4096 handles of 8 bytes take 32 KiB, which is better kept off the stack.
    static HMODULE handles[4096];
    DWORD needed = 0;
    EXPECT_TRUE(EnumProcessModules(GetCurrentProcess(), handles, sizeof handles, &needed));
    // The count comes back in bytes, not handles: 40 bytes at 8 bytes a handle are 5 modules.
    for (DWORD i = 0; i < needed / sizeof(HMODULE); i++) {
        MODULEINFO info;
        char path[MAX_PATH], name[MAX_PATH];
        EXPECT_TRUE(GetModuleInformation(GetCurrentProcess(), handles[i], &info, sizeof info));
        EXPECT_GT(GetModuleFileNameExA(GetCurrentProcess(), handles[i], path, sizeof path), 0u);
        EXPECT_GT(GetModuleBaseNameA(GetCurrentProcess(), handles[i], name, sizeof name), 0u);
        out[reinterpret_cast<uintptr_t>(info.lpBaseOfDll)] = {info.SizeOfImage, name, path};
    }
    return out;
}

std::string canonical(const char *path) {
    char buf[PATH_MAX];
    // A path that cannot be resolved gives an empty string, which no non-empty module path equals,
    // so the comparison fails visibly.
    return realpath(path, buf) ? buf : "";
}

TEST(ModuleSources, AgreeOnEveryLoadedObject) {
    // One more object loaded at run time, so that not only start-up objects count.
    ASSERT_NE(LoadLibraryA("imagehlp.dll"), nullptr);
    ModuleMap th = fromToolhelp(), ps = fromPsapi();
    // Map equality compares the base addresses as well as the values, so an object missing from
    // either source fails here too.
    EXPECT_EQ(th, ps);
    EXPECT_GE(th.size(), 4u);

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate what it writes; the size passed above leaves one byte free for
    // this.
    exe[n] = '\0';
    bool sawExe = false, sawLibc = false, sawProvider = false;
    for (const auto &[base, m] : th) {
        EXPECT_EQ(m.path, canonical(m.path.c_str())) << "not canonical: " << m.path;
        EXPECT_EQ(m.name, m.path.substr(m.path.rfind('/') + 1));
        EXPECT_EQ(base % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
        sawExe |= m.path == exe;
        sawLibc |= m.name == "libc.so.6";
        sawProvider |= m.name == kImagehlpObject;
    }
    EXPECT_TRUE(sawExe);
    EXPECT_TRUE(sawLibc);
    EXPECT_TRUE(sawProvider);
    // A code address of ours lies inside the executable's extent.
    uintptr_t code = reinterpret_cast<uintptr_t>(&fromToolhelp);
    bool inside = false;
    // The extent is half-open: a module at 0x10000 of size 0x3000 holds 0x12fff but not 0x13000.
    for (const auto &[base, m] : th) inside |= m.path == exe && code >= base && code < base + m.size;
    EXPECT_TRUE(inside);
}

/* Paths are resolved once per loaded object; an object loaded again under
** the same name after its link was pointed at another file shows the new
** file, wherever the loader puts it. */
TEST(ModuleSources, AReloadThroughAMovedLinkShowsTheNewFile) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/zdiag-modules-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string first = std::string(dir) + "/first.so", second = std::string(dir) + "/second.so";
    std::string link = std::string(dir) + "/current.so";
    for (const std::string &copy : {first, second}) {
        std::string command = "cp '" + std::string(ZDIAG_FIXTURE_DWARF) + "' '" + copy + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Goes from a handle to its listed path by way of an address: a symbol of the object gives its
    // load address through dladdr, and the module whose extent holds that address gives the path.
    // Every call takes a new snapshot, so calling it twice on one handle compares a first listing
    // with a later one.
    auto pathOf = [&link](void *handle) {
        Dl_info info;
        void *symbol = dlsym(handle, "fixtureExported");
        EXPECT_NE(symbol, nullptr);
        EXPECT_NE(dladdr(symbol, &info), 0);
        uintptr_t base = 0;
        std::string path;
        for (const auto &[b, m] : fromToolhelp())
            if (reinterpret_cast<uintptr_t>(info.dli_fbase) >= b && reinterpret_cast<uintptr_t>(info.dli_fbase) < b + m.size)
                base = b, path = m.path;
        EXPECT_NE(base, 0u) << link;
        return path;
    };
    ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
    void *handle = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_EQ(pathOf(handle), canonical(first.c_str()));
    EXPECT_EQ(pathOf(handle), canonical(first.c_str())) << "the second snapshot, from what the first found";
    // The object has to be unloaded before the link moves, since dlopen of a name that is still
    // loaded would hand back the same object and the second file would never be opened.
    ASSERT_EQ(dlclose(handle), 0);
    // symlink fails if the name exists, so the old link is removed before the new one is made.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.c_str(), link.c_str()), 0);
    handle = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_EQ(pathOf(handle), canonical(second.c_str()));
    dlclose(handle);
    std::string command = "rm -rf '" + std::string(dir) + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

TEST(ModuleSources, EnumTellsTheBytesNeededWhenTheArrayIsShort) {
    HMODULE one[1] = {};
    DWORD needed = 0;
    // Room for one handle is still a success: the array is filled as far as it goes and the full
    // size is reported, which lets a caller allocate and ask again.
    ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), one, sizeof one, &needed));
    EXPECT_GT(needed, sizeof one);
    EXPECT_EQ(needed % sizeof(HMODULE), 0u);
    EXPECT_NE(one[0], nullptr);
}

TEST(ModuleSources, UnknownHandlesAndProcessesFail) {
    MODULEINFO info;
    char buf[64];
    HMODULE bogus = reinterpret_cast<HMODULE>(0x1000);
    EXPECT_FALSE(GetModuleInformation(GetCurrentProcess(), bogus, &info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleFileNameExA(GetCurrentProcess(), bogus, buf, sizeof buf), 0u);
    // Any process id but our own will do here; ours plus one is certain to differ.
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, static_cast<DWORD>(getpid()) + 1),
              ZDIAG_INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), ZDIAG_INVALID_HANDLE_VALUE);
}

// An open snapshot blocks another until it is closed, and a closed handle is refused afterwards
// even though its structure argument is valid.
TEST(ModuleSources, OneSnapshotAtATime) {
    HANDLE first = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    ASSERT_NE(first, ZDIAG_INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0), ZDIAG_INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(first));
    HANDLE second = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    EXPECT_NE(second, ZDIAG_INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(second));
    MODULEENTRY32 entry;
    // Set so that the failure below is due to the closed handle and not to an unset size.
    entry.dwSize = sizeof entry;
    EXPECT_FALSE(Module32First(second, &entry));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace zdiag
