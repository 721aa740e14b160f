// The configuration file of docs/configuration.md's example, as a process reads it at initialisation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::readFile;

constexpr char kExampleRoot[] = "/var/zorvan";

/* The first code block after the heading of the configuration file. */
std::string documentedExample() {
    std::string doc = readFile(ZDIAG_SOURCE_DIR "/docs/configuration.md");
    size_t heading = doc.find("### The configuration file (`ZORVAN_CFG`)");
    if (heading == std::string::npos) return "";
    size_t open = doc.find("```\n", heading);
    if (open == std::string::npos) return "";
    open += 4;
    size_t close = doc.find("```\n", open);
    return close == std::string::npos ? "" : doc.substr(open, close - open);
}

/* A process named "svc" that initialises with the example (its root
** replaced by `root`) and logs one line. */
test::ChildResult runWithExample(const std::string &root, const std::string &cfg, const std::string &text) {
    std::string file = text;
    size_t at = file.find(kExampleRoot);
    if (at != std::string::npos) file.replace(at, sizeof kExampleRoot - 1, root);
    test::writeFile(cfg, file);
    return test::runInChild([] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_CFG", getenv("EXAMPLE_CFG"), 1);
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        if (ZDiagPkgInit("svc") != 0) return 2;
        int comp = ZDiagRegisterComponent("Example");
        return ZDiagLog(comp, 1, "logged below the data root") == 0 ? 0 : 3;
    }, {{"EXAMPLE_CFG", cfg}});
}

TEST(ConfigurationExample, GivesTheDataRootThatTheLogDirectoryDerivesFrom) {
    std::string example = documentedExample();
    ASSERT_NE(example.find(kExampleRoot), std::string::npos) << example;
    test::TempDir dir;
    std::string root = dir.file("root");
    // The levels the library does not make itself yet.
    for (const char *d : {"", "/services", "/host"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    test::ChildResult r = runWithExample(root, dir.file("zorvan.cfg"), example);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("zorvan.cfg:data=" + root + "\n"), std::string::npos) << r.out;
    EXPECT_NE(readFile(root + "/services/svc/diag/diag.log").find("] logged below the data root\n"), std::string::npos)
        << r.out;
}

// The forms a reader might guess from the example's key alone give no
// root, and say so under ZORVAN_DIAG_DEBUG.
TEST(ConfigurationExample, GuessedFormsAreToldUnderDebug) {
    test::TempDir dir;
    for (const char *guess : {"[mapping]\ndata=/var/zorvan\n", "[mapping]\ndata = /var/zorvan\n",
                              "[mapping]\nalias data /var/zorvan\n"}) {
        test::ChildResult r = runWithExample(dir.path(), dir.file("zorvan.cfg"), guess);
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        EXPECT_NE(r.out.find("zorvan.cfg: no value for data in " + dir.file("zorvan.cfg") +
                             ": section [mapping] has no line \"alias<N>=data\""),
                  std::string::npos)
            << guess << r.out;
    }
}

}  // namespace
}  // namespace zdiag
