#include "cases.h"

#include "evaluate.h"
#include "expr.h"
#include "support/php_cli.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace conformance {

namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// PHP single-quoted literal of `s`.
std::string php_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

const char* SEPARATOR = "\x01" "case ";

// The expression php-cli evaluates. A by-reference builtin at the top gets
// a literal array, which PHP cannot pass by reference: it runs on a local
// copy and the expression yields the array afterwards, as ours does.
std::string php_expression(const std::string& source) {
    std::unique_ptr<Expr> e;
    try {
        e = parse(source);
    } catch (const ParseError&) {
        return source;
    }
    if (e->kind != Expr::Call || e->args.empty() || !is_by_reference_builtin(e->text)) return source;
    std::string call = e->text + "($__a";
    for (size_t i = 1; i < e->args.size(); i++)
        call += ", " + source.substr(e->args[i]->begin, e->args[i]->end - e->args[i]->begin);
    call += ")";
    std::string first = source.substr(e->args[0]->begin, e->args[0]->end - e->args[0]->begin);
    return "(function () { $__a = " + first + "; " + call + "; return $__a; })()";
}

}  // namespace

std::vector<Case> read_cases(const std::string& path) {
    std::ifstream in(path);
    std::vector<Case> cases;
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        line++;
        if (raw.rfind("| ", 0) == 0 || raw == "|") {
            if (cases.empty() || !cases.back().departure) continue;
            cases.back().expected += raw.size() > 2 ? raw.substr(2) : "";
            cases.back().expected += '\n';
            continue;
        }
        std::string text = trim(raw);
        if (text.empty() || text[0] == '#') continue;
        Case c;
        c.line = line;
        size_t marker = text.find("#! departure:");
        if (marker != std::string::npos) {
            c.departure = true;
            c.reason = trim(text.substr(marker + 13));
            text = trim(text.substr(0, marker));
        }
        c.expression = text;
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string php_script(const std::vector<Case>& cases) { return php_script(cases, 0); }

std::string php_script(const std::vector<Case>& cases, size_t first, const std::string& prelude) {
    std::string s =
        "<?php\n"
        // php-cli runs without its ini files; the bc functions are a shared
        // extension loaded here when it is installed.
        "if (!extension_loaded('bcmath') && function_exists('dl')) { @dl('bcmath.so'); }\n"
        "error_reporting(E_ALL);\n"
        // A named handler, not a closure: a closure would be an object and
        // take handle 1, putting php-cli's object numbers one above ours.
        "function __diagnostic($no, $msg) {\n"
        "  static $labels = [E_WARNING => 'Warning', E_NOTICE => 'Notice', E_DEPRECATED => 'Deprecated',\n"
        "    E_USER_WARNING => 'Warning', E_USER_NOTICE => 'Notice', E_USER_DEPRECATED => 'Deprecated',\n"
        "    E_USER_ERROR => 'Fatal error'];\n"
        "  echo $labels[$no] ?? 'Warning', ': ', $msg, \"\\n\";\n"
        "  return true;\n"
        "}\n"
        "set_error_handler('__diagnostic');\n"
        "function __case(string $src) {\n"
        "  try { $r = eval('return ' . $src . ';'); var_dump($r); }\n"
        "  catch (Throwable $e) { echo 'Exception: ', get_class($e), ': ', $e->getMessage(), \"\\n\"; }\n"
        "}\n";
    s += prelude;
    s += "\n";
    for (size_t i = first; i < cases.size(); i++) {
        s += "echo \"\\x01case " + std::to_string(i) + "\\n\";\n";
        s += "__case(" + php_quote(php_expression(cases[i].expression)) + ");\n";
    }
    return s;
}

// php-cli as installed, with its configuration and extensions (ctype, iconv,
// calendar ... are shared modules its ini files load; -n would drop them and
// a case calling one would fail alike on both sides), and with the settings
// the cases depend on pinned: every diagnostic reported through the handler,
// assertions compiled and run (PHP's default; the production ini turns them
// off), and the conformance zone instead of the installation's.
std::string php_options() {
    return std::string("-d error_reporting=-1 -d display_errors=0 -d zend.assertions=1 -d date.timezone=") + ZONE;
}

bool run_php(const std::vector<Case>& cases, std::vector<std::string>& outputs, std::vector<std::string>& lost,
             const std::string& prelude) {
    if (!tavun_test::php_available()) return false;
    outputs.assign(cases.size(), "");
    lost.assign(cases.size(), "");
    // A run that php-cli does not survive (a signal) loses the case it was
    // in; the cases after it run again in a new php-cli.
    size_t first = 0;
    while (first < cases.size()) {
        std::optional<tavun_test::PhpRun> ran =
            tavun_test::php_file_run(php_script(cases, first, prelude), php_options(), "2>&1");
        if (!ran) return false;
        const std::string& out = ran->out;
        size_t pos = 0;
        int current = -1;
        std::string sep = SEPARATOR;
        while (pos < out.size()) {
            size_t next = out.find(sep, pos);
            if (current >= 0 && current < static_cast<int>(outputs.size()))
                outputs[current] = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            if (next == std::string::npos) break;
            size_t eol = out.find('\n', next);
            current = std::atoi(out.c_str() + next + sep.size());
            pos = eol == std::string::npos ? out.size() : eol + 1;
        }
        if (ran->signal == 0) break;
        size_t crashed = current < static_cast<int>(first) ? first : static_cast<size_t>(current);
        if (crashed >= cases.size()) break;
        outputs[crashed].clear();
        lost[crashed] = tavun_test::php_crash_reason(ran->signal);
        first = crashed + 1;
    }
    return true;
}

std::map<int, std::string> read_recorded(const std::string& path) {
    std::ifstream in(path);
    std::map<int, std::string> blocks;
    std::string raw;
    int current = -1;
    while (std::getline(in, raw)) {
        if (raw.rfind("=== ", 0) == 0) {
            current = std::atoi(raw.c_str() + 4);
            blocks[current];
            continue;
        }
        if (current >= 0) blocks[current] += raw + "\n";
    }
    return blocks;
}

void write_recorded(const std::string& path, const std::vector<Case>& cases, const std::vector<std::string>& outputs) {
    std::ofstream out(path);
    for (size_t i = 0; i < cases.size(); i++) {
        // A departure is compared with the output written beside it in the
        // case file, never with a recorded one.
        if (cases[i].departure) continue;
        out << "=== " << cases[i].line << "\n" << outputs[i];
        if (!outputs[i].empty() && outputs[i].back() != '\n') out << "\n";
    }
}

}  // namespace conformance
