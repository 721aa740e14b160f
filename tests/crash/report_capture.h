// Captures what the crash layer writes on its trace stream during a test.
#ifndef ZDIAG_TESTS_CRASH_REPORT_CAPTURE_H
#define ZDIAG_TESTS_CRASH_REPORT_CAPTURE_H

#include <stdio.h>

#include <string>

#include "crash/trace_stream.h"
#include "tests/support/temp_dir.h"

namespace zdiag::test {

class TraceCapture {
public:
    TraceCapture() : path_(dir_.file("trace")), fp_(fopen(path_.c_str(), "w+")), saved_(debugLogFp) {
        debugLogFp = fp_;
    }
    ~TraceCapture() {
        debugLogFp = saved_;
        fclose(fp_);
    }
    std::string text() {
        fflush(fp_);
        return readFile(path_);
    }

private:
    TempDir dir_;
    std::string path_;
    FILE *fp_;
    FILE *saved_;
};

}  // namespace zdiag::test

#endif
