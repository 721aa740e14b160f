// Crash reports of a stripped plug-in whose debug file is huge, of another build, without a build id, or never opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::ReportFrame;

constexpr off_t kSparseSize = 64LL << 30;
const std::string kPlugin = "libzdiag_debug_plugin.so";
const std::string kLate = "    Symbols of " + kPlugin + " not loaded within 5 s: its frames go on without names\n";

enum class DebugFile {
    Own,         // the plug-in's own debug file
    OwnSparse,   // the same, grown to 64 GiB without taking disk
    ZeroSparse,  // 64 GiB of nothing: no ELF file at all
    NoBuildId,   // the own one with its build-id note removed
    OtherBuild,  // the debug file of another build of the plug-in
    Stalling,    // the own one, whose open never returns
};

struct Case {
    const char *name;
    DebugFile file;
    bool named;  // the plug-in's static function is named from the debug file
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void layDebugFile(DebugFile kind, const std::string &to) {
    namespace fs = std::filesystem;
    switch (kind) {
    case DebugFile::Own:
    case DebugFile::OwnSparse:
    case DebugFile::Stalling: fs::copy_file(ZDIAG_DEBUG_PLUGIN ".debug", to); break;
    case DebugFile::ZeroSparse: test::writeFile(to, ""); break;
    case DebugFile::NoBuildId: fs::copy_file(ZDIAG_DEBUG_FILES_DIR "/no_build_id.debug", to); break;
    case DebugFile::OtherBuild: fs::copy_file(ZDIAG_DEBUG_FILES_DIR "/other_build.debug", to); break;
    }
    if (kind == DebugFile::OwnSparse || kind == DebugFile::ZeroSparse) {
        ASSERT_EQ(truncate(to.c_str(), kSparseSize), 0);
    }
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

class DebugFiles : public ::testing::TestWithParam<Case> {};

/* The host loads the plug-in from a directory of its own, beside it the
** debug file of the case under the name its debug link gives, and faults
** two calls into it. */
TEST_P(DebugFiles, APluginsDebugFileServesOnlyWhenItBelongsAndTheReportNeverWaitsForIt) {
    const Case &c = GetParam();
    test::TempDir dir;
    std::string plugin = dir.file(kPlugin), debug = plugin + ".debug";
    std::filesystem::copy_file(ZDIAG_DEBUG_PLUGIN, plugin);
    layDebugFile(c.file, debug);
    test::EnvList env = {{"CRASH_HOST_DIR", dir.path()}};
    if (c.file == DebugFile::Stalling) env.push_back({"STALL_OPEN_SUFFIX", kPlugin + ".debug"});
    ChildResult r = test::runProgram({ZDIAG_DEBUG_FILES_HOST, "dlopen", plugin}, env, 100);
    ASSERT_TRUE(r.exitedWith(254)) << test::describe(r);
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find("*********** End of component-level status dump"), std::string::npos) << dump;

    std::vector<ReportFrame> frames = test::parseFrames(dump);
    std::vector<const ReportFrame *> own;
    bool hostNamed = false;
    for (const ReportFrame &f : frames) {
        if (f.modulePath == plugin) own.push_back(&f);
        if (f.shortName == "m_plugin") hostNamed = true;
    }
    ASSERT_EQ(own.size(), 2u) << dump;
    EXPECT_TRUE(hostNamed) << "the host's frames keep their names\n" << dump;
    EXPECT_EQ(own[0]->shortName == "plugin_fault", c.named) << own[0]->text;
    for (const ReportFrame *f : own) {
        if (c.file == DebugFile::Stalling) {
            EXPECT_NE(f->text.find(kLate), std::string::npos) << f->text;
            continue;
        }
        // The exported name comes from the plug-in's own dynamic symbols.
        if (f == own[1]) {
            EXPECT_EQ(f->shortName, "matrix_plugin_run") << f->text;
        }
        std::string symbols = c.named ? debug : plugin;
        EXPECT_NE(f->text.find(", file: " + symbols + "\n"), std::string::npos) << f->text;
    }
    if (c.file != DebugFile::Stalling) {
        EXPECT_EQ(count(dump, "not loaded within"), 0u) << dump;
    }
    if (!c.named) {
        EXPECT_EQ(dump.find("matrix_plugin.c"), std::string::npos) << dump;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DebugFiles,
                         ::testing::Values(Case{"own", DebugFile::Own, true},
                                           Case{"own_sparse_64g", DebugFile::OwnSparse, true},
                                           Case{"zeros_sparse_64g", DebugFile::ZeroSparse, false},
                                           Case{"no_build_id", DebugFile::NoBuildId, false},
                                           Case{"other_build", DebugFile::OtherBuild, false},
                                           Case{"open_never_returns", DebugFile::Stalling, false}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* The host's own code has .debug_frame alone, in its debug file, whose
** open never returns: the walk's first step needs it, runs late once, and
** goes on without it (by the return address the fault left), the host's
** frames without names. */
TEST(DebugFrameFile, ThatNeverOpensHoldsTheWalkOnlyUntilTheDeadline) {
    test::TempDir dir;
    std::string host = ZDIAG_STALLING_FRAME_HOST;
    std::string name = host.substr(host.rfind('/') + 1);
    ChildResult r = test::runProgram({host}, {{"CRASH_HOST_DIR", dir.path()}, {"STALL_OPEN_SUFFIX", name + ".debug"}},
                                     100);
    ASSERT_TRUE(r.exitedWith(254)) << test::describe(r);
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find("*********** End of component-level status dump"), std::string::npos) << dump;
    std::vector<ReportFrame> frames = test::parseFrames(dump);
    ASSERT_GE(frames.size(), 2u) << dump;
    size_t own = 0;
    for (const ReportFrame &f : frames) {
        if (f.modulePath != host) continue;
        own++;
        EXPECT_NE(f.text.find("    Symbols of " + name + " not loaded within 5 s: its frames go on without names\n"),
                  std::string::npos)
            << f.text;
        EXPECT_TRUE(f.shortName.empty()) << f.text;
    }
    EXPECT_EQ(frames[0].modulePath, host) << frames[0].text;
    EXPECT_EQ(frames[1].modulePath, host) << frames[1].text;
    EXPECT_EQ(count(dump, "not loaded within"), own) << dump;
}

}  // namespace
}  // namespace zdiag
