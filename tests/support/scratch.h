// Test support: scratch folders under the build's test folder.
//
// fresh_scratch_dir(tag) makes a new folder under the scratch folder the
// build gives its tests (TEST_TMPDIR, which gtest's TempDir reads; /tmp/
// only when a test program runs without it), inside one folder of this
// process that is removed with everything below it when the process exits:
// a test that fails half-way, or one that never removes its folder, leaves
// nothing behind the run.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavun_test {

// This process's folder of scratch folders ("<tag>_<pid>_XXXXXX" of the
// first caller's tag), made once.
inline const std::string& process_scratch_dir(const std::string& tag) {
    static const std::string* dir = [&] {
        std::string t = ::testing::TempDir() + tag + "_" + std::to_string(::getpid()) + "_XXXXXX";
        if (!::mkdtemp(t.data())) return new std::string(::testing::TempDir());
        auto* made = new std::string(t);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(process_scratch_dir(""), ec);
        });
        return made;
    }();
    return *dir;
}

// A new empty folder (no trailing "/").
inline std::string fresh_scratch_dir(const std::string& tag) {
    std::string t = process_scratch_dir(tag) + "/" + tag + "_XXXXXX";
    if (::mkdtemp(t.data())) return t;
    return process_scratch_dir(tag);
}

}  // namespace tavun_test
