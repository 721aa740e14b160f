// The walk to an entry's scopes and the pool of names, on trees of entries written as tables.
#include "platform/imagehlp/dwarf/scope_names.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace zdiag::imagehlp {
namespace {

enum : uint32_t {
    kUnit = 0x11,
    kNamespace = 0x39,
    kClass = 0x02,
    kStruct = 0x13,
    kUnion = 0x17,
    kFunction = 0x2e,
    kBlock = 0x0b,
    kVariable = 0x34,
};

/* One entry of a crafted unit: its offset is its index (times one), and an
** entry with children is followed by them and a closing entry (tag 0). */
struct Row {
    uint32_t tag;
    bool children;
    const char *name;
    size_t sibling;
};

struct Tree {
    std::vector<Row> rows;
    size_t reads = 0;
};

bool readRow(const void *context, size_t offset, ScopeStep *out) {
    Tree *tree = const_cast<Tree *>(static_cast<const Tree *>(context));
    if (offset >= tree->rows.size()) return false;
    tree->reads++;
    const Row &r = tree->rows[offset];
    *out = ScopeStep{r.tag, r.children, r.name, r.sibling, offset + 1};
    return true;
}

const Row kEnd{0, false, nullptr, 0};

struct Case {
    const char *what;
    std::vector<Row> rows;
    size_t target;
    const char *expected;
};

// Offsets of the tables: 0 is the unit, the first entry after it is 1.
const Case kCases[] = {
    {"NestedNamespaceAndClass",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "outer", 0}, {kClass, true, "Box<int>", 0},
      {kFunction, false, "get", 0}, kEnd, kEnd, kEnd},
     3, "outer::Box<int>::get"},
    {"AnonymousNamespace",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, nullptr, 0}, {kFunction, false, "hidden<int>", 0}, kEnd, kEnd},
     2, "(anonymous namespace)::hidden<int>"},
    {"UnnamedStructAndUnion",
     {{kUnit, true, "u.cpp", 0}, {kStruct, true, nullptr, 0}, {kUnion, true, "", 0}, {kFunction, false, "f", 0}, kEnd,
      kEnd, kEnd},
     3, "(anonymous struct)::(anonymous union)::f"},
    {"AtTheUnitsOwnLevel", {{kUnit, true, "u.cpp", 0}, {kFunction, false, "main", 0}, kEnd}, 1, "main"},
    // A lambda's class inside the function that made it: its name is local there.
    {"InsideAFunction",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "n", 0}, {kFunction, true, "run", 0}, {kBlock, true, nullptr, 0},
      {kClass, true, "<lambda(int)>", 0}, {kFunction, false, "operator()", 0}, kEnd, kEnd, kEnd, kEnd, kEnd},
     5, "operator()"},
    // Earlier subtrees closed before the target are no scopes of it.
    {"ClosedScopesBefore",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "a", 0}, {kVariable, false, "x", 0}, kEnd, {kNamespace, true, "b", 0},
      {kStruct, true, "S", 0}, {kFunction, false, "f", 0}, kEnd, {kFunction, false, "g", 0}, kEnd, kEnd},
     8, "b::g"},
    {"StepsOverSubtreesBySibling",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "skipped", 6}, {kClass, true, "C", 0}, {kFunction, false, "f", 0},
      kEnd, kEnd, {kNamespace, true, "std", 0}, {kFunction, false, "sort<int*>", 0}, kEnd, kEnd},
     7, "std::sort<int*>"},
    // A sibling link that runs backwards or past the target is not taken.
    {"BackwardSibling",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "n", 1}, {kFunction, false, "f", 0}, kEnd, kEnd}, 2, "n::f"},
    {"SiblingPastTheTarget",
     {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "n", 9}, {kFunction, false, "f", 0}, kEnd, kEnd}, 2, "n::f"},
    // No entry there: the name is left as it is.
    {"TargetPastTheEntries", {{kUnit, true, "u.cpp", 0}, {kNamespace, true, "n", 0}, kEnd, kEnd}, 7, "f"},
    {"MoreClosingsThanOpenings",
     {{kUnit, true, "u.cpp", 0}, kEnd, kEnd, {kFunction, false, "f", 0}}, 3, "f"},
};

class ScopeWalk : public testing::TestWithParam<Case> {};

TEST_P(ScopeWalk, GivesTheScopesAroundTheEntry) {
    const Case &c = GetParam();
    Tree tree{c.rows};
    NamePool pool;
    const char *name = c.target < c.rows.size() && c.rows[c.target].name ? c.rows[c.target].name : "f";
    const char *qualified = qualifiedName(readRow, &tree, 0, 1000, c.target, name, &pool);
    ASSERT_NE(qualified, nullptr);
    EXPECT_STREQ(qualified, c.expected);
    // A name without scopes is the entry's own text, not a copy.
    EXPECT_EQ(qualified == name, !pool.holds(qualified));
}

INSTANTIATE_TEST_SUITE_P(Trees, ScopeWalk, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.what); });

/* A unit of `depth` nested namespaces around one function, at the end. */
Tree nested(size_t depth) {
    Tree tree;
    tree.rows.push_back({kUnit, true, "u.cpp", 0});
    for (size_t i = 0; i < depth; i++) tree.rows.push_back({kNamespace, true, "n", 0});
    tree.rows.push_back({kFunction, false, "f", 0});
    for (size_t i = 0; i <= depth; i++) tree.rows.push_back(kEnd);
    return tree;
}

TEST(ScopeWalk, ScopesNestedTooDeepLeaveTheName) {
    NamePool pool;
    Tree within = nested(63), beyond = nested(64);
    const char *kept = qualifiedName(readRow, &within, 0, 1000, 64, "f", &pool);
    EXPECT_EQ(strlen(kept), 63 * 3 + 1);
    EXPECT_STREQ(qualifiedName(readRow, &beyond, 0, 1000, 65, "f", &pool), "f");
}

/* The walk reads no entry past `end` nor a subtree it can step over. */
TEST(ScopeWalk, ReadsOnlyAsFarAsTheTarget) {
    Tree tree{{{kUnit, true, "u.cpp", 0}, {kNamespace, true, "a", 4}, {kFunction, false, "x", 0}, kEnd,
               {kNamespace, true, "b", 0}, {kFunction, false, "f", 0}, kEnd, kEnd}};
    NamePool pool;
    EXPECT_STREQ(qualifiedName(readRow, &tree, 0, 1000, 5, "f", &pool), "b::f");
    EXPECT_EQ(tree.reads, 3u);  // the unit, a (stepped over), b
    EXPECT_STREQ(qualifiedName(readRow, &tree, 0, 5, 5, "f", &pool), "f");
}

/* A unit that reads as entries without end (a damaged one) ends the walk
** after a bounded number of reads. */
TEST(ScopeWalk, EndlessUnitEndsTheWalk) {
    struct Endless {
        size_t reads = 0;
    } endless;
    auto read = [](const void *context, size_t offset, ScopeStep *out) {
        const_cast<Endless *>(static_cast<const Endless *>(context))->reads++;
        *out = ScopeStep{kVariable, false, "v", 0, offset + 1};
        return true;
    };
    NamePool pool;
    EXPECT_STREQ(qualifiedName(read, &endless, 0, SIZE_MAX, SIZE_MAX - 1, "f", &pool), "f");
    EXPECT_LE(endless.reads, size_t{1} << 20);
}

TEST(NamePool, KeepsEachNameOnce) {
    NamePool pool;
    const char *a[] = {"std", "::", "sort"}, *b[] = {"std::", "sort"}, *c[] = {"std", "::", "swap"};
    const char *first = pool.keep(a, 3);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "std::sort");
    EXPECT_EQ(pool.keep(b, 2), first);
    const char *other = pool.keep(c, 3);
    EXPECT_STREQ(other, "std::swap");
    EXPECT_STREQ(first, "std::sort");  // still intact
    EXPECT_TRUE(pool.holds(first) && pool.holds(other));
    EXPECT_FALSE(pool.holds(a[2]));
}

/* Once full, the pool makes no more names, and those it made stay. */
TEST(NamePool, FullPoolMakesNoMoreNames) {
    NamePool pool;
    std::string piece(1000, 'x');
    const char *first = nullptr;
    size_t made = 0;
    for (int i = 0; i < 1000; i++) {
        std::string number = std::to_string(i);
        const char *pieces[] = {piece.c_str(), number.c_str()};
        const char *kept = pool.keep(pieces, 2);
        if (kept == nullptr) break;
        if (first == nullptr) first = kept;
        made++;
    }
    EXPECT_GT(made, 10u);
    EXPECT_LT(made, 1000u);
    const char *again[] = {piece.c_str(), "again"};
    EXPECT_EQ(pool.keep(again, 2), nullptr);
    EXPECT_EQ(std::string(first), piece + "0");
    std::string huge(5000, 'z');
    NamePool fresh;
    const char *tooLong[] = {huge.c_str()};
    EXPECT_EQ(fresh.keep(tooLong, 1), nullptr);
}

}  // namespace
}  // namespace zdiag::imagehlp
