// Name undecoration both ways: the complete declaration and the name alone.
#include <gtest/gtest.h>

#include "tests/support/imagehlp_functions.h"

namespace zdiag {
namespace {

// Checks UnDecorateSymbolName, reached through test::ImagehlpFunctions, against a table of mangled
// names and then against short or missing buffers. Each table row runs twice into the same buffer,
// for the complete declaration and for the bare name, and both the text and the returned length
// are compared. The second test passes flags 0 and covers truncation and the arguments that make
// the call return 0.
struct NameCase {
    const char *mangled;
    const char *complete;
    const char *nameOnly;
};

TEST(UnDecorateSymbolName, GivesTheDeclarationOrTheNameAlone) {
    test::ImagehlpFunctions f;
    ASSERT_TRUE(f.load());
    const NameCase cases[] = {
        {"_ZN2ns3Foo3barEic", "ns::Foo::bar(int, char)", "ns::Foo::bar"},
        {"_ZNK2ns3Foo3getEv", "ns::Foo::get() const", "ns::Foo::get"},
        {"_Z3maxIiET_S0_S0_", "int max<int>(int, int)", "max<int>"},
        {"_ZN12_GLOBAL__N_15localEv", "(anonymous namespace)::local()", "(anonymous namespace)::local"},
        {"_ZN1AclEv", "A::operator()()", "A::operator()"},
        {"_ZN1AltERKS_", "A::operator<(A const&)", "A::operator<"},
        {"_ZnwmPv", "operator new(unsigned long, void*)", "operator new"},
        {"_ZN1XD1Ev", "X::~X()", "X::~X"},
        {"_ZL7recursei.isra.0", "recurse(int) [clone .isra.0]", "recurse"},
        {"_ZN2ns1fEv.constprop.0.cold", "ns::f() [clone .constprop.0] [clone .cold]", "ns::f"},
        {"main", "main", "main"},
        {"not a mangled name", "not a mangled name", "not a mangled name"},
    };
    for (const NameCase &c : cases) {
        char out[256];
        // The result is the length without the terminator, so main gives 4. Text that is not a
        // mangled name comes back unchanged.
        EXPECT_EQ(f.UnDecorateSymbolName(c.mangled, out, sizeof out, UNDNAME_COMPLETE), strlen(c.complete));
        EXPECT_STREQ(out, c.complete);
        EXPECT_EQ(f.UnDecorateSymbolName(c.mangled, out, sizeof out, UNDNAME_NAME_ONLY), strlen(c.nameOnly));
        EXPECT_STREQ(out, c.nameOnly);
    }
}

TEST(UnDecorateSymbolName, CutsToTheBufferAndRejectsBadArguments) {
    test::ImagehlpFunctions f;
    ASSERT_TRUE(f.load());
    char out[8];
    // Eight bytes hold seven characters and the terminator, so the declaration is cut to ns::Foo
    // and the result is 7, the length written.
    EXPECT_EQ(f.UnDecorateSymbolName("_ZN2ns3Foo3barEic", out, sizeof out, 0), 7u);
    EXPECT_STREQ(out, "ns::Foo");
    EXPECT_EQ(f.UnDecorateSymbolName(nullptr, out, sizeof out, 0), 0u);
    EXPECT_EQ(f.UnDecorateSymbolName("main", nullptr, 8, 0), 0u);
    EXPECT_EQ(f.UnDecorateSymbolName("main", out, 0, 0), 0u);
}

}  // namespace
}  // namespace zdiag
