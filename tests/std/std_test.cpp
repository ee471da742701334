// The Tavun\Std library as compiled code reaches it: registered under both
// names, its exceptions caught as PHP exceptions, and escapeshellarg's
// quoting read back by /bin/sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "std_lib.h"
#include "support/php_oracle.h"

using namespace tavun::compiled;
using oracle::S;
using oracle::str;

namespace {

// Calls the library by name, as compiled code does, and turns each outcome into text: a typed dump
// of the result, or the class and message of a thrown exception. The suite registers the program
// and then the library once, and the tests share that function table, some adding classes or
// functions of their own. For the comparisons with php-cli, each call is also written as PHP
// source, evaluated in one batch and matched by index. The remaining tests pin fixed texts, read
// quoted arguments back through a shell, or work on files in a temporary directory.
class Std : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test of the suite, not before each one. What a
    // test registers later, such as classes 501 and 502 or cmp_ci, is not taken back, so new ids
    // and names must not clash with those.
    static void SetUpTestSuite() {
        register_program();
        tavun::std_lib::register_functions();
    }
};

// The caught exception as "Class: message", or the result's dump.
std::string outcome(const char* fn, std::initializer_list<Pval> args) {
    // value holds the result or the exception object, depending on threw, so the flag has to be
    // looked at before value is read as either.
    Guarded g = call_guarded(S(fn), args);
    // The dump marks types: i5 is an int, b1 a bool, N null, s61 a string as hex bytes ("a"), and
    // a{i0=s61,} an array with its keys. An int 1 and a string "1" therefore never compare equal.
    if (!g.threw) return oracle::typed_dump(g.value);
    return str(tavun_fn_get_class(g.value)) + ": " + str(tavun_exception_get_message(g.value));
}

// The library's functions built so far, with their registered parameter
// counts (the last variadic where marked).
struct Registered {
    const char* name;
    // Optional parameters count too: error_log is listed with 4, yet is called below with one
    // argument.
    uint32_t arity;
    bool variadic;
};
// The test walks from this table to the registry and not back, so a library function is covered
// only once it has a row here.
const Registered REGISTERED[] = {
    {"__type_error", 5, false}, {"__value_error", 4, false}, {"__deprecated", 1, false},
    {"__digits", 2, false},     {"__from_base", 2, false},   {"hexdec", 1, false},
    {"get_debug_type", 1, false}, {"__ctype", 3, false},     {"ctype_digit", 1, false},
    {"str_pad", 4, false},      {"strrev", 1, false},        {"escapeshellarg", 1, false},
    {"__canon_version", 1, false}, {"__special_order", 1, false}, {"version_compare", 3, false},
    {"__query_set", 3, false},  {"__set_path", 3, false},    {"parse_str", 2, false},
    {"__array", 4, false},      {"array_is_list", 1, false}, {"array_key_last", 1, false},
    {"array_reverse", 2, false}, {"__set_args", 4, false},   {"__has_match", 7, false},
    {"__intersect", 6, false},  {"array_intersect", 2, true},
    {"__readable", 1, false},   {"file", 3, false},          {"scandir", 3, false},
    {"sha256", 1, false},       {"error_log", 4, false},
    {"__hash_algo", 2, false},  {"__hash_read", 2, false},   {"hash_equals", 2, false},
    {"hash_file", 4, false},
};

TEST_F(Std, EveryFunctionIsRegisteredUnderBothNamesWithOneEntry) {
    for (const Registered& r : REGISTERED) {
        std::string full = std::string("Tavun\\Std\\") + r.name;
        auto bare = tavun::callable::lookup_function(S(r.name));
        auto named = tavun::callable::lookup_function(S(full));
        // Must stop the test: the checks below dereference both lookups.
        ASSERT_TRUE(bare && named) << r.name;
        EXPECT_FALSE(bare->builtin) << r.name << " must shadow any built-in of its name";
        // Equal entries mean that both names lead to the same code, not to two copies of it.
        EXPECT_EQ(bare->entry, named->entry) << r.name;
        EXPECT_EQ(bare->arity, r.arity) << r.name;
        EXPECT_EQ(named->arity, r.arity) << r.name;
        EXPECT_EQ(bare->variadic, r.variadic) << r.name;
    }
    // Both names give the same results.
    EXPECT_EQ(outcome("Tavun\\Std\\strrev", {S("abc")}), outcome("strrev", {S("abc")}));
    EXPECT_EQ(outcome("Tavun\\Std\\hexdec", {S("ff")}), "i255");
}

TEST_F(Std, MessageFunctionsBuildPhpTexts) {
    // The null in third place stands for an unnamed parameter, which leaves "($...)" out of the
    // text. The type after "must be of type" is passed in, while the one before "given" is worked
    // out from the last argument.
    EXPECT_EQ(outcome("Tavun\\Std\\__type_error",
                      {S("array_intersect"), integer(2), null(), S("array"), S("x")}),
              "TypeError: array_intersect(): Argument #2 must be of type array, string given");
    EXPECT_EQ(outcome("Tavun\\Std\\__type_error", {S("f"), integer(1), S("a"), S("string"), floating(1.5)}),
              "TypeError: f(): Argument #1 ($a) must be of type string, float given");
    // Here the end of the sentence is passed in ready-made, and no type of a value is added.
    EXPECT_EQ(outcome("Tavun\\Std\\__value_error",
                      {S("hash_file"), integer(1), S("algo"), S("must be a valid hashing algorithm")}),
              "ValueError: hash_file(): Argument #1 ($algo) must be a valid hashing algorithm");
    // Returns null instead of throwing, so the caller carries on after the notice.
    EXPECT_EQ(outcome("Tavun\\Std\\__deprecated", {S("old")}), "N");
}

TEST_F(Std, DebugTypeOfObjectsIsTheClassNameCutAfterAnonymous) {
    // The id given here is the one tavun_new_object is called with below; the two must agree.
    tavun_register_class(501, "Plain", 5, 0, nullptr, 0, nullptr, 0, 0);
    // An array rather than a pointer, so that sizeof counts the whole text; taking one off leaves
    // out the terminator. Only the first 15 characters, "class@anonymous", may come back from
    // get_debug_type.
    const char anon[] = "class@anonymous/app/x.php:3$0";
    tavun_register_class(502, anon, sizeof anon - 1, 0, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(outcome("get_debug_type", {tavun_new_object(501, 0, "Plain", 5)}), "s" + oracle::hexs("Plain"));
    EXPECT_EQ(outcome("get_debug_type", {tavun_new_object(502, 0, anon, sizeof anon - 1)}),
              "s" + oracle::hexs("class@anonymous"));
    // A stream gives the bare word, with no kind of stream after it.
    EXPECT_EQ(outcome("get_debug_type", {tavun_stdio_stream(integer(2))}), "s" + oracle::hexs("resource"));
}

// What /bin/sh makes of `printf %s <quoted>`.
std::string through_shell(const std::string& quoted) {
    // The quoted text goes into the command untouched, as the shell's reading of it is what is
    // tested. The format %s prints its argument literally, so backslashes and percent signs in it
    // are not interpreted, and no newline is added that would spoil an exact comparison.
    std::string cmd = "printf %s " + quoted;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buf[256];
    // Appending by the count read, not as a C string, keeps every byte that comes back.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(Std, EscapeshellargRoundTripsThroughTheShell) {
    // The values cover what a shell treats specially outside quotes, the single quote itself in
    // several positions, a leading dash, and control characters. The one with \xff puts a byte
    // that is not valid UTF-8 after a valid letter; both must survive.
    const std::vector<std::string> args = {
        "", "plain", "a b", "it's", "''", "'", "$HOME", "`id`", "$(id)", "a\\b", "\"q\"", "*", "-n",
        "line\nbreak", "tab\there", "\xc3\xa9\xff", ";|&<>",
    };
    for (const std::string& a : args) {
        Guarded g = call_guarded(S("escapeshellarg"), {S(a)});
        // On a throw, value would be the exception object, and reading it as the quoted string
        // below would make no sense.
        ASSERT_FALSE(g.threw) << a;
        EXPECT_EQ(through_shell(str(g.value)), a) << str(g.value);
    }
    // A NUL byte would cut the argument: refused with PHP 8's ValueError.
    EXPECT_EQ(outcome("escapeshellarg", {S(std::string("a\0b", 3))}),
              "ValueError: escapeshellarg(): Argument #1 ($arg) must not contain any null bytes");
}

// The intersection helpers' key matching and comparators, which
// array_intersect itself does not use.
Pval cmp_entry(Pval a, Pval b) { return tavun_spaceship(tavun_strtolower(a), tavun_strtolower(b)); }

TEST_F(Std, IntersectionHelpersMatchKeysAndCallComparators) {
    // Registered under a plain name because the helpers receive their comparators as callables,
    // here the string "cmp_ci".
    register_function("cmp_ci", cmp_entry, 2);
    Pval other = oracle::M({{S("a"), S("X")}, {S("b"), S("y")}});
    // In the __has_match calls below, the fourth argument turns on the matching of values and the
    // fifth that of keys. The sixth is the comparator for values and the seventh the one for keys;
    // null means comparison by string form.
    Pval t = boolean(true), fl = boolean(false), cmp = S("cmp_ci");
    // keys only; keys and values by string form; comparators returning 0.
    EXPECT_EQ(outcome("__has_match", {S("a"), null(), other, fl, t, null(), null()}), "b1");
    EXPECT_EQ(outcome("__has_match", {S("c"), null(), other, fl, t, null(), null()}), "b0");
    // Key "a" exists, but "x" and "X" differ as strings. The next call differs only in its value
    // comparator, which lowercases both sides, returns 0 and so makes the match.
    EXPECT_EQ(outcome("__has_match", {S("a"), S("x"), other, t, t, null(), null()}), "b0");
    EXPECT_EQ(outcome("__has_match", {S("a"), S("x"), other, t, t, cmp, null()}), "b1");
    EXPECT_EQ(outcome("__has_match", {S("B"), S("Y"), other, t, t, cmp, cmp}), "b1");
    // With value matching off, "Y" against the stored "y" does not matter; "B" finds "b" through
    // the key comparator.
    EXPECT_EQ(outcome("__has_match", {S("B"), S("Y"), other, fl, t, null(), cmp}), "b1");
    // With key matching off, the missing key "q" does not matter: the value "y" is found under
    // "b".
    EXPECT_EQ(outcome("__has_match", {S("q"), S("y"), other, t, fl, null(), null()}), "b1");
    // __set_args moves the trailing arguments out, unchecked, in order, and
    // checks the rest from position 2 without a name.
    Pval further = oracle::L({oracle::L({}), S("cb1"), S("cb2")});
    // The last argument says how many trailing entries are comparators. With 2, cb1 and cb2 go
    // into the second list of the result, and the empty array that remains is checked as an array
    // and stays in the first.
    EXPECT_EQ(outcome("__set_args", {S("f"), oracle::L({}), further, integer(2)}),
              "a{i0=a{i0=a{},},i1=a{i0=s" + oracle::hexs("cb1") + ",i1=s" + oracle::hexs("cb2") + ",},}");
    // With 1, only cb2 is moved out. cb1 is then checked as an array; it is the third argument of
    // f(), after the first array and the empty one, which gives the position in the message.
    EXPECT_EQ(outcome("__set_args", {S("f"), oracle::L({}), further, integer(1)}),
              "TypeError: f(): Argument #3 must be of type array, string given");
    // Given a parameter name, the check puts it in the text, unlike the unnamed check of
    // __set_args above.
    EXPECT_EQ(outcome("__array", {S("g"), integer(4), S("arr"), integer(1)}),
              "TypeError: g(): Argument #4 ($arr) must be of type array, int given");
    // "a" is in both arrays and its values match; "c" has no counterpart and is dropped. The kept
    // entry retains its key, so the dump shows s61 ("a") and not a new index.
    EXPECT_EQ(outcome("__intersect", {oracle::M({{S("a"), S("X")}, {S("c"), S("z")}}), oracle::L({other}), t, t,
                                      cmp, null()}),
              "a{s61=s58,}");
}

// A fresh directory with files for the file functions.
struct Fixture {
    std::string dir;
    Fixture() {
        char tmpl[] = "/tmp/tavun_std_XXXXXX";
        // mkdtemp overwrites the six X in place, so the template has to be a writable array. The
        // unique name keeps runs at the same time out of each other's files.
        dir = mkdtemp(tmpl);
        // Four lines with different endings: "a" with CR LF, "b" with LF, an empty one, and "c"
        // with no line end at all.
        put("lines", std::string("a\r\nb\n\nc", 7));
        put("empty", "");
        put("one", "x\n");
        // The length must be given: built from a C string, the text would end at its first byte,
        // which is NUL.
        put("bin", std::string("\0\xff\x01", 3));
        // b is created before a, so a sorted listing cannot come from creation order alone, and .h
        // adds a name with a leading dot.
        std::system(("mkdir " + dir + "/sub && touch " + dir + "/sub/b " + dir + "/sub/a " + dir + "/sub/.h").c_str());
    }
    // Removes whatever a test has written into the directory as well. Paths are usable only while
    // the Fixture lives, so tests keep it until their last call.
    ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
    void put(const std::string& name, const std::string& data) {
        // Replaces a file of the same name and writes by size in binary mode, so NUL bytes and
        // line ends are stored as given.
        FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

TEST_F(Std, FileScandirAndHashFileMatchPhp) {
    TAVUN_REQUIRE_PHP();
    Fixture fx;
    // An argument as PHP source and as a value.
    struct Arg {
        // Both forms are made from one value by the lambdas below, so php-cli and the library
        // cannot be handed different arguments.
        std::string php;
        Pval v;
    };
    auto s = [](const std::string& b) { return Arg{oracle::php_literal(b), S(b)}; };
    auto i = [](int64_t n) { return Arg{std::to_string(n), integer(n)}; };
    const Arg yes{"true", boolean(true)};
    struct Case {
        const char* fn;
        std::vector<Arg> args;
    };
    const std::vector<Case> cases = {
        {"file", {s(fx.path("lines"))}},       {"file", {s(fx.path("lines")), i(2)}},
        {"file", {s(fx.path("lines")), i(6)}}, {"file", {s(fx.path("lines")), i(4)}},
        {"file", {s(fx.path("empty"))}},       {"file", {s(fx.path("one")), i(2)}},
        {"file", {s(fx.path("bin"))}},         {"file", {s(fx.path("missing"))}},
        {"scandir", {s(fx.path("sub"))}},      {"scandir", {s(fx.path("sub")), i(1)}},
        {"scandir", {s(fx.path("missing"))}},  {"hash_file", {s("md5"), s(fx.path("lines"))}},
        {"hash_file", {s("MD5"), s(fx.path("lines")), yes}},
        {"hash_file", {s("sha256"), s(fx.path("empty"))}},
        {"hash_file", {s("crc32b"), s(fx.path("bin"))}},
        {"hash_file", {s("fnv1a64"), s(fx.path("bin"))}},
        {"hash_file", {s("sha1"), s(fx.path("missing"))}},
    };
    std::vector<std::string> exprs;
    for (const Case& c : cases) {
        std::string text = std::string(c.fn) + "(";
        // Joins the arguments with commas, the first without one; a file case with flag 2 becomes
        // tdump(@file(<path>, 2)).
        for (size_t k = 0; k < c.args.size(); k++) text += (k ? ", " : "") + c.args[k].php;
        exprs.push_back("tdump(@" + text + "))");
    }
    std::vector<std::string> php = oracle::php_eval(exprs);
    // Must stop the test on a mismatch, because php is indexed by case below.
    ASSERT_EQ(php.size(), cases.size());
    for (size_t k = 0; k < cases.size(); k++) {
        std::vector<Pval> args;
        for (const Arg& a : cases[k].args) args.push_back(a.v);
        // The counterpart of the @ in the PHP text: the cases with a missing file raise warnings.
        // The call between begin and end is not guarded, so this table is for calls that return,
        // with false if need be, and not for ones that throw.
        tavun_silence_begin();
        Pval r = tavun_call_callable(S(cases[k].fn), args.data(), static_cast<uint32_t>(args.size()));
        tavun_silence_end(null());
        EXPECT_EQ(oracle::typed_dump(r), php[k]) << exprs[k];
    }
}

TEST_F(Std, MissingFilesWarnWithPhpTexts) {
    Fixture fx;
    std::string missing = fx.path("missing");
    // Reads the message of the most recent error only. It has to be called right after each
    // library call, before the next warning replaces the text.
    auto last = [] { return str(tavun_array_get(tavun_fn_error_get_last(), S("message"))); };
    // Silencing stops the output, but the warning is still recorded as the last error, which is
    // what last() relies on.
    tavun_silence_begin();
    call("file", {S(missing)});
    std::string file_text = last();
    call("hash_file", {S("md5"), S(missing)});
    std::string hash_text = last();
    call("scandir", {S(missing)});
    std::string scandir_text = last();
    tavun_silence_end(null());
    EXPECT_EQ(file_text, "file(" + missing + "): Failed to open stream: No such file or directory");
    EXPECT_EQ(hash_text, "hash_file(" + missing + "): Failed to open stream: No such file or directory");
    // PHP raises two warnings for a directory it cannot open; the last error is the second of
    // them, which has the error number instead of the path.
    EXPECT_EQ(scandir_text, "scandir(): (errno 2): No such file or directory");
}

TEST_F(Std, Sha256AndErrorLog) {
    // The int is hashed as its decimal text, the single byte "5".
    EXPECT_EQ(outcome("sha256", {integer(5)}),
              "s" + oracle::hexs("ef2d127de37b942baad06145e54b0c619a1f22327b2ebbcfbec78f5564afe39d"));
    EXPECT_EQ(outcome("sha256", {S("")}),
              "s" + oracle::hexs("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    Fixture fx;
    std::string log = fx.path("log");
    EXPECT_EQ(outcome("error_log", {S("x"), integer(3), S(log)}), "b1");
    // The same message type as a numeric string must be taken as the int 3. The file now exists,
    // so this call also shows appending: "x" followed by "y".
    EXPECT_EQ(outcome("error_log", {S("y"), S("3"), S(log)}), "b1");
    std::FILE* f = std::fopen(log.c_str(), "rb");
    // Larger than the two bytes expected, so a newline or any other extra byte would show up in
    // the comparison.
    char buf[8] = {};
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "xy");
    // Neither a null destination nor, in the next call, a directory that does not exist raises an
    // exception; both give false.
    EXPECT_EQ(outcome("error_log", {S("x"), integer(3), null()}), "b0");
    EXPECT_EQ(outcome("error_log", {S("x"), integer(3), S(fx.path("nodir/log"))}), "b0");
    // Capture has to start before the call, and fetching the text ends it. Without a destination
    // the message goes to stderr with a newline added, which the file form above does not do.
    testing::internal::CaptureStderr();
    std::string r = outcome("error_log", {S("to stderr")});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
    EXPECT_EQ(r, "b1");
}

// parse_str into a variable passed by reference; the variable's dump.
std::string parsed(const std::string& query) {
    Frame<1> f;
    f.enter();
    // Starts as a string, so a dump of an array shows that the old value was replaced, even for an
    // empty query.
    Pval* cell = tavun_ref_new(S("old"));
    // The function gets a reference to the cell and writes through it. The outcome is therefore
    // read from the cell afterwards and not from the call's return value.
    f[0] = tavun_pval_reference(cell);
    Guarded g = call_guarded(S("parse_str"), {S(query), f[0]});
    // Placed before both returns, so that the frame is left whether or not the call threw.
    f.leave();
    if (g.threw) return "threw";
    return oracle::typed_dump(*cell);
}

// Queries whose result is PHP's.
const char* const QUERIES[] = {
    "a=1&b=2", "a&b=", "a=b=c", "&&a=1&", "=1", "%3D=1", "a+b=c+d", "a.b=1", "a b[c.d]=1", "a%5Bb%5D=1",
    "a[]=1&a[]=2", "a[x][]=1&a[x][]=2", "a[][b]=1&a[][b]=2", "a=1&a[b]=2", "a[b]=1&a=2",
    "a[0]=x&a[-1]=y&a[007]=z&a[-0]=w", "a[b]c=1", "a[b]]=1", "a[b[c]d]=1", "a[b", "a[b.c", "a=%41%zz%4",
    "x[9223372036854775807]=1&x[9223372036854775808]=2&x[-9223372036854775808]=3", "a[1]=x&a[]=y",
    "", "a=1&a=2", "k[a][b][c]=v&k[a][d]=w",
};

TEST_F(Std, ParseStrMatchesPhp) {
    TAVUN_REQUIRE_PHP();
    // Each query runs in a closure of its own, so $r starts unset each time and no result leaks
    // into the next. Among the keys compared, "0" and "-1" become ints while "007" and "-0" stay
    // strings; 9223372036854775807 is the largest int, and one more stays a string.
    std::vector<std::string> exprs;
    for (const char* q : QUERIES)
        exprs.push_back("(function () { parse_str(" + oracle::php_literal(q) + ", $r); return tdump($r); })()");
    std::vector<std::string> php = oracle::php_eval(exprs);
    ASSERT_EQ(php.size(), exprs.size());
    for (size_t i = 0; i < exprs.size(); i++) EXPECT_EQ(parsed(QUERIES[i]), php[i]) << QUERIES[i];
}

TEST_F(Std, ParseStrDeparturesFollowTheLibrarysRules) {
    // Leading spaces and a leading "[" of a name become "_" (PHP drops them);
    // a group of one space is a key (PHP appends).
    EXPECT_EQ(parsed("%20a=1"), "a{s" + oracle::hexs("_a") + "=s31,}");
    // Only the opening bracket is replaced. The closing one stays as an ordinary character of the
    // name, and no group is opened.
    EXPECT_EQ(parsed("[a]=1"), "a{s" + oracle::hexs("_a]") + "=s31,}");
    EXPECT_EQ(parsed("a[ ]=1"), "a{s61=a{s20=s31,},}");
}

// __set_path on its own: the first key of the path is taken off it (an
// empty path gives none, null, so the value is appended as for "[]"), a
// key text of int form becomes an int key, and the arrays on the way are
// made or kept.
TEST_F(Std, SetPathStoresAlongThePath) {
    struct Case {
        const char* what;
        // Functions rather than values, so that each array is built when its case runs and goes
        // straight into a slot of the frame entered for it.
        std::function<Pval()> array;
        std::function<Pval()> path;
        const char* want;
    };
    auto list = [](std::vector<Pval> items) {
        Pval a = tavun_new_array();
        // The push returns the array to go on with, so its result has to be assigned back.
        for (Pval v : items) a = tavun_array_push(a, v);
        return a;
    };
    auto one = [](Pval k, Pval v) { return tavun_array_set(tavun_new_array(), k, v); };
    // In the dumps s76 is "v", the value stored, and s78 is "x". An append after key 3 gets key 4,
    // and on an empty array key 0.
    const Case cases[] = {
        {"empty path appends", [&] { return one(integer(3), S("x")); }, [&] { return list({}); },
         "a{i3=s78,i4=s76,}"},
        {"empty path on an empty array", [&] { return tavun_new_array(); }, [&] { return list({}); }, "a{i0=s76,}"},
        {"one key", [&] { return tavun_new_array(); }, [&] { return list({S("k")}); }, "a{s6b=s76,}"},
        {"int form", [&] { return tavun_new_array(); }, [&] { return list({S("-12")}); }, "a{i-12=s76,}"},
        {"null key appends", [&] { return one(integer(3), S("x")); }, [&] { return list({null()}); },
         "a{i3=s78,i4=s76,}"},
        {"a scalar on the way becomes an array", [&] { return one(S("a"), S("x")); },
         [&] { return list({S("a"), null()}); }, "a{s61=a{i0=s76,},}"},
    };
    for (const Case& c : cases) {
        Frame<3> f;
        f.enter();
        f[0] = c.array();
        f[1] = c.path();
        Guarded g = call_guarded(S("__set_path"), {f[0], f[1], S("v")});
        f[2] = g.value;
        // Not an ASSERT, which would return from the test at once and skip the f.leave() at the
        // end of the loop.
        EXPECT_FALSE(g.threw) << c.what;
        if (!g.threw) {
            EXPECT_EQ(oracle::typed_dump(f[2]), c.want) << c.what;
        }
        f.leave();
    }
}

TEST_F(Std, ParseStrBoundsTheNestingAsPhpDoes) {
    // 64 groups are followed; a name with more is dropped with PHP's warning,
    // and the other pairs stay.
    std::string deep64 = "a", deep65 = "a";
    // Gives "a" followed by 64 empty groups, the deepest name still followed; the next line adds
    // the 65th.
    for (int i = 0; i < 64; i++) deep64 += "[]";
    deep65 = deep64 + "[]";
    std::string r = parsed(deep64 + "=1");
    // First and last position agree, so the value "1" is not stored twice.
    EXPECT_EQ(r.find("s31"), r.rfind("s31"));
    // One brace for the variable's own array and one for each of the 64 groups.
    EXPECT_EQ(std::count(r.begin(), r.end(), '{'), 65);
    // The name with 65 groups leaves nothing behind, not even a shortened path, while x and y on
    // either side of it are stored.
    EXPECT_EQ(parsed("x=1&" + deep65 + "=1&y=2"), "a{s78=s31,s79=s32,}");
    // Far deeper names cost no stack: they are refused before any descent,
    // and __set_path walks a long path without recursion.
    std::string huge = "a";
    for (int i = 0; i < 200000; i++) huge += "[b]";
    EXPECT_EQ(parsed(huge + "=1&c=2"), "a{s63=s32,}");
    Frame<2> f;
    f.enter();
    f[0] = tavun_new_array();
    for (int i = 0; i < 100000; i++) f[0] = tavun_array_push(f[0], S("k"));
    Guarded g = call_guarded(S("__set_path"), {tavun_new_array(), f[0], S("v")});
    ASSERT_FALSE(g.threw);
    f[1] = g.value;
    int depth = 0;
    // Goes down one level at a time by the same key and stops at the first value that is not an
    // array, the string "v". The count is thus the number of arrays made, one for each key of the
    // path.
    for (Pval v = f[1]; TAVUN_TYPE_CODE(v) == TAVUN_T_ARRAY; v = tavun_array_get(v, S("k"))) depth++;
    EXPECT_EQ(depth, 100000);
    f.leave();
}

}  // namespace

namespace {

// Called by name with too few arguments, the library's functions raise
// PHP's ArgumentCountError with php-cli's text (an omitted argument arrives
// absent; it is never read as null).
TEST_F(Std, TooFewArgumentsRaiseArgumentCountErrorAsPhpDoes) {
    struct Case {
        const char* fn;
        std::vector<const char*> args;
    };
    const std::vector<Case> cases = {
        {"hash_equals", {"a"}},  {"hash_equals", {}},        {"version_compare", {"1"}}, {"str_pad", {"a"}},
        {"strrev", {}},          {"hexdec", {}},             {"array_intersect", {}},    {"parse_str", {"a=1"}},
        {"scandir", {}},         {"error_log", {}},          {"hash_file", {"md5"}},     {"escapeshellarg", {}},
    };
    std::vector<std::string> exprs;
    for (const Case& c : cases) {
        std::string e = std::string("outcome_of('") + c.fn + "'";
        for (const char* a : c.args) e += std::string(", '") + a + "'";
        exprs.push_back(e + ")");
    }
    // The second argument defines a helper that the expressions call. It turns what was thrown
    // into "Class: message", the form the library's exceptions are put into below, and returns
    // 'none' if nothing was thrown.
    const std::vector<std::string> php = oracle::php_eval(
        exprs, "function outcome_of($f, ...$a) { try { $f(...$a); return 'none'; } catch (Throwable $e) { "
               "return get_class($e) . ': ' . $e->getMessage(); } }");
    ASSERT_EQ(php.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        // call_guarded takes an initializer list, whose length is fixed in the source, hence a
        // branch for each count. The default branch passes only the first argument, so a row with
        // two or more needs a branch of its own.
        Guarded g = [&] {
            switch (cases[i].args.size()) {
                case 0: return call_guarded(S(cases[i].fn), {});
                default: return call_guarded(S(cases[i].fn), {S(cases[i].args[0])});
            }
        }();
        ASSERT_TRUE(g.threw) << exprs[i];
        EXPECT_EQ(str(tavun_fn_get_class(g.value)) + ": " + str(tavun_exception_get_message(g.value)), php[i])
            << exprs[i];
    }
}

}  // namespace

namespace {

// Called by name with more arguments than they take, the library's functions
// raise PHP's ArgumentCountError with php-cli's text, under either name; at
// their most they run. A variadic one takes any number.
TEST_F(Std, TooManyArgumentsRaiseArgumentCountErrorAsPhpDoes) {
    // Each row is a function name followed by its arguments. version_compare appears with one
    // argument too many and also with exactly three, where it must run and give PHP's result.
    const std::vector<std::vector<const char*>> cases = {
        {"hash_equals", "a", "b", "c"},
        {"version_compare", "1", "2", "<", "x"},
        {"version_compare", "1", "2", "<"},
        {"strrev", "a", "b"},
        {"str_pad", "a", "3", "-", "0", "x"},
        {"hexdec", "ff", "x"},
        {"array_key_last", "a", "b"},
        {"escapeshellarg", "a", "b"},
        {"parse_str", "a=1", "r", "x"},
        {"get_debug_type", "a", "b"},
        {"ctype_digit", "1", "2"},
        {"hash_file", "md5", "/nonexistent", "0", "x", "y"},
    };
    std::vector<std::string> exprs;
    for (const auto& c : cases) {
        std::string e = std::string("outcome_of('") + c[0] + "'";
        for (size_t k = 1; k < c.size(); k++) e += std::string(", '") + c[k] + "'";
        exprs.push_back(e + ")");
    }
    // Unlike the helper of the previous test, this one returns a dump when the call succeeds,
    // since a row at the limit has a result to compare.
    const std::vector<std::string> php = oracle::php_eval(
        exprs, "function outcome_of($f, ...$a) { try { return tdump($f(...$a)); } catch (Throwable $e) { "
               "return get_class($e) . ': ' . $e->getMessage(); } }");
    ASSERT_EQ(php.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        std::vector<Pval> args;
        for (size_t k = 1; k < cases[i].size(); k++) args.push_back(S(cases[i][k]));
        // Both names are held against the one PHP text, so the message must give the bare function
        // name even when the call used the full one.
        for (const std::string& name : {std::string(cases[i][0]), std::string("Tavun\\Std\\") + cases[i][0]}) {
            uint32_t threw = 0;
            // Takes a pointer and a count, so rows of any length go through one call. As with
            // call_guarded, the result is the exception when threw is set.
            Pval v = call_guard(S(name), args.data(), static_cast<uint32_t>(args.size()), &threw);
            const std::string got = threw ? str(tavun_fn_get_class(v)) + ": " + str(tavun_exception_get_message(v))
                                          : oracle::typed_dump(v);
            EXPECT_EQ(got, php[i]) << name << " " << exprs[i];
        }
    }
    // The variadic array_intersect takes any number.
    Pval one = oracle::L({S("x")});
    // Intersecting with further copies of the same array cannot change the result, so four
    // arguments must give what two give.
    EXPECT_EQ(outcome("array_intersect", {one, one, one, one}), outcome("array_intersect", {one, one}));
}

}  // namespace
