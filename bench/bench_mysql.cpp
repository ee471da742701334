// PDO over MySQL against a running server: point selects by primary key,
// single-row inserts (autocommit) and row-by-row fetch of a 10^4-row result
// through prepared statements, emulated and native. The server is TAVUN_BENCH_MYSQL_DSN (user TAVUN_BENCH_MYSQL_USER,
// password TAVUN_BENCH_MYSQL_PASSWORD); bench/compare_php_pdo.sh starts a
// MariaDB and hands the same one to php-cli. Each benchmark checks its own
// result.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "db/pdo.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Ids run from 0 to ROWS - 1. fill() writes that range, the point select wraps its key into it,
// and the fetch benchmark expects exactly this many rows.
constexpr int64_t ROWS = 10000;

// The fallback applies only when the variable is unset; one that is set but empty comes back as
// the empty string.
const char* env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// The arguments go into a vector because call_method takes a pointer and a count; the vector stays
// alive until the call returns.
Pval call(Pval h, std::string_view m, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> a(args);
    return db::call_method(h, m, a.data(), a.size());
}

// Builds the positional parameters for execute: items are pushed in order, so the first one
// belongs to the first question mark.
Pval list(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return value::from_array(a);
}

// The one driver option, under key 20, carries the emulate flag, so the same benchmark body runs
// in either prepare mode.
Pval open_db(bool emulate) {
    TavunArray opts = TavunArray::with_capacity(1);
    opts.set(value::integer(20), value::boolean(emulate));
    return db::create(value::from_str(env("TAVUN_BENCH_MYSQL_DSN", "")),
                      value::from_str(env("TAVUN_BENCH_MYSQL_USER", "app")),
                      value::from_str(env("TAVUN_BENCH_MYSQL_PASSWORD", "secret")), value::from_array(opts));
}

// Rebuilds the table from nothing, so a repeated run does not collide with primary keys left by
// the last one. The DDL comes before beginTransaction because MySQL commits implicitly on it. One
// transaction around the inserts saves a commit per row. For i = 3 the row is (3, "name3", 1.5).
void fill(Pval c) {
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench")});
    call(c, "exec", {value::from_str("CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)")});
    Pval ins = call(c, "prepare", {value::from_str("INSERT INTO bench (id, name, score) VALUES (?, ?, ?)")});
    call(c, "beginTransaction");
    for (int64_t i = 0; i < ROWS; i++)
        call(ins, "execute", {list({value::integer(i), value::from_str("name" + std::to_string(i)), value::floating(i * 0.5)})});
    call(c, "commit");
}

void BM_MysqlPointSelect(benchmark::State& state) {
    if (!std::getenv("TAVUN_BENCH_MYSQL_DSN")) return state.SkipWithError("TAVUN_BENCH_MYSQL_DSN is not set");
    Pval c = open_db(state.range(0));
    fill(c);
    Pval sel = call(c, "prepare", {value::from_str("SELECT name, score FROM bench WHERE id = ?")});
    int64_t i = 0, found = 0;
    for (auto _ : state) {
        // The modulo keeps the key within the filled range: pass 10000 asks for id 0 again.
        call(sel, "execute", {list({value::integer(i % ROWS)})});
        Pval row = call(sel, "fetch", {value::integer(2)});
        // Only an array counts as a row, so a single miss leaves found below i and fails the check
        // after the loop.
        found += type_code(row) == TAVUN_T_ARRAY;
        i++;
    }
    if (found != i) state.SkipWithError("missing row");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MysqlPointSelect)->Arg(1)->Arg(0)->ArgName("emulated");

void BM_MysqlInsert(benchmark::State& state) {
    if (!std::getenv("TAVUN_BENCH_MYSQL_DSN")) return state.SkipWithError("TAVUN_BENCH_MYSQL_DSN is not set");
    Pval c = open_db(state.range(0));
    // Ids restart at 0 on every call of this function, so the table has to start empty.
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench_ins")});
    call(c, "exec", {value::from_str("CREATE TABLE bench_ins (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE)")});
    Pval ins = call(c, "prepare", {value::from_str("INSERT INTO bench_ins (id, name, score) VALUES (?, ?, ?)")});
    int64_t i = 0;
    for (auto _ : state) {
        // The apostrophe in the name has to be escaped wherever the value is written into SQL text
        // instead of being sent as a bound parameter.
        call(ins, "execute", {list({value::integer(i), value::from_str("O'Reilly " + std::to_string(i)), value::floating(i * 0.5)})});
        i++;
    }
    // Counted after the timed loop, so the check does not add to the measured time.
    Pval n = call(call(c, "query", {value::from_str("SELECT COUNT(*) FROM bench_ins")}), "fetchColumn");
    if (value::int_of(n) != i) state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MysqlInsert)->Arg(1)->Arg(0)->ArgName("emulated");

void BM_MysqlFetch(benchmark::State& state) {
    if (!std::getenv("TAVUN_BENCH_MYSQL_DSN")) return state.SkipWithError("TAVUN_BENCH_MYSQL_DSN is not set");
    Pval c = open_db(state.range(0));
    fill(c);
    // Ids start at 0, so binding 0 below selects the whole table.
    Pval sel = call(c, "prepare", {value::from_str("SELECT id, name, score FROM bench WHERE id >= ?")});
    int64_t rows = 0;
    for (auto _ : state) {
        call(sel, "execute", {list({value::integer(0)})});
        // Fetching stops at the first result that is not an array, so n is the number of rows
        // delivered in this pass.
        int64_t n = 0;
        while (type_code(call(sel, "fetch", {value::integer(2)})) == TAVUN_T_ARRAY) n++;
        if (n != ROWS) return state.SkipWithError("row count");
        rows += n;
    }
    // Items here are rows, not passes: 3 passes report 30000.
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_MysqlFetch)->Arg(1)->Arg(0)->ArgName("emulated");

}  // namespace
