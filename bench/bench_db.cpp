// PDO over SQLite on one database file: inserts of 10^4 rows in one
// transaction through a prepared statement, and point selects by primary key
// through a prepared statement. The file is TAVUN_BENCH_DB when set (the
// comparison script hands php-cli the same one), else a temporary file.
// Each benchmark checks its own result.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/pdo.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

constexpr int64_t ROWS = 10000;

// A temporary file is removed when the program ends.
struct TempFile {
    std::string path = "/tmp/tavun-bench-db-" + std::to_string(::getpid()) + ".sqlite";
    ~TempFile() { ::unlink(path.c_str()); }
};

std::string db_path() {
    if (const char* p = std::getenv("TAVUN_BENCH_DB")) return p;
    static TempFile temp;
    return temp.path;
}

Pval call(Pval h, std::string_view m, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> a(args);
    return db::call_method(h, m, a.data(), a.size());
}

Pval list(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return value::from_array(a);
}

Pval open_db() {
    return db::create(value::from_str("sqlite:" + db_path()), value::absent(), value::absent(), value::absent());
}

void BM_PdoInsertTransaction(benchmark::State& state) {
    Pval c = open_db();
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench; CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)")});
    Pval ins = call(c, "prepare", {value::from_str("INSERT INTO bench(id, name, score) VALUES (?, ?, ?)")});
    int64_t base = 0;
    for (auto _ : state) {
        call(c, "beginTransaction");
        for (int64_t i = 0; i < ROWS; i++)
            call(ins, "execute", {list({value::integer(base + i), value::from_str("name" + std::to_string(i)), value::floating(i * 0.5)})});
        call(c, "commit");
        base += ROWS;
    }
    Pval n = call(call(c, "query", {value::from_str("SELECT count(*) FROM bench")}), "fetchColumn");
    if (value::int_of(n) != base) state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_PdoInsertTransaction)->Unit(benchmark::kMillisecond);

void BM_PdoPointSelect(benchmark::State& state) {
    Pval c = open_db();
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench; CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)")});
    Pval ins = call(c, "prepare", {value::from_str("INSERT INTO bench(id, name, score) VALUES (?, ?, ?)")});
    call(c, "beginTransaction");
    for (int64_t i = 0; i < ROWS; i++)
        call(ins, "execute", {list({value::integer(i), value::from_str("name" + std::to_string(i)), value::floating(i * 0.5)})});
    call(c, "commit");
    Pval sel = call(c, "prepare", {value::from_str("SELECT name, score FROM bench WHERE id = ?")});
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
BENCHMARK(BM_PdoPointSelect);

}  // namespace
