// Shared set-up of the libFuzzer targets: each input runs inside a request
// scope, so the values it makes live in the request arena and are freed when
// the input is done, and diagnostics (the notices of malformed input) go to
// a sink instead of standard error. A failed invariant aborts, which
// libFuzzer reports with the input.
#pragma once

#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

// For targets whose calls may write files at paths taken from the input
// (exports to a named file): a fresh directory under the temporary folder
// becomes the sandbox's workspace root, so a write anywhere else (the
// working directory included) is refused, and it is removed with its
// contents at exit. The working directory stays: libFuzzer reads the corpus
// folders named on its command line after this. Call it from
// LLVMFuzzerInitialize, before anything asks the sandbox.
inline void confine_files() {
    static std::string dir;
    char name[] = "/tmp/tavun-fuzz-XXXXXX";
    if (!mkdtemp(name) || setenv("TAVUN_SANDBOX_DIR", name, 1) != 0) {
        std::perror("fuzz: confine_files");
        std::abort();
    }
    dir = name;
    std::atexit([] {
        nftw(
            dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    });
}

}  // namespace fuzz
