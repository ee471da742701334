// The work of binding many parameters, counted: PDO's bindValue and
// bindParam, execute with an array, and SQLite3Stmt's bindValue and
// bindParam find a parameter's entry and its bound value in tables, so a
// statement of the most parameters SQLite takes costs a few probes per
// parameter (DB_BINDING_PROBES), never a search of what was bound before.
// (MySQL's own: MariaDb.BindingManyParametersCostsLinearWork.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pdo.h"
#include "db/registry.h"
#include "db/sqlite3_api.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace work = support::work;

namespace {

const Pval NONE = value::absent();
Pval S(const std::string& s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }

Pval call(Pval h, std::string_view m, std::vector<Pval> args = {}) {
    return db::call_method(h, m, args.data(), args.size());
}

Pval call3(Pval h, const std::string& m, std::vector<Pval> args = {}) {
    return db::sqlite3_api::call_method(h, m, args.data(), args.size());
}

// Positional: under SQLite's limit of 32,766 parameters. Named: fewer, as
// SQLite's own table of a statement's names is searched name by name while
// the statement is prepared.
constexpr int64_t POSITIONAL = 32000, NAMED = 4000;

// SELECT :p0 WHERE 0 NOT IN (-1, :p1, ...): the first value when the others
// are never 0.
std::string select_of(bool named) {
    std::string sql = named ? "SELECT :p0 WHERE 0 NOT IN (-1" : "SELECT ? WHERE 0 NOT IN (-1";
    for (int64_t i = 1; i < (named ? NAMED : POSITIONAL); i++) sql += named ? ", :p" + std::to_string(i) : std::string(", ?");
    return sql + ")";
}

Pval key(bool named, int64_t i) { return named ? S(":p" + std::to_string(i)) : I(i + 1); }

}  // namespace

TEST(PdoBindCost, ManyParametersCostAFewProbesEach) {
    Pval c = db::create(S("sqlite::memory:"), NONE, NONE, NONE);
    for (bool named : {false, true}) {
        const int64_t N = named ? NAMED : POSITIONAL;
        for (const char* how : {"bindValue", "bindParam", "execute"}) {
            SCOPED_TRACE(std::string(how) + (named ? ", named" : ", positional"));
            Pval st = call(c, "prepare", {S(select_of(named))});
            ASSERT_EQ(type_code(st), TAVUN_T_PDO_STATEMENT);
            std::string got;
            const uint64_t probes = work::of(work::DB_BINDING_PROBES, [&] {
                // Each parameter bound twice, then executed: a bind of a
                // bound parameter replaces its entry.
                for (int64_t run = 0; run < 2; run++) {
                    const std::string h = how;
                    if (h == "execute") {
                        TavunArray a = TavunArray::with_capacity(N);
                        for (int64_t i = 0; i < N; i++) a.set(named ? key(true, i) : I(i), I(i + 7 + run));
                        call(st, "execute", {value::from_array(a)});
                    } else {
                        for (int64_t i = 0; i < N; i++) {
                            Pval v = I(i + 7 + run);
                            if (h == "bindParam") v = value::reference(value::ref_new(v));
                            call(st, h == "bindParam" ? "bindparam" : "bindvalue", {key(named, i), v});
                        }
                        call(st, "execute");
                    }
                    Pval row = call(st, "fetch", {I(3)});
                    ASSERT_EQ(type_code(row), TAVUN_T_ARRAY);
                    got += value::to_string_lossy(value::array_block(row)->entries.ptr[0].value) + ";";
                }
            });
            EXPECT_EQ(got, "7;8;");
            // The second run finds each parameter's entry (an array's
            // entries bind a cleared statement: only their names are
            // looked up).
            if (std::string(how) != "execute" || named) {
                EXPECT_GE(probes, static_cast<uint64_t>(N)) << "each bind finds its parameter's entry";
            }
            EXPECT_LE(probes, static_cast<uint64_t>(16 * N));
        }
    }
}

TEST(PdoBindCost, Sqlite3StatementParametersCostAFewProbesEach) {
    Pval d = db::sqlite3_api::open(S(":memory:"), NONE);
    for (bool named : {false, true}) {
        const int64_t N = named ? NAMED : POSITIONAL;
        SCOPED_TRACE(named ? "named" : "positional");
        Pval st = call3(d, "prepare", {S(select_of(named))});
        std::string got;
        const uint64_t probes = work::of(work::DB_BINDING_PROBES, [&] {
            // Bound by reference, then by value over it, then by reference
            // again: the last binding of each counts.
            for (int64_t i = 0; i < N; i++) call3(st, "bindparam", {key(named, i), value::reference(value::ref_new(I(1)))});
            for (int64_t i = 0; i < N; i++) call3(st, "bindvalue", {key(named, i), I(i + 5)});
            for (int64_t i = 0; i < N; i++) call3(st, "bindparam", {key(named, i), value::reference(value::ref_new(I(i + 7)))});
            Pval r = call3(st, "execute");
            Pval row = call3(r, "fetcharray", {I(2)});
            ASSERT_EQ(type_code(row), TAVUN_T_ARRAY);
            got = value::to_string_lossy(value::array_block(row)->entries.ptr[0].value);
        });
        EXPECT_EQ(got, "7");
        EXPECT_GE(probes, static_cast<uint64_t>(N)) << "each bind finds its parameter's entry";
        EXPECT_LE(probes, static_cast<uint64_t>(24 * N));
    }
}

// Binding a key again removes its entry and appends the new one, as the
// list's order of binding says; a position and a name spelling it are two
// keys; entries replaced again and again leave a list bounded by the keys.
TEST(PdoBindCost, BoundParameterListKeepsTheOrderOfBinding) {
    db::PdoStmt s;
    auto named = [](const char* n) {
        db::BoundParam p;
        p.by_name = true;
        p.name = n;
        return p;
    };
    auto at = [](int64_t position) {
        db::BoundParam p;
        p.position = position;
        return p;
    };
    auto order = [&] {
        std::string o;
        for (const db::BoundParam& p : s.params)
            if (!p.removed()) o += (p.by_name ? p.name : "#" + std::to_string(p.position)) + " ";
        return o;
    };
    s.add_param(named(":id"));
    s.add_param(named(":x"));
    s.add_param(named(":id"));
    EXPECT_EQ(order(), ":x :id ");
    s.add_param(at(1));
    s.add_param(named("1"));
    EXPECT_EQ(order(), ":x :id #1 1 ");
    for (int i = 0; i < 10000; i++) s.add_param(named(i % 2 ? ":x" : ":id"));
    EXPECT_EQ(order(), "#1 1 :id :x ");
    EXPECT_LE(s.params.size(), 64u);
}

// SQLite3Stmt's variables bound by reference: a binding of a position
// removes its entry, a variable bound again is appended, and alternating
// bindings leave a list bounded by the positions.
TEST(PdoBindCost, Sqlite3VariablesKeepTheOrderOfBinding) {
    db::Sqlite3Stmt s;
    auto order = [&] {
        std::string o;
        for (const db::ParamRef& p : s.params)
            if (p.position) o += std::to_string(p.position) + " ";
        return o;
    };
    const db::ParamRef one{1, value::null(), std::nullopt}, two{2, value::null(), std::nullopt};
    s.bind_param(1, &one);
    s.bind_param(2, &two);
    s.bind_param(1, &one);
    EXPECT_EQ(order(), "2 1 ");
    s.bind_param(2, nullptr);
    EXPECT_EQ(order(), "1 ");
    for (int i = 0; i < 10000; i++) s.bind_param(2, i % 2 ? &two : nullptr);
    EXPECT_EQ(order(), "1 2 ");
    EXPECT_LE(s.params.size(), 64u);
    s.bind_param(2, nullptr);
    EXPECT_EQ(order(), "1 ");
}
