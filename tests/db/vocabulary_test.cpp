// The database layer's shared vocabulary: the PDO message of an error, the
// errorInfo list, the stringified cell values, the placeholder scanner and
// plan, and the conversion of script values by PDO parameter type.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <random>

#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "db/pdo.h"
#include "objects/support.h"
#include "db/placeholders.h"
#include "db/proxies.h"
#include "db/registry.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "db/types.h"
#include "support/php_oracle.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using db::DbError;
using db::DbValue;
using oracle::typed_dump;

namespace {

TEST(DbError, PdoMessages) {
    struct Case {
        DbError e;
        const char* message;
    };
    const Case cases[] = {
        {DbError::make("42000", 1064, ""), "SQLSTATE[42000]: Syntax error or access violation: 1064 "},
        {DbError::pdo("HY093", ""), "SQLSTATE[HY093]: Invalid parameter number"},
        {DbError::pdo("HY093", "parameter was not defined"),
         "SQLSTATE[HY093]: Invalid parameter number: parameter was not defined"},
        {DbError::make("23000", 19, "UNIQUE constraint failed: t.x"),
         "SQLSTATE[23000]: Integrity constraint violation: 19 UNIQUE constraint failed: t.x"},
        {DbError::pdo("IM001", "driver does not support that attribute"),
         "SQLSTATE[IM001]: Driver does not support this function: driver does not support that attribute"},
        {DbError::pdo("HY00", "x"), "SQLSTATE[HY00]: <<Unknown error>>: x"},
        {DbError::pdo("HY0000", "x"), "SQLSTATE[HY0000]: <<Unknown error>>: x"},
        {DbError::pdo("hy000", "x"), "SQLSTATE[hy000]: <<Unknown error>>: x"},
        {DbError::make("08S01", -5, "gone"), "SQLSTATE[08S01]: Communication link failure: -5 gone"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.pdo_message(), c.message);
    // Every condition of the table, spelled as PHP's PDO spells it.
    const std::pair<const char*, const char*> spot[] = {
        {"00000", "No error"}, {"22P02", "Invalid text representation"}, {"25P02", "In failed sql transaction"},
        {"3D000", "Invalid catalog name"}, {"42S22", "Column not found"}, {"HYC00", "Optional feature not implemented"},
        {"55000", "Object not in prerequisite state"}, {"40P01", "Deadlock detected"},
    };
    for (auto [state, text] : spot) EXPECT_EQ(db::sqlstate_condition(state), text);
}

TEST(DbError, ErrorInfoLists) {
    EXPECT_EQ(typed_dump(db::error_info_array(std::nullopt)), "a{i0=s3030303030,i1=N,i2=N,}");
    EXPECT_EQ(typed_dump(db::error_info_array(DbError::pdo("HY093", ""))), "a{i0=s4859303933,i1=N,i2=N,}");
    EXPECT_EQ(typed_dump(db::error_info_array(DbError::make("HY000", 5, ""))), "a{i0=s4859303030,i1=i5,i2=s,}");
    EXPECT_EQ(typed_dump(db::error_info_array(DbError::pdo("HY000", "m"))), "a{i0=s4859303030,i1=N,i2=s6d,}");
}

TEST(DbValue, NaturalAndStringifiedForms) {
    struct Case {
        DbValue v;
        const char* natural;
        const char* text;
    };
    const Case cases[] = {
        {DbValue::null(), "N", "N"},
        {DbValue::boolean(false), "b0", "s"},
        {DbValue::boolean(true), "b1", "s31"},
        {DbValue::integer(-7), "i-7", "s2d37"},
        {DbValue::real(0.1), "d3fb999999999999a", "s302e31"},
        {DbValue::real(1e25), "d45208b2a2c280291", "s312e30452b3235"},  // "1.0E+25"
        {DbValue::text("abcdefgh"), "s6162636465666768", "s6162636465666768"},
        {DbValue::blob(std::string("\0\xff", 2)), "s00ff", "s00ff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typed_dump(c.v.to_pval()), c.natural);
        EXPECT_EQ(typed_dump(c.v.to_string_pval()), c.text);
    }
}

// "?" for a positional marker, else the name; with its offsets.
std::string scanned(std::string_view sql) {
    std::string out;
    for (const db::Placeholder& p : db::scan_placeholders(sql))
        out += (p.name ? *p.name : "?") + "@" + std::to_string(p.start) + "-" + std::to_string(p.end) + " ";
    return out;
}

// A cell's text as a double reads as std::from_chars reads it, to the bit,
// on the short way for plain decimals and the library's way for the rest:
// edge cases, then random decimals of every length around the short way's
// limits (2^53, 19 digits, 22 after the point) and random doubles printed
// in full.
TEST(DbValue, FloatTextReadsAsFromChars) {
    auto oracle = [](std::string_view s) -> std::optional<double> {
        std::string_view t = !s.empty() && s[0] == '+' ? s.substr(1) : s;
        double v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() ||
            t.find_first_of("iInN") != std::string_view::npos)
            return std::nullopt;
        return v;
    };
    auto same = [&](const std::string& s) {
        double read = 0;
        const std::optional<double> got = db::parse_float_text(s, read) ? std::optional<double>(read) : std::nullopt;
        const std::optional<double> want = oracle(s);
        ASSERT_EQ(got.has_value(), want.has_value()) << s;
        if (got) {
            ASSERT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want)) << s;
        }
    };
    for (const char* s : {"0", "-0", "-0.0", "+1.5", "1234.5", "0.1", "0.3", "5.", ".5", "-.5", "1e3", "1.5e-7",
                          "9007199254740992", "9007199254740993", "9007199254740993.0", "0.0000000000000000000001",
                          "1.0000000000000000000001", "123456789012345678.9", "1234567890123456789", "00000000000000000001.5",
                          "", "-", "+", "+-5", "--5", "1.2.3", "1,5", " 1", "1 ", "inf", "nan", "-infinity", "1e400",
                          "1e-400", "0x10"})
        same(s);
    std::mt19937_64 rng(20261231);
    for (int i = 0; i < 200000; i++) {
        const int whole = static_cast<int>(rng() % 18), frac = static_cast<int>(rng() % 25);
        std::string s = rng() % 2 ? "-" : "";
        for (int k = 0; k <= whole; k++) s += static_cast<char>('0' + rng() % 10);
        if (frac) s += '.';
        for (int k = 0; k < frac; k++) s += static_cast<char>('0' + rng() % 10);
        same(s);
        char buf[64];
        const double d = std::bit_cast<double>(rng());
        std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(1 + rng() % 17), d);
        same(buf);
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 8), static_cast<double>(rng() % 100000000) / 64);
        same(buf);
    }
}

TEST(Placeholders, Scanner) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"SELECT '?', x FROM t WHERE y = ?", "?@31-32 "},
        {"SELECT \"?\", `?` FROM t", ""},
        {"SELECT 'it''s ?'", ""},
        {"SELECT 'a\\'?'", ""},
        {"SELECT 'a' ?", "?@11-12 "},
        {"SELECT `a``?` ?", "?@14-15 "},
        {"SELECT \"a\\\"?\" ?", "?@14-15 "},
        {"SELECT x::int, :id", ":id@15-18 "},
        {"SELECT ::name", ""},
        {"SELECT 1 -- ?\n?", "?@14-15 "},
        {"SELECT 1 # ?\n?", "?@13-14 "},
        {"SELECT 1 - ?", "?@11-12 "},
        {"SELECT 1 /* ? */ ?", "?@17-18 "},
        {"SELECT 1 /* ?", ""},
        {"SELECT 1 / ?", "?@11-12 "},
        {"SELECT :a, :b, :a", ":a@7-9 :b@11-13 :a@15-17 "},
        {"SELECT ??", "?@7-8 ?@8-9 "},
        {"SELECT a:b", ":b@8-10 "},
        {":x", ":x@0-2 "},
        {"SELECT :", ""},
        {"SELECT :-1", ""},
        {"SELECT :1abc_Z9", ":1abc_Z9@7-15 "},
        {"SELECT 'unclosed ?", ""},
        {"SELECT 'é', ?", "?@13-14 "},
    };
    for (auto [sql, want] : cases) EXPECT_EQ(scanned(sql), want) << sql;
}

TEST(Placeholders, Plan) {
    db::PlaceholderPlan p = db::plan_placeholders("SELECT :a, :b, :a");
    EXPECT_EQ(p.names, (std::vector<std::string>{":a", ":b"}));
    EXPECT_FALSE(p.mixed);
    EXPECT_EQ(p.placeholders.size(), 3u);
    EXPECT_TRUE(db::plan_placeholders("SELECT ?, :a").mixed);
    EXPECT_FALSE(db::plan_placeholders("SELECT ?, ?").mixed);
}

TEST(Placeholders, ValueConversionByType) {
    using oracle::B;
    using oracle::F;
    using oracle::I;
    using oracle::L;
    using oracle::N;
    using oracle::S;
    struct Case {
        Pval v;
        int64_t type;
        DbValue::Tag tag;
        const char* shown;  // the int or the bytes
    };
    const Case cases[] = {
        {B(true), 2, DbValue::Tag::Text, "1"},
        {B(false), 2, DbValue::Tag::Text, ""},
        {F(3.7), 1, DbValue::Tag::Int, "3"},
        {S("12abc"), 1, DbValue::Tag::Int, "12"},
        {S("abc"), 1, DbValue::Tag::Int, "0"},
        {S("1e30"), 1, DbValue::Tag::Int, "9223372036854775807"},
        {N(), 1, DbValue::Tag::Null, ""},
        {I(5), 0, DbValue::Tag::Null, ""},
        {I(5), 2 | 0x40000000, DbValue::Tag::Text, "5"},
        {B(true), 5, DbValue::Tag::Int, "1"},
        {I(5), 3, DbValue::Tag::Blob, "5"},
        {F(0.5), 2, DbValue::Tag::Text, "0.5"},
        {L({I(1)}), 1, DbValue::Tag::Int, "1"},
        {L({}), 2, DbValue::Tag::Text, "Array"},
        {I(7), 4, DbValue::Tag::Text, "7"},
        {I(7), 99, DbValue::Tag::Text, "7"},
    };
    for (const Case& c : cases) {
        DbValue d = db::to_db_value(c.v, c.type);
        EXPECT_EQ(d.tag, c.tag) << typed_dump(c.v) << " as " << c.type;
        std::string shown = d.tag == DbValue::Tag::Int ? std::to_string(d.i) : d.bytes;
        EXPECT_EQ(shown, c.shown) << typed_dump(c.v) << " as " << c.type;
    }
}

}  // namespace

namespace {

// The static calls and the method calls as compiled code makes them.
TEST(DbEntryPoints, StaticAndDynamicCalls) {
    auto call_static = [](std::string_view cls, std::string_view m, std::vector<Pval> args = {}) {
        return tavun_call_static_dynamic(cls.data(), cls.size(), m.data(), m.size(), args.data(),
                                         static_cast<uint32_t>(args.size()));
    };
    EXPECT_EQ(typed_dump(call_static("PDO", "getAvailableDrivers")),
              "a{i0=s6d7973716c,i1=s73716c697465,}");
    const std::string version = "s" + oracle::hexs(sqlite3_libversion());
    EXPECT_EQ(typed_dump(call_static("SQLite3", "VERSION")).rfind("a{s76657273696f6e537472696e67=" + version + ",", 0),
              0u);
    EXPECT_EQ(typed_dump(call_static("Tavun\\DB\\SQLite", "escapeString", {value::from_str("a'b")})),
              "s61272762");
    EXPECT_EQ(typed_dump(call_static("SQLite3", "escapeString")), "s");
    // versionNumber from the library's own text: 3.40.1 gives 3040001.
    Pval v = call_static("SQLite3", "version");
    int major = 0, minor = 0, patch = 0;
    std::sscanf(sqlite3_libversion(), "%d.%d.%d", &major, &minor, &patch);
    EXPECT_EQ(value::int_of(value::array_block(v)->get(value::from_str("versionNumber"))),
              major * 1000000 + minor * 1000 + patch);

    Pval pdo = tavun_pdo_create(value::from_str("sqlite::memory:"), value::absent(), value::absent(), value::absent());
    Pval q = tavun_call_method_dynamic(pdo, "QUERY", 5, std::vector<Pval>{value::from_str("SELECT 7 AS n")}.data(), 1);
    EXPECT_EQ(type_code(q), TAVUN_T_PDO_STATEMENT);
    EXPECT_EQ(value::int_of(tavun_call_method_dynamic(q, "fetchColumn", 11, nullptr, 0)), 7);
    // Column metadata from the engine's declared type and table.
    tavun_call_method_dynamic(pdo, "exec", 4, std::vector<Pval>{value::from_str("CREATE TABLE m(a INTEGER, b)")}.data(), 1);
    Pval mq = tavun_call_method_dynamic(pdo, "query", 5, std::vector<Pval>{value::from_str("SELECT a, b FROM m")}.data(), 1);
    EXPECT_EQ(typed_dump(tavun_call_method_dynamic(mq, "getColumnMeta", 13, std::vector<Pval>{value::integer(0)}.data(), 1)),
              "a{s73716c6974653a6465636c5f74797065=s494e5445474552,s7461626c65=s6d,s666c616773=a{},s6e616d65=s61,"
              "s6c656e=i-1,s707265636973696f6e=i0,s70646f5f74797065=i2,}");
    EXPECT_EQ(typed_dump(tavun_call_method_dynamic(mq, "getColumnMeta", 13, std::vector<Pval>{value::integer(1)}.data(), 1)),
              "a{s7461626c65=s6d,s666c616773=a{},s6e616d65=s62,s6c656e=i-1,s707265636973696f6e=i0,s70646f5f74797065=i2,}");
    Pval s3 = tavun_sqlite_open(value::from_str(""));
    Pval one = tavun_call_method_dynamic(s3, "querySingle", 11, std::vector<Pval>{value::from_str("SELECT 1")}.data(), 1);
    EXPECT_EQ(value::int_of(one), 1);
}

}  // namespace

namespace {

// `new $class` routes only ZipArchive among the library's classes, then the
// devices and widgets: the database classes are not classes a script can
// name (class_exists("PDO") is false), so naming one at run time raises
// php-cli's "Class not found" Error (its text for a class it lacks, with the
// leading backslash dropped). A PDOException's errorInfo is read by name.
TEST(DbEntryPoints, NewWithTheClassNamedAtRunTimeAndErrorInfoByName) {
    struct Case {
        const char* cls;
        std::vector<Pval> args;
        const char* error;
    };
    const Case cases[] = {
        {"PDO", {value::from_str("sqlite::memory:")}, "Class \"PDO\" not found"},
        {"\\pdo", {value::from_str("sqlite::memory:"), value::null(), value::null()}, "Class \"pdo\" not found"},
        {"SQLite3", {value::from_str(":memory:")}, "Class \"SQLite3\" not found"},
        {"Tavun\\DB\\SQLite", {value::from_str(":memory:")}, "Class \"Tavun\\DB\\SQLite\" not found"},
        {"ZipArchive", {}, ""},
    };
    for (const Case& k : cases) {
        std::string cls;
        std::string message = testsupport::raised(
            [&] { tavun_new_dyn(value::from_str(k.cls), k.args.data(), static_cast<uint32_t>(k.args.size())); }, &cls);
        EXPECT_EQ(message, k.error) << k.cls;
        if (*k.error) {
            EXPECT_EQ(cls, "Error") << k.cls;
        }
    }
    Pval pdo = tavun_pdo_create(value::from_str("sqlite::memory:"), value::absent(), value::absent(), value::absent());
    Pval q = tavun_call_method_dynamic(pdo, "query", 5, std::vector<Pval>{value::from_str("SELECT 7")}.data(), 1);
    EXPECT_EQ(value::int_of(tavun_call_method_dynamic(q, "fetchColumn", 11, nullptr, 0)), 7);
    try {
        db::call_method(pdo, "query", std::vector<Pval>{value::from_str("SELECT * FROM missing")}.data(), 1);
        ADD_FAILURE() << "no exception";
    } catch (const errors::Raise& e) {
        ASSERT_TRUE(e.has_thrown());
        diag::clear_last_error();
        Pval info = tavun_prop_get_dyn(e.thrown(), value::from_str("errorInfo"));
        EXPECT_EQ(typed_dump(info), "a{i0=s" + oracle::hexs("HY000") + ",i1=i1,i2=s" +
                                        oracle::hexs("no such table: missing") + ",}");
        EXPECT_FALSE(diag::last_error()) << "read without a warning";
    }
}

TEST(DbRecords, RecordMutexRefusesItsOwnThread) {
    db::RecordMutex m;
    m.lock();
    EXPECT_FALSE(m.try_lock());
    try {
        m.lock();
        ADD_FAILURE() << "locked twice";
    } catch (const errors::Raise& e) {
        EXPECT_EQ(e.class_name(), "Error");
    }
    bool other = true;
    std::thread([&] { other = m.try_lock(); }).join();
    EXPECT_FALSE(other);
    m.unlock();
    std::thread([&] {
        other = m.try_lock();
        if (other) m.unlock();
    }).join();
    EXPECT_TRUE(other);
}

// Threads that contend for one record lock wait their turn: never two
// inside at once, no entry lost, every waiter woken.
TEST(DbRecords, RecordMutexLetsContendingThreadsInOneAtATime) {
    db::RecordMutex m;
    constexpr int THREADS = 4, ROUNDS = 20000;
    int inside = 0, most = 0;
    int64_t total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; i++) {
                std::lock_guard<db::RecordMutex> g(m);
                most = std::max(most, ++inside);
                total++;
                if (i % 64 == 0) std::this_thread::yield();  // holds it while others queue
                inside--;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, int64_t{THREADS} * ROUNDS);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// The first thread to take a record lock takes it after that without a
// locked instruction; a second thread arriving at any moment of that
// thread's own takes ends the favour and still never finds the first
// inside. Many fresh locks, the second thread starting each time at a
// different point of the first's loop.
TEST(DbRecords, RecordMutexStaysExclusiveWhenASecondThreadArrivesAtTheFavouredOne) {
    constexpr int LOCKS = 100, OWN = 20000, OTHER = 2000;
    for (int k = 0; k < LOCKS; k++) {
        auto m = std::make_unique<db::RecordMutex>();
        m->lock();  // this thread is favoured from here on
        m->unlock();
        std::atomic<int> inside{0};  // real stores the compiler cannot fold
        int most = 0;
        int64_t total = 0;
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < OTHER; i++) {
                std::lock_guard<db::RecordMutex> g(*m);
                most = std::max(most, inside.fetch_add(1, std::memory_order_relaxed) + 1);
                total++;
                inside.fetch_sub(1, std::memory_order_relaxed);
            }
        });
        for (int i = 0; i < OWN; i++) {
            if (i == (k * 97) % OWN) go.store(true, std::memory_order_release);
            std::lock_guard<db::RecordMutex> g(*m);
            most = std::max(most, inside.fetch_add(1, std::memory_order_relaxed) + 1);
            total++;
            // Now and then a hold longer than the other thread's revocation
            // (a system call), so that it arrives while this one is inside.
            for (int spin = 0; spin < (i % 64 == 0 ? 20000 : 20); spin++) asm volatile("" ::: "memory");
            inside.fetch_sub(1, std::memory_order_relaxed);
        }
        go.store(true, std::memory_order_release);
        other.join();
        ASSERT_EQ(most, 1) << "lock " << k;
        ASSERT_EQ(total, OWN + OTHER) << "lock " << k;
        // Both ways in still refuse a thread that holds it.
        EXPECT_TRUE(m->try_lock());
        EXPECT_FALSE(m->try_lock());
        m->unlock();
    }
}

TEST(DbRecords, DebugDumpParamsWritesToStandardOutput) {
    Pval pdo = db::create(value::from_str("sqlite::memory:"), value::absent(), value::absent(), value::absent());
    Pval s = db::call_method(pdo, "prepare", std::vector<Pval>{value::from_str("SELECT ?, :a")}.data(), 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fflush(stdout);
    int saved = ::dup(1);
    ::dup2(fds[1], 1);
    Pval r = db::call_method(s, "debugDumpParams", nullptr, 0);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "SQL: [12] SELECT ?, :a\nParams:  2\n");
    EXPECT_EQ(type_code(r), TAVUN_T_NULL);
}

// A statement waiting for its finalizer counts the bytes it still holds:
// the values bound to it, the names of its bound parameters and columns,
// its columns' names and types, and its last error's texts.
TEST(DbRecords, APendingStatementCountsTheBytesItHolds) {
    Pval pdo = db::create(value::from_str("sqlite::memory:"), value::absent(), value::absent(), value::absent());
    const std::string column(20000, 'c');
    Pval s = db::call_method(pdo, "prepare", std::vector<Pval>{value::from_str("SELECT ? AS " + column)}.data(), 1);
    const uint64_t id = s.payload;
    std::shared_ptr<db::PdoStmt> rec = db::statement_by_id(id);
    ASSERT_TRUE(rec);
    const db::TableOps ops = db::table_ops();
    ASSERT_TRUE(ops.account);
    const uint64_t before = ops.account(db::RETIRED_STATEMENT, rec);
    EXPECT_GE(before, column.size());
    const std::string value(300000, 'v');
    Pval args[2] = {value::integer(1), value::from_str(value)};
    db::call_method(s, "bindValue", args, 2);
    const uint64_t bound = ops.account(db::RETIRED_STATEMENT, rec);
    EXPECT_GE(bound, before + value.size());
}

}  // namespace
