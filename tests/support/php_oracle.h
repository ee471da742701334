// Test support: php-cli as an oracle, and small value builders.
//
// php_eval runs one PHP script holding many cases and returns one decoded
// output per case: each case's expression is echoed as hex on its own line,
// so any bytes survive. typed_dump gives the same text for a runtime value as
// the PHP function tdump() (defined in the oracle prelude) gives for a PHP
// value, with floats as their exact bits.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/php_cli.h"
#include "value/array.h"
#include "value/pval.h"

namespace oracle {

using tavun_test::php_available;
using tavun_test::php_oracle;

inline const char* PRELUDE = R"PHP(
function tdump($v) {
    if ($v === null) return 'N';
    if (is_bool($v)) return $v ? 'b1' : 'b0';
    if (is_int($v)) return 'i' . $v;
    if (is_float($v)) return 'd' . bin2hex(pack('E', $v));
    if (is_string($v)) return 's' . bin2hex($v);
    if (is_array($v)) {
        $o = 'a{';
        foreach ($v as $k => $x) $o .= (is_int($k) ? 'i' . $k : 's' . bin2hex($k)) . '=' . tdump($x) . ',';
        return $o . '}';
    }
    if (is_object($v)) {
        $o = 'o' . get_class($v) . '{';
        foreach ((array)$v as $k => $x) $o .= 's' . bin2hex((string)$k) . '=' . tdump($x) . ',';
        return $o . '}';
    }
    return '?';
}
)PHP";

inline std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Evaluates each PHP expression (which must yield a string) and returns the
// strings. `setup` runs first.
inline std::vector<std::string> php_eval(const std::vector<std::string>& exprs, const std::string& setup = "") {
    std::string script = "<?php\nerror_reporting(0);\n" + std::string(PRELUDE) + setup + "\n";
    for (const auto& e : exprs) script += "echo bin2hex((string)(" + e + ")), \"\\n\";\n";
    std::string all = tavun_test::php_file_output(script, "-d serialize_precision=-1").value_or("");
    std::vector<std::string> out;
    for (const std::string& line : tavun_test::lines(all)) out.push_back(unhex(line));
    // One line per expression: fewer mean php-cli stopped early (a fatal
    // error, or no php-cli at all), and the comparisons would quietly shrink.
    if (out.size() != exprs.size())
        ADD_FAILURE() << "php-cli answered " << out.size() << " of " << exprs.size() << " expressions";
    return out;
}

// A PHP double-quoted string literal of arbitrary bytes.
inline std::string php_literal(std::string_view bytes) { return tavun_test::php_quote(bytes); }

inline std::string hexs(std::string_view b) {
    static const char* hex = "0123456789abcdef";
    std::string o;
    for (unsigned char c : b) {
        o += hex[c >> 4];
        o += hex[c & 15];
    }
    return o;
}

inline std::string typed_dump(Pval v);

inline std::string key_dump(Pval k) {
    if (tavun::type_code(k) == TAVUN_T_INT) return "i" + std::to_string(tavun::value::int_of(k));
    return "s" + hexs(tavun::value::string_bytes(k));
}

inline std::string typed_dump(Pval v) {
    using namespace tavun;
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "N";
        case TAVUN_T_BOOL: return v.payload ? "b1" : "b0";
        case TAVUN_T_INT: return "i" + std::to_string(value::int_of(v));
        case TAVUN_T_FLOAT: {
            unsigned char be[8];
            for (int i = 0; i < 8; i++) be[i] = static_cast<unsigned char>(v.payload >> (56 - 8 * i));
            return "d" + hexs(std::string_view(reinterpret_cast<char*>(be), 8));
        }
        case TAVUN_T_STRING: return "s" + hexs(value::string_bytes(v));
        case TAVUN_T_ARRAY: {
            std::string o = "a{";
            if (const TavunArray* a = value::array_block(v))
                for (const Entry& e : a->entries) o += key_dump(e.key) + "=" + typed_dump(e.value) + ",";
            return o + "}";
        }
        default: return "?";
    }
}

// Value builders.
inline Pval S(std::string_view b) { return tavun::value::from_str(b); }
inline Pval I(int64_t i) { return tavun::value::integer(i); }
inline Pval F(double d) { return tavun::value::floating(d); }
inline Pval B(bool b) { return tavun::value::boolean(b); }
inline Pval N() { return tavun::value::null(); }
inline Pval L(std::initializer_list<Pval> items) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return tavun::value::from_array(a);
}
inline Pval M(std::initializer_list<std::pair<Pval, Pval>> items) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(0);
    for (auto& [k, v] : items) a.set(k, v);
    return tavun::value::from_array(a);
}
// $t = [[...[&$t]...]], the reference `depth` lists below $t, inside
// `above` more lists: a value that meets itself again on its own path (the
// recursion checks of serialize and json_encode). Made without a
// safepoint: root it before the next one.
inline Pval list_repeating_itself(int above, int depth) {
    tavun::RefCell* cell = tavun::value::ref_new(N());
    Pval t = L({tavun::value::reference(cell)});
    for (int i = 0; i < depth; i++) t = L({t});
    cell->value = t;
    for (int i = 0; i < above; i++) t = L({t});
    return t;
}

inline std::string str(Pval v) { return std::string(tavun::value::string_bytes(v)); }

}  // namespace oracle
