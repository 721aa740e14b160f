// Fuzz target: the walk's call-frame reader over arbitrary .eh_frame contents, its programs and expressions.
//
// The first eight bytes give the address to look for (an offset into the
// section when it is smaller than the section); the rest is the section,
// scanned entry by entry as for an object without a search table. The
// rules found are applied as the walk would: the programs run, and every
// expression is evaluated over registers that point into a buffer.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "platform/imagehlp/unwind/stack_walk_cfi.cpp"

using namespace zdiag::imagehlp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    uint64_t target;
    memcpy(&target, data, sizeof target);
    // A copy of its own size, so that a read past its end is seen.
    std::vector<uint8_t> section(data + 8, data + size);
    const uint8_t *start = section.data(), *end = start + section.size();
    uintptr_t pc = target < section.size() ? reinterpret_cast<uintptr_t>(start) + target : target;

    Fde fde;
    if (!scanEhFrame(start, start, end, pc, &fde)) return 0;
    CfiRow row;
    memset(&row, 0, sizeof row);
    for (RegisterRule &r : row.reg) r.rule = RegRule::Same;
    row.raColumn = fde.cie.raColumn;
    if (row.raColumn >= kUnwindRegs || !runProgram(fde.cie.program, fde.cie, fde.begin, ~uintptr_t{0}, &row, nullptr))
        return 0;
    CfiRow initial = row;
    if (!runProgram(fde.program, fde.cie, fde.begin, pc, &row, &initial)) return 0;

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
    return 0;
}
