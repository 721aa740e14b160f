// Fuzz target: the walk's call-frame reader over arbitrary .eh_frame and .debug_frame contents, its programs and expressions.
//
// The first eight bytes give the address to look for (an offset into the
// section when it is smaller than the section); the rest is the section.
// It is read both ways: scanned entry by entry as .eh_frame for an object
// without a search table, and indexed as .debug_frame with the address as
// a link-time one. The rules found are applied as the walk would: the
// programs run, and every expression is evaluated over registers that
// point into a buffer.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/imagehlp/unwind/stack_walk_cfi.cpp"

using namespace zdiag::imagehlp;

namespace {

void applyRules(const Fde &fde, uintptr_t pc) {
    CfiRow row;
    if (!rowOf(fde, pc, &row)) return;
    uint64_t stack[64] = {};
    UnwindFrame frame{};
    for (uint64_t &r : frame.reg) r = reinterpret_cast<uintptr_t>(&stack[32]);
    frame.known = (uint64_t{1} << kUnwindRegs) - 1;
    frame.exact = true;
    uint64_t value = 0;
    if (row.cfaIsExpression) evaluateExpression(row.cfaExpr, frame, false, 0, &value);
    for (const RegisterRule &r : row.reg)
        if (r.rule == RegRule::Expression || r.rule == RegRule::ValExpression)
            evaluateExpression(r.expr, frame, true, reinterpret_cast<uintptr_t>(&stack[40]), &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    uint64_t target;
    memcpy(&target, data, sizeof target);
    // A copy of its own size, so that a read past its end is seen.
    std::vector<uint8_t> section(data + 8, data + size);
    const uint8_t *start = section.data(), *end = start + section.size();
    uintptr_t pc = target < section.size() ? reinterpret_cast<uintptr_t>(start) + target : target;

    Fde fde;
    if (scanEhFrame(start, start, end, pc, &fde)) applyRules(fde, pc);

    MapArena arena;
    DebugFrameIndex index;
    if (buildDebugFrameIndex(start, section.size(), &arena, &index) &&
        findDebugFrameFde(index, target, 0, &fde) == DebugFrameFind::Found)
        applyRules(fde, target);
    return 0;
}
