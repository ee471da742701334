// cow/seam: what the array entry points and builtins need from the modules
// beside them (conversions and comparison, objects, calls into script code,
// re-raising a script exception), gathered in one place.
//
// Each operation forwards to its owning module once that module exists; until
// then it carries a small provisional body with the same rules for the values
// the array code meets. Nothing outside src/cow and src/builtins/array* calls
// these: other modules use the owners directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "value/pval.h"

namespace tavun::cow::seam {

// ---- conversions and comparison ------------------------------------------

// The PHP 8 comparison: -1, 0, 1, or UNCOMPARABLE (arrays whose keys differ,
// objects of different classes).
inline constexpr int UNCOMPARABLE = 2;
int php_compare(Pval a, Pval b);
bool php_loose_eq(Pval a, Pval b);
bool php_identical(Pval a, Pval b);

bool truthy(Pval v);
int64_t to_int(Pval v);
double to_float(Pval v);
// The string form (never raises): a string's bytes, anything else's text.
std::string text(Pval v);

// The byte index a string offset names: valid when 0 <= index < length. With
// `diagnostics` the out-of-range warning and the bad-offset TypeError are
// reported.
struct Offset {
    bool valid;
    uint64_t index;
};
Offset string_offset(Pval s, Pval offset, bool diagnostics);

// Type name for "must be of type array, {} given": null, bool, int, float,
// string, array, the class name of an object, resource.
std::string debug_type(Pval v);

// ---- objects ---------------------------------------------------------------

bool is_array_access(Pval v);
bool is_countable(Pval v);
// Calls a method of an object with the given arguments; `found` is false when
// the class has no such method.
Pval call_method(Pval object, std::string_view name, const Pval* args, uint32_t count, bool& found);
// The source a foreach loop walks for an object.
Pval iterate_object(Pval v);

// ---- calls into script code ------------------------------------------------

// A script exception that escaped a callable called from runtime code. It is
// an ordinary C++ exception inside the runtime so that every native frame
// between the call and the exported entry point unwinds; `boundary` re-raises
// the value once those frames are gone.
struct ScriptThrow {
    Pval value;
};

// The program's call guard: calls `callable` with the arguments inside a try
// frame of compiled code; when an exception escapes, sets *threw and returns
// the exception value.
using CallGuard = Pval (*)(uint64_t payload, uint64_t tag, const Pval* args, uint32_t count, uint32_t* threw);
void set_call_guard(CallGuard guard);
CallGuard call_guard();

// Calls a script callable through the call guard; throws ScriptThrow when it
// raised, errors::Raise when the value cannot be called.
Pval invoke(Pval callable, const Pval* args, uint32_t count);

// Re-raises a script exception value through the program's throw routine.
using ThrowRoutine = void (*)(uint64_t payload, uint64_t tag);
void set_throw_routine(ThrowRoutine routine);
[[noreturn]] void reraise(Pval exception);

// Runs `f` and turns an escaping errors::Raise or ScriptThrow into a PHP throw
// after f's frames (and every destructor-bearing local in them) are gone.
template <class F>
auto boundary(F&& f) -> decltype(f()) {
    errors::Pending pending;
    Pval thrown{};
    bool rethrow = false;
    try {
        return std::forward<F>(f)();
    } catch (const errors::Raise& r) {
        pending = errors::pending_from(r);
    } catch (const ScriptThrow& t) {
        thrown = t.value;
        rethrow = true;
    }
    if (rethrow) reraise(thrown);
    errors::raise_pending(pending);
}

}  // namespace tavun::cow::seam
