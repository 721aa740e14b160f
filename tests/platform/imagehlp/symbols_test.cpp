// Symbol, line and module look-ups on objects with DWARF, with a symbol table only, and stripped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/base/last_error.h"
#include "platform/process/process.h"
#include "tests/support/imagehlp_functions.h"

namespace zdiag {
namespace {

// Looks up symbols, lines and modules at addresses in this executable and in shared objects loaded
// by the tests. symbolAt and lineAt prepare the records and leave the results in sym and line,
// which the next look-up overwrites, so a test checks one result before asking for another.
// openFixture loads an object and then starts a session. The parametrised suite puts the same
// questions to three objects that carry less and less symbol information.
struct Provider : ::testing::Test {
    test::ImagehlpFunctions f;
    alignas(8) char symBuf[IMAGEHLP_SYMBOL_HEADER + 1024];
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);

    void SetUp() override { ASSERT_TRUE(f.load()); }

    bool symbolAt(uintptr_t address, DWORD64 *disp) {
        // Zeroed so that a name left by an earlier look-up cannot pass for this one's.
        memset(symBuf, 0, sizeof symBuf);
        sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
        sym->MaxNameLength = 1024;
        return f.SymGetSymFromAddr(GetCurrentProcess(), address, disp, sym);
    }

    IMAGEHLP_LINE line;
    DWORD lineDisp = 0;

    bool lineAt(uintptr_t address) {
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        // A value no test expects, so a displacement of 0 must have been written by the call.
        lineDisp = 99;
        return f.SymGetLineFromAddr(GetCurrentProcess(), address, &lineDisp, &line);
    }

    // Loads a fixture after the provider started, as a plugin would be.
    void *openFixture(const char *path) {
        void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        // An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_NE(h, nullptr) << dlerror();
        f.SymInitialize(GetCurrentProcess(), "", FALSE);
        return h;
    }

    void *hiddenOf(void *h) {
        auto fn = reinterpret_cast<int (*(*)())(int)>(dlsym(h, "fixtureHiddenAddress"));
        return fn ? reinterpret_cast<void *>(fn()) : nullptr;
    }

    SYM_TYPE typeOf(const char *path, uintptr_t inside) {
        Dl_info info;
        // Only checks that the address lies in a loaded object; what dladdr fills in is not used.
        EXPECT_NE(dladdr(reinterpret_cast<void *>(inside), &info), 0);
        IMAGEHLP_MODULE mod;
        EXPECT_TRUE(f.describeModule(path, inside, &mod));
        EXPECT_EQ(mod.BaseOfImage, f.SymGetModuleBase(GetCurrentProcess(), inside));
        EXPECT_STREQ(mod.ImageName, path);
        EXPECT_STREQ(mod.LoadedImageName, path);
        return mod.SymType;
    }
};

// Must stay directly above the function, as it counts one line on from itself. The function is
// kept on a single line so that its first bytes all belong to that line.
constexpr int kKnownFunctionLine = __LINE__ + 1;
// noinline keeps a body of its own, whose address the tests look up.
__attribute__((noinline)) int knownFunction(int x) { return x * 5 + 3; }

TEST_F(Provider, NamesAFunctionMangledWithItsDisplacement) {
    DWORD64 disp = 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(&knownFunction);
    ASSERT_TRUE(symbolAt(address + 3, &disp));
    // The numbers are the lengths of the parts, such as 13 for knownFunction, so renaming the
    // function or its namespace changes this string.
    EXPECT_STREQ(sym->Name, "_ZN5zdiag12_GLOBAL__N_113knownFunctionEi");
    EXPECT_EQ(sym->Address, address);
    EXPECT_EQ(disp, 3u);
}

TEST_F(Provider, CutsALongNameToTheRecord) {
    DWORD64 disp = 0;
    memset(symBuf, 0, sizeof symBuf);
    sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    // The length counts the terminating zero: 6 leaves five characters, "_ZN5z".
    sym->MaxNameLength = 6;
    ASSERT_TRUE(f.SymGetSymFromAddr(GetCurrentProcess(), reinterpret_cast<uintptr_t>(&knownFunction), &disp, sym));
    EXPECT_STREQ(sym->Name, "_ZN5z");
}

TEST_F(Provider, AnAddressWithoutSymbolOrLineIsAnInvalidAddress) {
    // Heap memory belongs to no loaded object, so neither look-up has anything to find.
    void *heap = malloc(64);
    DWORD64 disp = 0;
    SetLastError(0);
    EXPECT_FALSE(symbolAt(reinterpret_cast<uintptr_t>(heap), &disp));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    // Reset again, or the error of the symbol look-up would satisfy the check on the line look-up.
    SetLastError(0);
    EXPECT_FALSE(lineAt(reinterpret_cast<uintptr_t>(heap)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    free(heap);
}

TEST_F(Provider, GivesTheLineAndTheDisplacementIntoIt) {
    uintptr_t address = reinterpret_cast<uintptr_t>(&knownFunction);
    ASSERT_TRUE(lineAt(address));
    EXPECT_NE(strstr(line.FileName, "symbols_test.cpp"), nullptr);
    EXPECT_EQ(line.LineNumber, static_cast<DWORD>(kKnownFunctionLine));
    EXPECT_EQ(lineDisp, 0u);
    EXPECT_EQ(line.Address, address);
    // One byte on is still the same line, so only the displacement moves, from 0 to 1.
    ASSERT_TRUE(lineAt(address + 1));
    EXPECT_EQ(line.LineNumber, static_cast<DWORD>(kKnownFunctionLine));
    EXPECT_EQ(lineDisp, 1u);
}

// A shared object loaded after the provider started, as a plugin would be:
// its exported name always, its hidden one and its lines as far as the
// object carries them.
struct Fixture {
    const char *name;
    const char *path;
    bool hiddenNamed;  // the symbol table survived
    DWORD hiddenLine;  // 0: no DWARF lines
    SYM_TYPE type;
};

// gtest finds this by argument type and prints the short name instead of the record's bytes.
void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }

class ProviderFixture : public Provider, public ::testing::WithParamInterface<Fixture> {};

TEST_P(ProviderFixture, NamesAndLinesAsFarAsTheObjectCarriesThem) {
    const Fixture &c = GetParam();
    void *h = openFixture(c.path);
    uintptr_t hidden = reinterpret_cast<uintptr_t>(hiddenOf(h));
    uintptr_t exported = reinterpret_cast<uintptr_t>(dlsym(h, "fixtureExported"));
    DWORD64 disp = 0;
    ASSERT_TRUE(symbolAt(exported, &disp));
    EXPECT_STREQ(sym->Name, "fixtureExported");
    SetLastError(0);
    bool named = symbolAt(hidden, &disp);
    if (c.hiddenNamed) {
        EXPECT_TRUE(named);
        EXPECT_STREQ(sym->Name, "fixtureHidden");
    } else {
        // Without a symbol table the look-up may fail or give some other symbol; both are fine as
        // long as the hidden name does not appear.
        EXPECT_TRUE(!named || strcmp(sym->Name, "fixtureHidden") != 0);
    }
    if (c.hiddenLine != 0) {
        ASSERT_TRUE(lineAt(hidden));
        EXPECT_NE(strstr(line.FileName, "symbols_fixture.c"), nullptr);
        EXPECT_EQ(line.LineNumber, c.hiddenLine);
    } else if (c.hiddenNamed) {
        // Checked only where the symbol table is there but the lines are not; for the stripped
        // object no line look-up is made.
        EXPECT_FALSE(lineAt(hidden));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    }
    EXPECT_EQ(typeOf(c.path, exported), c.type);
}

// From most to least information: DWARF lines, a symbol table alone, then exported names alone.
// The last argument names each test after its fixture.
INSTANTIATE_TEST_SUITE_P(Objects, ProviderFixture,
                         ::testing::Values(Fixture{"dwarf", ZDIAG_FIXTURE_DWARF, true, 2, SymDwarf},
                                           Fixture{"symtab", ZDIAG_FIXTURE_SYMTAB, true, 0, SymSym},
                                           Fixture{"stripped", ZDIAG_FIXTURE_STRIPPED, false, 0, SymExport}),
                         [](const ::testing::TestParamInfo<Fixture> &i) { return std::string(i.param.name); });

TEST_F(Provider, ModulesOutsideTheSessionAreUnknown) {
    IMAGEHLP_MODULE mod;
    mod.SizeOfStruct = sizeof mod;
    // Starts a session without listing the process's modules, so even this executable's own
    // function is in no known module.
    f.SymInitialize(GetCurrentProcess(), "", FALSE);
    EXPECT_FALSE(f.SymGetModuleInfo(GetCurrentProcess(), reinterpret_cast<uintptr_t>(&knownFunction), &mod));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(f.SymLoadModule(GetCurrentProcess(), nullptr, "/nonexistent", nullptr, 0x1000, 4096), 0u);
    // Address 8 lies in no module, and the base 0 says so.
    EXPECT_EQ(f.SymGetModuleBase(GetCurrentProcess(), 8), 0u);
    EXPECT_EQ(f.SymFunctionTableAccess(GetCurrentProcess(), reinterpret_cast<uintptr_t>(&knownFunction)),
              nullptr);
    // Setting the options returns the new value, and the getter then gives the same.
    EXPECT_EQ(f.SymSetOptions(0x12), 0x12u);
    EXPECT_EQ(f.SymGetOptions(), 0x12u);
}

}  // namespace
}  // namespace zdiag
