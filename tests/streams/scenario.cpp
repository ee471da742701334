/*
 * Each script line is parsed into a small expression tree that serves both runs: one walk turns it
 * back into PHP source, another evaluates it directly with the runtime's stream functions. The PHP
 * program for the whole script runs first and its output is cut into per-line groups; then the
 * directory is emptied and the same trees are evaluated here in order. Variables live on from line
 * to line on both sides, so a statement depends on those before it. Both sides print values in one
 * dump format, so the PHP prelude and the C++ dump have to change together.
 */
#include "scenario.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "diag/diag.h"
#include "errors/errors.h"
#include "stdlib_io/stream.h"
#include "support/php_cli.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace streams_test {

namespace {

// ---- the expression tree --------------------------------------------------------

struct Node {
    enum Kind { Literal, Var, Call, List } kind = Literal;
    // Literal: the PHP source text of the literal (copied into the PHP side
    // as it is) and its value; Var: the name; Call: the function name.
    std::string text;
    enum LitKind { Str, Int, Null, True, False } lit = Str;
    // Decoded contents of a Str literal, possibly with NUL bytes; text keeps the quoted spelling.
    std::string bytes;
    int64_t i = 0;
    // Call arguments or list elements in source order; empty for literals and variables.
    std::vector<std::unique_ptr<Node>> args;
};

// Recursive descent over one statement with a single cursor. expr() stops just behind what it read
// and doesn't look further, so a caller that wants the whole text consumed must finish with end().
// Malformed input throws instead of giving a partial tree.
class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}
    std::unique_ptr<Node> expr() {
        space();
        auto n = std::make_unique<Node>();
        if (peek('$')) {
            n->kind = Node::Var;
            n->text = name(1);
            return n;
        }
        if (peek('"') || peek('\'')) return string_literal();
        if (peek('[')) {
            p_++;
            n->kind = Node::List;
            space();
            // Commas are skipped when present but not demanded, so a trailing one as in [1, 2,] is
            // accepted. If the text runs out before the bracket, name() finds nothing to read and
            // its exception ends the loop.
            while (!peek(']')) {
                n->args.push_back(expr());
                space();
                if (peek(',')) p_++;
                space();
            }
            p_++;
            return n;
        }
        // Integers only, with the sign as part of the literal. For 1.5 this reads 1 and leaves
        // ".5", on which expect() or end() then throws.
        if (peek('-') || std::isdigit(static_cast<unsigned char>(cur()))) {
            size_t b = p_;
            if (peek('-')) p_++;
            while (std::isdigit(static_cast<unsigned char>(cur()))) p_++;
            n->text = s_.substr(b, p_ - b);
            n->lit = Node::Int;
            n->i = std::stoll(n->text);
            return n;
        }
        // Any bare word except the three keywords has to be a call, so constants such as STDIN are
        // written STDIN() in scripts.
        std::string id = name(0);
        if (id == "null" || id == "true" || id == "false") {
            n->text = id;
            n->lit = id == "null" ? Node::Null : id == "true" ? Node::True : Node::False;
            return n;
        }
        n->kind = Node::Call;
        n->text = id;
        expect('(');
        space();
        if (!peek(')')) {
            for (;;) {
                n->args.push_back(expr());
                space();
                if (peek(',')) {
                    p_++;
                    continue;
                }
                break;
            }
        }
        expect(')');
        return n;
    }
    void end() {
        space();
        if (p_ != s_.size()) throw std::runtime_error("trailing text in: " + s_);
    }
    size_t pos() const { return p_; }
    void skip(size_t n) { p_ += n; }
    void space() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) p_++;
    }
    bool peek(char c) const { return p_ < s_.size() && s_[p_] == c; }

private:
    // Only a reference: the string passed to the constructor must outlive the parser.
    const std::string& s_;
    size_t p_ = 0;
    // Gives NUL past the end, which is neither digit nor name character, so the scanning loops
    // stop there without a bounds test of their own.
    char cur() const { return p_ < s_.size() ? s_[p_] : '\0'; }
    void expect(char c) {
        space();
        if (!peek(c)) throw std::runtime_error(std::string("expected ") + c + " in: " + s_);
        p_++;
    }
    // skip steps over a leading sigil: 1 for the $ of a variable, 0 for a bare word. The sigil is
    // left out of the result, and php_source() puts it back.
    std::string name(size_t skip) {
        size_t b = p_ + skip;
        p_ = b;
        while (std::isalnum(static_cast<unsigned char>(cur())) || cur() == '_') p_++;
        if (p_ == b) throw std::runtime_error("expected a name in: " + s_);
        return s_.substr(b, p_ - b);
    }
    // Builds both forms of the literal at once: the decoded bytes for our side and the raw slice,
    // quotes included, for PHP. The decoding therefore has to agree with PHP's own rules. A bare $
    // is an ordinary byte here, while PHP would interpolate a variable in double quotes, so
    // scripts write \$ there.
    std::unique_ptr<Node> string_literal() {
        auto n = std::make_unique<Node>();
        char q = s_[p_];
        size_t b = p_++;
        while (p_ < s_.size() && s_[p_] != q) {
            char c = s_[p_++];
            if (c != '\\' || p_ >= s_.size()) {
                n->bytes += c;
                continue;
            }
            char e = s_[p_++];
            if (q == '\'') {
                if (e == '\\' || e == '\'') {
                    n->bytes += e;
                } else {
                    n->bytes += '\\';
                    n->bytes += e;
                }
                continue;
            }
            switch (e) {
                case 'n': n->bytes += '\n'; break;
                case 'r': n->bytes += '\r'; break;
                case 't': n->bytes += '\t'; break;
                case '0': n->bytes += '\0'; break;
                case '\\': n->bytes += '\\'; break;
                case '"': n->bytes += '"'; break;
                case '$': n->bytes += '$'; break;
                case 'x': {
                    // Takes two hex digits, so "\xff" becomes the single byte 255.
                    n->bytes += static_cast<char>(std::stoi(s_.substr(p_, 2), nullptr, 16));
                    p_ += 2;
                    break;
                }
                default: n->bytes += '\\'; n->bytes += e;
            }
        }
        p_++;
        n->text = s_.substr(b, p_ - b);
        return n;
    }
};

// Rebuilds PHP source from the tree, not from the script line, so spacing is normalised while
// literals keep their exact spelling.
std::string php_source(const Node& n) {
    if (n.kind == Node::Var) return "$" + n.text;
    if (n.kind == Node::List) {
        std::string out = "[";
        for (size_t i = 0; i < n.args.size(); i++) out += (i ? ", " : "") + php_source(*n.args[i]);
        return out + "]";
    }
    if (n.kind != Node::Call) return n.text;
    std::string out = n.text + "(";
    for (size_t i = 0; i < n.args.size(); i++) out += (i ? ", " : "") + php_source(*n.args[i]);
    return out + ")";
}

// ---- our side -----------------------------------------------------------------------

std::string hex(std::string_view b) {
    static const char h[] = "0123456789abcdef";
    std::string o;
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes into the digit table.
    for (unsigned char c : b) {
        o += h[c >> 4];
        o += h[c & 15];
    }
    return o;
}

// Must match d() in the prelude character for character. Strings are shown in hex, so a newline
// inside a value can't split the output line: [true, "ab"] gives a[b1,s6162,]. Array keys are not
// shown, and absent and null look the same.
std::string dump(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "N";
        case TAVUN_T_BOOL: return v.payload ? "b1" : "b0";
        case TAVUN_T_INT: return "i" + std::to_string(static_cast<int64_t>(v.payload));
        case TAVUN_T_STRING: return "s" + hex(value::string_bytes(v));
        case TAVUN_T_STREAM: return "R";
        case TAVUN_T_ARRAY: {
            std::string o = "a[";
            const TavunArray* a = value::array_block(v);
            for (uint64_t i = 0; a && i < a->count(); i++) o += dump(a->entries[i].value) + ",";
            return o + "]";
        }
        default: return "?" + std::to_string(type_code(v));
    }
}

// Evaluates the trees against the runtime. One object serves a whole scenario, because vars
// carries the open streams from one statement to the next.
struct Ours {
    std::string dir;
    std::map<std::string, Pval> vars;

    Pval lit(const Node& n) {
        switch (n.lit) {
            case Node::Str: return value::from_str(n.bytes);
            case Node::Int: return value::integer(n.i);
            case Node::Null: return value::null();
            case Node::True: return value::boolean(true);
            case Node::False: return value::boolean(false);
        }
        return value::null();
    }

    Pval eval(const Node& n) {
        if (n.kind == Node::Literal) return lit(n);
        // An unassigned variable reads as null, which also covers a line whose assignment was
        // abandoned by an exception.
        if (n.kind == Node::Var) return vars.count(n.text) ? vars[n.text] : value::null();
        std::vector<Pval> a;
        for (const auto& x : n.args) a.push_back(eval(*x));
        if (n.kind == Node::List) return value::list_from_values(std::move(a));
        // A missing argument is passed as absent, not null, so the built-in can tell fgets($h)
        // from fgets($h, null) and apply its own default.
        auto arg = [&](size_t i) { return i < a.size() ? a[i] : value::absent(); };
        const std::string& f = n.text;
        namespace io = stdlib_io;
        if (f == "fopen") return io::fn_fopen(arg(0), arg(1));
        if (f == "tmpfile") return io::tmpfile();
        if (f == "fclose") return value::boolean(io::fclose(arg(0)));
        if (f == "fread") return io::fn_fread(arg(0), arg(1));
        if (f == "fgets") return io::fn_fgets(arg(0), arg(1));
        if (f == "fgetc") return io::fn_fgetc(arg(0));
        if (f == "stream_get_contents") return io::fn_stream_get_contents(arg(0), arg(1), arg(2));
        if (f == "fwrite" || f == "fputs") return io::fn_fwrite(arg(0), arg(1), arg(2));
        if (f == "fflush") return io::fn_fflush(arg(0));
        if (f == "feof") return io::fn_feof(arg(0));
        if (f == "fseek") return io::fn_fseek(arg(0), arg(1), arg(2));
        if (f == "ftell") return io::fn_ftell(arg(0));
        if (f == "rewind") return io::fn_rewind(arg(0));
        if (f == "ftruncate") return io::fn_ftruncate(arg(0), arg(1));
        if (f == "fsync" || f == "fdatasync") return value::boolean(io::sync_stream(arg(0)));
        if (f == "flk") return io::fn_flock(arg(0), arg(1));
        if (f == "fgetcsv") return io::fn_fgetcsv(arg(0), arg(1), arg(2), arg(3), arg(4));
        if (f == "fsc") {
            std::vector<Pval> s{arg(0), arg(1)};
            // Starts every variable as "u", like the PHP helper. That helper has three variables
            // at most, so n should stay within 0 to 3 for the sides to match.
            for (int64_t i = 0; i < value::to_int(arg(2)); i++) s.push_back(value::from_str("u"));
            Pval r = io::fn_fscanf(s.data(), static_cast<uint32_t>(s.size()));
            return r;
        }
        if (f == "file_get_contents") return io::file_get_contents(arg(0));
        if (f == "file_put_contents") return io::file_put_contents(arg(0), arg(1), arg(2));
        if (f == "fixture") {
            std::string p = dir + "/" + value::string_arg(arg(0));
            // The temporary ofstream is destroyed at the end of this statement, so the bytes are
            // flushed and the file closed before a script line can open the path.
            std::ofstream(p, std::ios::binary) << value::string_arg(arg(1));
            return value::from_str(p);
        }
        if (f == "path") return value::from_str(dir + "/" + value::string_arg(arg(0)));
        if (f == "contents") {
            std::ifstream in(value::string_arg(arg(0)), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            return value::from_str(ss.str());
        }
        if (f == "STDIN") return tavun_stdio_stream(value::integer(0));
        if (f == "STDOUT") return tavun_stdio_stream(value::integer(1));
        if (f == "STDERR") return tavun_stdio_stream(value::integer(2));
        throw std::runtime_error("unknown function " + f);
    }
};

// Reads and clears the last diagnostic. Without the clearing, one warning would be reported again
// for the following lines. At most one warning per statement comes out of this.
std::string warnings() {
    auto d = diag::last_error();
    diag::clear_last_error();
    return d ? "W: " + d->message : std::string();
}

// One parsed script line; departure_lines has a meaning only when departure is set.
struct Line {
    std::string var;  // "" when no assignment
    std::unique_ptr<Node> expr;
    std::string source;
    bool departure = false;
    std::vector<std::string> departure_lines;
};

// Splits off the departure mark first, then the assignment, and hands the remainder to Parser.
Line parse_line(const std::string& raw) {
    Line l;
    std::string text = raw;
    // The mark is looked for in the raw text, before any string is recognised, so a literal can't
    // contain two spaces followed by #!.
    size_t mark = raw.find("  #!");
    if (mark != std::string::npos) {
        text = raw.substr(0, mark);
        l.departure = true;
        std::string rest = raw.substr(mark + 4);
        // Text before the first bar is the reason and is dropped. From "  #! why | W: x | = b0"
        // the loop collects "W: x" and "= b0".
        size_t bar = rest.find(" | ");
        while (bar != std::string::npos) {
            size_t next = rest.find(" | ", bar + 3);
            l.departure_lines.push_back(rest.substr(bar + 3, next == std::string::npos ? next : next - bar - 3));
            bar = next;
        }
    }
    l.source = text;
    Parser p(text);
    p.space();
    if (p.peek('$')) {
        size_t eq = text.find('=');
        size_t open = text.find('(');
        // An = counts as an assignment only when it precedes the first parenthesis, so one inside
        // an argument string is left alone.
        if (eq != std::string::npos && (open == std::string::npos || eq < open)) {
            size_t b = text.find('$') + 1;
            size_t e = b;
            while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) e++;
            l.var = text.substr(b, e - b);
            // Moves the cursor just past the =. The parser still stands on the $ here, so the
            // distance is measured from pos().
            p.skip(eq + 1 - p.pos());
        }
    }
    l.expr = p.expr();
    p.end();
    return l;
}

// The handler returns true to keep PHP's own warning text out of the output, leaving one "W: "
// line. The helper functions have to behave like their namesakes in Ours::eval(), and d() like
// dump().
const char* PHP_PRELUDE = R"PHP(
set_error_handler(function ($no, $msg) { echo "W: $msg\n"; return true; });
function d($v) {
    if (is_resource($v) || gettype($v) === 'resource (closed)') return 'R';
    if ($v === null) return 'N';
    if (is_bool($v)) return $v ? 'b1' : 'b0';
    if (is_int($v)) return 'i' . $v;
    if (is_string($v)) return 's' . bin2hex($v);
    if (is_array($v)) { $o = 'a['; foreach ($v as $x) $o .= d($x) . ','; return $o . ']'; }
    return '?';
}
function fixture($name, $bytes) { global $DIR; file_put_contents("$DIR/$name", $bytes); return "$DIR/$name"; }
function path($name) { global $DIR; return "$DIR/$name"; }
function contents($p) { return file_get_contents($p); }
function flk($h, $op) { $r = flock($h, $op, $wb); return [$wb ? 1 : 0, $r]; }
function fsc($h, $fmt, $n) {
    $a = 'u'; $b = 'u'; $c = 'u';
    if ($n == 0) return [fscanf($h, $fmt)];
    if ($n == 1) { $r = fscanf($h, $fmt, $a); return [$r, $a]; }
    if ($n == 2) { $r = fscanf($h, $fmt, $a, $b); return [$r, $a, $b]; }
    $r = fscanf($h, $fmt, $a, $b, $c); return [$r, $a, $b, $c];
}
function STDIN() { return STDIN; }
function STDOUT() { return STDOUT; }
function STDERR() { return STDERR; }
)PHP";

std::vector<std::string> split_lines(const std::string& s) { return tavun_test::lines(s); }

}  // namespace

std::vector<LineResult> run_scenario(const std::string& name, const std::string& script, bool with_php) {
    // The process id and scenario name keep parallel runs apart. streams_test.cpp builds the same
    // path for its expected messages, so both places have to change together.
    std::string dir = "/tmp/tavun_streams_" + std::to_string(getpid()) + "_" + name;
    (void)std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    std::vector<Line> lines;
    for (const std::string& raw : split_lines(script)) {
        if (raw.find_first_not_of(" \t") == std::string::npos) continue;
        lines.push_back(parse_line(raw));
    }

    // One group of output lines per statement. Without PHP the groups stay empty, and so does
    // expected on lines that aren't departures.
    std::vector<std::vector<std::string>> php(lines.size());
    if (with_php) {
        std::string code = std::string(PHP_PRELUDE) + "$DIR = '" + dir + "';\n";
        for (const Line& l : lines) {
            std::string e = php_source(*l.expr);
            code += "try { ";
            // $__v, $DIR and the $e of the catch clause share the global scope with the script's
            // variables, so scripts should use other names.
            std::string target = l.var.empty() ? "$__v" : "$" + l.var;
            code += target + " = " + e + "; echo '= ', d(" + target + "), \"\\n\";";
            code += " } catch (\\Throwable $e) { echo 'E: ', get_class($e), ': ', $e->getMessage(), \"\\n\"; }\n";
            // Printed after the try block, whether or not the statement threw, so groups and
            // statements stay in step.
            code += "echo \"--\\n\";\n";
        }
        std::vector<std::string> out = split_lines(tavun_test::php_run(code));
        size_t k = 0;
        for (const std::string& o : out) {
            if (o == "--") {
                k++;
                continue;
            }
            // Drops output after the last separator. If PHP stops early, the remaining groups stay
            // empty and show up as mismatches.
            if (k < php.size()) php[k].push_back(o);
        }
        (void)std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    }

    Ours ours{dir, {}};
    // A diagnostic left by earlier code would otherwise be charged to the first statement.
    diag::clear_last_error();
    std::vector<LineResult> results;
    for (size_t i = 0; i < lines.size(); i++) {
        LineResult r;
        r.source = lines[i].source;
        r.departure = lines[i].departure;
        std::string shown;
        try {
            Pval v = ours.eval(*lines[i].expr);
            if (!lines[i].var.empty()) ours.vars[lines[i].var] = v;
            shown = "= " + dump(v);
        } catch (const errors::Raise& e) {
            shown = "E: " + e.class_name() + ": " + e.message();
        }
        std::string w = warnings();
        // The warning goes before the value because PHP's handler prints during the call, ahead of
        // the echo of the result.
        if (!w.empty()) r.ours.push_back(w);
        r.ours.push_back(shown);
        r.expected = r.departure ? lines[i].departure_lines : php[i];
        results.push_back(std::move(r));
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    return results;
}

}  // namespace streams_test
