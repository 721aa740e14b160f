// The messages between a crashing host and its reporter process, one each way on a socket pair.
#ifndef ZDIAG_CRASH_REPORTER_PROTOCOL_H
#define ZDIAG_CRASH_REPORTER_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag {

// The reporter's end of the socket pair in the reporter process.
constexpr int kReporterSocketFd = 3;
// How long the crashing thread waits for the reporter's answer.
constexpr int kReporterAnswerMs = 10000;

constexpr uint32_t kReporterRequestMagic = 0x5a445251;  // "ZDRQ"
constexpr uint32_t kReporterAnswerMagic = 0x5a445241;   // "ZDRA"
constexpr uint32_t kReporterVersion = 2;
// Request flags: raw memory may go into the report (the in-process rule for its stream).
constexpr uint32_t kReporterRawMemory = 1;

// Sent by the crashing thread, with the dump stream's descriptor attached:
// where the context that the fault handler made from the signal lies.
struct ReporterRequest {
    uint32_t magic;
    uint32_t version;
    int32_t pid;
    int32_t tid;
    uint64_t contextAddress;
    uint64_t contextSize;
    uint32_t flags;
    uint32_t reserved;
};

// The reporter's answer: 0 when the section is written, else why not.
struct ReporterAnswer {
    uint32_t magic;
    int32_t status;
    char reason[120];
};

}  // namespace zdiag

#endif
