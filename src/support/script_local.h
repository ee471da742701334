// support/script_local: state a script thread keeps for itself and shares
// with its fibers.
//
// A fiber runs on an operating-system thread of its own, but to the script it
// is a coroutine of the thread that runs it: a hash context, a device object
// or a listener made on one side must be the other's too. A plain
// thread_local would give the fiber's thread a table of its own, so such
// state lives in the script thread's records instead: one carried record per
// thread (support/carried_state.h, CARRIED_SLOT_SCRIPT_LOCALS), which every
// fiber hand-off lends to the side that runs, holding one value per key.
//
// A value is made on first use by its `make` and freed by its `drop` when the
// thread that owns the records ends, the values made last first.
#pragma once

#include <new>
#include <thread>

namespace tavun::support {

// The calling script thread's value under `key` (an address the caller owns),
// made by `make` the first time; null when `make` gives null.
void* script_local(const void* key, void* (*make)(), void (*drop)(void*));

// The value under `key` when the script thread has made it, else null; never
// makes anything (for readers that may run while the thread ends, such as
// a publication of its roots).
void* script_local_find(const void* key);

// The operating-system thread whose records the caller works on: its own, or
// inside a fiber the thread that runs the fiber.
std::thread::id script_thread();

// The carrier's exchange and discard (the fibers module's record).
void exchange_script_locals(void** box);
void discard_script_locals(void* box);

// A typed value of the script thread, in place of `thread_local T name;`:
// declare `const ScriptLocal<T> name;` at namespace scope and reach the value
// through `*name` or `name->`.
template <class T>
class ScriptLocal {
public:
    constexpr ScriptLocal() = default;
    ScriptLocal(const ScriptLocal&) = delete;
    ScriptLocal& operator=(const ScriptLocal&) = delete;

    T& get() const {
        void* v = script_local(this, &make, &drop);
        if (!v) throw std::bad_alloc();
        return *static_cast<T*>(v);
    }
    // The value when it was made, else null (script_local_find).
    T* find() const { return static_cast<T*>(script_local_find(this)); }
    T& operator*() const { return get(); }
    T* operator->() const { return &get(); }

private:
    static void* make() { return new (std::nothrow) T(); }
    static void drop(void* p) { delete static_cast<T*>(p); }
};

}  // namespace tavun::support
