// A setuid-root host run by user nobody: the caller's environment changes nothing, and no raw memory reaches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/cpu/cpu_context.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/hostile_fs.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::EnvList;

constexpr char kSetpriv[] = "/usr/bin/setpriv";

// A copy of the host that is setuid root, in a directory user nobody can
// reach; `why` says what the machine cannot do when it cannot be made.
class SecureHost : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string host = dir.file("secure_host");

    void SetUp() override {
        test::clearLibraryEnvironment();
        if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to make a setuid-root host";
        if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv << " to run the host as user nobody";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::filesystem::copy_file(ZDIAG_SECURE_HOST, host);
        ASSERT_EQ(chown(host.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(host.c_str(), 04755), 0);
        ChildResult probe = asNobody("probe");
        if (probe.out.find("secure=1") == std::string::npos)
            GTEST_SKIP() << "a setuid-root program in " << dir.path()
                         << " does not run in secure execution (a nosuid mount, or no_new_privs): " << describe(probe);
    }

    ChildResult asNobody(const char *mode, const EnvList &env = {}, const std::string &argument = "") const {
        return test::runProgram(
            {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", host, mode, argument}, env, 30);
    }

    static int pidOf(const ChildResult &r) {
        size_t at = r.out.find("pid=");
        return at == std::string::npos ? 0 : std::stoi(r.out.substr(at + 4));
    }
};

// What a caller would set to steer a root process: directories of their
// own, a configuration file only root may read, the library's messages, an
// echo of every line on standard error, all levels. None is taken: the
// report lies where the defaults put it, in a file only root can read.
TEST_F(SecureHost, TakesNothingFromTheCallersEnvironment) {
    std::string mine = dir.file("mine"), cfg = dir.file("secret.cfg");
    ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
    ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
    test::writeFile(cfg, "[mapping]\nalias1=data\nmapping1=/etc\n");
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    EnvList env = {{"ZORVAN_DIAG_LOGDIR", mine + "/"}, {"TMP", mine}, {"TEMP", mine}, {"ZORVAN_CFG", cfg},
                   {"ZORVAN_DIAG_DEBUG", "1"}, {"ZORVAN_DIAG_ENABLE", "1"}, {"ZORVAN_DIAG_STDERR", "1"},
                   {"ZORVAN_DIAG_COMP", "all:3"}, {"ZORVAN_DIAG_PRINT", "1"}};
    ChildResult r = asNobody("crash", env);
    int pid = pidOf(r);
    ASSERT_NE(pid, 0) << describe(r);
    std::string own = "/tmp/secure_" + std::to_string(pid);
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{own};
    EXPECT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_EQ(r.out.find("zorvan.cfg"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("will be logged in directory"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("host is up"), std::string::npos) << "echoed through ZORVAN_DIAG_PRINT: " << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(mine));
    EXPECT_NE(r.err.find("zdiag: crash: SIGSEGV"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host is up"), std::string::npos) << "echoed through ZORVAN_DIAG_STDERR: " << r.err;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(stat((own + "/dump.log").c_str(), &st), 0) << describe(r);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dump = test::readFile(own + "/dump.log");
    EXPECT_NE(dump.find("TOPSECRET"), std::string::npos) << "the private dump keeps its raw memory";
    EXPECT_NE(dump.find(std::string("\n") + kFirstRegisterName + " = "), std::string::npos) << "and its registers";
    EXPECT_NE(test::readFile(own + "/diag.log").find("] host is up\n"), std::string::npos);
}

// With no dump file to be had the report goes to standard error, which the
// caller reads: without the raw stack, where the secret lies. The same host
// started by root itself (no secure execution) shows it there.
TEST_F(SecureHost, LeavesRawMemoryOutOfAReportOnStandardError) {
    ChildResult plain = test::runProgram({ZDIAG_SECURE_HOST, "nodump"}, {}, 30);
    EXPECT_TRUE(plain.exitedWith(254)) << describe(plain);
    ASSERT_NE(plain.err.find("TOPSECRET"), std::string::npos) << "the secret is on the stack that is dumped";

    ChildResult r = asNobody("nodump");
    EXPECT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_NE(r.err.find("the crash report follows on standard error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Start of OS-level status dump"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(raw memory left out: secure execution"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
    // Nor the register values, which hold the secret's address and words of it.
    std::string registers = std::string("\n") + kFirstRegisterName + " = ";
    EXPECT_NE(plain.err.find(registers), std::string::npos) << plain.err;
    EXPECT_EQ(r.err.find(registers), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Start of OS-level status dump ************\n\n(register values left out: secure execution, "
                         "and the report is not in a private file)\n"),
              std::string::npos)
        << r.err;
}

// A dump file cut by the file size limit: the rest of the report goes to
// standard error, and with it what stdio held for the file, which may be
// raw rows. Limits a few hundred bytes apart cut it before, inside and
// after the secret's rows, wherever the paths put them.
TEST_F(SecureHost, LeavesRawMemoryOutOfTheRestOfACutReport) {
    int cut = 0;
    for (int limit = 1024; limit <= 12288; limit += 256) {
        ChildResult r = asNobody("cut", {}, std::to_string(limit));
        std::filesystem::remove_all("/tmp/secure_" + std::to_string(pidOf(r)));
        EXPECT_TRUE(r.exitedWith(254)) << limit << ": " << describe(r);
        if (r.err.find("the crash report's file is cut at") != std::string::npos) cut++;
        EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << limit << ": " << r.err;
        EXPECT_EQ(r.err.find(std::string("\n") + kFirstRegisterName + " = "), std::string::npos) << limit << ": " << r.err;
    }
    EXPECT_GT(cut, 0);
}

// The dump signal is the caller's to choose only in an ordinary process.
TEST_F(SecureHost, TakesNoDumpSignalFromTheEnvironment) {
    EnvList env = {{"ZORVAN_DIAG_DUMP_SIGNAL", "USR2"}};
    ChildResult plain = test::runProgram({ZDIAG_SECURE_HOST, "dumpsignal"}, env, 30);
    EXPECT_TRUE(plain.exitedWith(0)) << describe(plain);
    int pid = pidOf(plain);
    std::filesystem::remove_all("/tmp/secure_" + std::to_string(pid));
    ChildResult r = asNobody("dumpsignal", env);
    std::filesystem::remove_all("/tmp/secure_" + std::to_string(pidOf(r)));
    EXPECT_TRUE(r.killedBy(SIGUSR2)) << describe(r);
}

}  // namespace
}  // namespace zdiag
