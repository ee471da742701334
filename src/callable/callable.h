// callable: the registry of functions by name and by entry, callable values,
// argument binding and the one machine-level call of a compiled entry.
//
// A callable is only ever a registered entry. An int callable must name an
// entry in FUNCTIONS_BY_ENTRY (a compiled function or a runtime builtin); any
// other int, and every value that names no registered function, method or
// closure, is refused with the usual error: the runtime never jumps to an
// address it did not register.
//
// Two kinds of entry share the tables:
//   - compiled functions, registered by the program (abi 0 or 2); an entry
//     takes exactly `arity` values, each as two machine words, and returns one;
//   - runtime builtins (`tavun_fn_*`), registered from the module records
//     (`module::Builtin`, src/module). A builtin of the value form takes its
//     arguments as values like a compiled entry (missing ones absent); one of
//     the list form takes (const Pval* args, uint32_t count). A call through
//     the registry behaves as PHP's call by name: the argument count and the
//     declared parameter types are checked first (ArgumentCountError,
//     TypeError), a by-reference parameter given a value warns, and a
//     builtin that returns its by-reference results gives PHP's return value.
// A compiled function of the same name shadows a builtin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "module/module.h"
#include "support/outcome.h"
#include "tavun.h"

namespace tavun::callable {

// The call table has one caller per arity up to this; wider built-ins take a list.
inline constexpr uint32_t MAX_PARAMS = 16;
inline constexpr uint32_t ARITY_VARIADIC = 0x80000000u;
inline constexpr uint32_t ABI_PLAIN = 0;
inline constexpr uint32_t ABI_GC = TAVUN_FUNCTION_GC_ABI;

struct FnEntry {
    const void* entry = nullptr;
    uint32_t arity = 0;
    uint32_t abi = 0;
    bool variadic = false;
    bool builtin = false;    // a runtime builtin, not compiled code
    bool list_form = false;  // takes (const Pval*, uint32_t)
    const module::Builtin* signature = nullptr;  // a builtin's PHP signature
    // A library function stands for a PHP built-in: called with fewer than
    // `least` or more than `arity` arguments it raises PHP's
    // ArgumentCountError (a user function takes extra arguments silently).
    // `display` names it in the text.
    bool library = false;
    uint32_t least = 0;
    std::string_view display;
};

// ---- registration ----
void register_function(std::string_view name, const void* entry, uint32_t arity_word, uint32_t abi);
// A library function: registered as above, and refusing fewer arguments
// than `least` and more than its parameter count as PHP's built-ins do,
// named in the text by the last segment of `name` (a built-in's bare name).
void register_library_function(std::string_view name, const void* entry, uint32_t arity_word, uint32_t least,
                               uint32_t abi);
// ArgumentCountError when `fn` is a library function given fewer arguments
// than it requires or more than it takes; nothing otherwise.
void refuse_argument_count(const FnEntry& fn, size_t given);
// An entry known by its address only (the compiled script entry).
void register_entry(const void* entry, uint32_t arity_word, uint32_t abi);

// Makes the builtins of a module record callable by name
// (call_user_func("strlen"), array_map("trim", ...), function_exists).
// module::register_record hands each record's table here.
void register_builtins(std::span<const module::Builtin> table);

// Makes the static classes of a module record answer static calls
// (module::StaticClass); a later registration of the same name replaces
// the first. Lookups take no lock.
void register_static_classes(std::span<const module::StaticClass> table);
// The class registered under `name` (byte for byte), or null.
const module::StaticClass* find_static_class(std::string_view name);
// The static class a script's class name reaches: leading backslashes
// dropped, then the name after the last backslash, byte for byte; null when
// no built-in class has that name.
const module::StaticClass* builtin_static_class(std::string_view class_name);
// The static-call router of the runtime's own classes, the one way every
// static call reaches them (written out, through a class held in a value, a
// callable): the class by builtin_static_class, the method by its ASCII
// lower-case name. None when no built-in class has that name or the class
// does not take the method. Raises what the class's call raises.
std::optional<Pval> call_builtin_static(std::string_view class_name, std::string_view method, const Pval* args,
                                        size_t count);
// The methods a built-in class lists (module::StaticClass::method_at), in
// its table's order, lower case.
std::vector<std::string> builtin_static_methods(const module::StaticClass& c);
// Whether the built-in class the script's class name reaches
// (builtin_static_class) has the method, compared in ASCII lower case.
bool builtin_static_has(std::string_view class_name, std::string_view method);
// The error of a static call no class took, as the router reports it:
// Error "Class \"{class}\" not found" for a name in a namespace other than
// Tavun's, else "Call to undefined method {class}::{method}()" (the class
// name without its leading backslashes, the method as written).
[[noreturn]] void refuse_static_call(std::string_view class_name, std::string_view method);
// The names of the registered static classes, in registration order.
std::vector<std::string> static_class_names();

// The method calls on handle values (module::Module::handle_method): offered
// every dynamic method call before the object's own methods. Each module's
// hook is added once, in registration order; handle_method() answers a hook
// that offers the call to each in turn (null while none is registered).
// A hook registered with a receiver filter (module::Module's
// handle_method_types and handle_method_aux; both 0: every receiver) is
// offered only the receivers it names; handle_method_for(receiver) is null
// when no registered hook can take that receiver, so a plain object's call
// asks none of them.
using HandleMethod = bool (*)(Pval receiver, std::string_view method, const Pval* args, size_t count, Pval* result);
// A hook's direct route for one type code and method name (module::Module's
// handle_site_route).
using HandleRoute = Pval (*)(Pval receiver, const Pval* args, size_t count);
using HandleRouteFor = HandleRoute (*)(uint32_t type_code, std::string_view method);
void set_handle_method(HandleMethod hook, uint32_t types = 0, uint32_t aux_bits = 0, HandleRouteFor routes = nullptr);
HandleMethod handle_method();
HandleMethod handle_method_for(Pval receiver);
// The route a call of `method` on `receiver` may take instead of
// handle_method(): the first registered hook whose filter takes the
// receiver (the one the chain would offer it to first) names it, when that
// hook has routes and one for the receiver's type code and the method;
// null otherwise. A filter also reads the aux word, so a route holds for
// receivers of the same tag word.
HandleRoute handle_site_call(Pval receiver, std::string_view method);
// The constructor of built-in classes without an instance class
// (module::Module::new_builtin); null while none is registered.
using NewBuiltin = bool (*)(std::string_view class_name, const Pval* args, uint32_t count, Pval* result);
void set_new_builtin(NewBuiltin hook);
NewBuiltin new_builtin();
// Makes the instance classes of a module record answer `new` and method
// calls (module::InstanceClass); a later registration of the same name
// replaces the first. Lookups take no lock.
void register_instance_classes(std::span<const module::InstanceClass> table);
// The class whose name equals `name` ignoring ASCII case (leading
// backslashes dropped), or null.
const module::InstanceClass* find_instance_class(std::string_view name);
// The class of an instance value: type 7, a block, and the class's marker
// in its aux word; null for anything else.
const module::InstanceClass* instance_class_of(Pval v);

// Checks a call of a builtin by name against its PHP signature before the
// call: too few or too many arguments raise ArgumentCountError, a value its
// declared type refuses raises TypeError, null for a scalar parameter
// deprecates, a value for a by-reference parameter warns.
void check_builtin_arguments(const module::Builtin& b, const Pval* args, size_t count);
// Its first step alone, for a caller that calls a builtin's entry itself
// (by-reference arguments included): ArgumentCountError "{name}() expects
// ..." when `count` is outside the builtin's counts.
void check_builtin_count(const module::Builtin& b, size_t count);

std::string function_key(std::string_view name);
std::optional<FnEntry> lookup_function(Pval v);
std::optional<FnEntry> lookup_function_name(std::string_view name);
std::optional<FnEntry> lookup_entry(const void* entry);

// ---- callables ----
bool is_callable(Pval v);
Pval invoke(Pval callable, const Pval* args, size_t count);

struct Resolved {
    const void* entry = nullptr;
    uint32_t arity = 0;
    std::vector<Pval> args;
};
std::optional<Resolved> resolve_compiled(Pval callable, const Pval* args, size_t count);

struct ClosureParts {
    Pval target;
    std::vector<Pval> bound;
};
std::optional<ClosureParts> closure_parts(Pval v);
bool is_closure(Pval v);

struct MethodTarget {
    Pval target;  // an object, or a class-name string
    std::string method;
    bool is_object = false;
};
std::optional<MethodTarget> method_target(Pval v);

std::vector<Pval> bind_arguments(const Pval* args, size_t count, uint32_t arity, bool variadic);

// ---- calling entries ----
// The one way runtime code calls a compiled entry: through the program's
// native call guard under a native borrow; a script exception comes back as
// ScriptThrow. Without a registered native call guard the call is a protocol
// failure ("compiled call without a native call guard"): an unguarded call
// would let a PHP throw leave through the runtime's frames.
//
// While the UI layer's capture scope is active on the thread, the UI
// record's capture call takes the call instead (module::Module::
// ui_capture_call): a script exception is then kept for the script to
// rethrow later, and the call answers false.
Pval call_compiled(const void* entry, uint32_t arity, const Pval* args, size_t count);
// call_compiled on a caller's slot array: `count` arguments, then absent
// values up to `arity`; the slots past both are never read (the guard reads
// `arity` of them), so the guard takes the array as it is (a dynamic method
// call builds its arguments there; no second copy).
Pval call_compiled_slots(const void* entry, uint32_t arity, Pval (&slots)[MAX_PARAMS], size_t count);
using UiCaptureCall = bool (*)(const void* entry, uint32_t arity, const Pval* args, size_t count, Pval* result);
void set_ui_capture_call(UiCaptureCall hook);
using UiCaptureActive = bool (*)();
void set_ui_capture_active(UiCaptureActive hook);
// Whether compiled code may call a compiled entry itself, with no runtime
// frame between, where call_compiled would make the call: true only when
// that call would do nothing the direct one does not. False while the UI
// capture scope is active on the thread (or a capture hook is registered
// that cannot say whether it is), while the thread runs a fiber (the call
// flag call_native_guarded sets refuses Fiber::suspend and cancel polls in
// the callee), and without a registered native call guard (call_compiled
// fails then).
bool direct_call_allowed();
// As direct_call_allowed, for a thread that runs a fiber too: the dynamic
// call of compiled code (tavun_call_callable, call_user_func) calls a plain
// entry itself, so that a recursion through it costs the stack what a direct
// call does, and Fiber::suspend works inside its callee as in php-cli.
bool plain_call_allowed();
// A callable whose call is the plain machine call of one compiled entry
// (call_function would pass the arguments as given, at most `arity`, absent
// values for the rest): a function's name, an entry's int, a Closure of a
// function with no bound values; not a builtin, a list-form, variadic or
// library function, at most MAX_PARAMS parameters. Else entry is null.
struct PlainEntry {
    const void* entry = nullptr;
    uint32_t arity = 0;
};
PlainEntry plain_compiled_entry(Pval callable);
// True once for the tavun_call_callable that the program's call guard makes
// for native code (invoke_guarded): that call keeps the runtime's way, whose
// borrow holds collections off while the native caller's frames hold values.
bool take_native_guarded_call();
// The machine call of such an entry with `count` arguments, passed in
// registers (no slot array on the stack). A PHP throw leaves it by longjmp:
// only a caller with no frame a throw may not pass may use it.
Pval call_plain_entry(PlainEntry e, const Pval* args, size_t count);
// The raw machine call of an entry with exactly `arity` parameters (missing
// ones absent). A PHP throw leaves it by longjmp: only a native call guard's
// own call, inside its try frame, may use it.
Pval call_with_arity(const void* entry, uint32_t arity, const Pval* args, size_t count);
// Calls a registered function entry with its own convention and binding.
Pval call_function(const FnEntry& fn, const Pval* args, size_t count);

using support::Outcome;
// The call through the program's native call guard. Its status is the
// outcome's kind: 0 returned, 1 threw, 2 no guard registered (failed, no call).
Outcome call_native_guarded(const void* entry, uint32_t arity, const Pval* args, size_t count);
// invoke through the program's call guard when one is registered (else
// invoke, whose compiled calls are guarded): the value, or the thrown value.
Outcome invoke_guarded(Pval callable, const Pval* args, size_t count);

// A callable resolved once for the many calls one built-in makes of it (a
// sort's comparator, array_map's callback). When it names a plain compiled
// function (a registered non-variadic entry, by name, by entry or as a
// Closure without bound values) each call goes straight through the native
// call guard: no name lookup, no call guard, no exported boundary per call.
// Any other callable is called as invoke_guarded calls it. A thrown script
// exception leaves call() as ScriptThrow either way.
class Prepared {
public:
    explicit Prepared(Pval callable);
    Pval call(const Pval* args, size_t count) const;
    bool direct() const { return entry_ != nullptr; }

private:
    Pval callable_;
    const void* entry_ = nullptr;
    uint32_t arity_ = 0;
};

// The program's guards.
using CallGuard = Pval (*)(Pval callable, const Pval* args, uint32_t count, uint32_t* threw);
using NativeCallGuard = Pval (*)(const void* entry, Pval* slots, uint32_t arity, uint32_t* threw);
void set_call_guard(CallGuard g);
CallGuard call_guard();
void set_native_call_guard(NativeCallGuard g);
NativeCallGuard native_call_guard();

// A script exception that compiled code threw and a guard caught on the
// native side. It travels through runtime frames as a C++ exception (so they
// unwind) and is raised again as the same value by errors::boundary at the
// exported entry point.
class ScriptThrow : public errors::Raise {
public:
    ScriptThrow(Pval thrown, std::string_view class_name, std::string_view message)
        : errors::Raise(thrown, class_name, message), value(thrown) {}
    Pval value;
};
[[noreturn]] void throw_script(Pval thrown);
using errors::boundary;

// The calling built-ins by name (include/tavun/fn/callable.def).
Pval call_user_func(const Pval* args, uint32_t count);
Pval call_user_func_array(Pval callable, Pval args);
Pval is_callable_by_name(Pval v, Pval syntax_only, Pval callable_name);

}  // namespace tavun::callable
