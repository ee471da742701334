// The program's guards for runtime tests that run without the program
// binding (client/app): a throw routine that hands a PHP throw over as the C++
// exception TestThrown, and a native call guard that makes the call of a
// compiled entry (here a C++ function) and catches that exception, as the
// program's guard catches a throw in its try frame. The runtime calls compiled
// code only through a native call guard, so every such test installs one.
#pragma once

#include "callable/callable.h"
#include "errors/errors.h"
#include "tavun.h"

namespace testsupport {

struct TestThrown {
    Pval value;
};
[[noreturn]] inline void test_throw_routine(Pval exception) { throw TestThrown{exception}; }
inline void install_test_throw_routine() {
    using namespace tavun;
    if (errors::throw_routine() != &test_throw_routine) errors::set_throw_routine(&test_throw_routine);
}

inline Pval test_native_call_guard(const void* entry, Pval* slots, uint32_t arity, uint32_t* threw) {
    using namespace tavun;
    *threw = 0;
    try {
        return callable::call_with_arity(entry, arity, slots, arity);
    } catch (const TestThrown& t) {
        *threw = 1;
        return t.value;
    }
}
inline void install_test_native_guard() { tavun::callable::set_native_call_guard(&test_native_call_guard); }

// Both, for a test of runtime code that calls compiled entries.
inline void install_test_guards() {
    install_test_throw_routine();
    install_test_native_guard();
}

}  // namespace testsupport
