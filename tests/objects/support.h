// Shared helpers of the object tests: diagnostics capture, php-cli as an
// oracle, small value helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/class_table.h"
#include "objects/methods.h"
#include "objects/object.h"
#include "support/php_cli.h"
#include "support/test_guards.h"
#include "value/array.h"
#include "value/pval.h"

namespace testsupport {

using namespace tavun;

struct Diagnostic {
    int level;
    std::string message;
};

// Collects this thread's diagnostics while alive.
class DiagCapture {
public:
    DiagCapture() { diag::set_test_sink(&sink, this); }
    ~DiagCapture() { diag::set_test_sink(nullptr, nullptr); }
    std::vector<Diagnostic> items;
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& d : items) out.push_back(d.message);
        return out;
    }

private:
    static void sink(int level, std::string_view message, void* ctx) {
        static_cast<DiagCapture*>(ctx)->items.push_back({level, std::string(message)});
    }
};

inline Pval str(std::string_view s) { return value::from_str(s); }
inline std::string text(Pval v) { return std::string(value::string_bytes(v)); }

// A PHP throw in a test: the throw routine hands the exception value over as
// a C++ exception, so a test can catch what an exported entry point raised.
// (TestThrown, test_throw_routine and the test native call guard: see
// support/test_guards.h.)

// Class and message of a thrown exception value.
inline void describe_thrown(Pval v, std::string* cls, std::string* msg) {
    if (type_code(v) == TAVUN_T_STRING) {
        *msg = std::string(value::string_bytes(v));
        return;
    }
    if (objects::is_object(v)) {
        *cls = objects::class_name_of(v);
        const TavunObject* o = objects::object_block(v);
        if (o->slot_count > 0 && type_code(o->slots[0]) == TAVUN_T_STRING)
            *msg = std::string(value::string_bytes(o->slots[0]));
    }
}

// The message of the exception that `f` raises, internally (errors::Raise)
// or through the throw routine ("" when it raises none).
template <class F>
std::string raised(F&& f, std::string* cls = nullptr) {
    install_test_throw_routine();
    std::string c, m;
    try {
        f();
        return "";
    } catch (const errors::Raise& r) {
        c = r.class_name();
        m = r.message();
    } catch (const TestThrown& t) {
        describe_thrown(t.value, &c, &m);
    }
    if (cls) *cls = c;
    return m;
}

using tavun_test::php_available;
using tavun_test::php_oracle;

// Runs a PHP snippet with php-cli and returns its standard output (standard
// error merged), or none when php is not installed.
inline std::optional<std::string> php_run(const std::string& code) {
    if (!php_available()) return std::nullopt;
    return tavun_test::php_file_output(
        "<?php\nini_set('display_errors', 'stderr'); ini_set('html_errors', '0');\n" + code, "-n", "2>&1");
}

// Keys and values of an array as "k=v" texts in order.
inline std::vector<std::string> pairs_of(Pval arr) {
    std::vector<std::string> out;
    const TavunArray* a = value::array_block(arr);
    if (!a) return out;
    for (const Entry& e : a->entries) out.push_back(value::to_string_lossy(e.key) + "=" + value::to_string_lossy(e.value));
    return out;
}

inline std::vector<std::string> values_of(Pval arr) {
    std::vector<std::string> out;
    const TavunArray* a = value::array_block(arr);
    if (!a) return out;
    for (const Entry& e : a->entries) out.push_back(value::to_string_lossy(e.value));
    return out;
}

// The debug form of an argument an entry received: "absent", "[v1,v2,]",
// "obj:Class", or the string form.
inline std::string form(Pval v) {
    if (type_code(v) == TAVUN_T_ABSENT) return "absent";
    if (type_code(v) == TAVUN_T_ARRAY) {
        std::string s = "[";
        for (auto& x : values_of(v)) s += x + ",";
        return s + "]";
    }
    if (objects::is_object(v)) return "obj:" + objects::class_name_of(v);
    return value::to_string_lossy(v);
}

}  // namespace testsupport

namespace testsupport {
// The diagnostic messages PHP printed, without label and position.
inline std::vector<std::string> php_diag_messages(const std::string& out) {
    std::vector<std::string> msgs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        for (const char* label : {"Deprecated: ", "Warning: ", "Notice: "}) {
            if (line.rfind(label, 0) == 0) {
                std::string m = line.substr(std::strlen(label));
                size_t in = m.rfind(" in ");
                if (in != std::string::npos) m = m.substr(0, in);
                msgs.push_back(m);
            }
        }
    }
    return msgs;
}
}  // namespace testsupport
