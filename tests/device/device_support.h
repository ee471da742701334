// Shared fixtures of the device tests: a collector heap identity per thread
// (the tests stand in for the heap module, as the native-root tests do),
// script callbacks that are compiled entries recording what they received,
// and small value helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "device/ble.h"
#include "device/device.h"
#include "gc/native_roots.h"
#include "objects/support.h"
#include "support/env.h"
#include "value/convert.h"

namespace devtest {

using namespace tavun;
namespace native_roots = tavun::gc::native_roots;

inline thread_local native_roots::HeapRef t_heap;
inline native_roots::HeapRef test_heap() { return t_heap; }

// While alive, the calling thread has a heap of its own (a device target),
// virtual-device mode switched as asked for this thread, and an empty
// device state when it ends.
struct ThreadHeap {
    explicit ThreadHeap(bool virtual_mode = true) {
        native_roots::set_heap_source(test_heap);
        t_heap = std::make_shared<int>(0);
        device::set_virtual(virtual_mode);
        device::clear_log();
        device::clear_simulated();
    }
    ~ThreadHeap() {
        device::close_receiver();
        device::drop_vtimers();
        // As the collector's shutdown stages do: a scan this thread started
        // ends with its heap, so the next test's heap never meets it.
        device::ble::clear_scan();
        device::close_thread_objects();
        device::clear_log();
        device::clear_simulated();
        t_heap.reset();
    }
};

// What the recording callbacks of this thread were called with, one text per
// call: the arguments' string forms joined with ",".
inline thread_local std::vector<std::string> t_calls;

inline std::string joined(std::initializer_list<Pval> args) {
    std::string s;
    for (Pval a : args) {
        if (!s.empty()) s += ",";
        s += value::to_string_lossy(a);
    }
    return s;
}

inline Pval record1(Pval a) {
    t_calls.push_back(joined({a}));
    return value::null();
}
inline Pval record2(Pval a, Pval b) {
    t_calls.push_back(joined({a, b}));
    return value::null();
}
// Throws its argument's text as a string value.
inline Pval thrower1(Pval a) {
    t_calls.push_back("throw " + joined({a}));
    errors::raise(value::from_str("boom " + value::to_string_lossy(a)));
}
// Throws only for the argument 1.
inline Pval first_thrower(Pval a) {
    if (value::to_int(a) == 1) thrower1(a);
    return record1(a);
}

inline void register_callbacks() {
    testsupport::install_test_guards();
    struct Fn {
        const char* name;
        const void* entry;
        uint32_t arity;
    };
    const Fn fns[] = {
        {"dev_record1", reinterpret_cast<const void*>(&record1), 1},
        {"dev_record2", reinterpret_cast<const void*>(&record2), 2},
        {"dev_thrower1", reinterpret_cast<const void*>(&thrower1), 1},
        {"dev_first_thrower", reinterpret_cast<const void*>(&first_thrower), 1},
    };
    for (const Fn& f : fns) tavun_register_function(f.name, strlen(f.name), f.entry, f.arity);
}

inline device::Callback capture(const char* name) { return device::Callback::capture(value::from_str(name)); }

// The text of the script exception `f` lets out as a C++ exception ("" for
// none).
template <class F>
std::string script_throw(F&& f) {
    try {
        f();
    } catch (const callable::ScriptThrow& t) {
        return value::to_string_lossy(t.value);
    }
    return "";
}

inline std::vector<std::string> strings_of(Pval arr) { return testsupport::values_of(arr); }

// An environment variable set or unset for as long as the object lives.
class Env {
public:
    Env(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        if (value) tavun::support::env_set(name, value);
        else tavun::support::env_unset(name);
    }
    ~Env() {
        if (saved_) tavun::support::env_set(name_, *saved_);
        else tavun::support::env_unset(name_);
    }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace devtest
