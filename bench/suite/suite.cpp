// The workload suite: the loops compiled PHP code really runs, written as the
// compiler emits them on the support layer (toolchain/support/compiled.h).
// The program binds itself to the runtime (register_program, tavun_gc_start),
// so every value lives on the collector heap; each workload is a compiled
// function with a root frame holding its variables, a safepoint at every loop
// back-edge, and its calls through the exported entry points (an int-key
// read or write of a list, a string-key read, and a by-value lend of an
// array inline, as compiled.h writes them, in the workloads of packed lists
// and string keys; `+` inline with its int fast path everywhere, as a
// compiler emits it). Loop counters
// are native ints (the type a compiler infers for `for ($i = 0; $i < $n;
// $i++)`); every other variable is a value and goes through the operators.
//
// bench/php/<workload>.php is the same work in PHP, of the same size, with
// the same output: nanoseconds per operation of the timed part, by wall time.
//
//   bench_suite <workload> <n>   runs one workload, prints ns per operation
//   bench_suite --list           the workload names
//   bench_suite                  every workload once at a small size, each
//                                checking its result (the test command runs
//                                it so; any --benchmark_* option means the same)
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "compiled.h"
#include "gc/schedule.h"
#include "value/pval.h"

using namespace tavun::compiled;

namespace {

// ---- what every compiled function does ----

const char SCRIPT[] = "/bench/suite.php";

// A loop back-edge: compiled code passes a safepoint on every iteration.
inline void back_edge() { safepoint(); }

// A compiled function's prologue: its call frame, the safepoint and the fiber
// cancellation poll every call passes, written inline (compiled.h).
// `fn` is the function's static descriptor (fn_info).
inline void prologue(const TavunFunctionInfo& fn, uint32_t line) { enter_function(fn, line); }
constexpr TavunFunctionInfo fn_info(std::string_view name) {
    return function_info(name, std::string_view(SCRIPT, sizeof SCRIPT - 1));
}
inline void epilogue() { leave_function(); }

[[noreturn]] void fail(const char* workload, const char* what) {
    std::fprintf(stderr, "%s: wrong result: %s\n", workload, what);
    std::exit(2);
}

int64_t int_of(Pval v) { return static_cast<int64_t>(v.payload); }
bool is_int(Pval v, int64_t want) { return type_of(v) == TAVUN_T_INT && int_of(v) == want; }

// Wall time of the timed part. Plain data, so that a throw may pass it.
struct Timer {
    std::chrono::steady_clock::time_point start{};
    double total_ns = 0;
    void begin() { start = std::chrono::steady_clock::now(); }
    void end() { total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count(); }
};

// The repetitions of a workload that is also run at small sizes: enough
// that one run does about 10^6 operations.
int64_t reps_for(int64_t n) { return n >= 1000000 ? 1 : 1000000 / n; }

// The same pseudo-random ints in both languages (fits PHP's int without
// overflow): x = (x * 1103515245 + 12345) mod 2^31.
int64_t next_random(int64_t x) { return (x * 1103515245 + 12345) % 2147483648; }

// $a = []; for ($i = 0; $i < $n; $i++) $a[] = $i;
Pval build_list(int64_t n) {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    for (int64_t i = 0; i < n; i++) {
        f[0] = tavun_array_push_cow(f[0], integer(i));
        back_edge();
    }
    return f.leave(f[0]);
}

// ---- classes and functions of the script ----

constexpr uint32_t POINT = 1;

// function inc($x) { return $x + 1; }
// Its body has an inline path (two ints), so it is emitted as that path
// alone (compiled.h, leaf_runs_inline) and a tail call of its full form,
// with its frames, safepoint and poll, for everything else. Kept a call (as
// a compiled PHP call is): GCC would otherwise inline it into the loop of
// function_calls once it is small enough.
[[gnu::noinline]] Pval inc_framed(Pval x) {
    static constexpr TavunFunctionInfo FN = fn_info("inc");
    Frame<1> f;
    f.enter_with({x});
    prologue(FN, 3);
    Pval r = add(f[0], integer(1));
    epilogue();
    return f.leave(r);
}
[[gnu::noinline]] Pval inc(Pval x) {
    int64_t r;
    if (leaf_runs_inline() && type_of(x) == TAVUN_T_INT &&
        !__builtin_add_overflow(static_cast<int64_t>(x.payload), int64_t{1}, &r)) [[likely]]
        return integer(r);
    return inc_framed(x);
}

// public function getX() { return $this->x; }
Pval point_get_x(Pval self) {
    static constexpr TavunFunctionInfo FN = fn_info("Point::getX");
    prologue(FN, 7);
    Frame<1> f;
    f.enter_with({self});
    Pval r = tavun_object_get_prop(f[0].payload, f[0].tag, 0);
    epilogue();
    return f.leave(r);
}

// fn($x, $y) => $x <=> $y
// Emitted as inc is: the inline path of two ints, else its full form.
[[gnu::noinline]] Pval compare_ints_framed(Pval x, Pval y) {
    static constexpr TavunFunctionInfo FN = fn_info("{closure}");
    Frame<2> f;
    f.enter_with({x, y});
    prologue(FN, 11);
    Pval r = spaceship(f[0], f[1]);
    epilogue();
    return f.leave(r);
}
Pval compare_ints(Pval x, Pval y) {
    if (leaf_runs_inline() && type_of(x) == TAVUN_T_INT && type_of(y) == TAVUN_T_INT) [[likely]] {
        const int64_t a = int_of(x), b = int_of(y);
        return integer((a > b) - (a < b));
    }
    return compare_ints_framed(x, y);
}

// function () { while (true) Fiber::suspend(1); }
Pval suspend_forever(Pval) {
    static constexpr TavunFunctionInfo FN = fn_info("{closure}");
    prologue(FN, 15);
    Frame<1> f;
    f.enter();
    for (;;) {
        f[0] = tavun_fiber_suspend(integer(1));
        back_edge();
    }
}

// function ($x) { return $x; }
Pval identity(Pval x) {
    static constexpr TavunFunctionInfo FN = fn_info("{closure}");
    prologue(FN, 19);
    Frame<1> f;
    f.enter_with({x});
    epilogue();
    return f.leave(f[0]);
}

// function first($x) { return $x[0]; }
// Emitted as inc is: its body's inline path (the read of a list's first
// entry) alone, and a tail call of its full form for everything else.
[[gnu::noinline]] Pval first_framed(Pval x) {
    static constexpr TavunFunctionInfo FN = fn_info("first");
    Frame<1> f;
    f.enter_with({x});
    prologue(FN, 21);
    Pval r = array_get(f[0], integer(0));
    epilogue();
    return f.leave(r);
}
[[gnu::noinline]] Pval first(Pval x) {
    if (leaf_runs_inline()) [[likely]]
        if (const Pval* v = list_value(x, integer(0))) [[likely]]
            return *v;
    return first_framed(x);
}

void register_script() {
    tavun_register_class(POINT, "Point", 5, 0, "+x\n+y", 5, "", 0, 0);
    tavun_register_method_gc(POINT, "getX", 4, reinterpret_cast<const void*>(&point_get_x), 1, 0, 2);
    register_function("inc", inc, 1);
    register_function("compare_ints", compare_ints, 2);
    register_function("suspend_forever", suspend_forever, 1);
    register_function("identity", identity, 1);
    register_function("first", first, 1);
}

Pval new_point(Pval x) {
    Pval p = tavun_new_object(POINT, 2, "Point", 5);
    tavun_object_set_prop(p.payload, p.tag, 0, x);
    return p;
}

// ---- workloads: each returns nanoseconds per operation ----

// $s = ""; for ($i = 0; $i < $n; $i++) $s .= "x";   (a local's .= is
// tavun_concat_assign; below 10^6 the loop is repeated to about 10^6 appends)
double string_append(int64_t n) {
    Frame<2> f;  // $s, the literal "x"
    f.enter();
    f[1] = str("x");
    Timer t;
    const int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[0] = str("");
        for (int64_t i = 0; i < n; i++) {
            tavun_concat_assign(&f[0], f[1]);
            back_edge();
        }
        t.end();
        if (tavun::value::string_length(f[0]) != static_cast<uint64_t>(n)) fail("string_append", "length");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n);
}

// $s = ""; for ($i = 0; $i < $n; $i++) $s = $s . "x";   (tavun_concat, a new
// string head per append)
double string_concat(int64_t n) {
    Frame<2> f;  // $s, the literal "x"
    f.enter();
    f[1] = str("x");
    Timer t;
    const int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[0] = str("");
        for (int64_t i = 0; i < n; i++) {
            f[0] = tavun_concat(f[0], f[1]);
            back_edge();
        }
        t.end();
        if (tavun::value::string_length(f[0]) != static_cast<uint64_t>(n)) fail("string_concat", "length");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n);
}

// $a = []; for (...) $a[$i] = $i; $s = 0; for (...) $s += $a[$i];
double packed_set_get(int64_t n) {
    Frame<2> f;  // $a, $s
    f.enter();
    Timer t;
    int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[0] = tavun_new_array();
        for (int64_t i = 0; i < n; i++) {
            f[0] = array_set_cow(f[0], integer(i), integer(i));
            back_edge();
        }
        f[1] = integer(0);
        for (int64_t i = 0; i < n; i++) {
            f[1] = add(f[1], array_get(f[0], integer(i)));
            back_edge();
        }
        t.end();
        if (!is_int(f[1], n * (n - 1) / 2)) fail("packed_set_get", "sum");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n * 2);
}

// $a["key" . $i] = $i; ... $s += $a["key" . $i];   (the key built each time)
// With `digits_first`, the keys are $i . "key" instead (see
// hashed_built_scattered).
double hashed_built_keys(int64_t n, bool digits_first, const char* name) {
    Frame<3> f;  // $a, $s, the literal "key"
    f.enter();
    f[2] = str("key");
    auto key = [&](int64_t i) { return digits_first ? tavun_concat(integer(i), f[2]) : tavun_concat(f[2], integer(i)); };
    Timer t;
    int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[0] = tavun_new_array();
        for (int64_t i = 0; i < n; i++) {
            f[0] = array_set_cow(f[0], key(i), integer(i));
            back_edge();
        }
        f[1] = integer(0);
        for (int64_t i = 0; i < n; i++) {
            // The key is built only for this read (array_get_concat).
            const Pval v = digits_first ? array_get_concat(f[0], integer(i), f[2]) : array_get_concat(f[0], f[2], integer(i));
            f[1] = add(f[1], v);
            back_edge();
        }
        t.end();
        if (!is_int(f[1], n * (n - 1) / 2)) fail(name, "sum");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n * 2);
}
double hashed_built(int64_t n) { return hashed_built_keys(n, false, "hashed_built"); }
// The same with the keys $i . "key". php's string hash is not keyed (times
// 33 plus the next byte), so keys that differ only in their last bytes, as
// "key" . $i does, land in neighbouring slots of its index: its probes run
// through the index in order and stay in cache. Ours is keyed (hash
// flooding), so each probe lands at random. With the digits before "key"
// php's hash scatters the keys too, and both sides probe at random.
double hashed_built_scattered(int64_t n) { return hashed_built_keys(n, true, "hashed_built_scattered"); }

// $keys prepared once ("key0", "key1", ...; with `digits_first` "0key",
// "1key", ...); timed:
// $a[$keys[$i]] = $i; ... $s += $a[$keys[$i]];
double hashed_prepared_keys(int64_t n, bool digits_first, const char* name) {
    Frame<4> f;  // $a, $s, $keys, "key"
    f.enter();
    f[3] = str("key");
    f[2] = tavun_new_array();
    for (int64_t i = 0; i < n; i++) {
        f[2] = tavun_array_push_cow(f[2], digits_first ? tavun_concat(integer(i), f[3]) : tavun_concat(f[3], integer(i)));
        back_edge();
    }
    Timer t;
    int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[0] = tavun_new_array();
        for (int64_t i = 0; i < n; i++) {
            f[0] = array_set_cow(f[0], array_get(f[2], integer(i)), integer(i));
            back_edge();
        }
        f[1] = integer(0);
        for (int64_t i = 0; i < n; i++) {
            f[1] = add(f[1], array_get(f[0], array_get(f[2], integer(i))));
            back_edge();
        }
        t.end();
        if (!is_int(f[1], n * (n - 1) / 2)) fail(name, "sum");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n * 2);
}
double hashed_prepared(int64_t n) { return hashed_prepared_keys(n, false, "hashed_prepared"); }
// The keys $i . "key", which php's hash scatters as ours does (see
// hashed_built_scattered).
double hashed_prepared_scattered(int64_t n) { return hashed_prepared_keys(n, true, "hashed_prepared_scattered"); }

// $a[$i * 7919] = $i; ... $s += $a[$i * 7919];
double sparse_int_keys(int64_t n) {
    Frame<2> f;
    f.enter();
    Timer t;
    int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[0] = tavun_new_array();
        for (int64_t i = 0; i < n; i++) {
            f[0] = tavun_array_set_cow(f[0], integer(i * 7919), integer(i));
            back_edge();
        }
        f[1] = integer(0);
        for (int64_t i = 0; i < n; i++) {
            f[1] = add(f[1], tavun_array_get(f[0], integer(i * 7919)));
            back_edge();
        }
        t.end();
        if (!is_int(f[1], n * (n - 1) / 2)) fail("sparse_int_keys", "sum");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n * 2);
}

// $s = 0; foreach ($a as $k => $v) $s += $v + $k;
double foreach_packed(int64_t n) {
    Frame<5> f;  // $a, $s, the foreach source, $k, $v
    f.enter();
    f[0] = build_list(n);
    Timer t;
    int64_t reps = reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        // The loop's variables live in registers, and their slots are
        // written just before any step that calls the runtime (the `before`
        // of add, share and the back-edge's safepoint; compiled.h) and when
        // the loop ends: the collector reads the slots only while the thread
        // is inside the runtime, and it moves nothing, so the values in
        // registers stay the slots' values after such a call. The source is
        // held shared in its slot, so its entries are read once (ForeachSource).
        Pval s = integer(0), k = null(), v = null();
        const Pval src = share(tavun_iterable(f[0]));
        f[2] = src;
        auto spill = [&] {
            f[1] = s;
            f[3] = k;
            f[4] = v;
        };
        for (const TavunArrayEntry& e : ForeachSource(src)) {
            k = e.key;
            v = share(e.value, spill);
            s = add(s, add(v, k, spill), spill);
            safepoint(spill);
        }
        spill();
        t.end();
        if (!is_int(f[1], n * (n - 1)) || !same(s, f[1])) fail("foreach", "sum");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n);
}

// $s = 0; for (...) $s = inc($s);   (a direct call of a compiled function)
double function_calls(int64_t n) {
    Frame<1> f;
    f.enter();
    Timer t;
    t.begin();
    f[0] = integer(0);
    for (int64_t i = 0; i < n; i++) {
        update_current_line(25);
        f[0] = inc(f[0]);
        back_edge();
    }
    t.end();
    if (!is_int(f[0], n)) fail("function_calls", "sum");
    f.leave();
    return t.total_ns / n;
}

// $p = new Point; $p->x = 3; $m = "getX"; for (...) $s += $p->$m();
double method_calls_dynamic(int64_t n) {
    Frame<3> f;  // $p, $m, $s
    f.enter();
    f[0] = new_point(integer(3));
    f[1] = str("getX");
    Timer t;
    t.begin();
    f[2] = integer(0);
    for (int64_t i = 0; i < n; i++) {
        update_current_line(30);
        static TavunMethodSite site;  // the call site's own cache
        f[2] = add(f[2], method_call(site, f[0], f[1]));
        back_edge();
    }
    t.end();
    if (!is_int(f[2], 3 * n)) fail("method_calls_dynamic", "sum");
    f.leave();
    return t.total_ns / n;
}

// $a: n pseudo-random ints; timed: $b = $a; sort($b);
// (or usort($b, fn($x, $y) => $x <=> $y) with `user`)
double sort_random(int64_t n, bool user) {
    Frame<3> f;  // $a, $b, the closure
    f.enter();
    f[0] = tavun_new_array();
    int64_t x = 42;
    for (int64_t i = 0; i < n; i++) {
        x = next_random(x);
        f[0] = tavun_array_push_cow(f[0], integer(x));
        back_edge();
    }
    f[2] = tavun_closure_new("compare_ints", 12, nullptr, 0);
    Timer t;
    int64_t reps = user ? 1 : reps_for(n);
    for (int64_t r = 0; r < reps; r++) {
        t.begin();
        f[1] = tavun_share(f[0]);
        f[1] = user ? tavun_fn_usort(f[1], f[2]) : tavun_fn_sort(f[1], tavun_pval_int(0));
        t.end();
        if (tavun_array_iter_len(f[1]) != static_cast<uint64_t>(n)) fail("sort", "length");
        int64_t prev = -1;
        for (int64_t i = 0; i < n; i++) {
            int64_t v = int_of(tavun_array_iter_val(f[1], static_cast<uint64_t>(i)));
            if (v < prev) fail("sort", "order");
            prev = v;
        }
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * n);
}
double sort_ints(int64_t n) { return sort_random(n, false); }
double usort_compiled(int64_t n) { return sort_random(n, true); }

// The per-operation cost of a loop that shrinks or writes an array of n
// entries: the first min(n, 1000) operations on a fresh list of n, repeated
// (the list rebuilt untimed) until 10^4 operations ran, so that the figure
// is the cost at size n and a cost that grows with n shows. One untimed
// pass comes first, as in the php scripts (where it lets the JIT compile
// the loop before the timed part).
int64_t shrink_ops(int64_t n) { return n < 1000 ? n : 1000; }
int64_t shrink_reps(int64_t n) { return n >= 10000 ? 1 : 10000 / n; }

// for ($i = 0; $i < $k; $i++) unset($a[$i]);    or    array_pop($a);
double shrink_loop(int64_t n, bool pop) {
    Frame<1> f;
    f.enter();
    Timer t;
    const int64_t k = shrink_ops(n), reps = shrink_reps(n);
    for (int64_t r = -1; r < reps; r++) {
        f[0] = build_list(n);
        Timer pass;
        pass.begin();
        for (int64_t i = 0; i < k; i++) {
            if (pop)
                (void)tavun_array_pop_ref(&f[0]);
            else
                f[0] = tavun_array_unset_cow(f[0], integer(i));
            back_edge();
        }
        pass.end();
        if (r >= 0) t.total_ns += pass.total_ns;
        if (tavun_array_count(f[0]) != static_cast<uint64_t>(n - k)) fail("unset/array_pop", "count");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * k);
}
double unset_loop(int64_t n) { return shrink_loop(n, false); }
double array_pop_loop(int64_t n) { return shrink_loop(n, true); }

// for ($i = 0; $i < $k; $i++) $a[$i] = current($a) + $i;
// (each write follows a call that received the array)
double write_after_builtin(int64_t n) {
    Frame<1> f;
    f.enter();
    Timer t;
    const int64_t k = shrink_ops(n), reps = shrink_reps(n);
    for (int64_t r = -1; r < reps; r++) {
        f[0] = build_list(n);
        Timer pass;
        pass.begin();
        for (int64_t i = 0; i < k; i++) {
            f[0] = array_set_cow(f[0], integer(i), add(tavun_fn_current(f[0]), integer(i)));
            back_edge();
        }
        pass.end();
        if (r >= 0) t.total_ns += pass.total_ns;
        if (!is_int(tavun_array_get(f[0], integer(k - 1)), k - 1)) fail("write_after_builtin", "value");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * k);
}

// for ($i = 0; $i < $k; $i++) { $s += first($a); $a[$i] = $i + 1; }
// (each write follows a by-value pass of the array to a compiled function
// that has returned: the argument is lent and the lend ended after the call)
double pass_then_write(int64_t n) {
    Frame<2> f;  // $a, $s
    f.enter();
    Timer t;
    const int64_t k = shrink_ops(n), reps = shrink_reps(n);
    for (int64_t r = -1; r < reps; r++) {  // pass -1 warms up, untimed
        f[0] = build_list(n);
        f[1] = integer(0);
        Timer pass;
        pass.begin();
        for (int64_t i = 0; i < k; i++) {
            update_current_line(50);
            Pval x = first(share_arg(f[0]));
            f[1] = add(f[1], share_arg_end(f[0], x));
            f[0] = array_set_cow(f[0], integer(i), integer(i + 1));
            back_edge();
        }
        pass.end();
        if (r >= 0) t.total_ns += pass.total_ns;
        if (!is_int(f[1], k - 1) || !is_int(tavun_array_get(f[0], integer(k - 1)), k)) fail("pass_then_write", "value");
    }
    f.leave();
    return t.total_ns / static_cast<double>(reps * k);
}

// One record of the document: the same fields as bench/php/records.inc.
Pval record(int64_t i, Frame<12>& k) {
    Frame<4> f;  // the record, tags, nested, a temporary
    f.enter();
    f[0] = tavun_new_array();
    f[0] = tavun_array_set_cow(f[0], k[0], integer(i));
    f[0] = tavun_array_set_cow(f[0], k[1], tavun_concat(k[9], integer(i)));
    f[3] = tavun_concat(k[10], integer(i));
    f[0] = tavun_array_set_cow(f[0], k[2], tavun_concat(f[3], k[11]));
    f[0] = tavun_array_set_cow(f[0], k[3], floating(static_cast<double>(i) * 0.25 + 0.1));
    f[0] = tavun_array_set_cow(f[0], k[4], boolean(i % 2 == 0));
    f[1] = tavun_new_array();
    f[1] = tavun_array_push_cow(f[1], str("alpha"));
    f[1] = tavun_array_push_cow(f[1], str("beta"));
    f[1] = tavun_array_push_cow(f[1], tavun_concat(str("g"), integer(i % 10)));
    f[0] = tavun_array_set_cow(f[0], k[5], f[1]);
    f[0] = tavun_array_set_cow(f[0], k[6], k[8]);
    f[2] = tavun_new_array();
    f[2] = tavun_array_set_cow(f[2], str("a"), integer(i % 7));
    f[1] = tavun_new_array();
    for (int64_t b = 1; b <= 3; b++) f[1] = tavun_array_push_cow(f[1], integer(b));
    f[2] = tavun_array_set_cow(f[2], str("b"), f[1]);
    f[0] = tavun_array_set_cow(f[0], k[7], f[2]);
    return f.leave(f[0]);
}

enum class Codec { JsonEncode, JsonDecode, Serialize, Unserialize };

// $doc: n records; timed: one json_encode / json_decode / serialize /
// unserialize of the document; ns per record.
double codec(int64_t n, Codec c) {
    Frame<12> k;  // the keys and literals of the record
    k.enter();
    const char* names[] = {"id", "name", "email", "score", "active", "tags", "bio", "nested"};
    for (int i = 0; i < 8; i++) k[i] = str(names[i]);
    k[8] = str("Lorem ipsum dolor sit amet, consectetur \xc3\xa9\xe4\xb8\xad / \"quoted\" line\n");
    k[9] = str("user-");
    k[10] = str("user");
    k[11] = str("@example.com");
    Frame<3> f;  // $doc, the text, the result
    f.enter();
    f[0] = tavun_new_array();
    for (int64_t i = 0; i < n; i++) {
        f[0] = tavun_array_push_cow(f[0], record(i, k));
        back_edge();
    }
    if (c == Codec::JsonDecode) f[1] = tavun_json_encode(f[0]);
    if (c == Codec::Unserialize) f[1] = tavun_fn_serialize(f[0]);
    Timer t;
    t.begin();
    switch (c) {
    case Codec::JsonEncode: f[2] = tavun_json_encode(f[0]); break;
    case Codec::JsonDecode: f[2] = tavun_json_decode(f[1], boolean(true)); break;
    case Codec::Serialize: f[2] = tavun_fn_serialize(f[0]); break;
    case Codec::Unserialize: f[2] = tavun_fn_unserialize(f[1]); break;
    }
    t.end();
    bool text = c == Codec::JsonEncode || c == Codec::Serialize;
    if (text ? type_of(f[2]) != TAVUN_T_STRING || tavun::value::string_length(f[2]) < static_cast<uint64_t>(n) * 100
             : tavun_array_count(f[2]) != static_cast<uint64_t>(n))
        fail("codec", "result");
    f.leave();
    k.leave();
    return t.total_ns / n;
}
double json_encode(int64_t n) { return codec(n, Codec::JsonEncode); }
double json_decode(int64_t n) { return codec(n, Codec::JsonDecode); }
double serialize(int64_t n) { return codec(n, Codec::Serialize); }
double unserialize(int64_t n) { return codec(n, Codec::Unserialize); }

// for (...) { try { throw new Exception("x"); } catch (Exception $e) { $c++; } }
double throw_script(int64_t n) {
    Frame<2> f;  // $e, "x"
    f.enter();
    f[1] = str("x");
    volatile int64_t caught = 0;
    Timer t;
    t.begin();
    for (int64_t i = 0; i < n; i++) {  // i does not change inside the try region
        Try tr;
        TAVUN_TRY(tr) {
            update_current_line(40);
            throw_value(tavun_new_exception(f[1], integer(0)));
        } else {
            f[0] = tr.caught();
            if (!is_a(f[0], "Exception")) rethrow(f[0]);
            caught = caught + 1;
        }
        back_edge();
    }
    t.end();
    if (caught != n) fail("throw_script", "count");
    f.leave();
    return t.total_ns / n;
}

// $z = 0; for (...) { try { $x = 1 % $z; } catch (DivisionByZeroError $e) { $c++; } }
double throw_runtime(int64_t n) {
    Frame<3> f;  // $e, $z, $x
    f.enter();
    f[1] = integer(0);
    volatile int64_t caught = 0;
    Timer t;
    t.begin();
    for (int64_t i = 0; i < n; i++) {  // i does not change inside the try region
        Try tr;
        TAVUN_TRY(tr) {
            update_current_line(45);
            f[2] = tavun_mod(integer(1), f[1]);
            tr.close();
        } else {
            f[0] = tr.caught();
            if (!is_a(f[0], "DivisionByZeroError")) rethrow(f[0]);
            caught = caught + 1;
        }
        back_edge();
    }
    t.end();
    if (caught != n) fail("throw_runtime", "count");
    f.leave();
    return t.total_ns / n;
}

// $f = new Fiber(function () { while (true) Fiber::suspend(1); }); $f->start();
// timed: for (...) $s += $f->resume();   (one resume and one suspend)
double fiber_switch(int64_t n) {
    Frame<2> f;  // $f, $s
    f.enter();
    f[0] = tavun_fiber_create(str("suspend_forever"));
    if (!is_int(tavun_fiber_start(f[0], null()), 1)) fail("fiber_switch", "start");
    Timer t;
    t.begin();
    f[1] = integer(0);
    for (int64_t i = 0; i < n; i++) {
        f[1] = add(f[1], tavun_fiber_resume(f[0], null()));
        back_edge();
    }
    t.end();
    if (!is_int(f[1], n)) fail("fiber_switch", "sum");
    f[0] = null();
    f.leave();
    return t.total_ns / n;
}

// for (...) $s += Thread::spawn(fn($x) => $x, $i)->join();   (no PHP counterpart)
double thread_spawn_join(int64_t n) {
    Frame<3> f;  // the callable, the thread, $s
    f.enter();
    f[0] = str("identity");
    Timer t;
    t.begin();
    f[2] = integer(0);
    for (int64_t i = 0; i < n; i++) {
        f[1] = tavun_thread_spawn(f[0], integer(i));
        f[2] = add(f[2], tavun_thread_join(f[1]));
        back_edge();
    }
    t.end();
    if (!is_int(f[2], n * (n - 1) / 2)) fail("thread_spawn_join", "sum");
    f.leave();
    return t.total_ns / n;
}

// for (...) { $p = new Point; $p->x = $i; }   (nothing kept: the collector
// reclaims the objects as the schedule runs)
double allocation(int64_t n) {
    Frame<2> f;  // $p, $s
    f.enter();
    Timer t;
    t.begin();
    f[1] = integer(0);
    for (int64_t i = 0; i < n; i++) {
        f[0] = tavun_new_object(POINT, 2, "Point", 5);
        tavun_object_set_prop(f[0].payload, f[0].tag, 0, integer(i));
        f[1] = add(f[1], tavun_object_get_prop(f[0].payload, f[0].tag, 0));
        back_edge();
    }
    t.end();
    if (!is_int(f[1], n * (n - 1) / 2)) fail("allocation", "sum");
    f.leave();
    return t.total_ns / n;
}

// $live: n objects kept; timed: one full collection (gc_collect_cycles() in
// PHP; here the next safepoint collects); ns per live object.
double gc_pause(int64_t n) {
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    for (int64_t i = 0; i < n; i++) {
        f[0] = tavun_array_push_cow(f[0], new_point(integer(i)));
        back_edge();
    }
    uint64_t before[3] = {}, after[3] = {};
    tavun_gc_counters(1, before, 3);
    Timer t;
    t.begin();
    tavun::gc::allocation::set_collect_at_every_safepoint(true);
    tavun_gc_safepoint();
    tavun::gc::allocation::set_collect_at_every_safepoint(false);
    t.end();
    tavun_gc_counters(1, after, 3);
    if (after[0] != before[0] + 1) fail("gc_pause", "no collection ran");
    if (tavun_array_count(f[0]) != static_cast<uint64_t>(n)) fail("gc_pause", "live objects lost");
    f.leave();
    return t.total_ns / n;
}

// new PDO(dsn, TAVUN_BENCH_SUITE_USER, TAVUN_BENCH_SUITE_PASSWORD, options)
// for the PDO workloads.
Pval open_suite_pdo(const char* dsn, Pval options) {
    const char* user = std::getenv("TAVUN_BENCH_SUITE_USER");
    const char* password = std::getenv("TAVUN_BENCH_SUITE_PASSWORD");
    return tavun_pdo_create(str(dsn), user ? str(user) : null(), password ? str(password) : null(), options);
}

// $db = new PDO(dsn, user, password); $st = $db->query(n generated rows of
// an int, a text and a float); while ($st->fetch(PDO::FETCH_ASSOC)) $k++;
// ns per row, the buffered result and every fetched row on the collector
// heap as in a program. The server is TAVUN_BENCH_SUITE_DSN (a mysql: or
// pgsql: DSN, or a sqlite: one, whose rows a recursive query makes as the
// statement steps; user and password in TAVUN_BENCH_SUITE_USER and
// TAVUN_BENCH_SUITE_PASSWORD); without it nothing runs (bench/compare_php_pdo.sh
// starts the servers and measures the process's peak memory).
double pdo_fetch(int64_t n) {
    const char* dsn = std::getenv("TAVUN_BENCH_SUITE_DSN");
    if (!dsn) return 0;
    const std::string last = std::to_string(n - 1);
    const std::string sql =
        std::strncmp(dsn, "mysql:", 6) == 0
            ? "SELECT seq, CONCAT('name', seq), seq * 0.5 FROM seq_0_to_" + last
        : std::strncmp(dsn, "sqlite:", 7) == 0
            ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + last +
                  ") SELECT i, 'name' || i, i * 0.5 FROM n"
            : "SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, " + last + ") AS i";
    Frame<3> f;  // $db, $st, $row
    f.enter();
    f[0] = open_suite_pdo(dsn, null());
    static TavunMethodSite query_site, fetch_site;
    Timer t;
    t.begin();
    f[1] = method_call_named(query_site, f[0], "query", str(sql));
    int64_t rows = 0;
    for (;;) {
        update_current_line(40);
        f[2] = method_call_named(fetch_site, f[1], "fetch", integer(2));
        if (tavun::type_code(f[2]) != TAVUN_T_ARRAY) break;
        rows++;
        back_edge();
    }
    t.end();
    if (rows != n) fail("pdo_fetch", "row count");
    f.leave();
    return t.total_ns / n;
}

// The table scenario of bench_mysql, bench_pgsql and bench_db as a program
// runs it: a table of 10^4 rows (id, name, score), the prepared
// `SELECT id, name, score FROM bench_rows WHERE id >= ?` executed with [0]
// and read row by row (or by fetchAll) until n rows are read; ns per row of
// the executes and fetches, the rows on the collector heap. The server as
// for pdo_fetch; TAVUN_BENCH_SUITE_EMULATE=0 asks native prepares.
double pdo_table_rows(int64_t n, bool all) {
    const char* dsn = std::getenv("TAVUN_BENCH_SUITE_DSN");
    if (!dsn) return 0;
    const char* emulate = std::getenv("TAVUN_BENCH_SUITE_EMULATE");
    const bool mysql = std::strncmp(dsn, "mysql:", 6) == 0, sqlite = std::strncmp(dsn, "sqlite:", 7) == 0;
    constexpr int64_t TABLE = 10000;
    Frame<5> f;  // $db, $st, $row, $args, $options
    f.enter();
    f[4] = tavun_new_array();
    if (!sqlite)
        f[4] = tavun_array_set_cow(f[4], integer(20),  // PDO::ATTR_EMULATE_PREPARES
                                   boolean(!emulate || std::strcmp(emulate, "0") != 0));
    f[0] = open_suite_pdo(dsn, f[4]);
    static TavunMethodSite exec_site, prepare_site, execute_site, fetch_site;
    (void)method_call_named(exec_site, f[0], "exec", str("DROP TABLE IF EXISTS bench_rows"));
    (void)method_call_named(exec_site, f[0], "exec",
                            str(mysql ? "CREATE TABLE bench_rows (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)"
                                : sqlite ? "CREATE TABLE bench_rows(id INTEGER PRIMARY KEY, name TEXT, score REAL)"
                                         : "CREATE TABLE bench_rows(id int PRIMARY KEY, name text, score float8)"));
    (void)method_call_named(
        exec_site, f[0], "exec",
        str(mysql ? "INSERT INTO bench_rows SELECT seq, CONCAT('name', seq), seq * 0.5 FROM seq_0_to_9999"
            : sqlite ? "INSERT INTO bench_rows WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 9999) SELECT i, 'name' || i, i * 0.5 FROM n"
                     : "INSERT INTO bench_rows SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, 9999) AS i"));
    f[1] = method_call_named(prepare_site, f[0], "prepare", str("SELECT id, name, score FROM bench_rows WHERE id >= ?"));
    f[3] = tavun_array_push_cow(tavun_new_array(), integer(0));
    Timer t;
    t.begin();
    int64_t rows = 0;
    while (rows < n) {
        update_current_line(50);
        (void)method_call_named(execute_site, f[1], "execute", f[3]);
        int64_t k = 0;
        if (all) {
            f[2] = method_call_named(fetch_site, f[1], "fetchAll", integer(2));
            k = static_cast<int64_t>(tavun_array_count(f[2]));
        } else {
            for (;;) {
                f[2] = method_call_named(fetch_site, f[1], "fetch", integer(2));
                if (tavun::type_code(f[2]) != TAVUN_T_ARRAY) break;
                k++;
                back_edge();
            }
        }
        if (k != TABLE) fail(all ? "pdo_table_fetch_all" : "pdo_table_fetch", "row count");
        rows += k;
        back_edge();
    }
    t.end();
    f.leave();
    return t.total_ns / rows;
}
double pdo_table_fetch(int64_t n) { return pdo_table_rows(n, false); }
double pdo_table_fetch_all(int64_t n) { return pdo_table_rows(n, true); }

// $live = n one-entry arrays kept; timed: for ($i = 0; $i < 10^7; $i++)
// $s = $s + 1; ns per iteration. Nothing is allocated in the loop, so the
// collector only checks now and then for growth its charges do not see;
// that check must not cost in proportion to the live arrays.
double live_heap_loop(int64_t n) {
    Frame<2> f;  // $live, $s
    f.enter();
    f[0] = tavun_new_array();
    for (int64_t i = 0; i < n; i++) {
        f[0] = tavun_array_push_cow(f[0], tavun_array_push_cow(tavun_new_array(), integer(i)));
        back_edge();
    }
    constexpr int64_t LOOPS = 10000000;
    Timer t;
    t.begin();
    f[1] = integer(0);
    for (int64_t i = 0; i < LOOPS; i++) {
        f[1] = add(f[1], integer(1));
        back_edge();
    }
    t.end();
    if (!is_int(f[1], LOOPS) || tavun_array_count(f[0]) != static_cast<uint64_t>(n)) fail("live_heap_loop", "sum");
    f.leave();
    return t.total_ns / LOOPS;
}

struct Workload {
    const char* name;
    double (*run)(int64_t);
    int64_t smoke_size;  // the size of the quick run
};

const Workload WORKLOADS[] = {
    {"string_append", string_append, 1000},
    {"string_concat", string_concat, 1000},
    {"packed_set_get", packed_set_get, 1000},
    {"hashed_built", hashed_built, 1000},
    {"hashed_prepared", hashed_prepared, 1000},
    {"hashed_built_scattered", hashed_built_scattered, 1000},
    {"hashed_prepared_scattered", hashed_prepared_scattered, 1000},
    {"sparse_int_keys", sparse_int_keys, 1000},
    {"foreach", foreach_packed, 1000},
    {"function_calls", function_calls, 1000},
    {"method_calls_dynamic", method_calls_dynamic, 1000},
    {"sort", sort_ints, 1000},
    {"usort_compiled", usort_compiled, 1000},
    {"unset_loop", unset_loop, 100},
    {"array_pop_loop", array_pop_loop, 100},
    {"write_after_builtin", write_after_builtin, 100},
    {"pass_then_write", pass_then_write, 100},
    {"json_encode", json_encode, 100},
    {"json_decode", json_decode, 100},
    {"serialize", serialize, 100},
    {"unserialize", unserialize, 100},
    {"throw_script", throw_script, 100},
    {"throw_runtime", throw_runtime, 100},
    {"fiber_switch", fiber_switch, 100},
    {"thread_spawn_join", thread_spawn_join, 10},
    {"allocation", allocation, 1000},
    {"gc_pause", gc_pause, 10000},
    {"live_heap_loop", live_heap_loop, 1000},
    {"pdo_fetch", pdo_fetch, 1000},
    {"pdo_table_fetch", pdo_table_fetch, 10000},
    {"pdo_table_fetch_all", pdo_table_fetch_all, 10000},
};

// The script entry: runs one workload (or all at their quick size).
const Workload* g_one = nullptr;
int64_t g_size = 0;

// As a compiled program's top level, it runs under a "{main}" frame.
Pval script_main() {
    static const char MAIN[] = "{main}";
    tavun_push_call_frame(MAIN, sizeof MAIN - 1, SCRIPT, sizeof SCRIPT - 1, 1);
    Frame<1> f;
    f.enter();
    if (g_one) {
        std::printf("%.3f\n", g_one->run(g_size));
    } else {
        for (const Workload& w : WORKLOADS) {
            double ns = w.run(w.smoke_size);
            std::printf("%-26s n=%-8" PRId64 " %12.1f ns/op\n", w.name, w.smoke_size, ns);
        }
    }
    tavun_pop_call_frame();
    return f.leave(null());
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc == 1 || std::strncmp(argv[1], "--benchmark", 11) == 0;
    if (!quick && std::strcmp(argv[1], "--list") == 0) {
        for (const Workload& w : WORKLOADS) std::printf("%s\n", w.name);
        return 0;
    }
    if (!quick) {
        for (const Workload& w : WORKLOADS)
            if (std::strcmp(w.name, argv[1]) == 0) g_one = &w;
        if (!g_one || argc < 3 || std::atoll(argv[2]) <= 0) {
            std::fprintf(stderr, "usage: bench_suite <workload> <n> | --list\n");
            return 64;
        }
        g_size = std::atoll(argv[2]);
    }
    register_program();
    register_script();
    if (tavun_gc_start(1) != 1) return 70;
    Guarded g = call_entry_guarded(reinterpret_cast<const void*>(script_main));
    if (g.threw) {
        std::fprintf(stderr, "uncaught exception in the workload\n");
        return 1;
    }
    std::fflush(stdout);
    tavun_fiber_shutdown_domains();
    tavun_gc_finish(1);
    return 0;
}
