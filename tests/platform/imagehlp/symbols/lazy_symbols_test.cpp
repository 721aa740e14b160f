// An object's files are read only when a look-up falls into it, once; module paths that are not files are never opened.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "include/zdiag.h"
#include "platform/process/process.h"
#include "tests/platform/imagehlp/fixtures/open_recorder.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/imagehlp_functions.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

// Replays what a report does against the symbol provider and checks which files that opens.
// loadedObjects lists the process's modules as path, base and size; the fixture's report() hands
// that list to a new session and looks one address up as symbol, line and module. Tests that watch
// file access call openRecorderStart after their set-up, so the set-up stays out of the record,
// and then read the names once the recorder has stopped. One test measures resident memory
// instead, and the last two run in a child process because they change the current directory.
struct Loaded {
    std::string path;
    uintptr_t base;
    uintptr_t size;
};

// Every loaded object with a file, as a module source lists it.
std::vector<Loaded> loadedObjects() {
    std::vector<Loaded> out;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            auto *list = static_cast<std::vector<Loaded> *>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            // The main program comes first and usually with an empty name, so its path is taken
            // from /proc/self/exe. Once the list holds an object, an empty name stays empty and
            // the object is dropped below.
            if (name.empty() && list->empty()) {
                char exe[4096];
                // readlink writes no terminating zero, so the string is built from the returned
                // length. On failure the name stays empty.
                ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
                if (n > 0) name.assign(exe, static_cast<size_t>(n));
            }
            // The module spans from its lowest loadable segment to the highest segment end.
            // Segments at offset 0 with size 0x1800 and at 0x2e10 with size 0x300 give a size of
            // 0x3110, gaps included.
            uintptr_t lo = UINTPTR_MAX, hi = 0;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (start < lo) lo = start;
                if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
            }
            lo &= ~uintptr_t{4095};
            // Only absolute names pass, which leaves out the vDSO. An object without a loadable
            // segment still has hi at 0, below lo, and is left out too.
            if (name.rfind('/', 0) == 0 && hi > lo) list->push_back({name, lo, hi - lo});
            // Zero keeps the iteration going; any other value would end it at this object.
            return 0;
        },
        &out);
    return out;
}

std::vector<std::string> recorded() {
    std::vector<std::string> names;
    int n = openRecorderStop();
    for (int i = 0; i < n; i++) names.push_back(openRecorderName(i));
    return names;
}

bool contains(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names)
        if (n == name) return true;
    return false;
}

struct LazySymbols : ::testing::Test {
    test::ImagehlpFunctions f;
    // Room for the header and the 1024 name bytes that report() announces in MaxNameLength; the
    // two must change together.
    alignas(8) char symBuf[IMAGEHLP_SYMBOL_HEADER + 1024];
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);

    void SetUp() override { ASSERT_TRUE(f.load()); }

    // What a report does: a new session with every module, then the
    // look-ups of one frame at `pc`.
    bool report(uintptr_t pc) {
        f.SymInitialize(GetCurrentProcess(), "", FALSE);
        // The list is taken afresh for each report, so an object loaded since the last one is part
        // of the new session.
        for (const Loaded &o : loadedObjects())
            f.SymLoadModule(GetCurrentProcess(), nullptr, o.path.c_str(), nullptr, o.base, static_cast<DWORD>(o.size));
        // Clears the previous report's name, so that a test reading sym afterwards cannot match a
        // stale one.
        memset(symBuf, 0, sizeof symBuf);
        sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
        sym->MaxNameLength = 1024;
        DWORD64 disp = 0;
        bool named = f.SymGetSymFromAddr(GetCurrentProcess(), pc, &disp, sym);
        IMAGEHLP_LINE line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD ldisp = 0;
        // The line and module results are dropped: these calls are made for the files they may
        // open, and only the symbol look-up decides what report() returns.
        f.SymGetLineFromAddr(GetCurrentProcess(), pc, &ldisp, &line);
        IMAGEHLP_MODULE mod;
        memset(&mod, 0, sizeof mod);
        mod.SizeOfStruct = sizeof mod;
        f.SymGetModuleInfo(GetCurrentProcess(), pc, &mod);
        return named;
    }
};

// The library exports a function that returns the hidden function's address, as dlsym cannot find
// the hidden one by name. Gives 0 if that export is missing.
uintptr_t hiddenIn(void *h) {
    auto hiddenOf = reinterpret_cast<int (*(*)())(int)>(dlsym(h, "fixtureHiddenAddress"));
    return hiddenOf ? reinterpret_cast<uintptr_t>(hiddenOf()) : 0;
}

TEST_F(LazySymbols, OnlyTheObjectALookUpFallsIntoIsReadAndOnlyOnce) {
    void *a = dlopen(ZDIAG_FIXTURE_DWARF, RTLD_NOW | RTLD_LOCAL);
    // Never looked into: it is there as a listed module that must stay unopened.
    void *b = dlopen(ZDIAG_FIXTURE_INLINE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    uintptr_t pc = hiddenIn(a);

    // Needs a process in which no earlier look-up has read this fixture, since a second read is
    // not expected to happen.
    openRecorderStart();
    EXPECT_TRUE(report(pc));
    std::vector<std::string> first = recorded();
    EXPECT_TRUE(contains(first, ZDIAG_FIXTURE_DWARF));
    for (const Loaded &o : loadedObjects()) {
        if (o.path != ZDIAG_FIXTURE_DWARF) {
            EXPECT_FALSE(contains(first, o.path)) << o.path;
        }
    }

    // Both reports start a new session, so an empty record shows that what was read outlives the
    // session. The second address is another one in the same object.
    openRecorderStart();
    EXPECT_TRUE(report(pc));
    EXPECT_TRUE(report(pc + 1));
    std::vector<std::string> again = recorded();
    // front() is evaluated only when the expectation fails, and then the list has an element.
    EXPECT_TRUE(again.empty()) << again.front();
}

TEST_F(LazySymbols, AnObjectLoadedLaterIsReadWhenAFrameFallsIntoIt) {
    void *a = dlopen(ZDIAG_FIXTURE_DWARF, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(a, nullptr);
    // Reads the original before recording starts; without this the last expectation of the test
    // could not hold.
    EXPECT_TRUE(report(hiddenIn(a)));
    test::TempDir dir;
    std::string copy = dir.file("libcopy.so");
    // The same bytes under another path make the loader map a second object with its own base.
    test::writeFile(copy, test::readFile(ZDIAG_FIXTURE_DWARF));
    void *c = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(c, nullptr);

    openRecorderStart();
    EXPECT_TRUE(report(hiddenIn(c)));
    EXPECT_TRUE(report(hiddenIn(a)));
    std::vector<std::string> opened = recorded();
    EXPECT_TRUE(contains(opened, copy));
    EXPECT_FALSE(contains(opened, ZDIAG_FIXTURE_DWARF));
}

/* A stripped object's look-up reads the object and the debug file found
** for it, and no other file that exists: not the executable, not another
** debug file. */
TEST_F(LazySymbols, AStrippedObjectsLookUpOpensItAndItsDebugFileAlone) {
    void *split = dlopen(ZDIAG_FIXTURE_SPLIT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(split, nullptr);
    openRecorderStart();
    EXPECT_TRUE(report(hiddenIn(split)));
    std::vector<std::string> opened = recorded();
    const std::string debug = std::string(ZDIAG_FIXTURE_SPLIT) + ".debug";
    EXPECT_TRUE(contains(opened, ZDIAG_FIXTURE_SPLIT));
    EXPECT_TRUE(contains(opened, debug));
    for (const std::string &name : opened) {
        struct stat st;
        // Names that do not exist are mere tries at finding a debug file, so they are passed over;
        // any other existing file is a failure.
        if (stat(name.c_str(), &st) != 0 || name == ZDIAG_FIXTURE_SPLIT || name == debug) continue;
        ADD_FAILURE() << "opened " << name;
    }
    EXPECT_STREQ(sym->Name, "fixtureHidden");
}

// The first two fields of statm are total and resident size in pages. With 4096-byte pages each
// counts 4 KiB, so 512 resident pages give 2048. An unreadable file gives 0.
long residentKiB() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(LazySymbols, RepeatedReportsAndReloadsDoNotGrowTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the process's";
#endif
    uintptr_t here = reinterpret_cast<uintptr_t>(&residentKiB);
    uintptr_t inLibc = reinterpret_cast<uintptr_t>(&fopen);
    // One report for each object used below comes before the baseline, so the cost of first
    // reading them is already in `before`.
    report(here);
    report(inLibc);
    void *a = dlopen(ZDIAG_FIXTURE_DWARF, RTLD_NOW | RTLD_LOCAL);
    report(hiddenIn(a));
    dlclose(a);
    long before = residentKiB();
    for (int i = 0; i < 50; i++) {
        report(here);
        report(inLibc);
    }
    // Unloading and loading again makes the provider meet the object anew each round, which must
    // not leave memory behind each time.
    for (int i = 0; i < 20; i++) {
        a = dlopen(ZDIAG_FIXTURE_DWARF, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(report(hiddenIn(a)));
        dlclose(a);
    }
    // Reading libc or this executable again would take many MiB.
    EXPECT_LT(residentKiB() - before, 2048);
}

// The vDSO's names, and a module name that is not absolute, stand for no
// file: a FIFO or a file of that name in the current directory is never
// opened, and the module is listed without symbols.
TEST(ModulePaths, NamesThatAreNotAbsolutePathsAreNeverOpened) {
    test::TempDir dir;
    // Each step that can fail returns its own number, so the exit status tells which one it was.
    test::ChildResult r = test::runInChild([&]() -> int {
        if (mkfifo(dir.file("linux-vdso.so.1").c_str(), 0600) != 0) return 10;
        // These two hold a real object with symbols: if a relative name were opened, the module
        // would not come out as SymNone.
        test::writeFile(dir.file("[vdso]"), test::readFile(ZDIAG_FIXTURE_DWARF));
        test::writeFile(dir.file("libzdiag_fixture_dwarf.so"), test::readFile(ZDIAG_FIXTURE_DWARF));
        if (chdir(dir.path().c_str()) != 0) return 11;
        test::ImagehlpFunctions f;
        if (!f.load()) return 12;
        uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
        f.SymInitialize(GetCurrentProcess(), "", FALSE);
        openRecorderStart();
        for (const char *name : {"linux-vdso.so.1", "[vdso]", "libzdiag_fixture_dwarf.so"}) {
            // Success returns the base. All three names are loaded at the same base in turn, so a
            // later one must be accepted over the one before.
            if (f.SymLoadModule(GetCurrentProcess(), nullptr, name, nullptr, vdso, 8192) != vdso) return 13;
            IMAGEHLP_MODULE mod;
            memset(&mod, 0, sizeof mod);
            mod.SizeOfStruct = sizeof mod;
            if (!f.SymGetModuleInfo(GetCurrentProcess(), vdso + 16, &mod) || mod.SymType != SymNone) return 14;
            alignas(8) char symBuf[IMAGEHLP_SYMBOL_HEADER + 256] = {};
            IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);
            sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
            sym->MaxNameLength = 256;
            DWORD64 disp = 0;
            // The result is not looked at; the call is here because a symbol look-up is what would
            // make the provider read a file.
            f.SymGetSymFromAddr(GetCurrentProcess(), vdso + 16, &disp, sym);
        }
        int opened = openRecorderStop();
        // Absolute paths may be opened; a name without a leading slash is one of the planted files
        // or another relative path.
        for (int i = 0; i < opened; i++)
            if (openRecorderName(i)[0] != '/') return 15;
        return 0;
    }, {}, 60);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

TEST(ModulePaths, AStatusDumpInADirectoryWithAFifoNamedLikeTheVdsoEnds) {
    test::TempDir dir;
    test::ChildResult r = test::runInChild([&]() -> int {
        test::clearLibraryEnvironment();
        if (mkfifo(dir.file("linux-vdso.so.1").c_str(), 0600) != 0) return 10;
        if (chdir(dir.path().c_str()) != 0) return 11;
        // The argument record holds pointers into these strings, so they are kept in variables
        // that outlive the calls.
        std::string logs = dir.file("logs/"), crash = dir.file("crash/");
        DiagPkgInitArgs args = {"t", "t", logs.c_str(), crash.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 12;
        DiagDumpRequest request = {0, 0, nullptr};
        if (ZDiagDumpStatus(&request) != 0) return 13;
        std::string dump = test::readFile(dir.file("crash/t/dump.log"));
        // The closing line is searched for, as a dump that stopped half-way would leave a file
        // too.
        return dump.find("End of component-level status dump") != std::string::npos ? 0 : 14;
    }, {}, 60);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag
