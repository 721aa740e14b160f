// Call-frame information of loaded objects: the entry for an address and its rules at that address.
#ifndef ZDIAG_IMAGEHLP_STACK_WALK_CFI_H
#define ZDIAG_IMAGEHLP_STACK_WALK_CFI_H

#include <stddef.h>
#include <stdint.h>

#include "platform/imagehlp/unwind/stack_walk_unwind.h"

namespace zdiag::imagehlp {

// How a register of the caller is found (DWARF's register rules).
enum class RegRule : uint8_t {
    Same,           // unchanged (also when no rule is given)
    Undefined,      // not recoverable
    Offset,         // saved at CFA + offset
    ValOffset,      // is CFA + offset
    Register,       // is in register `other`
    Expression,     // saved at the address the expression gives (CFA pushed first)
    ValExpression,  // is the value the expression gives (CFA pushed first)
};

struct Expression {
    const uint8_t *at;
    size_t size;
};

struct RegisterRule {
    RegRule rule;
    uint16_t other;
    int64_t offset;
    Expression expr;
};

// The rules in force at one address.
struct CfiRow {
    bool cfaIsExpression;
    uint64_t cfaReg;  // as given: one past the walk's registers names none
    int64_t cfaOffset;
    Expression cfaExpr;
    RegisterRule reg[kUnwindRegs];
    uint64_t raColumn;   // the register that holds the return address
    bool signalFrame;    // the frame is a signal handler's return trampoline
    bool raSigned;       // the saved return address carries a pointer signature
};

// Where the rules of an address came from, or why there are none.
enum class CfiResult : uint8_t {
    EhFrame,               // `row` holds them, from .eh_frame
    DebugFrame,            // `row` holds them, from .debug_frame
    None,                  // no entry of either section covers the address
    EhFrameDamaged,        // an .eh_frame entry covers it, but its program cannot be run
    DebugFrameDamaged,     // the same for a .debug_frame entry
    DebugFrameUnreadable,  // the object's .debug_frame (own or debug file) could not be read
};
inline bool found(CfiResult r) { return r == CfiResult::EhFrame || r == CfiResult::DebugFrame; }

// The rules of the code at `pc`.
CfiResult cfiRowFor(uintptr_t pc, CfiRow *row);

// Evaluates a DWARF expression over the frame's registers, with `initial`
// pushed first when `pushInitial`; false on an operation it does not know,
// an unknown register, an unreadable word, or past a bound on the
// operations run (a branch may lead back).
bool evaluateExpression(const Expression &e, const UnwindFrame &frame, bool pushInitial, uint64_t initial,
                        uint64_t *result);

}  // namespace zdiag::imagehlp

#endif
