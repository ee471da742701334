// A child process for cases that run with the program binding as the
// compiled program: the program's globals start zeroed and the case runs on
// a thread of its own, so it begins from clean thread state.
#pragma once

#include <cstring>
#include <thread>

#include "program.h"
#include "support/child.h"

namespace tavun_test {

// The case's exit code is the child's (0 when it returns).
template <class F>
ChildEnd run_case(F body) {
    return run_in_child([&] {
        std::memset(&program_globals, 0, sizeof program_globals);
        std::thread t(body);
        t.join();
    });
}

}  // namespace tavun_test
