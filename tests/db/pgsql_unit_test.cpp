// The PostgreSQL driver's parts that need no server: the DSN, placeholder
// rewriting, quoting, ErrorResponse texts with their position excerpt, the
// row and tag decoders, the message framing over bytes in memory, and the
// mock on SQLite with its rewrite (each rewrite also run by the sqlite3
// shell, which must accept it and keep the stored strings).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "db/pgsql.h"
#include "db/script.h"
#include "gcheap/heap_fixture.h"
#include "support/oracle_process.h"

using namespace tavun;
using db::DbError;
using db::DbValue;
using db::Err;
using namespace db::pgsql;
using oracle::I;
using oracle::M;
using oracle::N;
using oracle::S;

namespace {

// The braces pick the constructor that takes a list of characters, so zero bytes stay in the
// string: be32(258) is the four bytes 0, 0, 1, 2, high byte first as the PostgreSQL protocol sends
// integers.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// The length field counts its own four bytes but not the type byte in front. An empty body
// therefore announces 4 and takes five bytes in all, as the Sync message msg('S', "") does.
std::string msg(char type, const std::string& body) { return std::string(1, type) + be32(body.size() + 4) + body; }

// ---- DSN ---------------------------------------------------------------------------

TEST(PgsqlDsn, KeysValuesAndErrors) {
    // The same c goes through the parses below on purpose: a field that parse_dsn did not reset
    // would carry over from the DSN before and show up in the checks on defaults.
    PgsqlConfig c;
    // A false Err means success. The DSN mixes the accepted spellings: an upper-case key, a port
    // with a plus sign, a quoted value with a blank and an escaped quote in it, and both blanks
    // and a semicolon between pairs.
    ASSERT_FALSE(parse_dsn("host=db.example PORT=+6543 dbname=shop user=u password='a\\' b' sslmode=require "
                           "connect_timeout=1 application_name=app ;options=x",
                           "", "", c));
    EXPECT_EQ(c.host, "db.example");
    EXPECT_EQ(c.port, 6543);
    EXPECT_EQ(c.dbname, "shop");
    EXPECT_EQ(c.user, "u");
    EXPECT_EQ(c.password, "a' b");
    EXPECT_EQ(c.sslmode, "require");
    // The DSN asks for 1 and gets 2: a positive timeout below two seconds is raised to two.
    EXPECT_EQ(c.connect_timeout, 2);
    EXPECT_EQ(c.application_name, "app");

    // Defaults; the constructor's user replaces the DSN's and names the
    // database when none is given; hostaddr writes the host too.
    ASSERT_FALSE(parse_dsn("user=dsnuser;hostaddr=10.0.0.1", "ctor", "pw", c));
    EXPECT_EQ(c.host, "10.0.0.1");
    // The previous DSN set port 6543 and sslmode require, so 5432 here and "prefer" below show
    // that a parse starts again from the defaults.
    EXPECT_EQ(c.port, 5432);
    EXPECT_EQ(c.user, "ctor");
    EXPECT_EQ(c.password, "pw");
    EXPECT_EQ(c.dbname, "ctor");
    EXPECT_EQ(c.sslmode, "prefer");
    EXPECT_FALSE(c.connect_timeout);

    // A timeout of zero, one that is no number and an empty one parse without error and leave
    // connect_timeout unset, unlike a bad port, which is refused in the table below.
    for (const char* t : {"connect_timeout=0", "connect_timeout=abc", "connect_timeout="}) {
        ASSERT_FALSE(parse_dsn(t, "", "", c)) << t;
        EXPECT_FALSE(c.connect_timeout) << t;
    }
    // Unicode white space separates too; "=" may sit inside a value.
    ASSERT_FALSE(parse_dsn("host\xE3\x80\x80=\xC2\xA0x=y", "", "", c));
    // The DSN has U+3000 before the first "=" and U+00A0 after it. Both are dropped as blanks
    // around the sign, and only that first "=" splits key from value, which leaves "x=y".
    EXPECT_EQ(c.host, "x=y");

    struct Bad {
        const char* dsn;
        const char* message;
    };
    // Messages quote an option name in lower case ("Colour" comes back as "colour") but a value as
    // it was written, and sslmode values are matched with their case. 65536 is the first number
    // past the 16-bit port range. A word without "=" is reported as an invalid option even when,
    // like host, it is a known key.
    const Bad bad[] = {
        {"port=", "invalid port number: \"\""},
        {"port=-1", "invalid port number: \"-1\""},
        {"port=65536", "invalid port number: \"65536\""},
        {"sslmode=Require", "invalid sslmode value: \"Require\""},
        {"Colour=red", "invalid connection option \"colour\""},
        {"host", "invalid connection option \"host\""},
        {"=x", "invalid connection option \"\""},
    };
    for (const Bad& b : bad) {
        Err e = parse_dsn(b.dsn, "", "", c);
        ASSERT_TRUE(e) << b.dsn;
        EXPECT_EQ(e->message, b.message) << b.dsn;
        // A DSN mistake carries the same SQLSTATE and driver code as a failed connection, so
        // callers handle both in one way.
        EXPECT_EQ(e->sqlstate, "08006");
        EXPECT_EQ(e->code, 7);
    }
}

// ---- placeholders ----------------------------------------------------------------------

TEST(PgsqlPlaceholders, RewriteTable) {
    // The count is that of distinct parameters, not of marks in the text: ":a, :b, :a" has three
    // marks but needs two values, since the repeated name reuses $1.
    struct Case {
        const char* written;
        const char* sent;
        uint64_t count;
    };
    const Case cases[] = {
        {"SELECT ?, ?", "SELECT $1, $2", 2},
        {"SELECT :a, :b, :a", "SELECT $1, $2, $1", 2},
        {"SELECT a::int", "SELECT a::int", 0},
        {"SELECT a ?? b", "SELECT a ? b", 0},
        {"SELECT '?', \"?\", $$?$$, $x$ ? $x$ -- ?", "SELECT '?', \"?\", $$?$$, $x$ ? $x$ -- ?", 0},
        {"SELECT /* a /* ? */ ? */ 1", "SELECT /* a /* ? */ ? */ 1", 0},
        {"SELECT $1", "SELECT $1", 0},
        {"SELECT E'\\'?', e'?''?' , ?", "SELECT E'\\'?', e'?''?' , $1", 1},
        {"SELECT x'?' || ?", "SELECT x'?' || $1", 1},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
        {"SELECT $a ?", "SELECT $a $1", 1},
        {"SELECT 'open ?", "SELECT 'open ?", 0},
        {"SELECT :_x1 -- :y\n, :z", "SELECT $1 -- :y\n, $2", 2},
    };
    for (const Case& c : cases) {
        Rewritten r;
        ASSERT_FALSE(rewrite_placeholders(c.written, r)) << c.written;
        EXPECT_EQ(r.sql, c.sent) << c.written;
        EXPECT_EQ(r.param_count, c.count) << c.written;
    }
    Rewritten r;
    // One statement may use names or question marks, not both. The failure has a SQLSTATE but no
    // driver code, as no server was involved.
    Err e = rewrite_placeholders("SELECT :a, ?", r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sqlstate, "HY093");
    EXPECT_FALSE(e->code);
    EXPECT_EQ(e->message, "mixed named and positional parameters");
}

TEST(PgsqlPlaceholders, NamesAndBinding) {
    Rewritten r;
    ASSERT_FALSE(rewrite_placeholders("SELECT :a, :b, :a", r));
    // The statement is built on a null pointer, so the lookups and binds in this test have to work
    // from the rewritten text alone.
    PgsqlStatement st(nullptr, r);
    EXPECT_EQ(st.param_count(), 2u);
    // Leading colons are dropped before the lookup, so "::b", ":b" and "b" name the same
    // parameter. The result is an index from 1, in order of first appearance; an unknown name
    // gives an empty result.
    EXPECT_EQ(st.param_index("::b"), 2u);
    EXPECT_EQ(st.param_index("a"), 1u);
    EXPECT_FALSE(st.param_index(":c"));
    EXPECT_EQ(st.param_name(1), "a");
    EXPECT_FALSE(st.param_name(3));
    EXPECT_FALSE(st.bind(2, DbValue::integer(1)));
    // Two parameters make 1 and 2 the valid slots; 0 and 3 are the values just outside on either
    // side.
    for (uint64_t bad : {0u, 3u}) {
        Err e = st.bind(bad, DbValue::integer(1));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "parameter was not defined");
        EXPECT_EQ(e->sqlstate, "HY093");
    }
}

// One execution's bytes: an unbound slot goes as NULL, a blob in binary.
TEST(PgsqlPlaceholders, ExecutionRequestBytes) {
    std::string out;
    ASSERT_FALSE(execution_request("SELECT $1, $2, $3, $4, $5",
                                   {DbValue::boolean(true), std::nullopt, DbValue::blob(std::string("\0\1", 2)),
                                    DbValue::real(0.1), DbValue::integer(-7)},
                                   out));
    // The text needs its length given, as a plain literal would end at the first zero byte: one
    // byte for the empty statement name, 25 of SQL and one terminator make 27. The be16(0) says
    // that no parameter types are declared, which leaves them to the server.
    std::string parse = msg('P', std::string("\0SELECT $1, $2, $3, $4, $5\0", 27) + be16(0));
    // After the empty portal and statement names come five format codes, of which only the blob's
    // is 1 for binary. Then come five values, each behind its length, where 0xFFFFFFFF marks NULL
    // and no bytes follow. The last be16(0) asks for the result columns in text form, which is
    // what the row decoders expect.
    std::string bind = msg('B', std::string(2, '\0') + be16(5) + be16(0) + be16(0) + be16(1) + be16(0) + be16(0) +
                                    be16(5) + be32(1) + "t" + be32(0xFFFFFFFF) + be32(2) + std::string("\0\1", 2) +
                                    be32(3) + "0.1" + be32(2) + "-7" + be16(0));
    // Describe names the unnamed portal, Execute's zero sets no row limit, and Sync makes the
    // server answer with ReadyForQuery, the message that ends an exchange.
    std::string rest = msg('D', std::string("P\0", 2)) + msg('E', std::string(1, '\0') + be32(0)) + msg('S', "");
    EXPECT_EQ(out, parse + bind + rest);
    // The SQL travels as a zero-terminated string, so a zero byte inside it would cut the
    // statement short and shift what follows. The request is refused instead.
    Err e = execution_request(std::string("SELECT 1\0 x", 11), {}, out);
    ASSERT_TRUE(e);
}

// ---- quoting ------------------------------------------------------------------------------

TEST(PgsqlQuote, StandardStringsOnAndOff) {
    // The flag says whether the server's standard_conforming_strings is on. When it is, a
    // backslash is an ordinary character and only quotes are doubled.
    EXPECT_EQ(quote_literal("it's", true), "'it''s'");
    EXPECT_EQ(quote_literal("a\\b", true), "'a\\b'");
    // With the setting off, backslashes are doubled as well and the literal gets an E prefix, so
    // its meaning does not depend on the setting. The prefix is there even for an empty string.
    EXPECT_EQ(quote_literal("a\\'b", false), "E'a\\\\''b'");
    EXPECT_EQ(quote_literal("", false), "E''");
    // Text ends at its first zero byte: of the eleven bytes given, only "ab" reaches the literal,
    // and the quote behind the zero does not.
    EXPECT_EQ(quote_literal(std::string("ab\0' OR 1=1", 11), true), "'ab'");
}

// ---- ErrorResponse -----------------------------------------------------------------------

std::string fields(std::initializer_list<std::pair<char, std::string>> f) {
    // Each field is a type byte, its text and a zero byte; one more zero ends the list. Fields may
    // repeat, which the tests use to see which one wins.
    std::string out;
    for (const auto& [t, v] : f) out += std::string(1, t) + v + '\0';
    return out + '\0';
}

TEST(PgsqlErrors, MessageAndExcerpt) {
    // The worked example: 14 characters, position 10.
    DbError e = error_from_fields(fields({{'S', "ERROR"}, {'C', "42601"}, {'M', "syntax error"}, {'P', "10"}}),
                                  "SELECT 1 FRM x");
    EXPECT_EQ(e.message, "ERROR:  syntax error\nLINE 1: SELECT 1 FRM x\n" + std::string(17, ' ') + "^");
    EXPECT_EQ(e.sqlstate, "42601");
    EXPECT_EQ(e.code, 7);

    // The line has 7 + 80 + 7 = 94 characters, more than the 60 that an excerpt shows, so it has
    // to be cut on at least one side.
    const std::string long_line = "SELECT " + std::string(80, 'a') + " FROM t";
    struct Case {
        std::string sql, position, excerpt;
    };
    // Position 70 is index 69. The window starts at 19, so the character is 50 into it, and the
    // leading dots add 3: hence 53 after the prefix. The window ends at 79, short of 94, so dots
    // follow on the right too. In the two-line case, position 11 is index 10, one past the tab
    // that opens the second line, so the caret needs 8 + 1 blanks.
    const Case cases[] = {
        // the second line, a tab turned into a blank
        {"SELECT 1\n\tFRM x", "11", "LINE 2:  FRM x\n" + std::string(9, ' ') + "^"},
        // a long line, the caret far in: cut on the left (and right)
        {long_line, "70", "LINE 1: ..." + long_line.substr(19, 60) + "...\n" + std::string(8 + 53, ' ') + "^"},
        // a long line, the caret near the start: cut on the right
        {long_line, "3", "LINE 1: " + long_line.substr(0, 60) + "...\n" + std::string(8 + 2, ' ') + "^"},
        // a position past the end is capped; a position 0 is the start
        {"SELECT", "+99", "LINE 1: SELECT\n" + std::string(8 + 6, ' ') + "^"},
        {"SELECT", "0", "LINE 1: SELECT\n" + std::string(8, ' ') + "^"},
        // characters, not bytes
        {"SELECT 'é' x", "12", "LINE 1: SELECT 'é' x\n" + std::string(8 + 11, ' ') + "^"},
    };
    for (const Case& c : cases) {
        DbError d = error_from_fields(fields({{'S', "ERROR"}, {'M', "m"}, {'P', c.position}}), c.sql);
        EXPECT_EQ(d.message, "ERROR:  m\n" + c.excerpt) << c.sql << " @" << c.position;
    }

    // Missing or odd fields do not fail the parse: without a severity the text says ERROR, without
    // a code the SQLSTATE is HY000, the first of two messages is kept, and a position that is no
    // number simply yields no excerpt.
    DbError full = error_from_fields(fields({{'M', "first"}, {'M', "second"}, {'D', "detail"}, {'H', "hint"},
                                             {'W', "context"}, {'P', "x"}}),
                                     "SELECT 1");
    EXPECT_EQ(full.message, "ERROR:  first\nDETAIL:  detail\nHINT:  hint\nCONTEXT:  context");
    EXPECT_EQ(full.sqlstate, "HY000");
    // No SQL text, no excerpt; an unterminated body ends at its end.
    EXPECT_EQ(error_from_fields(std::string("SFATAL\0Mcut", 11), std::nullopt).message, "FATAL:  cut");
    EXPECT_EQ(error_from_fields(fields({{'M', "m"}, {'P', "3"}}), std::nullopt).message, "ERROR:  m");
}

// ---- decoders -------------------------------------------------------------------------------

std::string column(const std::string& name, uint32_t oid) {
    // After the name come 18 bytes of fixed layout: table, column number, type, type size,
    // modifier and format. Only the type varies between tests; the format 0 means text.
    return name + '\0' + be32(0) + be16(0) + be32(oid) + be16(4) + be32(0xFFFFFFFF) + be16(0);
}
// Unlike a message's length, a cell's does not count its own four bytes.
std::string cell(const std::string& v) { return be32(v.size()) + v; }

TEST(PgsqlRows, TypedCells) {
    // The type decides how a cell's text is turned into a value. Types 20, 21, 23 and 26 become
    // integers, but "4x" is no number and stays a string. The 701 and 1700 cells stay strings,
    // which keeps the trailing zero of "2.50". The hex form with an odd digit at its end turns
    // that digit into a byte of its own.
    const std::pair<uint32_t, std::string> cols[] = {{23, "42"},   {701, "1.5"},         {1700, "2.50"},
                                                     {16, "f"},    {16, "t"},            {26, "16384"},
                                                     {20, "-9223372036854775808"},      {21, "+7"},
                                                     {23, "4x"},   {17, "\\x00ff4"},     {17, "a\\\\b\\101\\9"},
                                                     {114, "{}"}};
    // The counts are larger than the table: one extra column, z, whose cell is NULL, and one cell
    // more than there are columns. That last cell is still decoded, as a string.
    std::string desc = be16(std::size(cols) + 1), row = be16(std::size(cols) + 2);
    for (const auto& [oid, v] : cols) {
        desc += column("c", oid);
        row += cell(v);
    }
    desc += column("z", 23);
    row += be32(0xFFFFFFFF) + cell("beyond");
    std::vector<PgColumn> columns;
    ASSERT_FALSE(parse_row_description(desc, columns));
    ASSERT_EQ(columns.size(), std::size(cols) + 1);
    EXPECT_EQ(columns[0].type_size, 4);
    // The modifier was sent as 0xFFFFFFFF and has to be read as a signed number.
    EXPECT_EQ(columns[0].type_modifier, -1);
    db::Row out;
    ASSERT_FALSE(decode_data_row(row, columns, out));
    std::vector<std::string> dumped;
    // Dumps tell types apart and write strings as hex digits: the integer 42 is i42, while the
    // text 1.5 is s312e35. A cell decoded to the wrong type thus fails even when it would print
    // the same.
    for (const DbValue& v : out) dumped.push_back(oracle::typed_dump(v.to_pval()));
    const std::vector<std::string> expected = {
        "i42",      "s312e35", "s322e3530", "b0", "b1", "i16384", "i-9223372036854775808", "i7",
        "s3478",    "s00ff04", "s615c6241395c39" /* "a\b" "A" "\9" */, "s7b7d", "N", "s6265796f6e64"};
    // The escape form above: "\\\\" is one backslash, "\101" is "A", "\9"
    // is not octal and stays as it is.
    EXPECT_EQ(decode_bytea("a\\\\b\\101\\9"), "a\\bA\\9");
    // Characters that are no hex digits are skipped, so 41 and 42 remain and give "AB".
    EXPECT_EQ(decode_bytea("\\x41zz42"), "AB");
    EXPECT_EQ(decode_bytea(""), "");
    std::vector<std::string> want = expected;
    want[10] = oracle::typed_dump(value::from_str("a\\bA\\9"));
    EXPECT_EQ(dumped, want);
    // The fetch path's values, read straight from the body, are the same.
    std::vector<Pval> values;
    ASSERT_FALSE(data_row_values(row, columns, values));
    std::vector<std::string> direct;
    for (Pval v : values) direct.push_back(oracle::typed_dump(v));
    EXPECT_EQ(direct, want);

    // Bodies shorter than they announce are refused, never read past.
    for (const std::string& bad : {be16(2) + cell("1"), be16(1) + be32(10) + "abc", std::string("\0", 1)}) {
        // The three bodies announce two cells but hold one, announce ten bytes but hold three, and
        // are too short for the cell count itself. Both decoders have to notice each.
        Err e = decode_data_row(bad, columns, out);
        EXPECT_TRUE(e);
        EXPECT_TRUE(data_row_values(bad, columns, values));
    }
    // The first body has a name without its terminator; the next one ends 4 bytes into the 18 that
    // must follow the name.
    EXPECT_TRUE(parse_row_description(be16(1) + "name", columns));
    EXPECT_TRUE(parse_row_description(be16(1) + std::string("n\0", 2) + be32(0), columns));
}

TEST(PgsqlRows, TagsAndTypeNames) {
    const std::pair<const char*, int64_t> tags[] = {{"INSERT 0 3", 3}, {"UPDATE 2", 2}, {"SELECT 5", 5},
                                                    {"BEGIN", 0},      {"CREATE TABLE", 0}, {"DELETE x", 0}};
    // The count is the tag's last word when that is a number, so "INSERT 0 3" gives 3 and not 0. A
    // tag without one gives 0, not an error.
    for (const auto& [tag, n] : tags) EXPECT_EQ(tag_count(std::string(tag) + '\0'), n) << tag;
    EXPECT_EQ(type_name(3802), "jsonb");
    EXPECT_EQ(type_name(1184), "timestamptz");
    EXPECT_EQ(type_name(99999), "unknown");
}

// ---- framing over bytes in memory --------------------------------------------------------

class Bytes final : public Transport {
public:
    explicit Bytes(std::string in) : in_(std::move(in)) {}
    net::IoResult<size_t> read(char* buffer, size_t length) override {
        // Seven bytes at most per read means that headers and bodies arrive in pieces, so Wire has
        // to loop until it has what it needs. Once the input is used up n is 0, which stands for
        // the end of the stream.
        size_t n = std::min({length, in_.size() - at_, size_t{7}});  // small reads on purpose
        std::memcpy(buffer, in_.data() + at_, n);
        at_ += n;
        return n;
    }
    // Writes are accepted in full and dropped. The reply is fixed beforehand and does not depend
    // on what the driver sends.
    net::IoResult<size_t> write(const char*, size_t length) override { return length; }

private:
    std::string in_;
    size_t at_ = 0;
};

TEST(PgsqlWire, SimpleQueryExchange) {
    // Two statements: the rows of the second only; a notice and an unknown
    // message ignored; a ParameterStatus applied; the status kept.
    std::string in = msg('T', be16(1) + column("a", 23)) + msg('D', be16(1) + cell("1")) + msg('C', "SELECT 1\0") +
                     msg('N', "SNOTICE\0Mhi\0\0") + msg('T', be16(1) + column("b", 25)) +
                     msg('D', be16(1) + cell("x")) + msg('D', be16(1) + cell("y")) + msg('C', std::string("SELECT 2\0", 9)) +
                     msg('S', std::string("standard_conforming_strings\0off\0", 32)) + msg('?', "") + msg('Z', "T");
    Wire w(std::make_unique<Bytes>(in));
    QueryResult r;
    ASSERT_FALSE(w.simple_query("SELECT 1; SELECT 'x'", r));
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.columns.at(0).name, "b");
    // The rows stay as they came until fetched: the second decodes to "y".
    r.rows.pop_front();
    db::Row second;
    ASSERT_FALSE(decode_data_row(r.rows.front(), r.columns, second));
    EXPECT_EQ(second.at(0).bytes, "y");
    EXPECT_EQ(r.count, 2);
    // The transaction status is the single byte in ReadyForQuery; T means inside a transaction
    // block.
    EXPECT_EQ(w.status, 'T');
    EXPECT_FALSE(w.standard_strings);
    // The stream is over: a clean end of stream is a connection error.
    Err e = w.simple_query("SELECT 1", r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "server closed the connection unexpectedly (failed to fill whole buffer)");
    EXPECT_EQ(e->sqlstate, "08006");
}

// A transport that finds nothing more to read, once, after the first
// `pause` bytes (a server still producing the rows).
class PausingBytes final : public Transport {
public:
    PausingBytes(std::string in, size_t pause) : in_(std::move(in)), pause_(pause) {}
    net::IoResult<size_t> read(char* buffer, size_t length) override {
        size_t n = std::min(length, in_.size() - at_);
        // The read is clipped so that at_ stops exactly on pause_. would_wait compares for
        // equality, so a read that jumped past the mark would lose the pause.
        if (at_ < pause_) n = std::min(n, pause_ - at_);
        std::memcpy(buffer, in_.data() + at_, n);
        at_ += n;
        return n;
    }
    net::IoResult<size_t> write(const char*, size_t length) override { return length; }
    bool would_wait() override {
        // The answer is true once at most: SIZE_MAX moves the mark out of reach. A reader that
        // does not ask at the pause reads on past it, since read itself does not stop there.
        if (at_ != pause_) return false;
        pause_ = SIZE_MAX;
        return true;
    }

private:
    std::string in_;
    size_t at_ = 0, pause_;
};

// The prefix keeps the integer 7 ("i7") apart from the string "7" ("s7"). Other types all give
// "?", so this suits only the integer and text columns used below.
std::string shown(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_NULL: return "NULL";
        case TAVUN_T_INT: return "i" + std::to_string(value::int_of(v));
        case TAVUN_T_STRING: return "s" + std::string(value::string_bytes(v));
        default: return "?";
    }
}

// When the exchange asks for it, the rows held while the server is still
// producing more are made into values (one batch of 256 at the pause after
// 300 of 600 rows), kept through a collection by their list alone, and
// equal to the rows' own decode; a second statement's rows replace the
// first's and its values made ahead with them.
TEST(PgsqlWire, RowsAreMadeIntoValuesWhileTheReplyIsOnItsWay) {
    heapfix::Bound b;
    const std::string head = msg('T', be16(2) + column("i", 23) + column("name", 25));
    std::string rows;
    size_t pause = 0;
    for (int i = 0; i < 600; i++) {
        rows += msg('D', be16(2) + cell(std::to_string(i)) + cell("name" + std::to_string(i)));
        // The mark falls right after the 300th row's message. The head must be counted in, as the
        // pause is an offset into the whole stream.
        if (i == 299) pause = head.size() + rows.size();
    }
    const std::string done = msg('C', std::string("SELECT 600\0", 11));
    const std::string second =
        msg('T', be16(2) + column("j", 23) + column("w", 25)) + msg('D', be16(2) + cell("7") + cell("seven")) +
        msg('C', std::string("SELECT 1\0", 9));
    struct Case {
        bool asked, two;
        size_t ahead, rows;
    };
    // The columns of the table are: values asked for, a second statement present, rows expected
    // ahead and rows expected in the result. Of 300 rows held at the pause only one full batch of
    // 256 is converted. With a second statement both the rows and the values ahead belong to the
    // first one and must be gone, leaving one row and none ahead.
    for (const Case& k : {Case{true, false, 256, 600}, Case{false, false, 0, 600}, Case{true, true, 0, 1}}) {
        SCOPED_TRACE(std::to_string(k.asked) + std::to_string(k.two));
        Wire w(std::make_unique<PausingBytes>(head + rows + done + (k.two ? second : "") + msg('Z', "I"), pause));
        QueryResult r;
        ASSERT_FALSE(w.exchange("", "SELECT", r, k.asked));
        ASSERT_EQ(r.rows.size(), k.rows);
        EXPECT_EQ(r.ahead.rows, k.ahead);
        heapfix::Rooted keep(1);
        // The list must be rooted before the collection, as it is the only thing that keeps the
        // values made ahead alive.
        keep[0] = r.ahead.list;
        b.collect();
        std::vector<Pval> got, want;
        for (size_t i = 0; i < k.rows; i++) {
            // front fills got while values made ahead remain. In the first case that covers rows 0
            // to 255; rows 256 to 599 are then decoded from their bytes here.
            if (!r.ahead.front(got)) {
                ASSERT_FALSE(data_row_values(r.rows.front(), r.columns, got));
            }
            ASSERT_FALSE(data_row_values(r.rows.front(), r.columns, want));
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(shown(got[0]), k.two ? "i7" : "i" + std::to_string(i));
            for (size_t c = 0; c < 2; c++) EXPECT_EQ(shown(got[c]), shown(want[c])) << i << " " << c;
            r.rows.pop_front();
            // Rows and values ahead are two queues over the same rows and must be popped together,
            // or the next front would belong to another row. The pop also happens when nothing is
            // left ahead, which has to do no harm.
            r.ahead.pop();
        }
        EXPECT_EQ(type_code(r.ahead.list), TAVUN_T_NULL) << "the list goes with its last row";
    }
}

TEST(PgsqlWire, ErrorsAndCaps) {
    // The first error is kept; later rows are not processed; the exchange
    // still ends at ReadyForQuery.
    std::string in = msg('E', fields({{'S', "ERROR"}, {'C', "22012"}, {'M', "division by zero"}})) +
                     msg('E', fields({{'M', "second"}})) + msg('D', be16(1) + cell("1")) + msg('Z', "E");
    Wire w(std::make_unique<Bytes>(in));
    QueryResult r;
    Err e = w.simple_query("SELECT 1/0", r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "ERROR:  division by zero");
    EXPECT_EQ(e->sqlstate, "22012");
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(w.status, 'E');

    // An announced length over the cap is refused before anything is read,
    // and the stream stays refused.
    Wire big(std::make_unique<Bytes>(std::string("D") + be32(0x7FFFFFFF) + "xx"));
    Message m;
    e = big.read_message(m);
    ASSERT_TRUE(e);
    EXPECT_NE(e->message.find("too long"), std::string::npos) << e->message;
    // The refusal lasts: after a bad length nobody knows where the next message starts, so reading
    // on would take body bytes for headers.
    EXPECT_TRUE(big.read_message(m));
    Wire small(std::make_unique<Bytes>(msg('S', std::string(2000, 'x'))));
    // A caller may pass a smaller cap for one read; this body of 2000 bytes is over the 1000
    // allowed here.
    EXPECT_TRUE(small.read_message(m, 1000));
    // A length below 4 reads as an empty body.
    Wire tiny(std::make_unique<Bytes>(std::string("Z") + be32(2) + msg('Z', "I")));
    ASSERT_FALSE(tiny.read_message(m));
    EXPECT_EQ(m.type, 'Z');
    EXPECT_EQ(m.body, "");
}

// ---- the mock ----------------------------------------------------------------------------------

bool have_sqlite3() { return net_test::have_program("sqlite3"); }

// The SQL run through the sqlite3 shell; its output, or an error line.
std::string sqlite3_shell(const std::string& sql) {
    // mkstemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/tavun-mock-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp";
    ::write(fd, sql.data(), sql.size());
    ::close(fd);
    // The SQL goes in through a file, so its quotes and newlines never meet the shell's own
    // parsing. Error output is merged in, which makes a rejected statement show up as a difference
    // in the caller's comparison.
    std::string cmd = std::string("sqlite3 :memory: < ") + path + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    ::unlink(path);
    return out;
}

TEST(PgsqlMock, RewriteTableRunBySqlite) {
    if (!have_sqlite3()) {
        // On a machine with CI set, a missing program is a failure, so the check cannot drop out
        // unnoticed; elsewhere the test is skipped.
        if (std::getenv("CI")) FAIL() << "sqlite3 is not installed";
        GTEST_SKIP() << "sqlite3 is not installed";
    }
    struct Case {
        const char* written;  // a CREATE TABLE's column list
        const char* run;
    };
    // A serial type with PRIMARY KEY becomes the one form in which SQLite allows AUTOINCREMENT; a
    // serial type alone becomes plain INTEGER. The word counts only where a column's type stands:
    // as a column name, as part of a longer name, in a string or in a comment it stays. The
    // newline in the last case ends its comment, or the closing parenthesis added below would be
    // swallowed.
    const Case cases[] = {
        {"id SERIAL PRIMARY KEY, v TEXT", "id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT"},
        {"id BIGSERIAL PRIMARY KEY, v TEXT", "id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT"},
        {"id bigserial primary key, v TEXT", "id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT"},
        {"id Serial\n  Primary   Key, v TEXT", "id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT"},
        {"id BIGSERIAL, n serial, v TEXT", "id INTEGER, n INTEGER, v TEXT"},
        {"serial_no TEXT, v TEXT", "serial_no TEXT, v TEXT"},
        {"serial TEXT, v TEXT", "serial TEXT, v TEXT"},
        {"\"id\" smallserial, v TEXT DEFAULT 'SERIAL PRIMARY KEY'", "\"id\" INTEGER, v TEXT DEFAULT 'SERIAL PRIMARY KEY'"},
        {"id INTEGER, created TEXT DEFAULT CURRENT_TIMESTAMP, v TEXT",
         "id INTEGER, created TEXT DEFAULT CURRENT_TIMESTAMP, v TEXT"},
        {"id INTEGER /* serial */, v TEXT -- ILIKE\n", "id INTEGER /* serial */, v TEXT -- ILIKE\n"},
    };
    for (const Case& c : cases) {
        std::string create = std::string("CREATE TABLE t (") + c.written + ")";
        std::string run = mock_rewrite(create);
        EXPECT_EQ(run, std::string("CREATE TABLE t (") + c.run + ")") << c.written;
        // SQLite accepts it, and a row stored through it keeps its text.
        std::string out = sqlite3_shell(run + ";\nINSERT INTO t(v) VALUES ('SERIAL ILIKE');\nSELECT v FROM t;\n");
        EXPECT_EQ(out, "SERIAL ILIKE\n") << run;
    }
    // ILIKE can become LIKE because SQLite's LIKE ignores the case of ASCII letters by default. In
    // the last entry the same word is a table name and then a type, and only the second is
    // replaced.
    const std::pair<const char*, const char*> queries[] = {
        {"SELECT v FROM t WHERE v ILIKE 'a%'", "SELECT v FROM t WHERE v LIKE 'a%'"},
        {"SELECT v FROM t WHERE v not ilike 'A%'", "SELECT v FROM t WHERE v not LIKE 'A%'"},
        {"SELECT 'ILIKE', \"serial\" FROM serial", "SELECT 'ILIKE', \"serial\" FROM serial"},
        {"SELECT CURRENT_TIMESTAMP", "SELECT CURRENT_TIMESTAMP"},
        {"ALTER TABLE serial ADD COLUMN n SERIAL", "ALTER TABLE serial ADD COLUMN n INTEGER"},
    };
    for (const auto& [written, run] : queries) EXPECT_EQ(mock_rewrite(written), run) << written;
    std::string out = sqlite3_shell("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('abc'), ('xyz');\n" +
                                    mock_rewrite("SELECT v FROM t WHERE v ILIKE 'A%';") + "\n");
    EXPECT_EQ(out, "abc\n");
}

TEST(PgsqlMock, ConnectionsThroughPdo) {
    using dbscript::Step;
    // A step gives the name for its result, the object it runs on, the method and the arguments,
    // and each yields one output line. Later steps use the objects by those names, so the order
    // matters.
    auto lines = dbscript::run_native({
        {"a", "new PDO", "", {S("pgsql:host=mock;dbname=x")}},
        {"b", "new PDO", "", {S("pgsql:host=:memory:")}},
        {"r", "a", "exec", {S("CREATE TABLE t (id BIGSERIAL PRIMARY KEY, name TEXT, at TEXT DEFAULT CURRENT_TIMESTAMP)")}},
        {"r", "a", "exec", {S("INSERT INTO t(name) VALUES ('Ann'), ('bob')")}},
        {"r", "a", "lastInsertId", {S("t_id_seq")}},
        {"s", "a", "prepare", {S("SELECT id, name FROM t WHERE name ILIKE ? ORDER BY id")}},
        {"r", "s", "execute", {M({{I(0), S("B%")}})}},
        {"r", "s", "fetchAll", {I(2)}},
        {"r", "b", "query", {S("SELECT count(*) FROM t")}},
        {"r", "a", "getAttribute", {I(4)}},
        {"r", "a", "getAttribute", {I(16)}},
        {"r", "a", "quote", {S("it's")}},
        {"r", "a", "beginTransaction", {}},
        {"r", "a", "inTransaction", {}},
        {"r", "a", "rollBack", {}},
        {"c", "new PDO", "", {S("pgsql:host=mock;colour=red")}},
        {"d", "new PDO", "", {S("pgsql:host=MOCK;port=1;connect_timeout=1")}},
    });
    // Connections a and b have separate databases: the table made through a is unknown to b, hence
    // the "no such table" error. lastInsertId returns the second row's id although it is passed a
    // sequence name, and the bound pattern "B%" finds "bob" through the rewritten ILIKE.
    const std::vector<std::string> expected = {
        "R HPDO",
        "R HPDO",
        "R i0",
        "R i2",
        "R s32",
        "R HPDOStatement",
        "R b1",
        "R a{i0=a{s6964=i2,s6e616d65=s626f62,},}",
        "E PDOException:SQLSTATE[HY000]: General error: 1 no such table: t:s4859303030",
        "R s31362e3020286d6f636b29",
        "R s706773716c",
        "R s27697427277327",
        "R b1",
        "R b1",
        "R b1",
        "E PDOException:SQLSTATE[08006] [7] invalid connection option \"colour\":i7",
    };
    // This must stop the test when it fails, as the loop and lines.back() rely on the size. The
    // one extra line is the last step's, whose text depends on the system's resolver and is
    // compared only up to the SQLSTATE and code.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(lines[i], expected[i]) << "step " << i;
    // MOCK in capitals is a host name to resolve.
    EXPECT_EQ(lines.back().rfind("E PDOException:SQLSTATE[08006] [7] ", 0), 0u) << lines.back();
}

}  // namespace
