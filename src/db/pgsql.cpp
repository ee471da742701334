// The PostgreSQL driver's query half: simple and extended exchanges, typed
// rows, placeholders, quoting, and the connection and statement operations.
// See pgsql.h.
#include "db/pgsql.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "gc/parked_call.h"
#include "support/work_count.h"
#include "value/convert.h"
#include "value/utf8.h"

namespace tavun::db::pgsql {

namespace {

// Reads through unsigned char because plain char may be signed, and a byte such as 0xFF would then
// sign-extend. The first byte is widened to uint32_t before the shift by 24, which would not fit a
// signed int. The caller must have checked that four bytes are there.
uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}
uint16_t be16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
// Writes the high byte first, as the protocol wants: 258 goes out as the bytes 1 and 2.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
void put32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
// Appends a message whose body the callback writes.
template <class F>
void message(std::string& out, char type, F&& body) {
    // The length counts itself and the body but not the type byte, so `at` is taken after the
    // type. Four zero bytes hold the place and are overwritten once the body's size is known. An
    // empty body, as in Sync, gives the length 4. The body must append to the same `out`.
    out += type;
    const size_t at = out.size();
    put32(out, 0);
    body();
    const uint32_t len = static_cast<uint32_t>(out.size() - at);
    for (int k = 0; k < 4; k++) out[at + k] = static_cast<char>(len >> (24 - 8 * k));
}

DbError malformed(std::string_view what) {
    return DbError::make("HY000", 7, "malformed " + std::string(what) + " message from the server");
}

bool ident_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- messages -------------------------------------------------------------------------

Err parse_row_description(std::string_view body, std::vector<PgColumn>& out) {
    // Each column is a NUL-ended name followed by 18 fixed bytes, of which the type OID (offset
    // 6), size (10) and modifier (12) are kept. The size and modifier are signed, since the server
    // sends negative values there, such as -1 for no modifier.
    out.clear();
    if (body.size() < 2) return malformed("RowDescription");
    const uint16_t n = be16(body.data());
    size_t i = 2;
    // The smallest column takes 19 bytes, an empty name's NUL plus 18, so the reserve is bounded
    // by what the body can hold. A 21-byte body that claims 65535 columns reserves room for 2.
    out.reserve(std::min<size_t>(n, body.size() / 19 + 1));
    for (uint16_t k = 0; k < n; k++) {
        size_t nul = body.find('\0', i);
        if (nul == std::string_view::npos || body.size() - nul - 1 < 18) return malformed("RowDescription");
        PgColumn c;
        c.name = value::utf8::lossy(body.substr(i, nul - i));
        const char* p = body.data() + nul + 1;
        c.type_oid = be32(p + 6);
        c.type_size = static_cast<int16_t>(be16(p + 10));
        c.type_modifier = static_cast<int32_t>(be32(p + 12));
        out.push_back(std::move(c));
        // Steps over the NUL and the 18 fixed bytes to the next name.
        i = nul + 19;
    }
    return {};
}

std::string decode_bytea(std::string_view t) {
    // Handles both text forms of bytea. The hex form starts with \x, so \x4869 gives "Hi";
    // otherwise the text is read as the escape form, where a doubled backslash is one backslash
    // and three octal digits are one byte.
    std::string out;
    if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
        out.reserve((t.size() - 2) / 2);
        for (size_t i = 2; i < t.size(); i += 2) {
            // A last digit without a partner becomes a byte of its own value, so \x4 gives the
            // byte 4. A pair with a character that is not hex adds nothing to the output.
            if (i + 1 == t.size()) {
                if (int d = hex(t[i]); d >= 0) out += static_cast<char>(d);
                break;
            }
            int hi = hex(t[i]), lo = hex(t[i + 1]);
            if (hi >= 0 && lo >= 0) out += static_cast<char>(hi * 16 + lo);
        }
        return out;
    }
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '7' && t[i + 2] >= '0' &&
                   t[i + 2] <= '7' && t[i + 3] >= '0' && t[i + 3] <= '7') {
            // \101 is 1*64 + 0*8 + 1 = 65, the letter A. The mask keeps one byte, since three
            // octal digits can reach 511.
            out += static_cast<char>(((t[i + 1] - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0')) & 0xFF);
            i += 3;
        } else {
            out += t[i];
        }
    }
    return out;
}

Err check_data_row(std::string_view body) {
    // Walks the cells without decoding them: a 16-bit cell count, then for each cell a 32-bit
    // length and that many bytes. `i` never passes the body's size, so the unsigned subtractions
    // below cannot wrap.
    if (body.size() < 2) return malformed("DataRow");
    const uint16_t n = be16(body.data());
    size_t i = 2;
    for (uint16_t k = 0; k < n; k++) {
        if (body.size() - i < 4) return malformed("DataRow");
        const int32_t len = static_cast<int32_t>(be32(body.data() + i));
        i += 4;
        // A negative length marks an SQL NULL and has no bytes after it.
        if (len < 0) continue;
        if (body.size() - i < static_cast<size_t>(len)) return malformed("DataRow");
        i += static_cast<size_t>(len);
    }
    return {};
}

Err decode_data_row(std::string_view body, const std::vector<PgColumn>& columns, Row& out) {
    // Checked whole first, so that the cells are sized by what the body
    // holds and a malformed row leaves nothing half decoded.
    if (Err e = check_data_row(body)) {
        out.clear();
        return e;
    }
    const uint16_t n = be16(body.data());
    support::work::add(support::work::DB_CELLS_DECODED, n);
    size_t i = 2;
    // The cells are reused when the caller passes the same Row again; each one is set in the loop
    // below, so no value of the former row stays behind.
    out.resize(n);
    for (uint16_t k = 0; k < n; k++) {
        const int32_t len = static_cast<int32_t>(be32(body.data() + i));
        i += 4;
        DbValue& cell = out[k];
        if (len < 0) {
            cell.set_null();
            continue;
        }
        std::string_view v = body.substr(i, static_cast<size_t>(len));
        i += static_cast<size_t>(len);
        // A row may hold more cells than the description has columns; those get type 0 and so stay
        // text.
        const uint32_t oid = k < columns.size() ? columns[k].type_oid : 0;
        // Values arrive in text form, because execution_request asks for no binary results. Only
        // bool, bytea and the integer types (int8, int2, int4, oid) get a tag of their own.
        // Floats, numerics and dates stay as the server wrote them, so numeric keeps its digits.
        // The same mapping stands in data_row_values and the two must stay in step, or a value's
        // type would depend on how the row is fetched.
        switch (oid) {
            case 16: cell = DbValue::boolean(v == "t"); break;
            case 17: cell.set_bytes(DbValue::Tag::Blob, decode_bytea(v)); break;
            case 20:
            case 21:
            case 23:
            case 26: {
                // ASCII digits and a sign only: a text that is not UTF-8 stays text.
                std::optional<int64_t> n64 = parse_int_text(v);
                if (n64) cell.set_int(*n64);
                else cell.set_bytes(DbValue::Tag::Text, v);
                break;
            }
            default: cell.set_bytes(DbValue::Tag::Text, v);
        }
    }
    return {};
}

Err data_row_values(std::string_view body, const std::vector<PgColumn>& columns, std::vector<Pval>& out) {
    // Checked as it is read, in one pass: a malformed row leaves no cells.
    if (body.size() < 2) {
        out.clear();
        return malformed("DataRow");
    }
    // Builds script values straight from the message, with no DbValue in between. read_results
    // uses it to make rows ahead of time and next_values to decode the front row on demand.
    const uint16_t n = be16(body.data());
    support::work::add(support::work::DB_CELLS_DECODED, n);
    size_t i = 2;
    out.resize(n);
    for (uint16_t k = 0; k < n; k++) {
        if (body.size() - i < 4) {
            out.clear();
            return malformed("DataRow");
        }
        const int32_t len = static_cast<int32_t>(be32(body.data() + i));
        i += 4;
        if (len < 0) {
            out[k] = value::null();
            continue;
        }
        if (body.size() - i < static_cast<size_t>(len)) {
            out.clear();
            return malformed("DataRow");
        }
        std::string_view v = body.substr(i, static_cast<size_t>(len));
        i += static_cast<size_t>(len);
        switch (k < columns.size() ? columns[k].type_oid : 0) {
            case 16: out[k] = value::boolean(v == "t"); break;
            case 17: out[k] = value::from_string(decode_bytea(v)); break;
            case 20:
            case 21:
            case 23:
            case 26: {
                // parse_int_text takes ASCII digits and a sign only, so a text
                // that is not UTF-8 stays text as in decode_data_row.
                std::optional<int64_t> n64 = parse_int_text(v);
                out[k] = n64 ? value::integer(*n64) : value::from_str(v);
                break;
            }
            default: out[k] = value::from_str(v);
        }
    }
    return {};
}

int64_t tag_count(std::string_view body) {
    // Takes the last word of the command tag: "INSERT 0 5" gives 5 and "SELECT 3" gives 3. A tag
    // that does not end in a number, such as "BEGIN", gives 0, as does a number too large for
    // int64_t.
    std::string tag = value::utf8::lossy(body.substr(0, body.find('\0')));
    size_t space = tag.rfind(' ');
    std::string_view word = space == std::string::npos ? std::string_view(tag) : std::string_view(tag).substr(space + 1);
    if (word.empty() || word[0] == '+') return 0;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    return ec == std::errc() && p == word.data() + word.size() ? n : 0;
}

std::string_view type_name(uint32_t oid) {
    // The native type name that execute() puts into a column's metadata. An OID without a row here
    // reads "unknown", which does not affect how its values are decoded.
    switch (oid) {
        case 16: return "bool";
        case 17: return "bytea";
        case 18: return "char";
        case 19: return "name";
        case 20: return "int8";
        case 21: return "int2";
        case 23: return "int4";
        case 25: return "text";
        case 26: return "oid";
        case 114: return "json";
        case 700: return "float4";
        case 701: return "float8";
        case 1042: return "bpchar";
        case 1043: return "varchar";
        case 1082: return "date";
        case 1083: return "time";
        case 1114: return "timestamp";
        case 1184: return "timestamptz";
        case 1186: return "interval";
        case 1700: return "numeric";
        case 2950: return "uuid";
        case 3802: return "jsonb";
        default: return "unknown";
    }
}

// ---- exchanges ------------------------------------------------------------------------

WireLock::WireLock(Wire& wire) : wire_(wire) {
    // A free mutex is taken directly; only a thread that has to wait goes through the collector's
    // parked_call, with the blocking lock() inside it.
    if (!wire.mu.try_lock()) gc::allocation::parked_call([&wire] { wire.mu.lock(); });
}

bool Wire::holds_message() const {
    // Tells whether a complete message is already buffered, so that reading it needs no socket.
    // The header is a type byte and a 32-bit length that counts itself but not the type, hence
    // `held - 1`. ReadyForQuery has length 5 and is whole once 6 bytes are held.
    const size_t held = end_ - start_;
    return held >= 5 && held - 1 >= be32(buffer_.data() + start_ + 1);
}

Err Wire::read_results(std::string_view sql, QueryResult& out, bool values_ahead) {
    // The first error in the reply. It does not end the loop: the server still sends messages up
    // to ReadyForQuery, and leaving them unread would make the next request read this one's
    // answers. Once it is set, later rows, counts and errors are passed over.
    Err kept;
    ReplyBudget budget;
    AheadMaker ahead(values_ahead);
    // One message record for the whole reply: each message is read into
    // the buffer of the one before, so a row's message allocates nothing.
    Message m;
    for (;;) {
        // While the server is still producing the rows, the rows held so
        // far are made into values (db/values_ahead.h).
        if (ahead.wants(out.rows) && !holds_message() && io_->would_wait()) {
            ahead.make(
                out.rows, out.ahead,
                [&](std::string_view row, std::vector<Pval>& cells) {
                    // True only for a row that decodes without error and has exactly one cell per
                    // described column.
                    return !data_row_values(row, out.columns, cells) && cells.size() == out.columns.size();
                },
                [&] { return io_->would_wait(); });
        }
        if (Err e = read_message(m, MESSAGE_CAP, budget.left())) {
            // A message too large for what is left of the budget drops the partial result as well,
            // as the two budget checks below do. After other read errors `out` keeps what had
            // arrived.
            if (e->message == result_too_large().message) out = QueryResult{};
            return e;
        }
        // Every message counts, the ones that keep nothing too (notices,
        // parameter reports), so that a reply without end is stopped.
        if (m.type != 'D' && !budget.take(64 + m.body.size())) {
            out = QueryResult{};
            broken_ = result_too_large().message;
            return result_too_large();
        }
        switch (m.type) {
            case 'T':
                // A simple query may hold several statements. Each new description drops the rows
                // before it, so the last result set is the one kept. The values made ahead belong
                // to those rows and must go with them, and the maker is started again on the
                // emptied list.
                if (!kept) {
                    out.rows.clear();
                    out.ahead = AheadValues{};
                    kept = parse_row_description(m.body, out.columns);
                    ahead.begin(out.rows);
                }
                break;
            case 'D':
                if (!kept) {
                    // Counted before the row is built; a reply past the
                    // budget gives the connection up, since its rest is
                    // never read.
                    if (!budget.take(m.body.size() + STORED_ROW_OVERHEAD)) {
                        out = QueryResult{};
                        broken_ = result_too_large().message;
                        return result_too_large();
                    }
                    // Kept as it came, checked now and decoded when fetched.
                    kept = check_data_row(m.body);
                    if (!kept) out.rows.push(m.body);
                }
                break;
            case 'C':
                // Each command's tag replaces the count of the one before, so after several
                // statements the last one's count stands.
                if (!kept) out.count = tag_count(m.body);
                break;
            case 'E':
                if (!kept) kept = error_from_fields(m.body, sql);
                break;
            case 'S': parameter_status(m.body); break;
            case 'G': {
                // A COPY from the client: refused, so the server ends the
                // command with an error and still reaches ReadyForQuery.
                std::string fail;
                message(fail, 'f', [&] { fail.append("COPY from the client is not supported", 38); });
                if (Err e = send(fail)) return e;
                break;
            }
            // ParseComplete: the server now holds the statement under the name sent. execute()
            // keeps the name only when this was seen.
            case '1': out.parsed = true; break;
            // ReadyForQuery ends every exchange and carries the transaction status that
            // in_transaction() reads. An empty body counts as idle.
            case 'Z': status = m.body.empty() ? 'I' : m.body[0]; return kept;
            default: break;
        }
    }
}

Err Wire::simple_query(std::string_view sql, QueryResult& out) {
    out = QueryResult{};
    // The text travels as a NUL-ended string, so a NUL inside it would end the statement early and
    // leave stray bytes in the message.
    if (sql.find('\0') != std::string_view::npos)
        return DbError::make("42601", 7, "ERROR:  the statement text holds a NUL byte");
    std::string q;
    message(q, 'Q', [&] {
        q += sql;
        q += '\0';
    });
    if (Err e = send(q)) return e;
    return read_results(sql, out);
}

// The counter belongs to the connection and only grows, so a name is not used twice on it. It has
// no lock of its own; execute() calls this while holding the WireLock.
std::string Wire::next_statement_name() { return "tavun_stmt_" + std::to_string(++statement_counter_); }

void Wire::close_later(std::string name) {
    // Guarded by a mutex of its own rather than the connection's, so a statement can be destroyed
    // while another thread is in the middle of an exchange, without waiting for its reply.
    std::lock_guard<std::mutex> g(closes_mu_);
    closes_.push_back(std::move(name));
}

void Wire::take_closes(std::string& out) {
    // Appends one Close message per queued name; the 'S' inside it selects a prepared statement
    // rather than a portal. No Sync is added, so the result must go in front of a request that
    // ends with one.
    std::lock_guard<std::mutex> g(closes_mu_);
    for (const std::string& name : closes_)
        message(out, 'C', [&] {
            out += 'S';
            out += name;
            out += '\0';
        });
    closes_.clear();
}

Err Wire::exchange(std::string_view request, std::string_view sql, QueryResult& out, bool values_ahead) {
    // `request` must end with a Sync, since read_results returns normally only at the
    // ReadyForQuery that answers it. `sql` is not sent from here; it goes along for building error
    // messages.
    out = QueryResult{};
    if (Err e = send(request)) return e;
    return read_results(sql, out, values_ahead);
}

Err execution_request(std::string_view sql, const std::vector<std::optional<DbValue>>& values, std::string& out,
                      std::string_view name, bool parse) {
    // Puts Parse (when asked), Bind, Describe, Execute and Sync into one buffer, so a whole
    // execution costs one round trip. On error `out` is left empty.
    out.clear();
    if (sql.find('\0') != std::string_view::npos)
        return DbError::make("42601", 7, "ERROR:  the statement text holds a NUL byte");
    // The protocol counts parameters in 16 bits.
    if (values.size() > 65535)
        return DbError::pdo("HY093", "more than 65535 parameters");
    if (parse)
        message(out, 'P', [&] {
            out += name;
            out += '\0';
            out += sql;
            out += '\0';
            // No parameter types are declared, so the server infers each one from the statement.
            put16(out, 0);
        });
    bool too_long = false;
    message(out, 'B', [&] {
        // The empty first string names the unnamed portal, which Describe and Execute below refer
        // to in the same way.
        out += '\0';
        out += name;
        out += '\0';
        put16(out, static_cast<uint16_t>(values.size()));
        // One format code per parameter: blobs go as raw bytes (1), which spares them escaping,
        // and the rest goes as text (0).
        for (const auto& v : values) put16(out, v && v->tag == DbValue::Tag::Blob ? 1 : 0);
        put16(out, static_cast<uint16_t>(values.size()));
        for (const auto& v : values) {
            // A parameter that was never bound is sent as NULL, the same as one bound to null. The
            // length 0xFFFFFFFF is -1 and no bytes follow it.
            if (!v || v->is_null()) {
                put32(out, 0xFFFFFFFFu);
                continue;
            }
            // Declared outside the switch because `bytes` may point into it until the append
            // below.
            std::string text;
            std::string_view bytes;
            switch (v->tag) {
                case DbValue::Tag::Bool: bytes = v->i ? "t" : "f"; break;
                case DbValue::Tag::Int: text = std::to_string(v->i); bytes = text; break;
                case DbValue::Tag::Float: text = value::format_php_float_repr(v->f); bytes = text; break;
                default: bytes = v->bytes;
            }
            if (bytes.size() > 0x7FFFFFFF) too_long = true;
            put32(out, static_cast<uint32_t>(bytes.size()));
            out += bytes;
        }
        // No result format codes, which means text for every column. decode_data_row and
        // data_row_values depend on this.
        put16(out, 0);
    });
    // Lengths are signed 32-bit numbers in the protocol. A value or request beyond that would
    // carry a wrong length and put the server out of step, so nothing is sent.
    if (too_long || out.size() > 0x7FFFFFFF) {
        out.clear();
        return DbError::make("54000", 7, "ERROR:  a parameter value is too long to send");
    }
    // Describing the portal brings the RowDescription before the rows; without it the rows would
    // have no column names or types.
    message(out, 'D', [&] {
        out += 'P';
        out += '\0';
    });
    message(out, 'E', [&] {
        out += '\0';
        // A row limit of 0 asks for all rows, so the portal is never left suspended.
        put32(out, 0);
    });
    // After an error the server skips messages up to the Sync and then sends ReadyForQuery, so the
    // exchange ends the same way whether it worked or not.
    message(out, 'S', [] {});
    return {};
}

// ---- placeholders and quoting -------------------------------------------------------

Err rewrite_placeholders(std::string_view s, Rewritten& out) {
    // Scans the text once, copying literals, quoted names, dollar quotes and comments untouched,
    // and numbers the placeholders outside them. "a = :x OR b = :y OR c = :x" becomes "a = $1 OR b
    // = $2 OR c = $1", with names x, y, parameters x, y, x and param_count 2. Each ? takes the
    // next number instead.
    out = Rewritten{};
    std::string& o = out.sql;
    o.reserve(s.size() + 8);
    uint64_t positional = 0;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const char c = s[i];
        // String literals and quoted identifiers. A doubled quote stays inside, as in 'it''s ?',
        // and an unclosed one runs to the end of the text, leaving the error to the server.
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (j < n) {
                if (s[j] == c) {
                    if (j + 1 < n && s[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    j++;
                    break;
                }
                j++;
            }
            o.append(s.substr(i, std::min(j, n) - i));
            i = std::min(j, n);
        } else if ((c == 'E' || c == 'e') && i + 1 < n && s[i + 1] == '\'' && (i == 0 || !ident_byte(s[i - 1]))) {
            // An E'' literal also reads backslash escapes, so the quote in E'it\'s ?' does not end
            // it. The E must not follow an identifier character, or the last letter of a word such
            // as date'...' would be taken for the prefix.
            size_t j = i + 2;
            while (j < n) {
                if (s[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (s[j] == '\'') {
                    if (j + 1 < n && s[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    j++;
                    break;
                }
                j++;
            }
            // A backslash as the last character moves `j` one past the end.
            j = std::min(j, n);
            o.append(s.substr(i, j - i));
            i = j;
        } else if (c == '$' && i + 1 < n && (s[i + 1] == '$' || ident_start(s[i + 1]))) {
            // Dollar quoting: the tag between the two signs may be empty, as in $$, and the body
            // ends only where the same tag comes again. A $ followed by a digit never gets here
            // and is copied as it is.
            size_t j = i + 1;
            while (j < n && ident_byte(s[j])) j++;
            if (j < n && s[j] == '$') {
                std::string_view tag = s.substr(i, j + 1 - i);
                size_t close = s.find(tag, j + 1);
                size_t end = close == std::string_view::npos ? n : close + tag.size();
                o.append(s.substr(i, end - i));
                i = end;
            } else {
                o += '$';
                i++;
            }
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            // The newline itself is not copied here; the next turn of the loop takes it as an
            // ordinary character.
            size_t end = s.find('\n', i);
            if (end == std::string_view::npos) end = n;
            o.append(s.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t j = i + 2;
            int depth = 1;
            while (j < n && depth > 0) {
                if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                    depth++;
                    j += 2;
                } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                    depth--;
                    j += 2;
                } else {
                    j++;
                }
            }
            o.append(s.substr(i, j - i));
            i = j;
        } else if (c == ':' && i + 1 < n && s[i + 1] == ':') {
            // Both colons of a cast are taken at once; otherwise the second one in x::int would
            // start a parameter named int.
            o += "::";
            i += 2;
        } else if (c == ':' && i + 1 < n && ident_start(s[i + 1])) {
            size_t j = i + 1;
            while (j < n && ident_byte(s[j])) j++;
            std::string name(s.substr(i + 1, j - i - 1));
            // Gives the number the name already has, or the next free one for a new name. Only a
            // new name joins `names`, which keeps names[number - 1] the name of $number.
            const uint64_t number = out.name_index.add(name, out.names.size() + 1);
            if (number == out.names.size() + 1) out.names.push_back(name);
            out.parameters.emplace_back(std::move(name));
            o += "$" + std::to_string(number);
            i = j;
        } else if (c == '?' && i + 1 < n && s[i + 1] == '?') {
            o += '?';
            i += 2;
        } else if (c == '?') {
            positional++;
            out.parameters.emplace_back(std::nullopt);
            o += "$" + std::to_string(positional);
            i++;
        } else {
            o += c;
            i++;
        }
    }
    // Both kinds number from $1, so in a mixed statement a ? and a name would share a number.
    if (positional > 0 && !out.names.empty()) {
        out = Rewritten{};
        return DbError::pdo("HY093", "mixed named and positional parameters");
    }
    out.param_count = out.names.empty() ? positional : out.names.size();
    return {};
}

std::string quote_literal(std::string_view text, bool standard_strings) {
    // A server string cannot hold a NUL, so the text ends at the first one. With standard strings
    // it's becomes 'it''s'; without them a\b becomes E'a\\b'.
    text = text.substr(0, text.find('\0'));
    std::string out;
    out.reserve(text.size() + 3);
    bool backslash = false;
    if (!standard_strings) {
        // With standard_conforming_strings off a plain literal reads
        // backslash escapes too; an E'' literal says so in every setting.
        out += 'E';
        backslash = true;
    }
    out += '\'';
    for (char c : text) {
        if (c == '\'') out += '\'';
        if (c == '\\' && backslash) out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// ---- statements -----------------------------------------------------------------------

PgsqlStatement::PgsqlStatement(WireRef wire, Rewritten rewritten)
    : wire_(std::move(wire)), sql_(std::move(rewritten)), bound_(sql_.param_count) {}

PgsqlStatement::~PgsqlStatement() {
    // `name_` is set only if the server confirmed the parse. The Close is queued and goes out with
    // the next execution on this connection, so the destructor does no network work.
    if (!name_.empty()) wire_->close_later(std::move(name_));
}

void PgsqlStatement::gc_account(Account& a) const {
    // first() lets an object reached by several paths be counted once. That matters for the wire,
    // which the connection and its statements share.
    if (!a.first(this)) return;
    a.add(sizeof(*this));
    if (a.first(wire_.get())) a.add(sizeof(Wire) + wire_->buffer_capacity() + wire_->server_version.capacity());
    a.add(sql_.sql.capacity() + request_.capacity() + name_.capacity());
    a.add(sql_.parameters.capacity() * sizeof(std::optional<std::string>));
    for (const auto& p : sql_.parameters)
        if (p) a.add(p->capacity());
    for (const std::string& nm : sql_.names) a.add(nm.capacity() + sizeof(std::string));
    a.add(bound_.capacity() * sizeof(std::optional<DbValue>));
    for (const auto& v : bound_)
        if (v) a.add(v->bytes.capacity());
    a.add(columns_.capacity() * sizeof(DbColumn));
    for (const DbColumn& c : columns_) a.add(c.name.capacity());
    a.add(rows_.capacity_bytes());
}

std::optional<uint64_t> PgsqlStatement::param_index(std::string_view name) const {
    while (!name.empty() && name[0] == ':') name.remove_prefix(1);
    // Accepts the name with or without its colon, since the index holds it without. The number
    // found is 1-based, as bind() expects, and param_name() is the way back; a statement with ?
    // placeholders has no names to find.
    return sql_.name_index.find(std::string(name));
}

std::optional<std::string> PgsqlStatement::param_name(uint64_t index) const {
    if (index == 0 || index > sql_.names.size()) return std::nullopt;
    return sql_.names[index - 1];
}

Err PgsqlStatement::bind(uint64_t index, const DbValue& value) {
    // Numbers start at 1. Every use of a repeated name shares one slot, so binding it once is
    // enough. The value is copied and stays for later executions until it is replaced or cleared.
    if (index == 0 || index > sql_.param_count)
        return DbError::pdo("HY093", "parameter was not defined");
    bound_[index - 1] = value;
    return {};
}

void PgsqlStatement::clear_bindings() {
    // The slots stay, so `bound_` keeps its size of param_count. Executing without binding again
    // sends NULL for each.
    for (auto& v : bound_) v.reset();
}

Err PgsqlStatement::execute() {
    // The former result goes first, so an execution that fails leaves no old rows to fetch.
    columns_.clear();
    rows_.clear();
    ahead_ = AheadValues{};
    row_count_ = 0;
    QueryResult result;
    Err err;
    {
        // Held from choosing the name to the end of the reply, so that no other exchange on this
        // connection gets in between. The results are turned into columns after it is released.
        WireLock g(*wire_);
        // The first execution parses under a new name; the later ones bind
        // it again. Statements dropped since the last exchange are closed
        // first, in the same request.
        const bool parse = name_.empty();
        const std::string name = parse ? wire_->next_statement_name() : name_;
        if (Err e = execution_request(sql_.sql, bound_, request_, name, parse)) return e;
        std::string closes;
        wire_->take_closes(closes);
        // The Close messages go in front, so the request's own Sync covers them too.
        if (!closes.empty()) request_.insert(0, closes);
        err = wire_->exchange(request_, sql_.sql, result, prefer_values_);
        // Kept even when the execution failed after the parse, for instance on a bad value, since
        // the server holds the statement by then. If the parse itself failed, `name_` stays empty
        // and the next execution parses again under a new name.
        if (parse && result.parsed) name_ = name;
        // Kept for the next request, unless one large value grew it.
        if (request_.capacity() > (size_t{1} << 20)) std::string().swap(request_);
    }
    // Done before the error is returned, so the columns are known even when the server failed
    // after describing them.
    for (const PgColumn& c : result.columns) {
        DbColumn d;
        d.name = c.name;
        d.native_type = std::string(type_name(c.type_oid));
        d.len = c.type_size;
        d.precision = c.type_modifier;
        columns_.push_back(std::move(d));
    }
    if (err) return err;
    rows_ = std::move(result.rows);
    ahead_ = result.ahead;
    // Decoding the stored rows needs the type OIDs, which `columns_` does not carry, so the
    // server's own descriptions are kept beside it.
    row_columns_ = std::move(result.columns);
    row_count_ = result.count;
    return {};
}

Err PgsqlStatement::next_row(std::optional<Row>& row) {
    // An empty `row` without an error means there are no more rows.
    if (rows_.empty()) {
        row.reset();
        return {};
    }
    // Decoded into the caller's record, which is reused from row to row.
    if (!row) row.emplace();
    Err e = decode_data_row(rows_.front(), row_columns_, *row);
    rows_.pop_front();
    // Values made ahead match the stored rows from the front, so both lists must move together,
    // here too where those values are not used. A row that fails to decode is consumed as well,
    // and the next call goes on after it.
    ahead_.pop();
    if (e) row.reset();
    return e;
}

bool PgsqlStatement::next_values(std::vector<Pval>& out, bool& got, Err& err) {
    got = false;
    err.reset();
    if (rows_.empty()) return true;
    // Takes the values made while the reply was coming in, if this row has them, and otherwise
    // decodes it now. The end of the rows shows as `got` false with no error.
    if (!ahead_.front(out)) err = data_row_values(rows_.front(), row_columns_, out);
    rows_.pop_front();
    ahead_.pop();
    got = !err;
    return true;
}

void PgsqlStatement::close_cursor() {
    // Nothing is sent to the server, since execute() had already read the whole reply. The column
    // descriptions and the bindings stay.
    rows_.clear();
    ahead_ = AheadValues{};
}

// ---- connections ----------------------------------------------------------------------

Err PgsqlConnection::connect_dsn(std::string_view dsn, std::string_view user, std::string_view password,
                                 std::unique_ptr<Connection>& out, std::optional<int64_t> timeout) {
    PgsqlConfig config;
    if (Err e = parse_dsn(dsn, user, password, config)) return e;
    // A DSN without connect_timeout connects within PDO::ATTR_TIMEOUT, 30
    // seconds when not given, as pdo_pgsql does.
    if (!config.connect_timeout)
        config.connect_timeout = timeout ? std::clamp<int64_t>(*timeout, 1, 86400 * 365) : STARTUP_DEADLINE_SECONDS;
    // These two host names open an in-memory SQLite database instead of a server. The connection
    // then has `mock_` set, and the methods below test it before they touch the wire.
    if (config.host == ":memory:" || config.host == "mock") {
        sqlite::DbRef db;
        if (Err e = sqlite::open(":memory:", 6, 60000, db)) return e;
        out = std::make_unique<PgsqlConnection>(std::make_unique<sqlite::SqliteConnection>(std::move(db)));
        return {};
    }
    WireRef wire;
    if (Err e = connect_live(config, wire)) return e;
    out = std::make_unique<PgsqlConnection>(std::move(wire));
    return {};
}

Err connect(std::string_view dsn, std::string_view user, std::string_view password, std::unique_ptr<Connection>& out,
            std::optional<int64_t> timeout) {
    return PgsqlConnection::connect_dsn(dsn, user, password, out, timeout);
}

bool PgsqlConnection::set_attribute(int64_t attribute, Pval v) {
    // False tells the caller that the attribute is not one this driver takes; it is not an error.
    if (attribute != 1000) return false;
    disable_prepares_ = value::is_truthy(v);
    return true;
}

std::optional<Pval> PgsqlConnection::get_attribute(int64_t attribute) {
    if (attribute != 1000) return std::nullopt;
    return value::boolean(disable_prepares_);
}

void PgsqlConnection::gc_account(Account& a) const {
    if (!a.first(this)) return;
    a.add(sizeof(*this));
    if (mock_) {
        a.add(sizeof(sqlite::SqliteConnection));
        sqlite::db_memory_used(mock_->db(), a);
        return;
    }
    if (a.first(wire_.get())) a.add(sizeof(Wire) + wire_->buffer_capacity() + wire_->server_version.capacity());
}

Err PgsqlConnection::simple(std::string_view sql, QueryResult& out) {
    // Locks for this one exchange only, so another user of the wire may run between two calls. The
    // result is complete when the lock is released.
    WireLock g(*wire_);
    return wire_->simple_query(sql, out);
}

Err PgsqlConnection::prepare(std::string_view sql, std::unique_ptr<Statement>& out) {
    // The server is not contacted here: the text is only rewritten, and its syntax errors come
    // with the first execute(). The mock passes its own rewriting to SQLite, which does report
    // them at this point if its prepare fails.
    if (mock_) return mock_->prepare(mock_rewrite(sql), out);
    Rewritten r;
    if (Err e = rewrite_placeholders(sql, r)) return e;
    out = std::make_unique<PgsqlStatement>(wire_, std::move(r));
    return {};
}

Err PgsqlConnection::exec(std::string_view sql, int64_t& affected) {
    affected = 0;
    if (mock_) return sqlite::exec_all(mock_->db(), mock_rewrite(sql), affected);
    QueryResult r;
    if (Err e = simple(sql, r)) return e;
    // With several statements in `sql` this is the last one's count: an UPDATE of 2 rows followed
    // by a CREATE TABLE gives 0.
    affected = r.count;
    return {};
}

Err PgsqlConnection::last_insert_id_for(const std::optional<std::string>& name, std::string& out) {
    out.clear();
    if (mock_) {
        out = std::to_string(mock_->db()->last_insert_rowid());
        return {};
    }
    QueryResult r;
    // quote() takes the wire's lock and gives it back before simple() takes it again. The sequence
    // name goes in as a quoted literal, so a quote inside it cannot end the string.
    const std::string sql = name ? "SELECT CURRVAL(" + quote(*name) + ")" : std::string("SELECT LASTVAL()");
    Err e = simple(sql, r);
    // Without a name, a failing LASTVAL() just means that no sequence was used in this session,
    // and the id is empty without an error. A sequence asked for by name reports its error.
    if (e) return name ? e : Err{};
    Row first;
    if (r.rows.empty() || decode_data_row(r.rows.front(), r.columns, first) || first.empty()) return {};
    const DbValue& v = first[0];
    if (v.tag == DbValue::Tag::Int) out = std::to_string(v.i);
    if (v.tag == DbValue::Tag::Text) out = value::utf8::lossy(v.bytes);
    return {};
}

std::string PgsqlConnection::last_insert_id() {
    std::string out;
    if (last_insert_id_for(std::nullopt, out)) return {};
    return out;
}

Err PgsqlConnection::begin() {
    if (mock_) return mock_->begin();
    QueryResult r;
    return simple("BEGIN", r);
}
Err PgsqlConnection::commit() {
    if (mock_) return mock_->commit();
    QueryResult r;
    return simple("COMMIT", r);
}
Err PgsqlConnection::rollback() {
    if (mock_) return mock_->rollback();
    QueryResult r;
    return simple("ROLLBACK", r);
}

std::string PgsqlConnection::quote(std::string_view text) {
    if (mock_) return quote_literal(text, true);
    bool standard;
    {
        WireLock g(*wire_);
        // Copied under the lock because the setting is part of the wire's state, which an exchange
        // on another thread may be using. The escaping itself needs no lock.
        standard = wire_->standard_strings;
    }
    return quote_literal(text, standard);
}

std::string PgsqlConnection::server_version() {
    if (mock_) return "16.0 (mock)";
    WireLock g(*wire_);
    return wire_->server_version;
}

Tri PgsqlConnection::in_transaction() {
    if (mock_) return Tri::Unknown;
    WireLock g(*wire_);
    // The status of the last ReadyForQuery. Anything but idle counts as open, including a failed
    // transaction ('E'), which still needs its ROLLBACK.
    return wire_->status == 'I' ? Tri::No : Tri::Yes;
}

Tri PgsqlConnection::transaction_open() {
    // in_transaction() answers Unknown for the mock, so SQLite is asked directly here.
    if (mock_) return mock_->transaction_open();
    return in_transaction();
}

bool PgsqlConnection::ping() {
    if (mock_) return true;
    QueryResult r;
    // A full round trip, so a connection the server has dropped shows up as an error and gives
    // false.
    return !simple("SELECT 1", r);
}

}  // namespace tavun::db::pgsql
