// The frame table around the walk's limit: which frames are written, how they are numbered, what the walk leaves as its end.
#include "crash/frame_loop.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cpu/cpu_context.h"

namespace zdiag {
namespace {

// The first stretch starts at the start context's stack pointer.
constexpr DWORD64 kStack = 0;

DWORD64 pcOf(int i) { return 0x400000 + 0x10 * static_cast<DWORD64>(i); }
DWORD64 framePtrOf(int i) { return 0x8000 + 0x100 * static_cast<DWORD64>(i); }

/* A walk of `count` frames; the last has no caller, and the walker's
** error after it is `endError`. Frames named in `zeroPc` have no code
** address. Every line it is asked for names the frame it is for. */
class Frames final : public FrameSource {
public:
    Frames(FILE *out, int count, DWORD endError, std::vector<int> zeroPc)
        : out_(out), count_(count), endError_(endError), zeroPc_(std::move(zeroPc)) {}
    bool step(STACKFRAME *frame) override {
        if (next_ == count_) return false;
        int i = next_++;
        bool zero = std::find(zeroPc_.begin(), zeroPc_.end(), i) != zeroPc_.end();
        frame->AddrPC.Offset = zero ? 0 : pcOf(i);
        frame->AddrReturn.Offset = i + 1 < count_ ? pcOf(i + 1) : 0;
        frame->AddrFrame.Offset = framePtrOf(i);
        frame->AddrStack.Offset = framePtrOf(i) - 8;
        error_ = i + 1 < count_ ? 0xdead : endError_;
        return true;
    }
    DWORD lastError() override { return error_; }
    void setLastError(DWORD error) override { error_ = error; }
    void describe(const STACKFRAME &frame) override {
        fprintf(out_, "describe %llx\n", static_cast<unsigned long long>(frame.AddrPC.Offset));
    }
    void writeParams(const STACKFRAME &frame) override {
        fprintf(out_, "params %llx\n", static_cast<unsigned long long>(frame.AddrPC.Offset));
    }
    void writeStretch(DWORD64 from, DWORD64 to) override {
        fprintf(out_, "stretch %llx %llx\n", static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
    }

private:
    FILE *out_;
    int count_;
    DWORD endError_;
    std::vector<int> zeroPc_;
    int next_ = 0;
    DWORD error_ = 0xdead;
};

struct Case {
    const char *what;
    int count;
    DWORD endError;
    std::vector<int> zeroPc;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class FrameTable : public ::testing::TestWithParam<Case> {};

/* The whole text, as the frames' lines should follow each other: every
** frame below the limit with its lines and the stretch from the frame
** before; past it how many were left out and the outermost ones, without
** stretches; a frame without code address alone with its line. */
std::string expected(const Case &c) {
    auto has = [&c](int i) { return std::find(c.zeroPc.begin(), c.zeroPc.end(), i) != c.zeroPc.end(); };
    auto table = [&](int number, int i) {
        char line[160];
        snprintf(line, sizeof line, "\n%3d .. %016llx %016llx %016llx %016llx ", number,
                 static_cast<unsigned long long>(has(i) ? 0 : pcOf(i)),
                 static_cast<unsigned long long>(i + 1 < c.count ? pcOf(i + 1) : 0),
                 static_cast<unsigned long long>(framePtrOf(i)), static_cast<unsigned long long>(framePtrOf(i) - 8));
        return std::string(line);
    };
    auto lines = [&](int i) {
        char line[160];
        snprintf(line, sizeof line, "describe %llx\nparams %llx\n", static_cast<unsigned long long>(pcOf(i)),
                 static_cast<unsigned long long>(pcOf(i)));
        return std::string(line);
    };
    std::string text = std::string("\n--# FV ") + kPcColumn + " RetAddr--------- FramePtr-------- StackPtr-------- Symbol\n";
    DWORD64 previous = kStack;
    int shown = c.count < kShownFrames ? c.count : kShownFrames;
    for (int i = 0; i < shown; i++) {
        text += table(i, i);
        if (has(i)) {
            text += "(-nosymbols- PC == 0)\n";
            continue;
        }
        char stretch[80];
        snprintf(stretch, sizeof stretch, "stretch %llx %llx\n", static_cast<unsigned long long>(previous),
                 static_cast<unsigned long long>(framePtrOf(i)));
        text += lines(i) + stretch;
        previous = framePtrOf(i);
    }
    int past = c.count - shown;
    if (past > 0) {
        int kept = past < static_cast<int>(kOutermostFrames) ? past : static_cast<int>(kOutermostFrames);
        text += "\n" + std::to_string(past - kept) + " frames left out; the outermost " + std::to_string(kept) +
                " follow\n";
        for (int i = c.count - kept; i < c.count; i++)
            text += table(i, i) + (has(i) ? std::string("(-nosymbols- PC == 0)\n") : lines(i));
    }
    return text;
}

/* Around the limit, and the window of outermost frames just filled and
** just wrapped; frames without code address below and past the limit. */
TEST_P(FrameTable, WritesTheFramesBelowTheLimitThenTheOutermostOnes) {
    const Case &c = GetParam();
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    Frames frames(out, c.count, c.endError, c.zeroPc);
    ContextStorage start;
    contextClearFull(start.get());
    writeFrameTable(out, &frames, start.get());
    fclose(out);
    std::string written(text, size);
    free(text);
    std::string want = expected(c);
    // A walk that lost its last frame's caller says so; past the limit
    // the limit is the walk's last error, else the outermost frame's 0.
    if (c.endError == ERROR_NOT_FOUND)
        want += "\nThe walk ends here: neither unwind information nor a frame chain gives the caller\n";
    EXPECT_EQ(written, want);
    EXPECT_EQ(frames.lastError(), c.count > kShownFrames ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, FrameTable,
    ::testing::Values(Case{"one_frame", 1, ERROR_SUCCESS, {}}, Case{"at_the_limit", 1024, ERROR_SUCCESS, {}},
                      Case{"one_past", 1025, ERROR_SUCCESS, {}}, Case{"window_full", 1056, ERROR_SUCCESS, {}},
                      Case{"window_wrapped", 1057, ERROR_SUCCESS, {}}, Case{"far_past", 3001, ERROR_SUCCESS, {}},
                      Case{"lost_at_the_limit", 1024, ERROR_NOT_FOUND, {}},
                      Case{"lost_past_it", 1057, ERROR_NOT_FOUND, {}},
                      Case{"no_code_address", 1100, ERROR_SUCCESS, {0, 5, 1023, 1090, 1099}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zdiag
