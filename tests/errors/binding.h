// The compiled program's side of the throw protocol, as compiled code
// performs it: a per-thread chain of try frames on the stack, the throw
// routine that unwinds to the innermost one, and the catch dispatch that
// rethrows what a frame does not catch.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "tavun.h"

namespace testbind {

struct TryFrame {
    jmp_buf context;
    TryFrame* next;
    uint64_t call_stack_depth;
    uint32_t silence_depth;
    uint64_t roots_depth;
    uint64_t native_depth;
};

inline thread_local TryFrame* try_chain = nullptr;

// Throwing steps 1 to 5.
[[noreturn]] inline void throw_value(Pval v) {
    tavun_set_thrown_val(v);
    if (try_chain == nullptr) tavun_uncaught_exception(v);
    TryFrame* f = try_chain;
    try_chain = f->next;
    tavun_restore_call_stack_depth(f->call_stack_depth);
    tavun_silence_restore(f->silence_depth);
    tavun_gc_roots_restore(f->roots_depth);
    tavun_gc_native_restore(f->native_depth);
    longjmp(f->context, 1);
}

inline void install() { tavun_register_throw_handler(throw_value); }

// Entering a try region; the setjmp itself must sit in the caller's frame.
inline void enter(TryFrame& f) {
    f.next = try_chain;
    f.call_stack_depth = tavun_get_call_stack_depth();
    f.silence_depth = tavun_silence_depth();
    f.roots_depth = tavun_gc_roots_depth();
    f.native_depth = tavun_gc_native_depth();
    try_chain = &f;
}
inline void leave(TryFrame& f) { try_chain = f.next; }

// Catch dispatch step 1: the thrown value, and the slot cleared.
inline Pval take_thrown() {
    Pval v = tavun_get_thrown_val();
    tavun_set_thrown_val(Pval{0, 1});
    return v;
}

}  // namespace testbind

// try { body } catch (v) { handler } in the shape compiled code has:
//   TAVUN_TRY(frame) { ... } TAVUN_CATCH(frame, v) { ... }
#define TAVUN_TRY(f)                        \
    testbind::TryFrame f;                   \
    testbind::enter(f);                     \
    if (setjmp(f.context) == 0) {
#define TAVUN_CATCH(f, v)                   \
    testbind::leave(f);                     \
    }                                       \
    else if (Pval v = testbind::take_thrown(); true)
