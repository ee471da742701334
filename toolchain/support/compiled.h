// compiled.h - a small C++ layer that keeps hand-written compiled code
// readable. It sits on the program binding (program.h) and the exported
// interface (tavun.h) and adds nothing the runtime sees.
//
// The exception rule shapes everything here: a PHP throw is a longjmp to the
// innermost try frame, and it skips every frame in between without running
// destructors. So every type below is trivially destructible, and nothing of
// a compiled function that must be undone lives in a destructor:
//   - values are plain Pval (trivially copyable, own nothing);
//   - a root frame is left explicitly (`return frame.leave(result)`) on every
//     normal exit; on a throw the catching try frame restores the root depth;
//   - a try region is a TryFrame on the stack plus a setjmp in the function
//     itself (the TAVUN_TRY macro), closed explicitly on its normal way out.
// Locals that the protected code changes and the catch code reads must be
// root slots (they live in the frame's array) or volatile.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "program.h"
#include "tavun.h"

namespace tavun::compiled {

// ---- values ----

inline Pval null() { return tavun_pval_null(); }
inline Pval boolean(bool b) { return tavun_pval_bool(b); }
inline Pval integer(int64_t i) { return tavun_pval_int(i); }
inline Pval floating(double d) { return tavun_pval_float(d); }
inline Pval str(std::string_view s) { return tavun_pval_string(s.data(), s.size()); }
inline uint32_t type_of(Pval v) { return TAVUN_TYPE_CODE(v); }
inline bool same(Pval a, Pval b) { return a.payload == b.payload && a.tag == b.tag; }

// ---- root frames ----

// The value slots of one compiled function, rooted for its duration. Enter
// first thing, leave on every normal exit:
//     Frame<3> f; f.enter();
//     ...
//     return f.leave(result);
// All slots start null. `enter_with` additionally copies the arguments into
// the first slots.
template <size_t N>
struct Frame {
    static_assert(N > 0, "a frame without slots needs no Frame");
    Pval slot[N];
    uint64_t depth;

    void enter() {
        TavunRootDescriptor d[N];
        for (size_t i = 0; i < N; i++) {
            slot[i] = null();
            d[i] = TavunRootDescriptor{reinterpret_cast<uint64_t>(&slot[i]), TAVUN_ROOT_VALUE_SLOT, 0};
        }
        depth = tavun_gc_roots_enter(TAVUN_ROOT_ABI, d, N);
    }
    void enter_with(std::initializer_list<Pval> args) {
        enter();
        size_t i = 0;
        for (Pval a : args)
            if (i < N) slot[i++] = a;
    }
    Pval& operator[](size_t i) { return slot[i]; }
    Pval leave(Pval result) {
        tavun_gc_roots_restore(depth);
        return result;
    }
    void leave() { tavun_gc_roots_restore(depth); }
};

// ---- try regions ----

// One protected region. Use with the macros:
//
//     Try t;
//     TAVUN_TRY(t) {
//         ... may throw ...
//         t.close();                   // the normal way out, always
//     } else {
//         Pval e = t.caught();         // re-raises a fiber cancellation
//         if (is_a(e, "RuntimeException")) { ... }
//         else rethrow(e);             // no clause matched
//     }
//
// A `finally` body is written on both paths: after t.close() and in the
// catch path before rethrowing.
struct Try {
    TryFrame frame;
    void open() { try_frame_open(&frame); }
    void close() { try_frame_close(&frame); }
    // The thrown value; the fiber-cancel marker is passed on at once, so that
    // no catch clause swallows a cancellation.
    Pval caught() {
        Pval e = tavun_get_thrown_val();
        if (is_fiber_cancel(e)) throw_to_try_frame(e);
        return e;
    }
};

#define TAVUN_TRY(t) \
    (t).open();      \
    if (setjmp((t).frame.jump) == 0)

[[noreturn]] inline void rethrow(Pval e) { throw_to_try_frame(e); }
[[noreturn]] inline void throw_value(Pval e) { throw_to_try_frame(e); }

// Catch-clause test: the class or one of its ancestors or interfaces.
inline bool is_a(Pval e, std::string_view cls) { return tavun_object_is_a(e, cls.data(), cls.size()); }

static_assert(std::is_trivially_destructible_v<Try>);
static_assert(std::is_trivially_destructible_v<Frame<4>>);

// ---- calls ----

// A direct call of a PHP callable; an exception travels on through the try
// chain (a longjmp out of this call).
inline Pval call(Pval callable, std::initializer_list<Pval> args = {}) {
    return tavun_call_callable(callable, args.size() ? std::data(args) : nullptr,
                               static_cast<uint32_t>(args.size()));
}
inline Pval call(std::string_view function, std::initializer_list<Pval> args = {}) {
    return call(str(function), args);
}

// A call under the program's call guard: the exception, if any, comes back as
// the value with `threw` set, and the try chain is as it was.
struct Guarded {
    Pval value;
    bool threw;
};
inline Guarded call_guarded(Pval callable, std::initializer_list<Pval> args = {}) {
    uint32_t threw = 0;
    Pval v = call_guard(callable, args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()), &threw);
    return Guarded{v, threw != 0};
}
// A compiled entry under the entry guard (root frame pinning the arguments,
// try frame), as the runtime calls compiled entries.
inline Guarded call_entry_guarded(const void* entry, std::initializer_list<Pval> args = {}) {
    uint32_t threw = 0;
    Pval v = entry_guard(entry, args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()), &threw,
                         entry);
    return Guarded{v, threw != 0};
}

// Registers a compiled function of `arity` value parameters under
// TAVUN_FUNCTION_GC_ABI.
template <class F>
void register_function(std::string_view name, F* entry, uint32_t arity) {
    tavun_register_function_gc(name.data(), name.size(), reinterpret_cast<const void*>(entry), arity,
                               TAVUN_FUNCTION_GC_ABI);
}

}  // namespace tavun::compiled
