// The stack walk's cost over a deep stack: the provider's StackWalk from a captured context, 1,024 frames.
//
// The walk runs at the bottom of a recursion deeper than the walk's cap, as
// after a stack overflow; only the walk is measured (no symbol look-ups).
#include <benchmark/benchmark.h>
#include <string.h>

#include "platform/cpu/cpu_context.h"
#include "platform/cpu/thread_context.h"
#include "platform/imagehlp/host/imagehlp_api.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"

namespace zdiag {
namespace {

constexpr int kDepth = 1100;  // beyond the walk's cap of 1,024 frames

PStackWalk boundStackWalk() {
    static PStackWalk walk = [] {
        HMODULE provider = LoadLibraryA("imagehlp.dll");
        return provider ? reinterpret_cast<PStackWalk>(GetProcAddress(provider, "StackWalk")) : nullptr;
    }();
    return walk;
}

/* Walks every frame from `context`; the number of frames. */
int walkAll(CONTEXT *context) {
    STACKFRAME frame;
    memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = contextPc(context);
    int frames = 0;
    while (boundStackWalk()(kImageMachine, GetCurrentProcess(), nullptr, &frame, context, nullptr, nullptr, nullptr,
                            nullptr)) {
        frames++;
        if (frame.AddrReturn.Offset == 0) break;
    }
    return frames;
}

__attribute__((noinline)) void walkAtTheBottom(benchmark::State &state) {
    ContextStorage storage;
    CONTEXT *context = storage.get();
    contextClearFull(context);
    GetThreadContext(GetCurrentThread(), context);
    int frames = 0;
    for (auto _ : state) {
        frames = walkAll(context);
        benchmark::DoNotOptimize(frames);
    }
    state.counters["frames"] = frames;
    state.SetItemsProcessed(state.iterations() * frames);
}

__attribute__((noinline)) int descend(int depth, benchmark::State &state) {
    if (depth == 0) {
        walkAtTheBottom(state);
        return 0;
    }
    int r = descend(depth - 1, state);
    benchmark::DoNotOptimize(r);
    return r + 1;
}

void BM_Walk1024Frames(benchmark::State &state) {
    if (boundStackWalk() == nullptr) {
        state.SkipWithError("the provider was not found");
        return;
    }
    descend(kDepth, state);
}
BENCHMARK(BM_Walk1024Frames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zdiag

BENCHMARK_MAIN();
