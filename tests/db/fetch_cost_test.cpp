// The per-row work of PDO's row-by-row fetch, counted: a statement lays out
// its row's keys once per kind of row (where each column's value lands,
// also when a name repeats), and each fetched row's array is that layout
// copied with the row's values written in; executing the statement again
// with the same columns makes no new layout.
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

// The layouts made and the rows fetched for two executions of `select`,
// ROWS rows each, read with fetch(mode) one at a time.
struct Tally {
    uint64_t layouts;
    int64_t rows;
};
Tally fetch_rows(const char* select, int64_t mode) {
    Pval c = db::create(value::from_str("sqlite::memory:"), NONE, NONE, NONE);
    call(c, "exec",
         {value::from_str("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                          "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(ROWS - 1) + ") SELECT i, 'name' || i, i * 0.5 FROM n")});
    Pval st = call(c, "prepare", {value::from_str(select)});
    Tally t{0, 0};
    t.layouts = work::of(work::DB_ROW_LAYOUTS, [&] {
        for (int run = 0; run < 2; run++) {
            call(st, "execute");
            while (type_code(call(st, "fetch", {value::integer(mode)})) == TAVUN_T_ARRAY) t.rows++;
        }
    });
    return t;
}

TEST(PdoFetchCost, OneRowLayoutPerStatementShape) {
    struct Case {
        const char* select;
        int64_t mode;
        const char* why;
    };
    const Case cases[] = {
        {"SELECT id, name, score FROM t", 2, "FETCH_ASSOC"},
        {"SELECT id, name, score FROM t", 3, "FETCH_NUM"},
        {"SELECT id, name, score FROM t", 4, "FETCH_BOTH"},
        {"SELECT id, name, score FROM t", 11, "FETCH_NAMED"},
        {"SELECT id AS \"0\", name AS \"1\" FROM t", 2, "names that are the positions' integer keys"},
        {"SELECT id AS a, name AS a FROM t", 2, "a name used twice: one entry for two columns"},
        {"SELECT id AS a, name AS a FROM t", 4, "FETCH_BOTH with a name used twice"},
        {"SELECT id AS \"1\", name FROM t", 4, "FETCH_BOTH: a name equal to another column's position"},
        {"SELECT id AS c0, id AS c1, id AS c2, id AS c3, id AS c4, id AS c5, id AS c6, id AS c7, id AS c8 FROM t", 2,
         "nine names: an indexed layout"},
    };
    for (const Case& c : cases) {
        Tally t = fetch_rows(c.select, c.mode);
        EXPECT_EQ(t.rows, 2 * ROWS) << c.why;
        EXPECT_EQ(t.layouts, 1u) << c.why;
    }
}

}  // namespace
