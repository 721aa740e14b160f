// Crash mode's record of the locks the crash thread went on without, past the room of its notes too.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/sync/crash_mode.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

constexpr int kLocks = 100;  // far more than the notes hold
int gLocks[kLocks];
int gNamed, gOther;

/* What tellBypassedLocks writes. */
std::string told(const test::TempDir &dir) {
    std::string path = dir.file("told");
    FILE *out = fopen(path.c_str(), "w");
    tellBypassedLocks(fileno(out));
    fclose(out);
    return test::readFile(path);
}

size_t lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(CrashMode, EveryBypassedLockIsTriedOnceAndToldPastTheNotesRoom) {
    test::TempDir dir;
    test::ChildResult r = test::runInChild([&] {
        nameLock(&gNamed, "diagMutex");
        if (!enterCrashMode()) return 10;
        noteBypassedLock(&gNamed, 7);
        for (int i = 0; i < kLocks; i++) noteBypassedLock(&gLocks[i], 100 + i);
        for (int i = 0; i < kLocks; i++)
            if (!lockBypassed(&gLocks[i])) return 11;
        // A lock that found no note: the crash thread waits for none any more.
        if (!lockBypassed(&gOther)) return 12;
        std::string text = told(dir);
        if (text.find("Lock diagMutex is held by thread 7: the crash report goes on without it\n") != 0) return 13;
        if (text.find("More locks are held by other threads (the last by thread 199)") == std::string::npos) return 14;
        if (!told(dir).empty()) return 15;
        // Left again, the unnamed notes are dropped and there is room again.
        leaveCrashMode();
        if (lockBypassed(&gLocks[0]) || lockBypassed(&gOther) || lockBypassed(&gNamed)) return 16;
        if (!enterCrashMode()) return 17;
        for (int i = 0; i < 20; i++) noteBypassedLock(&gLocks[i], 300 + i);
        if (lockBypassed(&gOther)) return 18;
        text = told(dir);
        return lines(text) == 20 && text.find("More locks") == std::string::npos ? 0 : 19;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag
