// A debug file cut short in place while the provider keeps it mapped: look-ups go on, the process lives.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/fault/fault_handler.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/imagehlp_functions.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

bool copyFile(const std::string &from, const std::string &to) {
    std::string bytes = test::readFile(from);
    FILE *out = fopen(to.c_str(), "wb");
    if (out == nullptr || bytes.empty()) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

std::string nameAt(test::ImagehlpFunctions &f, uintptr_t pc) {
    alignas(8) char buffer[IMAGEHLP_SYMBOL_HEADER + 1024] = {};
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(buffer);
    sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    sym->MaxNameLength = 1024;
    DWORD64 displacement = 0;
    return f.SymGetSymFromAddr(GetCurrentProcess(), pc, &displacement, sym) ? sym->Name : "";
}

// Outside any fault guard, as a look-up of the host's own would be.
TEST(CutDebugFile, ALookUpAfterTheFileWasCutEndsWithoutAFault) {
    test::TempDir dir;
    std::string object = dir.file("libzdiag_fixture_split.so");
    ASSERT_TRUE(copyFile(ZDIAG_FIXTURE_SPLIT, object));
    ASSERT_TRUE(copyFile(ZDIAG_FIXTURE_SPLIT ".debug", object + ".debug"));
    test::ChildResult r = test::runInChild([&] {
        installFaultHandler();
        test::ImagehlpFunctions f;
        if (!f.load()) return 10;
        void *h = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto hiddenOf = h ? reinterpret_cast<int (*(*)())(int)>(dlsym(h, "fixtureHiddenAddress")) : nullptr;
        if (hiddenOf == nullptr) return 11;
        uintptr_t hidden = reinterpret_cast<uintptr_t>(hiddenOf());
        f.SymInitialize(GetCurrentProcess(), "", FALSE);
        if (nameAt(f, hidden) != "fixtureHidden") return 12;
        // Cut in place, as a rebuild that writes over the file does.
        if (truncate((object + ".debug").c_str(), 0) != 0) return 13;
        // What the reader kept may still name it; what it reads now is zeros.
        for (uintptr_t pc : {hidden, hidden + 1}) {
            f.SymInitialize(GetCurrentProcess(), "", FALSE);
            std::string after = nameAt(f, pc);
            if (!after.empty() && after != "fixtureHidden") return 14;
        }
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag
