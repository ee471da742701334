// PDO over SQLite on one database file: inserts of 10^4 rows in one
// transaction through a prepared statement, point selects by primary key
// through a prepared statement, single-row inserts outside a transaction
// (synchronous off), and row-by-row fetch and fetchAll of a 10^4-row
// result. The file is TAVUN_BENCH_DB when set (the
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

// The recursive insert in fetch_statement spells this number out as its bound 9999, so the two
// must change together or the fetch benchmarks stop with a row count error.
constexpr int64_t ROWS = 10000;

// A temporary file is removed when the program ends.
struct TempFile {
    // The process id in the name keeps two runs at the same time from sharing a file.
    std::string path = "/tmp/tavun-bench-db-" + std::to_string(::getpid()) + ".sqlite";
    ~TempFile() { ::unlink(path.c_str()); }
};

// The TempFile is a function static behind the environment check, so it exists only when
// TAVUN_BENCH_DB is unset, and a file handed in from outside is not unlinked at exit. Every call
// returns the same path, which is why each benchmark drops and creates its table before using it.
std::string db_path() {
    if (const char* p = std::getenv("TAVUN_BENCH_DB")) return p;
    static TempFile temp;
    return temp.path;
}

Pval call(Pval h, std::string_view m, std::initializer_list<Pval> args = {}) {
    // An initializer_list gives only const access, so the arguments are copied into a vector,
    // which stays alive until call_method returns.
    std::vector<Pval> a(args);
    return db::call_method(h, m, a.data(), a.size());
}

// Makes the array that execute takes as its parameters: the first item pushed binds to the first
// question mark, the second to the next.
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
    // The first id of the current pass. The table is not emptied between passes, so ids must go on
    // rising: pass one writes 0 to 9999, pass two 10000 to 19999. Starting again at 0 would break
    // the primary key.
    int64_t base = 0;
    for (auto _ : state) {
        call(c, "beginTransaction");
        for (int64_t i = 0; i < ROWS; i++)
            call(ins, "execute", {list({value::integer(base + i), value::from_str("name" + std::to_string(i)), value::floating(i * 0.5)})});
        call(c, "commit");
        base += ROWS;
    }
    Pval n = call(call(c, "query", {value::from_str("SELECT count(*) FROM bench")}), "fetchColumn");
    // After the last pass base equals the number of rows sent, so this one count shows whether any
    // insert of any pass was lost.
    if (value::int_of(n) != base) state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_PdoInsertTransaction)->Unit(benchmark::kMillisecond);

void BM_PdoPointSelect(benchmark::State& state) {
    Pval c = open_db();
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench; CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)")});
    Pval ins = call(c, "prepare", {value::from_str("INSERT INTO bench(id, name, score) VALUES (?, ?, ?)")});
    // Filling the table happens ahead of the timed loop. The single transaction saves a commit per
    // row and keeps the set-up short.
    call(c, "beginTransaction");
    for (int64_t i = 0; i < ROWS; i++)
        call(ins, "execute", {list({value::integer(i), value::from_str("name" + std::to_string(i)), value::floating(i * 0.5)})});
    call(c, "commit");
    Pval sel = call(c, "prepare", {value::from_str("SELECT name, score FROM bench WHERE id = ?")});
    int64_t i = 0, found = 0;
    for (auto _ : state) {
        // The remainder keeps the id among the rows inserted above: pass 9999 asks for id 9999 and
        // pass 10000 for id 0 again, so each select has a row to find.
        call(sel, "execute", {list({value::integer(i % ROWS)})});
        Pval row = call(sel, "fetch", {value::integer(2)});
        // Adds 1 when a row came back as an array and 0 otherwise, so found equals i at the end
        // only if no lookup missed.
        found += type_code(row) == TAVUN_T_ARRAY;
        i++;
    }
    if (found != i) state.SkipWithError("missing row");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PdoPointSelect);

void BM_PdoInsert(benchmark::State& state) {
    Pval c = open_db();
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench_ins; CREATE TABLE bench_ins(id INTEGER PRIMARY KEY, name TEXT, score REAL)")});
    call(c, "exec", {value::from_str("PRAGMA synchronous = OFF")});
    Pval ins = call(c, "prepare", {value::from_str("INSERT INTO bench_ins(id, name, score) VALUES (?, ?, ?)")});
    int64_t i = 0;
    for (auto _ : state) {
        // The name holds a single quote on purpose. It is bound as a parameter and not pasted into
        // the SQL text, so it needs no escaping.
        call(ins, "execute", {list({value::integer(i), value::from_str("O'Reilly " + std::to_string(i)), value::floating(i * 0.5)})});
        i++;
    }
    Pval n = call(call(c, "query", {value::from_str("SELECT count(*) FROM bench_ins")}), "fetchColumn");
    if (value::int_of(n) != i) state.SkipWithError("row count");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PdoInsert);

// A table of ROWS rows and the prepared select of them all that the fetch
// benchmarks read.
Pval fetch_statement() {
    Pval c = open_db();
    call(c, "exec", {value::from_str("DROP TABLE IF EXISTS bench; CREATE TABLE bench(id INTEGER PRIMARY KEY, name TEXT, score REAL)")});
    // SQLite makes the rows itself, without a call per row. The recursion starts at 0 and adds i +
    // 1 while i < 9999, so the last row is 9999 and the table has 10000 rows, from (0, 'name0',
    // 0.0) on.
    call(c, "exec", {value::from_str("INSERT INTO bench WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) SELECT i, 'name' || i, i * 0.5 FROM n")});
    return call(c, "prepare", {value::from_str("SELECT id, name, score FROM bench WHERE id >= ?")});
}

void BM_PdoFetch(benchmark::State& state) {
    Pval sel = fetch_statement();
    int64_t rows = 0;
    for (auto _ : state) {
        // Ids start at 0, so the bound 0 selects the whole table. Executing again at the top of
        // each pass starts the result over after the previous pass has read it to its end.
        call(sel, "execute", {list({value::integer(0)})});
        int64_t n = 0;
        while (type_code(call(sel, "fetch", {value::integer(2)})) == TAVUN_T_ARRAY) n++;
        // The fetch loop ends at the first value that is not an array, which is also what a
        // failure part-way would give. Comparing n with ROWS tells the two apart.
        if (n != ROWS) return state.SkipWithError("row count");
        rows += n;
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PdoFetch);

void BM_PdoFetchAll(benchmark::State& state) {
    Pval sel = fetch_statement();
    int64_t rows = 0;
    for (auto _ : state) {
        call(sel, "execute", {list({value::integer(0)})});
        Pval all = call(sel, "fetchAll", {value::integer(2)});
        // The type is tested first because array_block may only be asked for once the value is
        // known to be an array.
        if (type_code(all) != TAVUN_T_ARRAY || value::array_block(all)->count() != ROWS) return state.SkipWithError("row count");
        rows += ROWS;
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PdoFetchAll);

}  // namespace
