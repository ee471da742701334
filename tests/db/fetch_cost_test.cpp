// The per-row work of PDO's row-by-row fetch, counted: a statement lays out
// its row's keys once per kind of row (where each column's value lands,
// also when a name repeats), and each fetched row's array is that layout
// copied with the row's values written in; executing the statement again
// with the same columns makes no new layout. A compiled call site of a
// statement's method keeps the database hooks' route to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callable/callable.h"
#include "db/pdo.h"
#include "objects/methods.h"
#include "objects/support.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/convert.h"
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

// One compiled call site calling statement methods: after its first call on
// a statement it holds the route, and every call, hit or miss, answers as
// the call without a site does (other statements, other cases of the name,
// a connection at the same site, an unknown method); a hook registered later
// retires the route.
bool no_hook(Pval, std::string_view, const Pval*, size_t, Pval*) { return false; }

TEST(PdoStatementSite, RouteAnswersAsTheCallWithoutASite) {
    Pval c = db::create(value::from_str("sqlite::memory:"), NONE, NONE, NONE);
    call(c, "exec", {value::from_str("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)")});
    Pval st[2] = {call(c, "prepare", {value::from_str("SELECT x FROM t")}),
                  call(c, "prepare", {value::from_str("SELECT x FROM t")})};
    TavunMethodSite site{}, execute_site{};
    // The answer's text through the site and without one: a row's first
    // value, "false", or the error's message.
    auto answer = [&](TavunMethodSite* at, Pval receiver, std::string_view name) {
        std::string out;
        std::string err = testsupport::raised([&] {
            Pval mode = value::integer(3);
            Pval r = at ? tavun_call_method_dynamic_site(at, receiver, name.data(), name.size(), &mode, 1)
                        : tavun_call_method_dynamic(receiver, name.data(), name.size(), &mode, 1);
            out = type_code(r) == TAVUN_T_ARRAY ? std::to_string(value::int_of(value::array_block(r)->get(value::integer(0))))
                                                : value::is_truthy(r) ? "true" : "false";
        });
        return err.empty() ? out : "error: " + err;
    };
    auto run = [&](TavunMethodSite* at) {
        std::vector<std::string> seen;
        for (Pval s : st) {
            Pval none = value::null();
            tavun_call_method_dynamic_site(&execute_site, s, "execute", 7, &none, 1);
        }
        for (const char* name : {"fetch", "FETCH", "fetch", "Fetch"})
            for (Pval s : st) seen.push_back(answer(at, s, name));
        seen.push_back(answer(at, st[0], "fetch"));
        seen.push_back(answer(at, c, "fetch"));
        seen.push_back(answer(at, st[1], "fetchNothing"));
        seen.push_back(answer(at, st[1], "fetch"));
        return seen;
    };
    const std::vector<std::string> want = run(nullptr);
    const std::vector<std::string> rows = {"1", "1", "2", "2", "3", "3", "false", "false", "false"};
    ASSERT_EQ(std::vector<std::string>(want.begin(), want.begin() + 9), rows);
    EXPECT_EQ(want[9], "error: Call to undefined method PDO::fetch()");
    EXPECT_EQ(want[10], "error: Call to undefined method PDOStatement::fetchnothing()");
    EXPECT_EQ(want.back(), "false");
    EXPECT_EQ(run(&site), want);
    answer(&site, st[0], "fetch");
    EXPECT_TRUE(site.words[1] & objects::HANDLE_SITE_MARK) << "the site keeps the route";
    callable::set_handle_method(no_hook, 1u << TAVUN_T_PDO_STATEMENT);
    EXPECT_EQ(run(&site), want);
}

}  // namespace

// fetchAll's groups are found by their key's string form in a table: rows
// of many groups (here 10,000, each met twice, and an int key and its
// string form meeting in one group) cost a few key comparisons each, not a
// search of the groups made so far.
TEST(PdoFetchCost, GroupedRowsFindTheirGroupInConstantWork) {
    constexpr int64_t GROUPS = 10000;
    Pval c = db::create(value::from_str("sqlite::memory:"), NONE, NONE, NONE);
    call(c, "exec",
         {value::from_str("CREATE TABLE g(k, v);"
                          "INSERT INTO g WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(2 * GROUPS - 1) + ") SELECT i % " + std::to_string(GROUPS) +
                          ", i FROM n ORDER BY i;"
                          "INSERT INTO g VALUES ('7', 'seven')")});
    Pval st = call(c, "query", {value::from_str("SELECT k, v FROM g")});
    Pval all = value::null();
    const uint64_t probes = work::of(work::DB_GROUP_PROBES, [&] {
        all = call(st, "fetchall", {value::integer(7 | 0x10000)});  // FETCH_COLUMN | FETCH_GROUP
    });
    ASSERT_EQ(type_code(all), TAVUN_T_ARRAY);
    const TavunArray* groups = value::array_block(all);
    EXPECT_EQ(groups->entries.len, static_cast<uint64_t>(GROUPS));
    uint64_t seven = 0;
    for (uint64_t i = 0; i < groups->entries.len; i++)
        if (type_code(groups->entries.ptr[i].key) == TAVUN_T_INT && value::int_of(groups->entries.ptr[i].key) == 7)
            seven = value::array_block(groups->entries.ptr[i].value)->entries.len;
    EXPECT_EQ(seven, 3u) << "7, 10007 and '7'";
    EXPECT_GE(probes, static_cast<uint64_t>(GROUPS)) << "each key met again finds its group";
    EXPECT_LE(probes, static_cast<uint64_t>(8 * GROUPS));
}

// A column bound by name finds its column once for the statement's columns,
// not at every row: two executions of ROWS rows fetched into bound
// variables (one name that is a column, one that is none) make one set of
// places.
TEST(PdoFetchCost, ColumnsBoundByNameArePlacedOncePerColumns) {
    Pval c = db::create(value::from_str("sqlite::memory:"), NONE, NONE, NONE);
    call(c, "exec",
         {value::from_str("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
                          "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(ROWS - 1) + ") SELECT i, 'name' || i FROM n")});
    Pval st = call(c, "prepare", {value::from_str("SELECT id, name FROM t ORDER BY id")});
    RefCell* name = value::ref_new(value::null());
    RefCell* none = value::ref_new(value::from_str("kept"));
    call(st, "bindcolumn", {value::from_str("name"), value::reference(name)});
    call(st, "bindcolumn", {value::from_str("missing"), value::reference(none)});
    int64_t rows = 0;
    const uint64_t layouts = work::of(work::DB_ROW_LAYOUTS, [&] {
        for (int run = 0; run < 2; run++) {
            call(st, "execute");
            while (value::is_truthy(call(st, "fetch", {value::integer(6)}))) rows++;
        }
    });
    EXPECT_EQ(rows, 2 * ROWS);
    EXPECT_EQ(value::string_bytes(name->value), "name" + std::to_string(ROWS - 1));
    EXPECT_EQ(value::string_bytes(none->value), "kept");
    EXPECT_EQ(layouts, 1u);
}
