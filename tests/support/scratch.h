// Test support: scratch folders under the build's test folder.
//
// fresh_scratch_dir(tag) makes a new folder under the scratch folder the
// build gives its tests (TEST_TMPDIR, which gtest's TempDir reads; /tmp/
// only when a test program runs without it), inside one folder of this
// process that is removed with everything below it when the process exits:
// a test that fails half-way, one that never removes its folder, or a child
// it forked that ends without cleaning up, leaves nothing behind the run.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavun_test {

// This process's folder of scratch folders ("<program>_<pid>_XXXXXX"),
// removed at the exit of the process that made it (a forked child's own
// exit leaves it alone). A test program started by another (a case run in
// a new process of the same binary, which may end with _exit) takes its
// parent's folder, named in the environment, rather than one of its own.
inline const std::string& process_scratch_dir() {
    struct Made {
        std::string path;
        pid_t owner;
    };
    static const Made* made = [] {
        static constexpr const char* INHERITED = "TAVUN_TEST_SCRATCH_DIR";
        if (const char* parent = std::getenv(INHERITED); parent && ::access(parent, W_OK) == 0)
            return new Made{parent, 0};
        std::string t = ::testing::TempDir() + program_invocation_short_name + "_" + std::to_string(::getpid()) + "_XXXXXX";
        if (!::mkdtemp(t.data())) return new Made{::testing::TempDir(), 0};
        ::setenv(INHERITED, t.c_str(), 1);
        auto* m = new Made{t, ::getpid()};
        std::atexit([] {
            if (made->owner != ::getpid()) return;
            std::error_code ec;
            std::filesystem::remove_all(made->path, ec);
        });
        return m;
    }();
    return made->path;
}

// Made as the program starts, before a test forks: the folders a child
// makes are inside its parent's, and go with it.
inline const std::string& process_scratch_at_start = process_scratch_dir();

// A new empty folder (no trailing "/").
inline std::string fresh_scratch_dir(const std::string& tag) {
    std::string t = process_scratch_dir() + "/" + tag + "_XXXXXX";
    if (::mkdtemp(t.data())) return t;
    return process_scratch_dir();
}

}  // namespace tavun_test
