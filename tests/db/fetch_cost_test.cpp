// The per-row work of PDO's row-by-row fetch, counted: a statement lays out
// its row's keys once, and each fetched row's array is that layout copied
// with the row's values written in; only a result whose names do not give
// one entry per column (a name used twice) builds its rows key by key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pdo.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
namespace work = support::work;

namespace {

const Pval NONE = value::absent();

Pval call(Pval h, std::string_view m, std::vector<Pval> args = {}) {
    return db::call_method(h, m, args.data(), args.size());
}

constexpr int64_t ROWS = 1000;

// The rows built key by key and the rows fetched, for ROWS rows of `select`
// read with fetch(mode) one at a time.
struct Tally {
    uint64_t by_keys;
    int64_t rows;
};
Tally fetch_rows(const char* select, int64_t mode) {
    Pval c = db::create(value::from_str("sqlite::memory:"), NONE, NONE, NONE);
    call(c, "exec",
         {value::from_str("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                          "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(ROWS - 1) + ") SELECT i, 'name' || i, i * 0.5 FROM n")});
    Pval st = call(c, "prepare", {value::from_str(select)});
    call(st, "execute");
    Tally t{0, 0};
    t.by_keys = work::of(work::DB_ROWS_BY_KEYS, [&] {
        while (type_code(call(st, "fetch", {value::integer(mode)})) == TAVUN_T_ARRAY) t.rows++;
    });
    return t;
}

TEST(PdoFetchCost, RowsCopyTheStatementsLayoutOfKeys) {
    struct Case {
        const char* select;
        int64_t mode;
        uint64_t by_keys;  // rows built key by key
        const char* why;
    };
    const Case cases[] = {
        {"SELECT id, name, score FROM t", 2, 0, "FETCH_ASSOC, distinct names"},
        {"SELECT id, name, score FROM t", 3, 0, "FETCH_NUM"},
        {"SELECT id, name, score FROM t", 4, 0, "FETCH_BOTH, distinct names"},
        {"SELECT id, name, score FROM t", 11, 0, "FETCH_NAMED, distinct names"},
        {"SELECT id AS \"0\", name AS \"1\" FROM t", 2, 0, "names that are the positions' integer keys"},
        {"SELECT id AS a, name AS a FROM t", 3, 0, "FETCH_NUM ignores the names"},
        {"SELECT id AS a, name AS a FROM t", 2, ROWS, "a name used twice: one entry for two columns"},
        {"SELECT id AS a, name AS a FROM t", 11, ROWS, "FETCH_NAMED gathers a twice-used name's values"},
        {"SELECT id AS \"1\", name FROM t", 4, ROWS, "FETCH_BOTH: a name equal to another column's position"},
    };
    for (const Case& c : cases) {
        Tally t = fetch_rows(c.select, c.mode);
        EXPECT_EQ(t.rows, ROWS) << c.why;
        EXPECT_EQ(t.by_keys, c.by_keys) << c.why;
    }
}

}  // namespace
