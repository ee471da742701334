// PDO over the PostgreSQL driver against a server on this machine: point
// selects by primary key through a prepared statement, inserts through a
// prepared statement in a transaction of 1000 and one at a time
// (autocommit), and row-by-row fetch of a 10^4-row result.
// The driver prepares every statement the same way, so the "emulated"
// argument only names the row php-cli's pdo_pgsql is compared with. The server is the DSN in
// TAVUN_BENCH_PG_DSN (bench/compare_php_pdo.sh starts one and hands
// php-cli's pdo_pgsql the same DSN); without it both benchmarks are skipped.
// Each benchmark checks its own result.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/pdo.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

constexpr int64_t ROWS = 10000;
constexpr int64_t BATCH = 1000;

Pval call(Pval h, std::string_view m, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> a(args);
    return db::call_method(h, m, a.data(), a.size());
}

Pval list(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return value::from_array(a);
}

// A connection with the table filled, or absent without a server.
std::optional<Pval> open_filled() {
    const char* dsn = std::getenv("TAVUN_BENCH_PG_DSN");
    if (!dsn) return std::nullopt;
    Pval c = db::create(value::from_str(dsn), value::absent(), value::absent(), value::absent());
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench; CREATE TABLE bench(id int PRIMARY KEY, name text, "
                                     "score float8)")});
    call(c, "exec", {value::from_str("INSERT INTO bench SELECT i, 'name' || i, i * 0.5 FROM generate_series(0, " +
                                     std::to_string(ROWS - 1) + ") AS i")});
    return c;
}

void BM_PgPointSelect(benchmark::State& state) {
    auto c = open_filled();
    if (!c) {
        state.SkipWithError("TAVUN_BENCH_PG_DSN is not set (bench/compare_php_pdo.sh starts a server)");
        return;
    }
    Pval sel = call(*c, "prepare", {value::from_str("SELECT name, score FROM bench WHERE id = ?")});
    int64_t i = 0, found = 0;
    for (auto _ : state) {
        call(sel, "execute", {list({value::integer(i % ROWS)})});
        Pval row = call(sel, "fetch", {value::integer(2)});
        found += type_code(row) == TAVUN_T_ARRAY;
        i++;
    }
    if (found != i) state.SkipWithError("missing row");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PgPointSelect)->Arg(1)->Arg(0)->ArgName("emulated");

void BM_PgInsertTransaction(benchmark::State& state) {
    auto c = open_filled();
    if (!c) {
        state.SkipWithError("TAVUN_BENCH_PG_DSN is not set (bench/compare_php_pdo.sh starts a server)");
        return;
    }
    Pval ins = call(*c, "prepare", {value::from_str("INSERT INTO bench(id, name, score) VALUES (?, ?, ?)")});
    int64_t next = ROWS;
    for (auto _ : state) {
        call(*c, "beginTransaction");
        for (int64_t k = 0; k < BATCH; k++, next++)
            call(ins, "execute",
                 {list({value::integer(next), value::from_str("name" + std::to_string(k)), value::floating(k * 0.5)})});
        call(*c, "commit");
    }
    Pval n = call(call(*c, "query", {value::from_str("SELECT count(*) FROM bench")}), "fetchColumn");
    if (value::int_of(n) != next) state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_PgInsertTransaction)->Unit(benchmark::kMillisecond);

void BM_PgInsert(benchmark::State& state) {
    auto c = open_filled();
    if (!c) return state.SkipWithError("TAVUN_BENCH_PG_DSN is not set (bench/compare_php_pdo.sh starts a server)");
    call(*c, "exec", {value::from_str("DROP TABLE IF EXISTS bench_ins; CREATE TABLE bench_ins(id int PRIMARY KEY, "
                                      "name varchar(40), score float8)")});
    Pval ins = call(*c, "prepare", {value::from_str("INSERT INTO bench_ins(id, name, score) VALUES (?, ?, ?)")});
    int64_t next = 0;
    for (auto _ : state) {
        call(ins, "execute", {list({value::integer(next), value::from_str("O'Reilly " + std::to_string(next)),
                                    value::floating(next * 0.5)})});
        next++;
    }
    Pval n = call(call(*c, "query", {value::from_str("SELECT count(*) FROM bench_ins")}), "fetchColumn");
    if (value::int_of(n) != next) state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PgInsert)->Arg(1)->Arg(0)->ArgName("emulated");

void BM_PgFetch(benchmark::State& state) {
    auto c = open_filled();
    if (!c) return state.SkipWithError("TAVUN_BENCH_PG_DSN is not set (bench/compare_php_pdo.sh starts a server)");
    Pval sel = call(*c, "prepare", {value::from_str("SELECT id, name, score FROM bench WHERE id >= ?")});
    int64_t rows = 0;
    for (auto _ : state) {
        call(sel, "execute", {list({value::integer(0)})});
        int64_t n = 0;
        while (type_code(call(sel, "fetch", {value::integer(2)})) == TAVUN_T_ARRAY) n++;
        if (n != ROWS) return state.SkipWithError("row count");
        rows += n;
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PgFetch)->Arg(1)->Arg(0)->ArgName("emulated");

}  // namespace
