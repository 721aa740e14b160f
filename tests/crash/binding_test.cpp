// The debug-help binding: found, partly found, missing, and out of memory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crash/binding.h"
#include "crash/trace_stream.h"
#include "platform/loader/loader.h"
#include "platform/sync/crash_mode.h"
#include "tests/support/child_process.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

bool nothingAllocated() {
    // Covers the provider handle and the buffers, which have to be released, but not the looked-up
    // function pointers such as pSW.
    return hImagehlpDll == nullptr && pDiagMutex == nullptr && pSym == nullptr && scratch1 == nullptr &&
           scratch2 == nullptr && safeHeap == nullptr && safeHeapPtr == nullptr && hMods == nullptr &&
           symSearchPath == nullptr;
}

/* Undoes the start-up's binding, so that a test binds from scratch. */
void unbind() {
    // The release comes first, while the binding is still in place. The count must then be 0,
    // since a positive count makes the next diagWinPkgInit only add to it and -1 stops
    // diagWinReady from trying. A null trace stream lets the next failure choose standard error.
    diagWinPkgTerm();
    g_ZrvnStackInitializer = 0;
    debugLogFp = nullptr;
}

TEST(Binding, AMissingProviderIsToldOnStandardErrorAndNotTriedAgain) {
    test::ChildResult r = runInChild([] {
        unbind();
        // The override makes the loader look for the provider at a path that does not exist,
        // whatever is installed beside the library.
        loaderPointAtObject("imagehlp.dll", "/nonexistent/libzdiag_imagehlp.so");
        int rc = diagWinPkgInit();
        bool ok = rc == -2 && g_ZrvnStackInitializer == -1 && nothingAllocated() && debugLogFp == stderr;
        // From here on the real provider could be found again, so diagWinReady answering false
        // shows that the -1 is final and not that the file is still missing.
        loaderResetOverrides();
        ok &= !diagWinReady() && hImagehlpDll == nullptr && g_ZrvnStackInitializer == -1;
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    // The wording after the second mention of the path comes from the system's dynamic loader, so
    // this text depends on the C library in use.
    EXPECT_EQ(r.err, "LoadLibrary( \"imagehlp.dll\" ): gle = 126\n"
                     "zdiag: no debug-help provider: /nonexistent/libzdiag_imagehlp.so could not be loaded: "
                     "/nonexistent/libzdiag_imagehlp.so: cannot open shared object file: No such file or directory; "
                     "without it the library is inert\n");
}

// The line that names the file goes to standard error whatever the trace stream is.
TEST(Binding, TheLoadFailureGoesToATraceStreamAlreadySet) {
    test::ChildResult r = runInChild([] {
        unbind();
        // With the trace stream on standard output, the two messages land on different streams and
        // can be checked separately.
        debugLogFp = stdout;
        // A null path leaves the name with no file at all, which gives a different explanation
        // from that of a file that cannot be loaded.
        loaderPointAtObject("imagehlp.dll", nullptr);
        return diagWinPkgInit() == -2 && debugLogFp == stdout ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "LoadLibrary( \"imagehlp.dll\" ): gle = 126\n");
    EXPECT_EQ(r.err, "zdiag: no debug-help provider: nothing stands for imagehlp.dll here; without it the library is "
                     "inert\n");
}

TEST(Binding, LineLookUpsAreOptional) {
    unbind();
    loaderPointAtObject("imagehlp.dll", ZDIAG_PROVIDER_WITHOUT_LINES);
    ASSERT_EQ(diagWinPkgInit(), 0);
    // The start-up had bound this pointer, so null also shows that the old value does not outlive
    // a rebind. A binding that is ready therefore does not promise that pSGLFA can be called.
    EXPECT_EQ(pSGLFA, nullptr);
    EXPECT_NE(pSW, nullptr);
    EXPECT_NE(pSLM, nullptr);
    EXPECT_TRUE(diagWinReady());
}

TEST(Binding, AMissingRequiredFunctionFailsSilently) {
    test::ChildResult r = runInChild([] {
        unbind();
        loaderPointAtObject("imagehlp.dll", ZDIAG_PROVIDER_WITHOUT_WALK);
        // The provider does load here, so a null handle afterwards means that it was let go again
        // when the required function was not found.
        bool ok = diagWinPkgInit() == -2 && g_ZrvnStackInitializer == -1 && nothingAllocated();
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Binding, EveryFailedAllocationLeavesNothingBehind) {
    // Seven is the number of buffers a binding allocates: the lock, pSym, two scratch areas,
    // safeHeap, hMods and symSearchPath. With nth at 3, two allocations succeed and must be freed
    // when the third fails. A further buffer needs a higher bound.
    for (int nth = 1; nth <= 7; nth++) {
        // Needed on every pass, because the failure before it left the count at -1.
        unbind();
        armFault(FaultSite::Alloc, nth);
        EXPECT_EQ(diagWinPkgInit(), -2) << nth;
        EXPECT_TRUE(nothingAllocated()) << nth;
        disarmFaults();
    }
    unbind();
    // Here the allocations succeed and creating the lock fails, so the memory meant for the lock
    // has to be released along with the rest.
    armFault(FaultSite::MutexCreate);
    EXPECT_EQ(diagWinPkgInit(), -2);
    EXPECT_TRUE(nothingAllocated());
}

TEST(Binding, ASecondBindingOnlyCounts) {
    unbind();
    ASSERT_EQ(diagWinPkgInit(), 0);
    ASSERT_EQ(g_ZrvnStackInitializer, 1);
    char *heap = safeHeap;
    // Moves the position and writes a path, so that a second binding which set up the buffers
    // again would be noticed even if it kept the same memory.
    safeHeapPtr = safeHeap + 100;
    strcpy(symSearchPath, "/kept");
    EXPECT_EQ(diagWinPkgInit(), 0);
    EXPECT_EQ(g_ZrvnStackInitializer, 2);
    EXPECT_EQ(safeHeap, heap);
    EXPECT_EQ(safeHeapPtr, safeHeap + 100);
    EXPECT_STREQ(symSearchPath, "/kept");
}

TEST(Binding, ARebindReusesBuffersThatStillExist) {
    unbind();
    ASSERT_EQ(diagWinPkgInit(), 0);
    char *kept = scratch1;
    HMODULE provider = hImagehlpDll;
    // Takes the binding apart by hand instead of calling diagWinPkgTerm, which would free the
    // buffers. The provider is released before its handle is cleared, so its load is not left
    // unbalanced.
    FreeLibrary(provider);
    hImagehlpDll = nullptr;
    g_ZrvnStackInitializer = 0;
    safeHeapPtr = nullptr;
    ASSERT_EQ(diagWinPkgInit(), 0);
    EXPECT_EQ(scratch1, kept);
    // The heap's memory is kept, but the position in it is set again from the start.
    EXPECT_EQ(safeHeapPtr, safeHeap);
}

// Threads that find the binding not made all bind at once: one binds, the
// others wait for it, and none goes on before every function and buffer
// is there.
TEST(Binding, ThreadsBindingAtOnceAllFindItWhole) {
    test::ChildResult r = runInChild([] {
        unbind();
        constexpr int kThreads = 8;
        std::atomic<int> ready{0}, whole{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&] {
                ready++;
                // Spins until all eight threads have arrived, so that they reach diagWinReady as
                // nearly together as possible and compete for the binding.
                while (ready.load() < kThreads) {
                }
                // Each thread looks at the pointers right after its own call returns; checking
                // after the join would not show a thread let through too early.
                if (diagWinReady() && pSW != nullptr && pSLM != nullptr && pDiagMutex != nullptr &&
                    symSearchPath != nullptr && safeHeapPtr == safeHeap && hMods != nullptr)
                    whole++;
            });
        for (std::thread &t : threads) t.join();
        // Each thread that found the count at 0 counted once.
        int count = g_ZrvnStackInitializer.load();
        // The count depends on timing: 1 if a single thread saw it at 0, up to 8 if all did.
        return whole.load() == kThreads && count >= 1 && count <= kThreads ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

/* Binding loads the provider (the loader's lock) and takes the heap: a
** crash report, whose thread may have broken either, does without it. */
TEST(Binding, ACrashReportDoesNotBindWhatWasNeverBound) {
    test::ChildResult r = runInChild([] {
        unbind();
        // Points at a provider that can be loaded, so the refusal below is due to crash mode and
        // not to a missing file.
        loaderPointAtObject("imagehlp.dll", ZDIAG_PROVIDER_WITHOUT_LINES);
        if (!enterCrashMode()) return 1;
        bool bound = diagWinReady();
        // The count must still be 0 and not -1: refusing during a crash is not a failed attempt,
        // and a -1 would rule out the later binding.
        if (bound || hImagehlpDll != nullptr || g_ZrvnStackInitializer != 0 || !nothingAllocated()) return 2;
        leaveCrashMode();
        // Once crash mode is left, the same call binds normally.
        return diagWinReady() && hImagehlpDll != nullptr ? 0 : 3;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

}  // namespace
}  // namespace zdiag
