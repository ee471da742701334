#include "db/statement.h"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "callable/callable.h"
#include "db/placeholders.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/pin_frame.h"
#include "db/pdo.h"
#include "value/array.h"
#include "support/ascii.h"
#include "support/work_count.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::db {

namespace {

constexpr const char* KEY_PAIR_COLUMNS =
    "PDO::FETCH_KEY_PAIR fetch mode requires the result set to contain exactly 2 columns.";

constexpr const char* OBJECT_MODES = "this fetch mode (objects) is not supported by Tavun yet; use PDO::FETCH_ASSOC";

bool object_mode(int64_t low) { return low == 5 || low == 8 || low == 9; }

[[noreturn]] void refuse(std::string_view message) { throw_exception("PDOException", message, value::integer(0)); }

// A mode whose shape (its low 16 bits) is none of PDO's is an argument
// error of the method given it, as in php-cli.
void check_mode(int64_t mode, const char* method) {
    if ((mode & 0xFFFF) > FETCH_KEY_PAIR)
        errors::throw_error("ValueError", std::string("PDOStatement::") + method +
                                              "(): Argument #1 ($mode) must be a bitmask of PDO::FETCH_* constants");
}


Pval row_value(const DbValue& v, bool stringify) { return stringify ? v.to_string_pval() : v.to_pval(); }

// The row keys of the current columns, made when the columns or the case
// mode changed since the last rows.
const std::vector<Pval>& column_keys(PdoStmt& s) {
    if (s.keys_case == s.case_mode && s.keys.size() == s.columns.size()) return s.keys;
    std::vector<Pval> keys;
    keys.reserve(s.columns.size());
    for (const DbColumn& c : s.columns) {
        std::string name = c.name;
        for (char& ch : name) {
            if (s.case_mode == 1 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
            if (s.case_mode == 2 && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        }
        keys.push_back(value::from_string(std::move(name)));
    }
    std::lock_guard<std::mutex> g(s.edges);
    s.clear_keys();
    s.keys = std::move(keys);
    s.keys_case = s.case_mode;
    return s.keys;
}

// The kinds of row a fetch mode builds: keyed by name, by position, or by
// both (every other mode that builds a row).
enum RowKind : int64_t { BY_NAME, BY_POSITION, BY_BOTH };
RowKind row_kind(int64_t m) {
    if (m == FETCH_ASSOC || m == FETCH_NAMED) return BY_NAME;
    return m == FETCH_NUM ? BY_POSITION : BY_BOTH;
}

// The keys a row stores column by column, in order: by name, by position
// (the next list position), or both (the name, then the column's own
// position, also where fetchAll's groups leave the first column out, as
// php-cli's rows have it); `store(key)` gets each. BY_POSITION's keys are
// the list's positions 0, 1, ...
template <class Store>
void each_key(RowKind kind, size_t first, size_t n, const std::vector<Pval>& keys, Store store) {
    for (size_t p = first; p < n; p++) {
        Pval k = p < keys.size() ? keys[p] : value::empty_string();
        if (kind == BY_NAME) {
            store(k);
        } else if (kind == BY_POSITION) {
            store(value::integer(static_cast<int64_t>(p - first)));
        } else {
            store(k);
            store(value::integer(static_cast<int64_t>(p)));
        }
    }
}

// The statement's row layout for this kind of row and column count, made
// on first use for the current keys.
const RowTemplate& row_template(PdoStmt& s, RowKind kind, size_t n, bool skip) {
    const std::vector<Pval>& keys = column_keys(s);
    RowTemplate& t = s.row_templates[kind * 2 + (skip ? 1 : 0)];
    if (t.mode == kind && t.columns == n) return t;
    support::work::add(support::work::DB_ROW_LAYOUTS);
    const size_t first = skip ? 1 : 0;
    TavunArray a = TavunArray::with_capacity(n);
    std::vector<uint32_t> targets;
    // Each store lands on the entry of its key: the one an earlier store
    // made, or the one it appends.
    each_key(kind, first, n, keys, [&](Pval key) {
        a.set(key, value::null());
        TavunArray::Found f = a.find(value::to_array_key(key));
        targets.push_back(static_cast<uint32_t>(f.position));
    });
    std::lock_guard<std::mutex> g(s.edges);
    t.clear();
    t.array = a;
    t.mode = kind;
    t.columns = n;
    t.targets = std::move(targets);
    return t;
}

// The row's array: the layout's copy with each value (`value(p)` for the
// p-th of the n cells) written over its entries' nulls.
template <class Value>
Pval fill_row(PdoStmt& s, int64_t m, size_t n, bool skip, Value value) {
    const RowKind kind = row_kind(m);
    const RowTemplate& t = row_template(s, kind, n, skip);
    TavunArray out = t.array.clone();
    Entry* e = out.entries.ptr;
    const uint32_t* target = t.targets.data();
    for (size_t p = skip ? 1 : 0; p < n; p++) {
        const Pval v = value(p);
        e[*target++].value = v;
        if (kind == BY_BOTH) e[*target++].value = v;
    }
    return value::from_array(out);
}

Pval build_row(PdoStmt& s, int64_t m, const Row& row, bool skip) {
    const bool stringify = s.stringify;
    return fill_row(s, m, row.size(), skip, [&](size_t p) { return row_value(row[p], stringify); });
}

// DbValue::to_string_pval of the cell whose to_pval is `v`.
Pval stringified(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_BOOL: return value::from_str(v.payload ? "1" : "");
        case TAVUN_T_INT: return value::from_string(std::to_string(value::int_of(v)));
        case TAVUN_T_FLOAT: return value::from_string(value::format_php_float_repr(value::float_of(v)));
        default: return v;
    }
}

// The row of the modes that build one from every cell, read as values
// straight from the driver where it can (no bound columns to fill):
// `handled` false when it cannot, having read nothing.
Err direct_row(PdoStmt& s, int64_t m, bool& handled, Pval& out) {
    handled = false;
    if (!s.bound_cols.empty()) return {};
    bool got = false;
    Err err;
    if (!s.stmt->next_values(s.cells, got, err)) return {};
    handled = true;
    if (err) return err;
    if (!got) {
        out = value::boolean(false);
        return {};
    }
    const Pval* cells = s.cells.data();
    if (s.stringify)
        out = fill_row(s, m, s.cells.size(), false, [&](size_t p) { return stringified(cells[p]); });
    else
        out = fill_row(s, m, s.cells.size(), false, [&](size_t p) { return cells[p]; });
    return {};
}

// The value a bound column receives.
Pval bound_value(const DbValue& v, std::optional<int64_t> type, bool stringify) {
    if (v.is_null()) return value::null();
    switch (type ? (*type & 0xFFFF) : -1) {
        case PARAM_INT: return value::integer(value::to_int(v.to_pval()));
        case PARAM_STR: return v.to_string_pval();
        case PARAM_BOOL:
            if (v.tag == DbValue::Tag::Float) return value::boolean(v.f != 0.0);
            return value::boolean(value::is_truthy(v.to_pval()));
        default: return row_value(v, stringify);
    }
}

void fill_bound_columns(PdoStmt& s, const Row& row) {
    bool placed = false;
    for (BoundColumn& b : s.bound_cols) {
        std::optional<size_t> index;
        if (!b.by_name) {
            if (b.number >= 1) index = static_cast<size_t>(b.number - 1);
        } else {
            // Found once for this list of columns: a result of many rows
            // does not compare the names again at each row.
            if (b.place_of != s.columns_made) {
                b.place.reset();
                for (size_t i = 0; i < s.columns.size(); i++)
                    if (s.columns[i].name == b.name) {
                        b.place = i;
                        break;
                    }
                b.place_of = s.columns_made;
                placed = true;
            }
            index = b.place;
        }
        if (!index || *index >= row.size() || !is_ref(b.cell)) continue;
        reinterpret_cast<RefCell*>(b.cell.payload)->value = bound_value(row[*index], b.type, s.stringify);
    }
    if (placed) support::work::add(support::work::DB_ROW_LAYOUTS);
}

// The statement's row record keeps its cells' buffers for the next row,
// but not a buffer grown past a mebibyte by one large value.
void keep_small(std::optional<Row>& row) {
    if (!row) return;
    for (DbValue& v : *row)
        if (v.bytes.capacity() > (size_t{1} << 20)) std::string().swap(v.bytes);
}

int64_t column_number(Pval v) {
    int64_t c = value::is_nullish(v) ? 0 : value::to_int(v);
    return c < 1 ? 0 : c;
}

Err fetch(PdoStmt& s, Pval mode_arg, Pval& out) {
    int64_t m;
    if (type_code(mode_arg) == TAVUN_T_INT && value::int_of(mode_arg) != 0) {
        check_mode(value::int_of(mode_arg), "fetch");
        m = value::int_of(mode_arg) & 0xFFFF;
    } else if (!value::is_nullish(mode_arg) && value::to_int(mode_arg) != 0) {
        check_mode(value::to_int(mode_arg), "fetch");
        m = value::to_int(mode_arg) & 0xFFFF;
    } else {
        m = s.fetch_mode & 0xFFFF;
    }
    if (object_mode(m)) refuse(OBJECT_MODES);
    if (m == FETCH_FUNC) errors::throw_error("ValueError", "Can only use PDO::FETCH_FUNC in PDOStatement::fetchAll()");
    if (m != FETCH_BOUND && m != FETCH_COLUMN && m != FETCH_KEY_PAIR) {
        bool handled = false;
        Err e = direct_row(s, m, handled, out);
        if (handled) return e;
    }
    std::optional<Row>& row = s.row;
    if (Err e = s.stmt->next_row(row)) return e;
    if (!row) {
        out = value::boolean(false);
        return {};
    }
    fill_bound_columns(s, *row);
    if (m == FETCH_BOUND) {
        out = value::boolean(true);
    } else if (m == FETCH_COLUMN) {
        int64_t c = column_number(s.fetch_arg);
        out = static_cast<uint64_t>(c) < row->size() ? row_value((*row)[c], s.stringify) : value::boolean(false);
    } else if (m == FETCH_KEY_PAIR) {
        if (row->size() != 2) return DbError::pdo("HY000", KEY_PAIR_COLUMNS);
        TavunArray a = TavunArray::with_capacity(1);
        a.set((*row)[0].to_pval(), (*row)[1].to_pval());
        out = value::from_array(a);
    } else {
        out = build_row(s, m, *row, false);
    }
    keep_small(row);
    return {};
}

Err fetch_column(PdoStmt& s, Pval column, Pval& out) {
    const int64_t c = value::is_nullish(column) ? 0 : value::to_int(column);
    std::optional<Row>& row = s.row;
    if (Err e = s.stmt->next_row(row)) return e;
    if (!row) {
        out = value::boolean(false);
        return {};
    }
    if (c < 0) errors::throw_error("ValueError", "Column index must be greater than or equal to 0");
    // A column the row does not have is an argument error, as in php-cli:
    // the row is consumed and the last error stays as it was.
    if (static_cast<uint64_t>(c) >= row->size()) errors::throw_error("ValueError", "Invalid column index");
    out = row_value((*row)[c], s.stringify);
    keep_small(row);
    return {};
}

// The column fetchAll's column mode reads when it is given no arguments:
// the one setFetchMode named for the default mode (not for its groups).
Pval default_column(const PdoStmt& s) {
    if ((s.fetch_mode & 0xFFFF) != FETCH_COLUMN || (s.fetch_mode & FETCH_GROUP)) return value::null();
    return type_code(s.fetch_arg) == TAVUN_T_INT ? s.fetch_arg : value::integer(column_number(s.fetch_arg));
}

Err fetch_all(PdoStmt& s, int64_t a, Pval x, Pval& out) {
    check_mode(a, "fetchAll");
    if (a == 0) a = s.fetch_mode;
    const int64_t b = a & 0xFFFF;
    if (object_mode(b)) refuse(OBJECT_MODES);
    const int64_t column = type_code(x) == TAVUN_T_INT && value::int_of(x) > 0 ? value::int_of(x) : 0;
    const bool group = (a & FETCH_GROUP) != 0;
    const bool unique = (a & FETCH_UNIQUE) == FETCH_UNIQUE;
    TavunArray result = TavunArray::with_capacity(0);
    std::vector<std::pair<Pval, std::vector<Pval>>> groups;
    // Each group's place by the string form of its key (the first key of
    // that form names the group), hashed: rows of many groups cost linear
    // work, not a search of the groups made so far per row.
    std::unordered_map<std::string, size_t, std::hash<std::string>,
                       support::work::CountingEqual<std::string, support::work::DB_GROUP_PROBES>>
        group_at;
    // FETCH_FUNC runs script code between rows: what is built so far stays
    // pinned.
    gc::PinFrame pins;
    std::optional<Row>& row = s.row;
    if (b != FETCH_FUNC && b != FETCH_KEY_PAIR && b != FETCH_COLUMN && b != FETCH_BOUND && !group) {
        // Rows built from every cell: read as values straight from the
        // driver where it can.
        for (;;) {
            bool handled = false;
            Pval r = value::null();
            if (Err e = direct_row(s, b, handled, r)) return e;
            if (!handled) break;
            if (type_code(r) != TAVUN_T_ARRAY) {
                out = value::from_array(result);
                return {};
            }
            result.push(r);
        }
    }
    for (;;) {
        if (Err e = s.stmt->next_row(row)) return e;
        if (!row) break;
        if (b == FETCH_FUNC) {
            std::vector<Pval> values;
            for (const DbValue& v : *row) {
                values.push_back(v.to_pval());
                pins.pin(values.back());
            }
            Pval r = callable::invoke(x, values.data(), values.size());
            pins.pin(r);
            result.push(r);
        } else if (b == FETCH_BOUND && !group) {
            // Each row fills the bound columns and counts as true.
            fill_bound_columns(s, *row);
            result.push(value::boolean(true));
        } else if (b == FETCH_KEY_PAIR) {
            if (row->size() != 2) return DbError::pdo("HY000", KEY_PAIR_COLUMNS);
            result.set(row_value((*row)[0], s.stringify), row_value((*row)[1], s.stringify));
        } else if (group) {
            Pval key = row->empty() ? value::null() : row_value((*row)[0], s.stringify);
            Pval v = b == FETCH_COLUMN ? (row->size() >= 2 ? row_value((*row)[1], s.stringify) : value::null())
                                       : build_row(s, b, *row, true);
            if (unique) {
                result.set(key, v);
            } else {
                auto [at, fresh] = group_at.try_emplace(value::to_string_lossy(key), groups.size());
                if (fresh)
                    groups.emplace_back(key, std::vector<Pval>{v});
                else
                    groups[at->second].second.push_back(v);
            }
        } else if (b == FETCH_COLUMN) {
            if (static_cast<uint64_t>(column) >= row->size()) errors::throw_error("ValueError", "Invalid column index");
            result.push(row_value((*row)[column], s.stringify));
        } else {
            result.push(build_row(s, b, *row, false));
        }
    }
    keep_small(row);
    for (auto& [key, list] : groups) result.set(key, value::list_from_values(std::move(list)));
    out = value::from_array(result);
    return {};
}

Pval column_meta(const PdoStmt& s, Pval n_arg) {
    int64_t n = value::is_nullish(n_arg) ? 0 : value::to_int(n_arg);
    if (n < 0)
        errors::throw_error("ValueError",
                            "PDOStatement::getColumnMeta(): Argument #1 ($column) must be greater than or equal to 0");
    if (static_cast<uint64_t>(n) >= s.columns.size()) return value::boolean(false);
    const DbColumn& c = s.columns[n];
    TavunArray out = TavunArray::with_capacity(8);
    if (c.native_type) out.set(value::from_str("native_type"), value::from_str(*c.native_type));
    if (c.decl_type) out.set(value::from_str("sqlite:decl_type"), value::from_str(*c.decl_type));
    if (c.table) out.set(value::from_str("table"), value::from_str(*c.table));
    out.set(value::from_str("flags"), value::from_array(TavunArray::with_capacity(0)));
    out.set(value::from_str("name"), value::from_str(c.name));
    out.set(value::from_str("len"), value::integer(c.len));
    out.set(value::from_str("precision"), value::integer(c.precision));
    out.set(value::from_str("pdo_type"), value::integer(2));
    return value::from_array(out);
}

// bindValue and bindParam.
void bind_param(PdoStmt& s, bool by_ref, const Pval* args, size_t count) {
    Pval key = arg(args, count, 0), v = arg(args, count, 1), t = arg(args, count, 2);
    BoundParam p;
    if (type_code(key) == TAVUN_T_INT) {
        if (value::int_of(key) < 1)
            errors::throw_error("ValueError", "PDOStatement::" + std::string(by_ref ? "bindParam" : "bindValue") +
                                                  "(): Argument #1 ($param) must be greater than or equal to 1");
        p.position = value::int_of(key);
    } else {
        p.by_name = true;
        p.name = value::to_string_lossy(key);
    }
    p.type = value::is_nullish(t) ? PARAM_STR : value::to_int(t);
    if (by_ref && is_ref(v)) {
        p.by_ref = true;
        p.cell = v;
    } else {
        p.value = to_db_value(deref(v), p.type);
    }
    std::lock_guard<std::mutex> g(s.edges);
    s.add_param(std::move(p));
}

void bind_column(PdoStmt& s, const Pval* args, size_t count) {
    Pval key = arg(args, count, 0), cell = arg(args, count, 1), t = arg(args, count, 2);
    if (!is_ref(cell))
        errors::throw_error("Error", "PDOStatement::bindColumn(): Argument #2 ($var) could not be passed by reference");
    BoundColumn c;
    if (type_code(key) == TAVUN_T_INT) {
        c.number = value::int_of(key) < 1 ? 0 : value::int_of(key);
    } else {
        c.by_name = true;
        c.name = value::to_string_lossy(key);
    }
    c.cell = cell;
    if (!value::is_nullish(t)) c.type = value::to_int(t);
    std::lock_guard<std::mutex> g(s.edges);
    std::erase_if(s.bound_cols, [&](const BoundColumn& q) {
        return q.by_name == c.by_name && (c.by_name ? q.name == c.name : q.number == c.number);
    });
    s.bound_cols.push_back(std::move(c));
}

// PDOStatement's methods, the most called first.
enum class M : uint8_t {
    Execute,
    Fetch,
    Bindvalue,
    Bindparam,
    Bindcolumn,
    Fetchall,
    Fetchcolumn,
    Fetchobject,
    Rowcount,
    Columncount,
    Closecursor,
    Nextrowset,
    Setfetchmode,
    Getcolumnmeta,
    Errorcode,
    Errorinfo,
    Debugdumpparams,
    Getiterator
};
struct MethodName {
    std::string_view name;
    M method;
};
constexpr MethodName METHODS[] = {
    {"execute", M::Execute},
    {"fetch", M::Fetch},
    {"bindvalue", M::Bindvalue},
    {"bindparam", M::Bindparam},
    {"bindcolumn", M::Bindcolumn},
    {"fetchall", M::Fetchall},
    {"fetchcolumn", M::Fetchcolumn},
    {"fetchobject", M::Fetchobject},
    {"rowcount", M::Rowcount},
    {"columncount", M::Columncount},
    {"closecursor", M::Closecursor},
    {"nextrowset", M::Nextrowset},
    {"setfetchmode", M::Setfetchmode},
    {"getcolumnmeta", M::Getcolumnmeta},
    {"errorcode", M::Errorcode},
    {"errorinfo", M::Errorinfo},
    {"debugdumpparams", M::Debugdumpparams},
    {"getiterator", M::Getiterator},
};

std::optional<M> method_of(std::string_view m) {
    for (const MethodName& n : METHODS)
        if (n.name == m) return n.method;
    return std::nullopt;
}

}  // namespace

void take_columns(PdoStmt& s) {
    const std::vector<DbColumn>& now = s.stmt->columns();
    if (now == s.columns) return;
    s.columns = now;
    s.columns_made++;
    std::lock_guard<std::mutex> g(s.edges);
    s.clear_keys();
}

namespace {

// execute([...]) of an array of plain values (null, bool, int, float,
// string: no conversion runs script code or raises), read in place, the
// binds and the execute one run of the engine's calls.
// The parameter an `execute([...])` entry binds: the n-th (from 1) of a
// list, an int key as it is (below 1: none), a name looked up.
Err parameter_position(Statement& st, Pval key, uint64_t n, bool positional, uint64_t& position) {
    if (positional) {
        position = n + 1;
    } else if (type_code(key) == TAVUN_T_INT) {
        position = value::int_of(key) < 1 ? 0 : static_cast<uint64_t>(value::int_of(key));
    } else {
        auto found = st.param_index(value::string_bytes(key));
        if (!found) return st.unknown_param_error();
        position = *found;
    }
    return {};
}

Err bind_and_execute_plain(PdoStmt& s, const TavunArray* a, bool positional) {
    Statement& st = *s.stmt;
    struct Held {
        Statement& st;
        explicit Held(Statement& s) : st(s) { st.hold_engine(); }
        ~Held() { st.release_engine(); }
    } held(st);
    const uint64_t n_entries = a ? a->entries.len : 0;
    for (uint64_t n = 0; n < n_entries; n++) {
        uint64_t position;
        if (Err e = parameter_position(st, a->entries.ptr[n].key, n, positional, position)) return e;
        if (Err e = st.bind(position, to_db_value(deref(a->entries.ptr[n].value), PARAM_STR))) return e;
    }
    return st.execute();
}

}  // namespace

Err execute_statement(PdoStmt& s, Pval argument) {
    Statement& st = *s.stmt;
    // Rows fetched in the statement's own mode with no bound columns are
    // built from every cell (direct_row): the driver may make their values
    // while it waits for the server.
    const int64_t mode = s.fetch_mode & 0xFFFF;
    st.prefer_values(s.bound_cols.empty() && mode != FETCH_BOUND && mode != FETCH_COLUMN && mode != FETCH_KEY_PAIR);
    if (value::is_nullish(argument)) {
        for (const BoundParam& p : s.params) {
            if (p.removed()) continue;
            uint64_t position;
            if (p.by_name) {
                auto found = st.param_index(p.name);
                if (!found) return st.unknown_param_error();
                position = *found;
            } else {
                position = static_cast<uint64_t>(p.position);
            }
            DbValue v = p.by_ref ? to_db_value(deref(p.cell), p.type) : p.value;
            if (Err e = st.bind(position, v)) return e;
        }
    } else {
        st.clear_bindings();
        // The array's entries are read in place; a copy is taken first only
        // when a value is an object, whose conversion runs script code.
        const TavunArray* a = type_code(argument) == TAVUN_T_ARRAY ? value::array_block(argument) : nullptr;
        const uint64_t n_entries = a ? a->entries.len : 0;
        bool positional = true, objects = false;
        for (uint64_t n = 0; n < n_entries; n++) {
            if (type_code(a->entries.ptr[n].key) != TAVUN_T_INT) positional = false;
            const uint32_t t = type_code(deref(a->entries.ptr[n].value));
            if (t != TAVUN_T_NULL && t != TAVUN_T_BOOL && t != TAVUN_T_INT && t != TAVUN_T_FLOAT && t != TAVUN_T_STRING)
                objects = true;
        }
        if (positional && st.strict_param_count() && n_entries != st.param_count())
            return DbError::pdo("HY093", "number of bound variables does not match number of tokens");
        if (!objects) {
            if (Err e = bind_and_execute_plain(s, a, positional)) return e;
            take_columns(s);
            return {};
        }
        std::vector<std::pair<Pval, Pval>> copied;
        for (uint64_t n = 0; n < n_entries; n++) copied.emplace_back(a->entries.ptr[n].key, a->entries.ptr[n].value);
        for (uint64_t n = 0; n < n_entries; n++) {
            uint64_t position;
            if (Err e = parameter_position(st, copied[n].first, n, positional, position)) return e;
            if (Err e = st.bind(position, to_db_value(deref(copied[n].second), PARAM_STR))) return e;
        }
    }
    if (Err e = st.execute()) return e;
    take_columns(s);
    return {};
}

namespace {

// A statement's method `known` (none: undefined), named `m` in lower case:
// inlined into statement_call_method, and once more for the routes.
[[gnu::always_inline]] inline Pval statement_call_body(uint64_t id, std::optional<M> known, std::string_view m,
                                                       const Pval* args, size_t count) {
    StatementForCall rec(id);
    if (!rec.get()) invalid_handle("PDOStatement");
    if (!known) undefined_method("PDOStatement", m);
    const M k = *known;
    Err err;
    Pval result = value::null();
    int64_t mode;
    {
        std::unique_lock<RecordMutex> lock(rec.get()->mu);
        PdoStmt& s = *rec.get();
        if (s.released.load(std::memory_order_relaxed)) {
            lock.unlock();
            invalid_handle("PDOStatement");
        }
        Pval a0 = arg(args, count, 0), a1 = arg(args, count, 1);
        if (k == M::Execute) {
            err = execute_statement(s, a0);
            result = value::boolean(true);
        } else if (k == M::Bindvalue || k == M::Bindparam) {
            bind_param(s, k == M::Bindparam, args, count);
            result = value::boolean(true);
        } else if (k == M::Bindcolumn) {
            bind_column(s, args, count);
            result = value::boolean(true);
        } else if (k == M::Fetch) {
            err = fetch(s, a0, result);
        } else if (k == M::Fetchall) {
            // The mode's arguments as php-cli counts them: column mode's
            // column an int, the function mode's callable, none for others.
            const int64_t given = value::is_nullish(a0) ? 0 : value::to_int(a0) & 0xFFFF;
            std::string refusal;
            const char* kind = "ArgumentCountError";
            if (given == FETCH_FUNC && count < 2) {
                refusal = "PDOStatement::fetchAll() expects exactly 2 argument for PDO::FETCH_FUNC, " +
                          std::to_string(count) + " given";
            } else if (given == FETCH_COLUMN && count > 1 && type_code(deref(a1)) != TAVUN_T_INT) {
                kind = "TypeError";
                refusal = std::string("PDOStatement::fetchAll(): Argument #2 must be of type int, ") +
                          value::type_name_or_value(type_code(deref(a1))) + " given";
            } else if (given != 0 && given != FETCH_COLUMN && given != FETCH_FUNC && given != 8 && given != 9 &&
                       count > 1) {
                refusal = "PDOStatement::fetchAll() expects exactly 1 argument for the fetch mode provided, " +
                          std::to_string(count) + " given";
            }
            if (!refusal.empty()) {
                lock.unlock();
                errors::throw_error(kind, refusal);
            }
            // Without arguments the default mode keeps its setFetchMode
            // column, as in php-cli; a mode given names its own.
            err = fetch_all(s, value::is_nullish(a0) ? 0 : value::to_int(a0), count == 0 ? default_column(s) : a1,
                            result);
        } else if (k == M::Getiterator) {
            err = fetch_all(s, 0, default_column(s), result);
        } else if (k == M::Fetchcolumn) {
            err = fetch_column(s, a0, result);
        } else if (k == M::Fetchobject) {
            lock.unlock();
            refuse("fetchObject() is not supported by Tavun yet; use fetch(PDO::FETCH_ASSOC)");
        } else if (k == M::Rowcount) {
            result = value::integer(static_cast<int64_t>(s.stmt->row_count()));
        } else if (k == M::Columncount) {
            result = value::integer(static_cast<int64_t>(s.columns.size()));
        } else if (k == M::Closecursor) {
            s.stmt->close_cursor();
            result = value::boolean(true);
        } else if (k == M::Nextrowset) {
            bool more = false;
            err = s.stmt->next_rowset(more);
            if (!err) take_columns(s);
            result = value::boolean(more);
        } else if (k == M::Setfetchmode) {
            if (count == 0) {
                std::lock_guard<std::mutex> g(s.edges);
                s.fetch_mode = 0;
                s.fetch_arg = value::absent();
            } else {
                int64_t mode_value = value::to_int(a0);
                check_mode(mode_value, "setFetchMode");
                const int64_t low = mode_value & 0xFFFF;
                if (low == FETCH_COLUMN && count < 2)
                    errors::throw_error("ArgumentCountError",
                                        "PDOStatement::setFetchMode() expects exactly 2 arguments for the fetch mode "
                                        "provided, 1 given");
                if (low != FETCH_COLUMN && low != 8 && low != 9 && count > 1)
                    errors::throw_error("ArgumentCountError",
                                        "PDOStatement::setFetchMode() expects exactly 1 arguments for the fetch mode "
                                        "provided, " + std::to_string(count) + " given");
                if (object_mode(mode_value & 0xFFFF)) refuse(OBJECT_MODES);
                std::lock_guard<std::mutex> g(s.edges);
                s.fetch_mode = mode_value;
                s.fetch_arg = count > 1 ? a1 : value::absent();
            }
            result = value::boolean(true);
        } else if (k == M::Getcolumnmeta) {
            result = column_meta(s, a0);
        } else if (k == M::Errorcode) {
            result = value::from_str(s.last_error ? std::string_view(s.last_error->sqlstate) : "00000");
        } else if (k == M::Errorinfo) {
            result = error_info_array(s.last_error);
        } else {  // debugdumpparams
            std::string text = "SQL: [" + std::to_string(s.sql.size()) + "] " + s.sql + "\nParams:  " +
                               std::to_string(s.stmt->param_count()) + "\n";
            errors::write_fd(1, text);
        }
        if (err)
            s.last_error = *err;
        else if (k != M::Errorcode && k != M::Errorinfo)
            s.last_error.reset();
        mode = s.error_mode;
    }
    if (err && (k == M::Fetchall || k == M::Fetch) && err->message == KEY_PAIR_COLUMNS) {
        // php-cli reports its own key-pair refusal with a warning in silent
        // mode too, then (in warning mode) the statement's error once more;
        // fetchAll answers an empty array, fetch false.
        const std::string name = k == M::Fetchall ? "PDOStatement::fetchAll" : "PDOStatement::fetch";
        if (mode == 2) return report_error(mode, name, *err);
        diag::warning(name + "(): " + err->pdo_message());
        if (mode == 1) diag::warning(name + "(): " + DbError::pdo("HY000", "").pdo_message());
        return k == M::Fetchall ? value::from_array(TavunArray::with_capacity(0)) : value::boolean(false);
    }
    if (err) return report_error(mode, "PDOStatement::" + std::string(method_spelling(m)), *err);
    return result;
}

[[gnu::noinline]] Pval statement_call(uint64_t id, std::optional<M> known, std::string_view m, const Pval* args,
                                     size_t count) {
    return statement_call_body(id, known, m, args, count);
}

template <size_t I>
Pval route_of(Pval receiver, const Pval* args, size_t count) {
    return statement_call(receiver.payload, METHODS[I].method, METHODS[I].name, args, count);
}
template <size_t... I>
constexpr std::array<StatementRoute, sizeof...(I)> routes_of(std::index_sequence<I...>) {
    return {&route_of<I>...};
}
constexpr auto ROUTES = routes_of(std::make_index_sequence<std::size(METHODS)>());

}  // namespace

Pval statement_call_method(uint64_t id, std::string_view m, const Pval* args, size_t count) {
    return statement_call_body(id, method_of(m), m, args, count);
}

StatementRoute statement_route(uint32_t type_code, std::string_view method) {
    char lower[24];
    if (type_code != TAVUN_T_PDO_STATEMENT || method.size() > sizeof lower) return nullptr;
    for (size_t i = 0; i < method.size(); i++) lower[i] = support::ascii_lower(method[i]);
    const std::string_view name(lower, method.size());
    for (size_t i = 0; i < std::size(METHODS); i++)
        if (METHODS[i].name == name) return ROUTES[i];
    return nullptr;
}

}  // namespace tavun::db
