// Name undecoration both ways: the complete declaration and the name alone.
#include <gtest/gtest.h>

#include "tests/support/imagehlp_functions.h"

namespace zdiag {
namespace {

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
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)",
         "std::vector<int, std::allocator<int> >::push_back"},
        // A lambda inside a const member function keeps its whole scope.
        {"_ZZNK2ns3Foo3getEvENKUliE_clEi", "ns::Foo::get() const::{lambda(int)#1}::operator()(int) const",
         "ns::Foo::get() const::{lambda(int)#1}::operator()"},
        // Copies the compiler made name the function that was written.
        {"_ZL7recursei.isra.0", "recurse(int)", "recurse"},
        {"_ZN2ns1fEv.constprop.0.cold", "ns::f()", "ns::f"},
        {"compute.part.0", "compute", "compute"},
        {"main.cold", "main", "main"},
        // Names without the mangling prefix pass as they are, even where
        // they read as a mangled type ("f" is float, "i" int).
        {"main", "main", "main"},
        {"f", "f", "f"},
        {"i", "i", "i"},
        {"_Zbroken", "_Zbroken", "_Zbroken"},
        {"a.b c", "a.b c", "a.b c"},
        {"not a mangled name", "not a mangled name", "not a mangled name"},
    };
    for (const NameCase &c : cases) {
        char out[256];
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
    EXPECT_EQ(f.UnDecorateSymbolName("_ZN2ns3Foo3barEic", out, sizeof out, 0), 7u);
    EXPECT_STREQ(out, "ns::Foo");
    EXPECT_EQ(f.UnDecorateSymbolName(nullptr, out, sizeof out, 0), 0u);
    EXPECT_EQ(f.UnDecorateSymbolName("main", nullptr, 8, 0), 0u);
    EXPECT_EQ(f.UnDecorateSymbolName("main", out, 0, 0), 0u);
}

}  // namespace
}  // namespace zdiag
