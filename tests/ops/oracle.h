// Shared helpers of the operator and conversion tests: a text form of values
// that both this runtime and php-cli can print, the operand table, a warning
// capture, and running php-cli.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "value/convert.h"
#include "ops/operators.h"
#include "ops/types.h"
#include "support/php_cli.h"
#include "value/array.h"

namespace opstest {

using namespace tavun;

inline std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// int(1), float(0.5), bool(true), NULL, string(<hex>), array{i0=>...,s<hex>=>...}.
inline std::string show(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "NULL";
        case TAVUN_T_BOOL: return v.payload ? "bool(true)" : "bool(false)";
        case TAVUN_T_INT: return "int(" + std::to_string(value::int_of(v)) + ")";
        case TAVUN_T_FLOAT: return "float(" + value::format_php_float_repr(value::float_of(v)) + ")";
        case TAVUN_T_STRING: return "string(" + hex(value::string_bytes(v)) + ")";
        case TAVUN_T_ARRAY: {
            std::string out = "array{";
            const TavunArray* a = value::array_block(v);
            if (a) {
                bool first = true;
                for (const Entry& e : a->entries) {
                    if (!first) out += ",";
                    first = false;
                    out += type_code(e.key) == TAVUN_T_INT ? "i" + std::to_string(value::int_of(e.key))
                                                           : "s" + hex(value::string_bytes(e.key));
                    out += "=>" + show(e.value);
                }
            }
            return out + "}";
        }
        case TAVUN_T_OBJECT: return "object(" + value::object_class_name(v) + ")";
        default: return "resource";
    }
}

// The same text form in PHP, plus a runner that records warnings.
inline const char* PHP_PRELUDE = R"PHP(<?php
function show($v) {
  if (is_null($v)) return "NULL";
  if (is_bool($v)) return $v ? "bool(true)" : "bool(false)";
  if (is_int($v)) return "int($v)";
  if (is_float($v)) { ob_start(); var_dump($v); return trim(ob_get_clean()); }
  if (is_string($v)) return "string(" . bin2hex($v) . ")";
  if (is_array($v)) {
    $p = [];
    foreach ($v as $k => $x) $p[] = (is_int($k) ? "i$k" : "s" . bin2hex($k)) . "=>" . show($x);
    return "array{" . implode(",", $p) . "}";
  }
  if (is_object($v)) return "object(" . get_class($v) . ")";
  return "resource";
}
$W = [];
set_error_handler(function ($no, $str) { global $W; if ($no != E_DEPRECATED) $W[] = $str; return true; });
function run($f) {
  global $W;
  $W = [];
  try { $r = show($f()); } catch (Throwable $e) { $r = "EXC " . get_class($e) . ": " . $e->getMessage(); }
  foreach ($W as $w) $r .= " | W: $w";
  echo $r, "\n";
}
)PHP";

// Captures this thread's diagnostics while alive.
class WarningCapture {
public:
    WarningCapture() { diag::set_test_sink(&sink, this); }
    ~WarningCapture() { diag::set_test_sink(nullptr, nullptr); }
    std::vector<std::string> messages;

private:
    static void sink(int, std::string_view m, void* self) {
        static_cast<WarningCapture*>(self)->messages.emplace_back(m);
    }
};

// Runs `f`, giving the text form of its result or of the exception, with the
// warnings it reported.
inline std::string run(const std::function<Pval()>& f) {
    WarningCapture w;
    std::string r;
    try {
        r = show(f());
    } catch (const errors::Raise& e) {
        r = "EXC " + e.class_name() + ": " + e.message();
    }
    for (const std::string& m : w.messages) r += " | W: " + m;
    return r;
}

using tavun_test::php_available;
using tavun_test::php_oracle;

// Runs a PHP program (the prelude is prepended) and returns its complete
// output lines (a last line without its newline is dropped).
inline std::vector<std::string> run_php(const std::string& body) {
    std::optional<std::string> out = tavun_test::php_file_output(
        std::string(PHP_PRELUDE) + body, "-n -d error_reporting=-1 -d display_errors=stderr");
    if (!out) return {};
    std::vector<std::string> result = tavun_test::lines(*out);
    if (!out->empty() && out->back() != '\n') result.pop_back();
    return result;
}

// A test operand: how to make it here and how to write it in PHP.
struct Operand {
    const char* php;
    std::function<Pval()> make;
};

inline Pval S(const char* s) { return value::from_str(s); }
inline Pval I(int64_t i) { return value::integer(i); }
inline Pval F(double d) { return value::floating(d); }
// A copy of a string value's bytes (safe for temporaries).
inline std::string bytes_of(Pval v) { return std::string(value::string_bytes(v)); }

inline Pval list(std::vector<Pval> v) { return value::list_from_values(std::move(v)); }

inline Pval assoc(std::vector<std::pair<const char*, Pval>> kv) {
    TavunArray a = TavunArray::with_capacity(0);
    for (auto& [k, v] : kv) a.set(value::from_str(k), v);
    return value::from_array(a);
}

// Every operand type and the awkward values of each.
inline const std::vector<Operand>& operands() {
    static const std::vector<Operand> ops = {
        {"null", [] { return value::null(); }},
        {"false", [] { return value::boolean(false); }},
        {"true", [] { return value::boolean(true); }},
        {"0", [] { return value::integer(0); }},
        {"1", [] { return value::integer(1); }},
        {"-1", [] { return value::integer(-1); }},
        {"7", [] { return value::integer(7); }},
        {"-7", [] { return value::integer(-7); }},
        {"PHP_INT_MAX", [] { return value::integer(INT64_MAX); }},
        {"PHP_INT_MIN", [] { return value::integer(INT64_MIN); }},
        {"0.0", [] { return value::floating(0.0); }},
        {"-0.0", [] { return value::floating(-0.0); }},
        {"1.5", [] { return value::floating(1.5); }},
        {"-2.5", [] { return value::floating(-2.5); }},
        {"1e100", [] { return value::floating(1e100); }},
        {"NAN", [] { return value::floating(NAN); }},
        {"INF", [] { return value::floating(INFINITY); }},
        {"''", [] { return S(""); }},
        {"'0'", [] { return S("0"); }},
        {"'1'", [] { return S("1"); }},
        {"'12'", [] { return S("12"); }},
        {"' 12'", [] { return S(" 12"); }},
        {"\"12 \\n\"", [] { return S("12 \n"); }},
        {"'1.5'", [] { return S("1.5"); }},
        {"'-1e3'", [] { return S("-1e3"); }},
        {"'abc'", [] { return S("abc"); }},
        {"'5 apples'", [] { return S("5 apples"); }},
        {"'0x1A'", [] { return S("0x1A"); }},
        {"'9223372036854775808'", [] { return S("9223372036854775808"); }},
        {"[]", [] { return list({}); }},
        {"[1, 2]", [] { return list({value::integer(1), value::integer(2)}); }},
        {"['a' => 1]", [] { return assoc({{"a", value::integer(1)}}); }},
    };
    return ops;
}

}  // namespace opstest
