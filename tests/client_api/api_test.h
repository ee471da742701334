// Shared support of the backend-call tests: registration, records built
// from JSON text, records shown as JSON text, and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api.h"
#include "app.h"
#include "apps.h"
#include "compiled.h"
#include "std_lib.h"
#include "support/scripted_backend.h"
#include "support/scratch.h"

namespace api_test {

using namespace tavun::compiled;
using testsupport::BackendReply;
using testsupport::BackendRequest;
using testsupport::ScriptedBackend;

inline std::string text(Pval v) {
    size_t n = 0;
    const char* p = tavun_string_bytes(&v, &n);
    return std::string(p, n);
}
inline Pval S(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }
// A PHP array from JSON text (objects become arrays).
inline Pval J(const std::string& json) {
    return tavun_fn_json_decode(S(json), tavun_pval_bool(true), Pval{0, 0}, Pval{0, 0});
}
// A value as JSON text, unescaped Unicode and slashes (so records read as
// they are).
inline std::string json(Pval v) { return text(tavun_json_encode_flags(v, tavun_pval_int(256 | 64))); }

inline void register_all() {
    register_program();
    tavun::std_lib::register_functions();
    halvex::app::register_start_up_classes();
    halvex::apps::register_apps_classes();
    halvex::api::register_api_classes();
}

inline bool tool(const char* command) {
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}
#define REQUIRE_TOOL(name)                                                                  \
    do {                                                                                    \
        if (!::api_test::tool(name)) {                                                      \
            const char* ci = std::getenv("CI");                                             \
            if (ci && *ci && std::strcmp(ci, "0") != 0) FAIL() << name " is not installed"; \
            GTEST_SKIP() << name " is not installed";                                       \
        }                                                                                   \
    } while (0)

class Scratch {
public:
    Scratch() : path_(tavun_test::fresh_scratch_dir("halvex_api")) {}
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    // A write that did not happen (a file being executed cannot be opened
    // for writing) would leave the old bytes for the test to misread.
    if (!out) ADD_FAILURE() << "cannot write " << p;
}

}  // namespace api_test
