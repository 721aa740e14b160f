// The module list of a report: tool-help, the process-status functions, and what fits the heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "crash/binding.h"
#include "crash/module_list.h"
#include "crash/scratch_heap.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "tests/crash/report_capture.h"

namespace zdiag {
namespace {

// Checks the module list that fillModuleList leaves in g_Modules and the lines it traces, both
// through its own choice of source and by calling fillModuleListTH32 and fillModuleListPSAPI
// directly. The list takes its room from the scratch heap, so the fixture resets that around each
// test, and a test that builds a second list resets it in between. Loader overrides remove or
// replace the libraries behind a source, and TearDown takes them back.
class Report : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests can share a process, so the package is set up only if an earlier one has not done
        // it.
        if (g_ZrvnStackInitializer == 0) {
            ASSERT_EQ(diagWinPkgInit(), 0);
        }
        resetScratchHeap();
    }
    void TearDown() override {
        resetScratchHeap();
        loaderResetOverrides();
    }
    std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(Report, TheToolHelpListIsWrittenInOrderAndKeptReversed) {
    test::TraceCapture trace;
    ASSERT_EQ(fillModuleList(&g_Modules, GetCurrentProcessId(), GetCurrentProcess()), 1);
    std::vector<std::string> out;
    size_t buildIds = 0;
    for (const std::string &l : lines(trace.text())) {
        // A build id follows the line of its module.
        if (l.rfind("    BuildId: ", 0) == 0) {
            ASSERT_FALSE(out.empty());
            buildIds++;
        } else {
            out.push_back(l);
        }
    }
    EXPECT_GE(buildIds, 1u) << trace.text();
    // At least three modules and the closing line that names the source.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.back(), "Using toolhelp");
    std::vector<ModuleNode *> nodes;
    for (ModuleNode *n = g_Modules; n; n = n->next) nodes.push_back(n);
    ASSERT_EQ(nodes.size(), out.size() - 1);
    for (size_t i = 0; i < nodes.size(); i++) {
        ModuleNode *n = nodes[nodes.size() - 1 - i];
        char expected[600];
        snprintf(expected, sizeof expected, "%016llXh %6lu %-15.15s %s", static_cast<unsigned long long>(n->baseAddr),
                 static_cast<unsigned long>(n->imageSize), n->moduleName, n->imagePath);
        EXPECT_EQ(out[i], expected);
        // Nodes must be aligned for their type, whatever was taken from the heap before them.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % alignof(ModuleNode), 0u);
    }
    bool cut = false;
    // The blank and the slash of the path right after the fifteenth character show that the rest
    // of the name was cut.
    for (const std::string &l : out) cut |= l.find(" libzdiag_imageh /") != std::string::npos;
    EXPECT_TRUE(cut) << "a base name of 20 characters shows 15";
}

TEST_F(Report, ToolHelpFromTheSecondLibrary) {
    // libc lacks the tool-help functions, so the first library fails and the search has to go on
    // to tlhelp32.dll.
    loaderPointAtObject("kernel32.dll", "libc.so.6");
    loaderPointAtBuiltin("tlhelp32.dll", "kernel32.dll");
    test::TraceCapture trace;
    ASSERT_EQ(fillModuleList(&g_Modules, GetCurrentProcessId(), GetCurrentProcess()), 1);
    EXPECT_EQ(lines(trace.text()).back(), "Using toolhelp");
}

TEST_F(Report, TheProcessStatusListAgreesWithToolHelp) {
    test::TraceCapture toolhelp;
    ASSERT_EQ(fillModuleListTH32(&g_Modules, GetCurrentProcessId()), 1);
    std::string th = toolhelp.text();
    resetScratchHeap();
    // With kernel32.dll gone, fillModuleList falls back on the process-status functions.
    loaderPointAtObject("kernel32.dll", nullptr);
    test::TraceCapture psapi;
    ASSERT_EQ(fillModuleList(&g_Modules, GetCurrentProcessId(), GetCurrentProcess()), 1);
    // The same lines; tool-help lists in load order, process status by address.
    std::vector<std::string> a = lines(th), b = lines(psapi.text());
    ASSERT_EQ(b.back(), "Using psapi");
    // The closing line comes from fillModuleList. The first list was made by fillModuleListTH32
    // directly and has none, so it is removed before comparing.
    b.pop_back();
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

TEST_F(Report, WithoutEitherSourceThereIsNoList) {
    loaderPointAtObject("kernel32.dll", nullptr);
    loaderPointAtObject("psapi.dll", nullptr);
    test::TraceCapture trace;
    EXPECT_EQ(fillModuleList(&g_Modules, GetCurrentProcessId(), GetCurrentProcess()), 0);
    EXPECT_EQ(g_Modules, nullptr);
    // A failure writes nothing, not even a line that names a source.
    EXPECT_EQ(trace.text(), "");
}

TEST_F(Report, TheProcessStatusSourceTellsWhyItGaveNothing) {
    loaderPointAtObject("psapi.dll", ZDIAG_FAKE_PSAPI);
    struct Case {
        const char *mode;
        std::string out;
    } cases[] = {
        {"many", "More than 8192 module handles. Huh?\n"},
        {"fail", "EPM failed, gle = "},
    };
    for (const Case &c : cases) {
        // The mode reaches the fake library through the environment, so it is set before the call.
        setenv("FAKE_PSAPI", c.mode, 1);
        test::TraceCapture trace;
        EXPECT_EQ(fillModuleListPSAPI(&g_Modules, GetCurrentProcessId(), GetCurrentProcess()), 0);
        // Only the start is compared, since an error code follows "gle = ".
        EXPECT_EQ(trace.text().substr(0, c.out.size()), c.out);
        EXPECT_EQ(g_Modules, nullptr);
    }
}

TEST_F(Report, OnlyTheModulesThatDoNotFitAreLeftOut) {
    test::TraceCapture whole;
    ASSERT_EQ(fillModuleListTH32(&g_Modules, GetCurrentProcessId()), 1);
    int all = 0;
    for (ModuleNode *n = g_Modules; n; n = n->next) all++;
    // Read before the reset, while it still counts the whole list.
    int used = totalAlloc;
    resetScratchHeap();
    // Room for about half of them.
    safeAlloc(65536 - used / 2);
    test::TraceCapture trace;
    ASSERT_EQ(fillModuleListTH32(&g_Modules, GetCurrentProcessId()), 1);
    int kept = 0;
    for (ModuleNode *n = g_Modules; n; n = n->next) kept++;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, all);
    EXPECT_NE(trace.text().find("Diag Heap Overflow: "), std::string::npos);
}

TEST_F(Report, ModulesThatDoNotFitTheHeapAreLeftOut) {
    test::TraceCapture trace;
    // Ten bytes cannot hold even one node, so unlike the shortened list above this one counts as a
    // failure and g_Modules stays null.
    safeAlloc(65536 - 10);
    EXPECT_EQ(fillModuleListTH32(&g_Modules, GetCurrentProcessId()), 0);
    EXPECT_EQ(g_Modules, nullptr);
    EXPECT_NE(trace.text().find("Diag Heap Overflow: "), std::string::npos);
}

}  // namespace
}  // namespace zdiag
