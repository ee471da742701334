// Shared set-up of the libFuzzer targets: each input runs inside a request
// scope, so the values it makes live in the request arena and are freed when
// the input is done, and diagnostics (the notices of malformed input) go to
// a sink instead of standard error. A failed invariant aborts, which
// libFuzzer reports with the input.
#pragma once

#include <cstdlib>
#include <string_view>

#include "arena/arena.h"
#include "diag/diag.h"
#include "support/asan.h"

// The targets are built with AddressSanitizer: poisoning must be on.
#if !defined(TAVUN_ASAN)
#error "support/asan.h does not see AddressSanitizer in the fuzz build"
#endif

namespace fuzz {

class Input {
public:
    Input() {
        tavun::diag::set_test_sink([](int, std::string_view, void*) {}, nullptr);
        tavun::arena::begin_request_scope();
    }
    ~Input() { tavun::arena::end_request_scope(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
};

inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace fuzz
