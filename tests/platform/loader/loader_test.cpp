// The loader's table: the provider beside us, the built-in module functions, and the test seam.
#include "platform/loader/loader.h"

#include <gtest/gtest.h>

#include "platform/base/last_error.h"

namespace zdiag {
namespace {

// Exercises the loader through its Win32-style calls: a library name is turned into a handle, the
// handle is asked for functions by name, and failures are read back from the last-error value.
// Real shared objects and built-in function tables are reached through the same calls. Name
// overrides outlast the call that sets them, so the test that uses them resets them at its end.
const char *const kProviderFunctions[] = {
    "SymCleanup", "SymFunctionTableAccess", "SymGetLineFromAddr", "SymGetModuleBase",
    "SymGetModuleInfo", "SymGetOptions", "SymGetSymFromAddr", "SymInitialize",
    "SymSetOptions", "StackWalk", "UnDecorateSymbolName", "SymLoadModule",
};

TEST(Loader, FindsTheProviderBesideUsWithAllTwelveFunctions) {
    HMODULE h = LoadLibraryA("imagehlp.dll");
    ASSERT_NE(h, nullptr);
    for (const char *name : kProviderFunctions) EXPECT_NE(GetProcAddress(h, name), nullptr) << name;
    // Cleared first, so that the code checked below can only come from the failed lookup and not
    // from an earlier call.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "SymNoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(h));
}

TEST(Loader, NamesAreMatchedWithoutRegardToCase) {
    EXPECT_NE(LoadLibraryA("IMAGEHLP.DLL"), nullptr);
    EXPECT_NE(LoadLibraryA("Kernel32.dll"), nullptr);
}

// The absent cases matter as much as the present ones: each built-in name must offer its own
// functions only, so Module32First is found under kernel32.dll but not under psapi.dll.
TEST(Loader, BuiltInLibrariesHaveTheirFunctionsAndNoOthers) {
    struct Case {
        const char *library;
        const char *function;
        bool present;
    } cases[] = {
        {"kernel32.dll", "CreateToolhelp32Snapshot", true},
        {"kernel32.dll", "Module32First", true},
        {"kernel32.dll", "Module32Next", true},
        {"kernel32.dll", "EnumProcessModules", false},
        {"psapi.dll", "EnumProcessModules", true},
        {"psapi.dll", "GetModuleInformation", true},
        {"psapi.dll", "GetModuleFileNameExA", true},
        {"psapi.dll", "GetModuleBaseNameA", true},
        {"psapi.dll", "Module32First", false},
    };
    for (const Case &c : cases) {
        HMODULE h = LoadLibraryA(c.library);
        ASSERT_NE(h, nullptr) << c.library;
        EXPECT_EQ(GetProcAddress(h, c.function) != nullptr, c.present) << c.library << " " << c.function;
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST(Loader, UnknownAndEmptyNamesAreMissing) {
    for (const char *name : {"tlhelp32.dll", "user32.dll", ""}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST(Loader, TheSeamPointsANameElsewhere) {
    loaderPointAtObject("imagehlp.dll", nullptr);
    EXPECT_EQ(LoadLibraryA("imagehlp.dll"), nullptr);
    loaderPointAtObject("imagehlp.dll", "/nonexistent/libnothing.so");
    EXPECT_EQ(LoadLibraryA("imagehlp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // With the name pointed at a real object, lookups go to that object's symbols: the built-in
    // snapshot function disappears and libc's getpid appears.
    loaderPointAtObject("kernel32.dll", "libc.so.6");
    HMODULE libc = LoadLibraryA("kernel32.dll");
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(GetProcAddress(libc, "CreateToolhelp32Snapshot"), nullptr);
    EXPECT_NE(GetProcAddress(libc, "getpid"), nullptr);
    FreeLibrary(libc);
    loaderPointAtBuiltin("tlhelp32.dll", "kernel32.dll");
    HMODULE th = LoadLibraryA("tlhelp32.dll");
    ASSERT_NE(th, nullptr);
    EXPECT_NE(GetProcAddress(th, "Module32Next"), nullptr);
    loaderResetOverrides();
    // After the reset the added name is unknown again, and the provider's name, last pointed at a
    // nonexistent file, loads once more.
    EXPECT_EQ(LoadLibraryA("tlhelp32.dll"), nullptr);
    EXPECT_NE(LoadLibraryA("imagehlp.dll"), nullptr);
}

}  // namespace
}  // namespace zdiag
