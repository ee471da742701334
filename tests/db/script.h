// A small script of database calls run twice: as PHP by php-cli (with its
// pdo_sqlite and sqlite3 extensions) and through the runtime's database
// layer, each step printing one line: "R <value>" for a result, "E
// <class>:<message>:<code>" for an exception, followed by " | W <message>"
// when the step left a warning. Values print in the oracle's typed form (support/
// php_oracle.h), handles as "H" and their class.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/pdo.h"
#include "db/sqlite3_api.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "support/ascii.h"
#include "support/php_oracle.h"
#include "value/array.h"
#include "value/pval.h"

namespace dbscript {

using namespace tavun;

// One argument of a step. A Literal carries its value in v; the other two kinds carry only a name,
// and v stays null. The PHP text writes both of those as $name, because there the called method's
// signature decides on by-reference passing, while run_native has to be told.
struct Arg {
    enum Kind { Literal, Variable, Reference } kind = Literal;
    Pval v{0, TAVUN_T_NULL};
    std::string name;
    // Left implicit so that a step's argument list can mix plain values with Var and Ref.
    Arg(Pval value) : v(value) {}  // NOLINT: literals read as values
};
inline Arg Var(std::string name) {
    Arg a(Pval{0, TAVUN_T_NULL});
    a.kind = Arg::Variable;
    a.name = std::move(name);
    return a;
}
inline Arg Ref(std::string name) {
    Arg a = Var(std::move(name));
    a.kind = Arg::Reference;
    return a;
}

// `into = recv->method(args)`. recv "new PDO" / "new SQLite3" constructs,
// "PDO::" / "SQLite3::" calls statically; method "=" assigns args[0] to
// `into`; method "foreach" collects the rows of a statement.
struct Step {
    std::string into;
    std::string recv;
    std::string method;
    std::vector<Arg> args;
};

inline std::string literal(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_NULL:
        case TAVUN_T_ABSENT: return "null";
        case TAVUN_T_BOOL: return v.payload ? "true" : "false";
        case TAVUN_T_INT: {
            int64_t i = value::int_of(v);
            // PHP reads -9223372036854775808 as minus applied to a literal too big for an int,
            // which gives a float, so the constant is named instead.
            return i == INT64_MIN ? "PHP_INT_MIN" : std::to_string(i);
        }
        case TAVUN_T_FLOAT: return "unpack('E', " + oracle::php_literal(std::string(reinterpret_cast<const char*>(&v.payload), 8)) + ")[1]";
        case TAVUN_T_STRING: return oracle::php_literal(value::string_bytes(v));
        case TAVUN_T_ARRAY: {
            std::string o = "[";
            // Keys are written out even for lists, which keeps gaps and order; PHP accepts the
            // trailing comma.
            for (const Entry& e : value::array_block(v)->entries) o += literal(e.key) + " => " + literal(e.value) + ", ";
            return o + "]";
        }
        default: return "null";
    }
}

inline std::string php_text(const std::vector<Step>& steps) {
    std::string s = "<?php\nerror_reporting(E_ALL);\n" + std::string(oracle::PRELUDE) + R"PHP(
function d($v) {
    if (is_object($v)) return 'H' . get_class($v);
    if (is_array($v)) {
        $o = 'a{';
        foreach ($v as $k => $x) $o .= (is_int($k) ? 'i' . $k : 's' . bin2hex($k)) . '=' . d($x) . ',';
        return $o . '}';
    }
    return tdump($v);
}
)PHP";
    // Each step becomes one try block that echoes one line, so line i of the output belongs to
    // step i. The script's variables share global scope with the names the generated text uses
    // itself: r, row, e and le.
    for (const Step& st : steps) {
        std::string args;
        for (const Arg& a : st.args) {
            if (!args.empty()) args += ", ";
            args += a.kind == Arg::Literal ? literal(a.v) : "$" + a.name;
        }
        std::string expr;
        if (st.method == "=") {
            expr = "$" + st.into + " = " + args;
        } else if (st.method == "foreach") {
            expr = "$r = []; foreach ($" + st.recv + " as $row) $r[] = $row; $" + st.into + " = $r";
        } else if (st.recv == "new PDO" || st.recv == "new SQLite3") {
            expr = "$" + st.into + " = " + st.recv + "(" + args + ")";
        } else if (st.recv.ends_with("::")) {
            // The receiver already ends in "::", so it takes no dollar sign and no arrow.
            expr = "$" + st.into + " = " + st.recv + st.method + "(" + args + ")";
        } else {
            // For example {"r", "s", "fetch", {I(2)}} becomes $r = $s->fetch(2).
            expr = "$" + st.into + " = $" + st.recv + "->" + st.method + "(" + args + ")";
        }
        s += "error_clear_last();\ntry { " + expr + "; echo 'R ', d($" + st.into +
             "); } catch (Throwable $e) { echo 'E ', get_class($e), ':', $e->getMessage(), ':', "
             "tdump($e->getCode()); }\n$le = error_get_last(); if ($le) echo ' | W ', $le['message']; echo \"\\n\";\n";
    }
    return s;
}

// Counterpart of d() in the PHP text; the two must print alike. Arrays are walked here rather than
// left to typed_dump so that a handle inside one still prints as "H" and its class.
inline std::string dump(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_PDO_CONNECTION: return "HPDO";
        case TAVUN_T_PDO_STATEMENT: return "HPDOStatement";
        case TAVUN_T_SQLITE3_DB: return "HSQLite3";
        case TAVUN_T_SQLITE3_RESULT: return "HSQLite3Result";
        case TAVUN_T_SQLITE3_STMT: return "HSQLite3Stmt";
        case TAVUN_T_ARRAY: {
            std::string o = "a{";
            for (const Entry& e : value::array_block(v)->entries) o += oracle::key_dump(e.key) + "=" + dump(e.value) + ",";
            return o + "}";
        }
        default: return oracle::typed_dump(v);
    }
}

// The runtime's side: one line per step as php_text prints it.
inline std::vector<std::string> run_native(const std::vector<Step>& steps) {
    // One cell per script variable, kept for the whole run. A Ref argument hands out the cell
    // itself, so what a call writes through it is seen by later steps.
    std::map<std::string, RefCell*> vars;
    auto cell = [&](const std::string& name) {
        // A reference to the map's slot, so a cell made on first use is stored there, holding
        // null.
        RefCell*& c = vars[name];
        if (!c) c = value::ref_new(value::null());
        return c;
    };
    std::vector<std::string> out;
    for (const Step& st : steps) {
        // Matches error_clear_last() in the PHP text: a warning is reported only on the step that
        // raised it.
        diag::clear_last_error();
        std::vector<Pval> args;
        for (const Arg& a : st.args)
            args.push_back(a.kind == Arg::Literal    ? a.v
                           : a.kind == Arg::Variable ? cell(a.name)->value
                                                     : value::reference(cell(a.name)));
        // Arguments left out are passed as absent, not null: a "new PDO" step with just a DSN
        // gives absent for the other three.
        auto at = [&](size_t i) { return i < args.size() ? args[i] : value::absent(); };
        try {
            Pval r;
            if (st.method == "=") {
                r = args[0];
            } else if (st.method == "foreach") {
                r = db::call_method(cell(st.recv)->value, "getIterator", nullptr, 0);
            } else if (st.recv == "new PDO") {
                r = db::create(at(0), at(1), at(2), at(3));
            } else if (st.recv == "new SQLite3") {
                r = db::sqlite3_api::open(at(0), at(1));
            } else if (st.recv == "PDO::") {
                r = db::available_drivers();
            } else if (st.recv == "SQLite3::") {
                r = *db::sqlite3_api::call_static(support::ascii_lower(st.method), args.data(), args.size());
            } else {
                r = db::call_method(cell(st.recv)->value, st.method, args.data(), args.size());
            }
            // Reached only when the call did not throw, so after an exception the variable keeps
            // its earlier value, as in PHP.
            cell(st.into)->value = r;
            out.push_back("R " + dump(r));
        } catch (const errors::Raise& e) {
            // A Raise may carry a thrown object, whose slots 0 and 1 give message and code, or
            // just a class name and message; the latter prints PHP's default code, 0.
            if (e.has_thrown()) {
                Pval x = e.thrown();
                Pval message = errors::exception_slot(x, 0);
                out.push_back("E " + objects::class_name_of(x) + ":" + std::string(value::string_bytes(message)) + ":" +
                              oracle::typed_dump(errors::exception_slot(x, 1)));
            } else {
                out.push_back("E " + e.class_name() + ":" + e.message() + ":i0");
            }
        }
        // Both branches above have pushed this step's line, so the warning joins the right one.
        if (auto d = diag::last_error()) out.back() += " | W " + d->message;
    }
    return out;
}

// With display_errors off, warnings reach the output only through the W part. If PHP gives no
// output the text is empty, so callers compare the line count with the steps before indexing.
inline std::vector<std::string> run_php(const std::vector<Step>& steps) {
    std::string all = tavun_test::php_file_output(php_text(steps), "-d display_errors=0").value_or("");
    return tavun_test::lines(all);
}

}  // namespace dbscript
