// module: the one record through which a runtime module plugs into the rest.
//
// Every module that contributes something to the runtime as a whole - built-ins
// callable by name, roots the collector must see, per-thread state a fiber or
// thread takes along, work at the end of a request, a stage of the parent's
// collector shutdown, a kind of numbered resource a value can name - says so in
// one `module::Module` record kept beside its code (`<dir>/module.cpp`), and
// lists nothing of that anywhere else. `src/module/all.cpp` holds the one list
// of every record; `module::register_all()` walks it once per process, at
// start-up (tavun_gc_start, before the world exists, and tavun_init), and
// hands each part to its owner: built-ins to the callable registry, root
// sources, heap root sources, native-byte sources, stages and resource kinds
// to the collector, end-of-request hooks to the request arena, carriers to
// the fiber hand-off and the PHP thread start, and the single hooks one
// module fills for another (socket streams, __PUBLIC__, the constants'
// release, the UI drain and main queue, the method calls on handles) to the
// module that calls them.
//
// Thread safety: every registry these parts go to keeps a copy-on-write
// list (support::OrderedList, the kinds' per-type-code table): registration
// takes the registry's mutex and publishes a complete new list with one
// atomic store, readers never lock, replaced lists are kept. Registration
// is meant for start-up (and tests), but a reader running meanwhile always
// sees a whole list.
//
// The collector and the value tracer therefore name no later subsystem: they
// only run what was registered, in the order of each entry's `order` key
// (smaller first; equal keys in registration order; an entry registered
// again under its name replaces the first). The keys of the fixed orders the
// runtime promises (root publication, heap roots, shutdown stages,
// end-of-request hooks, carried state) are in module/order.h; a new module
// picks a key between its neighbours.
//
// Records are plain constant data: spans over static arrays, function
// pointers, string literals. Nothing here allocates or has a destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::gc {
class PublishedRoots;
class Tracer;
namespace finalize {
class Queue;
}
namespace shared {
class SharedHeap;
}
namespace collect {
struct Tally;
}
}  // namespace tavun::gc

namespace tavun::ui {
struct Hooks;
}

namespace tavun::stdlib_io {
struct SocketIo;
}

namespace tavun::module {

// ---- built-ins callable by name ---------------------------------------------

enum class Form : uint8_t {
    Values,  // entry(Pval a0, Pval a1, ...): up to 16 values, absent for omitted
    List,    // entry(const Pval* args, uint32_t count)
};

inline constexpr uint8_t UNBOUNDED = 0xFF;  // max_args of a variadic built-in

// What a call by name returns. A built-in with a by-reference parameter
// returns what compiled code stores back (the sorted array, [array, value]);
// called by name the stored-back part is dropped, as PHP drops the write to
// a value passed where a reference was expected, and the caller gets PHP's
// return value.
enum class Result : uint8_t {
    Value,   // the entry's result as it is
    First,   // element 0 of the entry's list result ([value, new values...])
    Second,  // element 1 of the entry's list result ([new array, value])
    True,    // true (the sorts, shuffle)
};

// A built-in's entry as the record stores it: fn(&tavun_fn_strlen).
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

struct Builtin {
    const char* name;        // the PHP name, lower case ("strlen")
    const void* entry;       // the tavun_fn_* (or module-local) entry
    uint8_t min_args;        // the least arguments PHP accepts
    uint8_t max_args;        // the most, UNBOUNDED when the last is variadic
    Form form;
    // PHP's parameter list as its error texts read it, one "type $name"
    // per parameter separated by ", " (types as PHP prints them: "string",
    // "?int", "array|string", "mixed", "callable"; a by-reference one as
    // "array &$array", a variadic last one as "mixed ...$values").
    // Argument-count and type errors are built from it.
    const char* params;
    uint32_t by_ref = 0;     // bit i: parameter i is passed by reference
    Result result = Result::Value;
    // bit i: the entry reads parameter i by a rule of its own (its own
    // conversion, texts and diagnostics); a call by name then checks only
    // the argument count for it, so nothing is reported twice.
    uint32_t own_rules = 0;
    // bit i: parameter i is a file-system path the entry opens, reads,
    // writes, lists or stats; the entry asks the sandbox (src/sandbox)
    // before it touches it. Every path parameter is marked, so the registry
    // can name each built-in that reaches the file system.
    uint32_t path_params = 0;

    // The setters a table row's extras chain (include/tavun/rows.h).
    constexpr Builtin refs(uint32_t bits) const { Builtin b = *this; b.by_ref = bits; return b; }
    constexpr Builtin gives(Result r) const { Builtin b = *this; b.result = r; return b; }
    constexpr Builtin own(uint32_t bits) const { Builtin b = *this; b.own_rules = bits; return b; }
    constexpr Builtin paths(uint32_t bits) const { Builtin b = *this; b.path_params = bits; return b; }
};

inline constexpr uint32_t ALL_OWN_RULES = 0xFFFFFFFFu;

// ---- collector roots ----------------------------------------------------------

// Publishes the values the module keeps in the calling thread's state. Runs
// at every publication of the thread's roots, so it must be cheap when the
// module holds nothing.
using RootPublisher = void (*)(gc::PublishedRoots& out);
struct RootSource {
    uint32_t order;
    const char* name;
    RootPublisher publish;
};

// Root sources of a whole heap, read by every collection of that heap after
// the published roots of its mutators (and before the native root sets):
// registries that keep values for the heap rather than for one thread (the
// runtime constants, a connection pool, the UI main queue). `collect` runs
// with the world stopped, before the heap lock is taken; it appends the
// block addresses it keeps for `heap`, taking only its own registry's lock.
struct HeapRootSource {
    uint32_t order;
    const char* name;
    void (*collect)(gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out);
};

// Native bytes a module's registry holds for a heap (word 3 of a heap
// snapshot); each native object counted once per tally.
struct NativeBytesSource {
    uint32_t order;
    const char* name;
    uint64_t (*bytes)(gc::shared::SharedHeap& heap, gc::collect::Tally& tally);
};

// ---- per-thread state carried to fibers and threads ---------------------------

// Per-thread script state of a module that a fiber or a PHP thread takes
// along, in key order.
//
// Fibers (`take`, `put`): a fiber runs on a thread of its own but is a
// coroutine of its driver, so the state travels with control: at every
// hand-off the giving side `take`s its state into an opaque box (leaving a
// fresh state behind) and the receiving side `put`s the box in. Exactly one
// of the two threads runs at a time.
//
// PHP threads (`capture`, `install`, `drop`): `capture` runs on the
// spawning thread and returns an opaque copy (or null); `install` runs on
// the new thread before its body and owns the copy afterwards; `drop`
// releases a copy whose thread never started.
//
// A carrier may give `exchange` and `discard` instead of `take` and `put`:
// `exchange` swaps the calling thread's state with the box's (a null box is
// made a fresh state first), so both sides of a hand-off are the same call
// and a box kept from one hand-off to the next (a managed fiber keeps its
// boxes) costs no allocation; the state left behind is whatever the box
// held, which is a state the other side left untouched. `discard` frees a
// box. An exchanging carrier whose state is a support::CarriedState names
// its slot (`slot`, else -1): once the thread's record and the box both
// exist, a hand-off swaps the slot and the box itself, as `exchange` would,
// without calling it.
//
// Either pair may be null (the state does not travel that way).
struct ThreadCarry {
    uint32_t order;
    const char* name;
    void* (*take)() = nullptr;
    void (*put)(void* box) = nullptr;
    void* (*capture)() = nullptr;
    void (*install)(void* captured) = nullptr;
    void (*drop)(void* captured) = nullptr;
    void (*exchange)(void** box) = nullptr;
    void (*discard)(void* box) = nullptr;
    int32_t slot = -1;
};

// ---- end of request ---------------------------------------------------------------

// Runs at the end of the outermost request scope, before the request arena
// resets.
struct RequestHook {
    uint32_t order;
    const char* name;
    void (*run)();
};

// ---- collector shutdown stages ------------------------------------------------------

// Native state of the parent thread that holds script values, closed by
// tavun_gc_finish after the fiber domains and the UI main queue. A stage
// that cancels a device callback of another receiver reports
// FOREIGN_RECEIVER, which ends the process ("device callback cancelled on a
// foreign receiver"). A stage that hands values back to script state while
// it runs asks for a native borrow of the thread's mutator (no collection
// can start meanwhile). A stage must never let a PHP throw leave it.
enum class StageResult { DONE, FOREIGN_RECEIVER };
struct ShutdownStage {
    uint32_t order;
    const char* name;
    StageResult (*run)();
    bool native_borrow = false;
};

// ---- numbered resources a value names ------------------------------------------------

// A kind of value whose payload names a native resource kept alive by a
// collector proxy: a widget handle, a curl handle, a stream, a socket, a
// key-value store or ZIP archive object, a database handle. The collector's
// value edge rule (gc::value_edge) keeps its own rules for strings, arrays,
// objects, fibers, threads, references and the collector-managed resource
// blocks, and asks the registered kinds about every other value: a value is
// of a kind when its type code is `type_code`, its aux word masked with
// `aux_mask` equals `aux`, and `names` (when set) accepts it. The kinds of
// one type code are tested in `order` (smaller first); the first match
// decides, and a value of no kind keeps the built-in rule (an object: its
// block; anything else: nothing). A plain int or object (aux word 0) is
// never asked: kinds of those type codes must carry a marker.
//
// The edges of a value of the kind (its trace): when `payload_block`, the
// payload alone (a collector block of its own, kept by nothing else: a
// socket, a Redis connection, a GD image); otherwise the proxy (`proxy`, or
// when null the collector's handle proxy registered for (kind, payload) by
// gc::handles::register_resource), then the payload itself when
// `payload_edge` (an object that is a collector block as well).
//
// `class_name`, when set, is the class a value of the kind is shown as where
// no class table entry names it (the debug text of a value:
// "object(ZipArchive)").
//
// For kinds whose proxies the collector makes (gc::handles), the owning
// table's operations: `release` removes the id from the table under the
// table's own lock and releases the resource (run by the proxy's release,
// under the heap lock; what may not run there goes on `queue`, drained after
// the world restarts); `external_bytes` is the native bytes held for the id
// (0 once it left the table). Either may be null (no table: the release only
// forgets the proxy; the estimate is 0).
struct ResourceKind {
    uint32_t order;
    const char* name;
    uint32_t type_code;
    uint32_t aux = 0;
    uint32_t aux_mask = 0;  // 0: any aux word
    bool (*names)(Pval v) = nullptr;
    uint64_t (*proxy)(Pval v) = nullptr;
    bool payload_edge = false;
    bool payload_block = false;
    const char* class_name = nullptr;
    void (*release)(uint64_t id, const std::shared_ptr<gc::finalize::Queue>& queue) = nullptr;
    uint64_t (*external_bytes)(uint64_t id) = nullptr;
};

// ---- built-in classes reached by static calls ----------------------------------

// A class of the runtime's own whose static methods scripts call
// (SecureStorage::get(...)). The call router hands it every static call on
// a class of that name: the name after the last backslash, compared byte for
// byte, and the method name in ASCII lower case. `call` stores the call's
// value in `*result` (pre-filled with null) and returns true, or returns
// false for a method it does not handle, which the router reports as
// "Call to undefined method". It may raise errors::Raise.
//
// `method_at` names the class's methods for is_callable: the lower-case
// name at `index`, null past the last. It reads the same table `call`
// dispatches on (a StaticMethods), so the two cannot disagree; a call of a
// listed method may still refuse its arguments.
struct StaticClass {
    const char* name;
    bool (*call)(const char* method, size_t method_len, const Pval* args, uint32_t count, Pval* result);
    const char* (*method_at)(size_t index) = nullptr;
};

// A static class's method table: rows of a lower-case name and what runs
// it (a function pointer of the router's own kind). The router dispatches
// through `find` and lists through `name_at`.
template <class Run>
struct StaticMethod {
    const char* name;
    Run run;
};
template <class Run>
struct StaticMethods {
    std::span<const StaticMethod<Run>> rows;
    const StaticMethod<Run>* find(std::string_view lowered) const {
        for (const StaticMethod<Run>& r : rows)
            if (lowered == r.name) return &r;
        return nullptr;
    }
    const char* name_at(size_t index) const { return index < rows.size() ? rows[index].name : nullptr; }
};

// ---- built-in classes with instances --------------------------------------------

// A class of the runtime's own whose instances scripts create with `new`
// and call methods on (ZipArchive). An instance is an object block (class id
// 0, no declared slots) whose value carries `aux` in the upper half of its
// tag word; its properties are the block's dynamic properties, which only
// the class writes (objects::set_instance_property) and scripts read.
// `construct` makes a new instance from the constructor's arguments;
// `call` runs the method named `method` as the script wrote it and returns
// its value, throwing Error "Call to undefined method" itself for a method
// the class lacks. Both may raise errors::Raise.
struct InstanceClass {
    const char* name;
    uint32_t aux;
    Pval (*construct)(const Pval* args, uint32_t count);
    Pval (*call)(Pval object, const char* method, size_t method_len, const Pval* args, uint32_t count);
    // An instance as unserialize makes it (its serialized properties are
    // not restored); none where unserialize gives an incomplete class.
    Pval (*unserialized)() = nullptr;
};

// ---- hooks one module fills for another ------------------------------------------------

// The UI main queue's part of the parent's shutdown (gc::shutdown): `take`
// runs under the closed-heap set's lock right after the heap joined the set;
// it takes the queue's lock, removes every queued task bound to `heap` (the
// others keep their order) and returns them as one opaque bundle (null when
// none). `drop` runs after both locks are released and drops the removed
// tasks with their values; they are never called.
struct MainQueue {
    void* (*take)(const void* heap);
    void (*drop)(void* taken);
};

// The managed fibers' domains (gc/fibers), one per heap: `close_all` ends
// every domain at the parent's collector shutdown (false when a fiber could
// not be closed, a protocol failure); `remove` drops a released heap's
// domain.
struct FiberDomains {
    bool (*close_all)();
    void (*remove)(const void* heap);
};

// ---- the record ---------------------------------------------------------------------

struct Module {
    const char* name;
    std::span<const Builtin> builtins = {};
    std::span<const RootSource> root_sources = {};
    std::span<const HeapRootSource> heap_root_sources = {};
    std::span<const NativeBytesSource> native_bytes = {};
    std::span<const ThreadCarry> thread_carry = {};
    std::span<const RequestHook> request_hooks = {};
    std::span<const ShutdownStage> shutdown_stages = {};
    std::span<const ResourceKind> resource_kinds = {};
    std::span<const StaticClass> static_classes = {};
    std::span<const InstanceClass> instance_classes = {};

    // Single hooks through which a module takes part in a lower one. Each is
    // filled by at most one record; a record registered later that fills it
    // replaces the earlier one.
    //
    // The socket layer's close, reads, writes and end test for socket ids,
    // used by fclose, fread, fgets, fwrite/fputs and feof (stdlib_io).
    const stdlib_io::SocketIo* socket_io = nullptr;
    // The value of __PUBLIC__: a string, or null while the runtime has not
    // started (the constant is then undefined) (objects).
    Pval (*public_dir)() = nullptr;
    // Drops a released heap's runtime constants; the first step of a heap's
    // release (gc::shared::SharedHeap).
    void (*constants_release)(const void* heap) = nullptr;
    // Lets the UI layer drain the objects it retained; every safepoint polls
    // it (gc::safepoint).
    void (*ui_drain)() = nullptr;
    // Lets the UI layer take a compiled call while its capture scope is
    // active on the thread (callable::call_compiled): true when it took the
    // call, with its value in *result (false when the call was skipped or
    // threw, the exception then kept for the script); false to let the call
    // run as usual.
    bool (*ui_capture_call)(const void* entry, uint32_t arity, const Pval* args, size_t count,
                            Pval* result) = nullptr;
    // Whether that capture scope is active on the thread: compiled code's
    // direct method call (tavun_method_site_entry) is refused while it is.
    bool (*ui_capture_active)() = nullptr;
    // The UI's answers to the device layer (device::set_ui_hooks): the calling
    // thread's headless flag, which virtual devices follow, and the redraw a
    // device delivery or value asks for. A record fills both or neither.
    bool (*ui_headless)() = nullptr;
    void (*ui_redraw)() = nullptr;
    // The hooks the UI's own layers reach each other through (the desktop
    // backend's tick, frames and input, the input entries' way into input
    // handling: ui/mod/hooks.h); every slot filled, or the registration
    // fails.
    const ui::Hooks* ui_hooks = nullptr;
    // The UI main queue's part of the parent's shutdown (gc::shutdown).
    const MainQueue* main_queue = nullptr;
    // Method calls on values that are handles of runtime objects (device
    // objects): offered every dynamic method call first; stores the value and
    // returns true, or returns false to decline (the router goes on). It may
    // raise errors::Raise (callable's method calls).
    bool (*handle_method)(Pval receiver, std::string_view method, const Pval* args, size_t count,
                          Pval* result) = nullptr;
    // The receivers handle_method can take, so that a call on any other value
    // does not ask it: a value whose type code's bit (1u << code) is in
    // handle_method_types, or whose aux word shares a bit with
    // handle_method_aux. Both 0: the hook is offered every receiver.
    uint32_t handle_method_types = 0;
    uint32_t handle_method_aux = 0;
    // Optional, beside handle_method: for a receiver's type code and a
    // method name (as handle_method would receive it), the function that
    // does exactly what handle_method does for every receiver of that type
    // code and that name (it takes every such call), called as
    // route(receiver, args, count); null where there is none. A call site keeps the route and calls it directly while
    // no hook or class is registered since (callable::handle_site_call).
    Pval (*(*handle_site_route)(uint32_t type_code, std::string_view method))(Pval receiver, const Pval* args,
                                                                               size_t count) = nullptr;
    // `new` on a built-in class that has no instance class (the UI's widget
    // classes, whose objects are widget handles): the class name as written
    // after its last backslash; stores the new value and returns true, or
    // returns false for a class it does not make. One record fills it.
    bool (*new_builtin)(std::string_view class_name, const Pval* args, uint32_t count, Pval* result) = nullptr;
    // The media player's page-message handler: offered every host message
    // the applet module delivers, before the thread's applet callback
    // (applet::set_page_message_handler).
    bool (*page_message)(Pval message) = nullptr;
    // The fiber domains' part of the parent's shutdown and of a heap's
    // release (gc::shutdown, gc::shared::SharedHeap).
    const FiberDomains* fiber_domains = nullptr;
};

// Every registered record, in the order of src/module/all.cpp.
std::span<const Module* const> all();

// Registers every record of all() once per process; later calls return at
// once. Called at start-up: tavun_gc_start and tavun_init (the program's
// first runtime calls), and the test programs' main before any test runs.
void register_all();

// Hands every part of one record to its owner. register_all uses it for
// each record; a test registers a record of its own with it (an entry of the
// same name, or a hook the record fills, replaces the earlier one).
void register_record(const Module& m);

}  // namespace tavun::module
