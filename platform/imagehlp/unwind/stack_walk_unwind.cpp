// One unwind step: the call-frame rules applied to a frame's registers, and the fallbacks where there are none.
#include "platform/imagehlp/unwind/stack_walk_unwind.h"

#include "platform/cpu/cpu_context.h"
#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/unwind/stack_walk_cfi.h"

namespace zdiag::imagehlp {
namespace {

// DWARF expression operations that call-frame information uses.
enum : uint8_t {
    kOpAddr = 0x03,
    kOpDeref = 0x06,
    kOpConst1u = 0x08,
    kOpConst1s = 0x09,
    kOpConst2u = 0x0a,
    kOpConst2s = 0x0b,
    kOpConst4u = 0x0c,
    kOpConst4s = 0x0d,
    kOpConst8u = 0x0e,
    kOpConst8s = 0x0f,
    kOpConstu = 0x10,
    kOpConsts = 0x11,
    kOpDup = 0x12,
    kOpDrop = 0x13,
    kOpOver = 0x14,
    kOpPick = 0x15,
    kOpSwap = 0x16,
    kOpRot = 0x17,
    kOpAbs = 0x19,
    kOpAnd = 0x1a,
    kOpDiv = 0x1b,
    kOpMinus = 0x1c,
    kOpMod = 0x1d,
    kOpMul = 0x1e,
    kOpNeg = 0x1f,
    kOpNot = 0x20,
    kOpOr = 0x21,
    kOpPlus = 0x22,
    kOpPlusUconst = 0x23,
    kOpShl = 0x24,
    kOpShr = 0x25,
    kOpShra = 0x26,
    kOpXor = 0x27,
    kOpBra = 0x28,
    kOpEq = 0x29,
    kOpGe = 0x2a,
    kOpGt = 0x2b,
    kOpLe = 0x2c,
    kOpLt = 0x2d,
    kOpNe = 0x2e,
    kOpSkip = 0x2f,
    kOpLit0 = 0x30,
    kOpLit31 = 0x4f,
    kOpBreg0 = 0x70,
    kOpBreg31 = 0x8f,
    kOpBregx = 0x92,
    kOpDerefSize = 0x94,
    kOpNop = 0x96,
};

int64_t signExtend(uint64_t v, size_t bytes) {
    unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
    return static_cast<int64_t>(v << shift) >> shift;
}

bool registerValue(const UnwindFrame &frame, uint64_t reg, uint64_t *value) {
    if (reg >= kUnwindRegs || (frame.known & (uint64_t{1} << reg)) == 0) return false;
    *value = frame.reg[reg];
    return true;
}

bool cfaOf(const CfiRow &row, const UnwindFrame &frame, uintptr_t *cfa) {
    uint64_t v = 0;
    if (row.cfaIsExpression) {
        if (!evaluateExpression(row.cfaExpr, frame, false, 0, &v)) return false;
    } else {
        if (!registerValue(frame, row.cfaReg, &v)) return false;
        v += static_cast<uint64_t>(row.cfaOffset);
    }
    *cfa = v;
    return true;
}

/* The caller's registers by the rules; false when a rule cannot be
** followed. A register whose rule is undefined becomes unknown. */
bool applyRow(const CfiRow &row, const UnwindFrame &frame, uintptr_t cfa, UnwindFrame *caller) {
    *caller = frame;
    caller->reg[kSpReg] = cfa;
    caller->known |= uint64_t{1} << kSpReg;
    for (int i = 0; i < kUnwindRegs; i++) {
        const RegisterRule &r = row.reg[i];
        uint64_t v = 0;
        switch (r.rule) {
        case RegRule::Same:
            // The stack pointer of the caller is the CFA unless a rule says
            // otherwise; the return address column is set below.
            continue;
        case RegRule::Undefined:
            caller->known &= ~(uint64_t{1} << i);
            continue;
        case RegRule::Offset:
            if (!readWord(cfa + static_cast<uint64_t>(r.offset), &v)) return false;
            break;
        case RegRule::ValOffset: v = cfa + static_cast<uint64_t>(r.offset); break;
        case RegRule::Register:
            if (!registerValue(frame, r.other, &v)) return false;
            break;
        case RegRule::Expression:
            if (!evaluateExpression(r.expr, frame, true, cfa, &v) || !readWord(v, &v)) return false;
            break;
        case RegRule::ValExpression:
            if (!evaluateExpression(r.expr, frame, true, cfa, &v)) return false;
            break;
        }
        caller->reg[i] = v;
        caller->known |= uint64_t{1} << i;
    }
    // The caller's program counter is the value of the return address column.
    // A return address column left as it is (a leaf's link register) gives
    // its value in this frame, as libgcc takes it; the program counter's
    // own column never does.
    const RegisterRule &ra = row.reg[row.raColumn];
    if (ra.rule == RegRule::Undefined) return false;
    if (ra.rule == RegRule::Same && (row.raColumn == kPcReg || (frame.known & (uint64_t{1} << row.raColumn)) == 0))
        return false;
    uint64_t ret = caller->reg[row.raColumn];
    caller->reg[kPcReg] = row.raSigned ? stripCodeAddress(ret) : ret;
    caller->known |= uint64_t{1} << kPcReg;
    // After a signal frame the program counter is the interrupted instruction.
    caller->exact = row.signalFrame;
    return true;
}

}  // namespace

bool evaluateExpression(const Expression &e, const UnwindFrame &frame, bool pushInitial, uint64_t initial,
                        uint64_t *result) {
    constexpr int kDepth = 32;
    // Branches may lead back: a bound on the operations run ends a loop.
    constexpr int kMaxOperations = 1000;
    uint64_t stack[kDepth];
    int top = 0;  // number of entries
    if (pushInitial) stack[top++] = initial;
    Cursor r{e.at, e.at + e.size};
    auto push = [&](uint64_t v) {
        if (top == kDepth) return false;
        stack[top++] = v;
        return true;
    };
    for (int steps = 0; r.ok && r.p < r.end; steps++) {
        if (steps == kMaxOperations) return false;
        uint8_t op = *r.p++;
        if (op >= kOpLit0 && op <= kOpLit31) {
            if (!push(op - kOpLit0)) return false;
            continue;
        }
        if ((op >= kOpBreg0 && op <= kOpBreg31) || op == kOpBregx) {
            uint64_t reg = op == kOpBregx ? r.uleb() : static_cast<uint64_t>(op - kOpBreg0);
            int64_t offset = r.sleb();
            uint64_t v = 0;
            if (!registerValue(frame, reg, &v) || !push(v + static_cast<uint64_t>(offset))) return false;
            continue;
        }
        // Operations on the top entries.
        uint64_t a = top > 0 ? stack[top - 1] : 0, b = top > 1 ? stack[top - 2] : 0;
        auto binary = [&](uint64_t v) {
            if (top < 2) return false;
            top--;
            stack[top - 1] = v;
            return true;
        };
        bool ok = true;
        switch (op) {
        case kOpAddr: ok = push(r.bytes(8)); break;
        case kOpConst1u: ok = push(r.bytes(1)); break;
        case kOpConst1s: ok = push(static_cast<uint64_t>(signExtend(r.bytes(1), 1))); break;
        case kOpConst2u: ok = push(r.bytes(2)); break;
        case kOpConst2s: ok = push(static_cast<uint64_t>(signExtend(r.bytes(2), 2))); break;
        case kOpConst4u: ok = push(r.bytes(4)); break;
        case kOpConst4s: ok = push(static_cast<uint64_t>(signExtend(r.bytes(4), 4))); break;
        case kOpConst8u: case kOpConst8s: ok = push(r.bytes(8)); break;
        case kOpConstu: ok = push(r.uleb()); break;
        case kOpConsts: ok = push(static_cast<uint64_t>(r.sleb())); break;
        case kOpDup: ok = top > 0 && push(a); break;
        case kOpDrop: ok = top > 0; top -= ok ? 1 : 0; break;
        case kOpOver: ok = top > 1 && push(b); break;
        case kOpPick: {
            uint64_t i = r.bytes(1);
            ok = i < static_cast<uint64_t>(top) && push(stack[top - 1 - static_cast<int>(i)]);
            break;
        }
        case kOpSwap:
            ok = top > 1;
            if (ok) stack[top - 1] = b, stack[top - 2] = a;
            break;
        case kOpRot:
            ok = top > 2;
            if (ok) {
                uint64_t c = stack[top - 3];
                stack[top - 1] = b, stack[top - 2] = c, stack[top - 3] = a;
            }
            break;
        case kOpDeref: ok = top > 0 && readWord(a, &stack[top - 1]); break;
        case kOpDerefSize: {
            size_t size = static_cast<size_t>(r.bytes(1));
            uint64_t word = 0;
            ok = top > 0 && size >= 1 && size <= 8 && readMemory(a, &word, size);
            if (ok) stack[top - 1] = word;
            break;
        }
        case kOpAbs: ok = top > 0; if (ok && static_cast<int64_t>(a) < 0) stack[top - 1] = -a; break;
        case kOpNeg: ok = top > 0; if (ok) stack[top - 1] = -a; break;
        case kOpNot: ok = top > 0; if (ok) stack[top - 1] = ~a; break;
        case kOpPlusUconst: ok = top > 0; if (ok) stack[top - 1] = a + r.uleb(); break;
        case kOpAnd: ok = binary(b & a); break;
        case kOpOr: ok = binary(b | a); break;
        case kOpXor: ok = binary(b ^ a); break;
        case kOpPlus: ok = binary(b + a); break;
        case kOpMinus: ok = binary(b - a); break;
        case kOpMul: ok = binary(b * a); break;
        case kOpDiv:
            // Signed; the one quotient that overflows wraps.
            ok = a != 0 && binary(static_cast<int64_t>(a) == -1
                                      ? -b
                                      : static_cast<uint64_t>(static_cast<int64_t>(b) / static_cast<int64_t>(a)));
            break;
        case kOpMod: ok = a != 0 && binary(b % a); break;
        case kOpShl: ok = binary(a < 64 ? b << a : 0); break;
        case kOpShr: ok = binary(a < 64 ? b >> a : 0); break;
        case kOpShra: ok = binary(static_cast<uint64_t>(static_cast<int64_t>(b) >> (a < 64 ? a : 63))); break;
        case kOpEq: ok = binary(b == a); break;
        case kOpNe: ok = binary(b != a); break;
        case kOpGe: ok = binary(static_cast<int64_t>(b) >= static_cast<int64_t>(a)); break;
        case kOpGt: ok = binary(static_cast<int64_t>(b) > static_cast<int64_t>(a)); break;
        case kOpLe: ok = binary(static_cast<int64_t>(b) <= static_cast<int64_t>(a)); break;
        case kOpLt: ok = binary(static_cast<int64_t>(b) < static_cast<int64_t>(a)); break;
        case kOpSkip:
        case kOpBra: {
            int64_t offset = signExtend(r.bytes(2), 2);
            bool take = true;
            if (op == kOpBra) {
                ok = top > 0;
                take = ok && a != 0;
                top -= ok ? 1 : 0;
            }
            if (ok && take) {
                int64_t to = (r.p - e.at) + offset;
                ok = r.ok && to >= 0 && static_cast<uint64_t>(to) <= e.size;
                if (ok) r.p = e.at + to;
            }
            break;
        }
        case kOpNop: break;
        default: return false;
        }
        if (!ok) return false;
    }
    if (!r.ok || top == 0) return false;
    *result = stack[top - 1];
    return true;
}

/* The stack grows down: a caller's stack pointer lies above its callee's,
** or at it for a leaf whose return address is still in its register (at
** another place), except across a signal frame, after which the
** interrupted code may run on another stack. */
StepResult unwindStep(const UnwindFrame &frame, UnwindFrame *caller) {
    // A signal frame's CFA is the interrupted stack pointer, as the x86-64
    // trampoline's call-frame entry has it.
    if (callerBySignalFrame(frame, caller)) return {StepEnd::Caller, caller->sp(), true};
    CfiRow row;
    CfiResult cfi = cfiRowFor(frame.lookupPc(), &row);
    LostReason why = LostReason::NoInformation;
    if (found(cfi)) {
        bool signal = row.signalFrame;
        LostReason entry = cfi == CfiResult::EhFrame ? LostReason::EhFrameEntry : LostReason::DebugFrameEntry;
        uintptr_t cfa = 0;
        if (!cfaOf(row, frame, &cfa)) return {StepEnd::Lost, frame.sp(), signal, entry};
        if (row.reg[row.raColumn].rule == RegRule::Undefined) return {StepEnd::Outermost, cfa, signal};
        if (!applyRow(row, frame, cfa, caller)) return {StepEnd::Lost, cfa, signal, entry};
        if (caller->pc() == 0) return {StepEnd::Outermost, cfa, signal};
        bool leaf = row.reg[row.raColumn].rule == RegRule::Same;
        if (!signal && (caller->sp() < frame.sp() ||
                        (caller->sp() == frame.sp() && (!leaf || caller->pc() == frame.pc()))))
            return {StepEnd::Lost, cfa, signal, entry};
        return {StepEnd::Caller, cfa, signal};
    }
    if (cfi == CfiResult::EhFrameDamaged) why = LostReason::EhFrameEntry;
    if (cfi == CfiResult::DebugFrameDamaged) why = LostReason::DebugFrameEntry;
    if (cfi == CfiResult::DebugFrameUnreadable) why = LostReason::DebugFrameUnread;
    // No unwind information: a frame entered by a call to a bad address has
    // run none of its code, so its return address is on top of the stack;
    // else the frame-pointer chain, where it leads to a call site.
    if ((frame.exact && callerAtEntry(frame, caller)) || callerByFramePointer(frame, caller))
        return {StepEnd::Caller, caller->sp(), false};
    return {StepEnd::Lost, frame.sp(), false, why};
}

}  // namespace zdiag::imagehlp
