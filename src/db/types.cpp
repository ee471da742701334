/*
 * Turns the drivers' shared cell, error and limit records into script values, message texts and
 * raised exceptions. A failure travels as a DbError until report_error picks a warning, an
 * exception or silence from the error mode; the two loud ways share pdo_message, which takes its
 * wording from the SQLSTATE table, and the exception also carries error_info_array's list.
 * Separately, result_limit turns the memory_limit setting into the byte cap a ReplyBudget
 * enforces, and each budget reports its final use to one process-wide peak when it is destroyed.
 * That atomic peak is the only mutable state here, so the rest depends on its arguments and the
 * setting.
 */
#include "db/types.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <utility>

#include "diag/diag.h"
#include "errors/errors.h"
#include "ini/ini.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::db {

namespace {

// Shared by the budgets of all threads, hence atomic. Relaxed order is enough, since the number
// stands alone and no other data is published through it.
std::atomic<size_t> g_reply_peak{0};

}  // namespace

// Reads the setting anew on each call. A default-built ReplyBudget calls this once and keeps the
// answer, so a changed memory_limit applies to later replies and not to one already being
// buffered. "128M" stops the digit loop at i = 3 with n = 128, and the suffix makes that 128 << 20
// = 134217728.
size_t result_limit() {
    std::optional<std::string> v = ini::ini_lookup("memory_limit");
    if (!v) return UNLIMITED_RESULT_LIMIT;
    // A view into `v`: trimming blanks only moves its ends and copies nothing, so `v` has to
    // outlive every use of `t`.
    std::string_view t = *v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // Any leading minus means no limit of the script's own, not just "-1". The fallback is still a
    // finite cap, so a buffered reply is bounded in this case too.
    if (t.empty() || t[0] == '-') return UNLIMITED_RESULT_LIMIT;
    uint64_t n = 0;
    size_t i = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
        n = n * 10 + static_cast<uint64_t>(t[i] - '0');
        // Tested after each digit, so n is at most 2^40 when the next one multiplies it by ten,
        // and the loop cannot wrap however long the digit string is. The test is on the bare
        // number, before a suffix scales it.
        if (n > (uint64_t{1} << 40)) return UNLIMITED_RESULT_LIMIT;
    }
    // No digit at the front, as in "M" or "+5": the text is unreadable and does not count as zero,
    // which would give the smallest limit instead.
    if (i == 0) return UNLIMITED_RESULT_LIMIT;
    if (i < t.size()) {
        // Only the one character after the digits counts: "128MB" reads as "128M", and an unknown
        // letter leaves the number as plain bytes. The cast matters because tolower is undefined
        // for a negative char.
        switch (std::tolower(static_cast<unsigned char>(t[i]))) {
            case 'k': n <<= 10; break;
            case 'm': n <<= 20; break;
            case 'g': n <<= 30; break;
            default: break;
        }
    }
    // Nothing fits in a limit too small to hold a row.
    return n < 4096 ? 4096 : static_cast<size_t>(std::min<uint64_t>(n, uint64_t{1} << 50));
}

// Carries no driver code, so pdo_message gives "SQLSTATE[HY000]: General error: result set too
// large" with no number in it.
DbError result_too_large() { return DbError::make("HY000", std::nullopt, "result set too large"); }

// Raises the peak without a lock. A failed exchange reloads `peak` with the current value, so the
// loop either retries or finds it is no longer the larger. With used_ 300 and a peak read as 100,
// another thread storing 500 first makes the exchange fail, and 300 < 500 ends the loop.
ReplyBudget::~ReplyBudget() {
    size_t peak = g_reply_peak.load(std::memory_order_relaxed);
    while (used_ > peak && !g_reply_peak.compare_exchange_weak(peak, used_, std::memory_order_relaxed)) {
    }
}

size_t reply_bytes_peak() { return g_reply_peak.load(std::memory_order_relaxed); }
// A budget alive across the reset still reports its whole use when destroyed, including bytes
// taken before the reset.
void reset_reply_bytes_peak() { g_reply_peak.store(0, std::memory_order_relaxed); }


// The tag alone decides which field is read. The in-place setters leave older payloads behind
// (set_null keeps the previous bytes), so a field the tag does not name may hold a former row's
// data.
Pval DbValue::to_pval() const {
    switch (tag) {
        case Tag::Null: return value::null();
        case Tag::Bool: return value::boolean(i != 0);
        case Tag::Int: return value::integer(i);
        case Tag::Float: return value::floating(f);
        case Tag::Text:
        case Tag::Blob: return value::from_str(bytes);
    }
    // Reached only by a tag outside the enum. With no default in the switch, a compiler can warn
    // when a new tag is left unhandled.
    return value::null();
}

// Null stays null instead of becoming an empty string, so a script can still tell a missing value
// from an empty text.
Pval DbValue::to_string_pval() const {
    switch (tag) {
        case Tag::Null: return value::null();
        // PHP's own string forms of booleans: true is "1" and false is the empty string, not "0".
        case Tag::Bool: return value::from_str(i ? "1" : "");
        case Tag::Int: return value::from_string(std::to_string(i));
        case Tag::Float: return value::from_string(value::format_php_float_repr(f));
        case Tag::Text:
        case Tag::Blob: return value::from_str(bytes);
    }
    return value::null();
}

namespace {
// PDO's condition texts: the ODBC and SQL standard classes and PostgreSQL's own.
constexpr std::pair<std::string_view, std::string_view> CONDITIONS[] = {
    {"00000", "No error"},
    {"01000", "Warning"},
    {"01002", "Disconnect error"},
    {"01004", "String data, right truncated"},
    {"02000", "No data"},
    {"03000", "Sql statement not yet complete"},
    {"08000", "Connection exception"},
    {"08001", "Client unable to establish connection"},
    {"08003", "Connection does not exist"},
    {"08004", "Server rejected the connection"},
    {"08006", "Connection failure"},
    {"08007", "Connection failure during transaction"},
    {"08S01", "Communication link failure"},
    {"09000", "Triggered action exception"},
    {"0A000", "Feature not supported"},
    {"0B000", "Invalid transaction initiation"},
    {"0F000", "Locator exception"},
    {"0L000", "Invalid grantor"},
    {"0LP01", "Invalid grant operation"},
    {"0P000", "Invalid role speci" "fication"},
    {"21000", "Cardinality violation"},
    {"21S01", "Insert value list does not match column list"},
    {"22000", "Data exception"},
    {"22001", "String data, right truncated"},
    {"22002", "Indicator variable required but not supplied"},
    {"22003", "Numeric value out of range"},
    {"22004", "Null value not allowed"},
    {"22005", "Error in assignment"},
    {"22007", "Invalid datetime format"},
    {"22008", "Datetime field overflow"},
    {"22009", "Invalid time zone displacement value"},
    {"2200B", "Escape character conflict"},
    {"2200C", "Invalid use of escape character"},
    {"2200D", "Invalid escape octet"},
    {"2200F", "Zero length character string"},
    {"2200G", "Most specific type mismatch"},
    {"22010", "Invalid indicator parameter value"},
    {"22011", "Substring error"},
    {"22012", "Division by zero"},
    {"22015", "Interval field overflow"},
    {"22018", "Invalid character value for cast speci" "fication"},
    {"22019", "Invalid escape character"},
    {"2201B", "Invalid regular expression"},
    {"2201E", "Invalid argument for logarithm"},
    {"2201F", "Invalid argument for power function"},
    {"2201G", "Invalid argument for width bucket function"},
    {"22021", "Character not in repertoire"},
    {"22022", "Indicator overflow"},
    {"22023", "Invalid parameter value"},
    {"22024", "Unterminated c string"},
    {"22025", "Invalid escape sequence"},
    {"22026", "String data, length mismatch"},
    {"22027", "Trim error"},
    {"2202E", "Array subscript error"},
    {"22P01", "Floating point exception"},
    {"22P02", "Invalid text representation"},
    {"22P03", "Invalid binary representation"},
    {"22P04", "Bad copy file format"},
    {"22P05", "Untranslatable character"},
    {"23000", "Integrity constraint violation"},
    {"23001", "Restrict violation"},
    {"23502", "Not null violation"},
    {"23503", "Foreign key violation"},
    {"23505", "Unique violation"},
    {"23514", "Check violation"},
    {"24000", "Invalid cursor state"},
    {"25000", "Invalid transaction state"},
    {"25001", "Active sql transaction"},
    {"25002", "Branch transaction already active"},
    {"25003", "Inappropriate access mode for branch transaction"},
    {"25004", "Inappropriate isolation level for branch transaction"},
    {"25005", "No active sql transaction for branch transaction"},
    {"25006", "Read only sql transaction"},
    {"25007", "Schema and data statement mixing not supported"},
    {"25008", "Held cursor requires same isolation level"},
    {"25P01", "No active sql transaction"},
    {"25P02", "In failed sql transaction"},
    {"26000", "Invalid sql statement name"},
    {"27000", "Triggered data change violation"},
    // SQLSTATE 28000's standard text, written in two pieces.
    {"28000", "Invalid authorization speci" "fication"},
    {"28P01", "Invalid password"},
    {"2B000", "Dependent privilege descriptors still exist"},
    {"2BP01", "Dependent objects still exist"},
    {"2D000", "Invalid transaction termination"},
    {"2F000", "Sql routine exception"},
    {"2F002", "Modifying sql data not permitted"},
    {"2F003", "Prohibited sql statement attempted"},
    {"2F004", "Reading sql data not permitted"},
    {"2F005", "Function executed no return statement"},
    {"34000", "Invalid cursor name"},
    {"38000", "External routine exception"},
    {"38001", "Containing sql not permitted"},
    {"38002", "Modifying sql data not permitted"},
    {"38003", "Prohibited sql statement attempted"},
    {"38004", "Reading sql data not permitted"},
    {"39000", "External routine invocation exception"},
    {"39001", "Invalid sqlstate returned"},
    {"39004", "Null value not allowed"},
    {"39P01", "Trigger protocol violated"},
    {"39P02", "Srf protocol violated"},
    {"3B000", "Savepoint exception"},
    {"3B001", "Invalid savepoint speci" "fication"},
    {"3D000", "Invalid catalog name"},
    {"3F000", "Invalid schema name"},
    {"40000", "Transaction rollback"},
    {"40001", "Serialization failure"},
    {"40002", "Transaction integrity constraint violation"},
    {"40003", "Statement completion unknown"},
    {"40P01", "Deadlock detected"},
    {"42000", "Syntax error or access violation"},
    {"42501", "Insufficient privilege"},
    {"42601", "Syntax error"},
    {"42602", "Invalid name"},
    {"42611", "Invalid column definition"},
    {"42622", "Name too long"},
    {"42701", "Duplicate column"},
    {"42702", "Ambiguous column"},
    {"42703", "Undefined column"},
    {"42704", "Undefined object"},
    {"42710", "Duplicate object"},
    {"42712", "Duplicate alias"},
    {"42723", "Duplicate function"},
    {"42725", "Ambiguous function"},
    {"42803", "Grouping error"},
    {"42804", "Datatype mismatch"},
    {"42809", "Wrong object type"},
    {"42830", "Invalid foreign key"},
    {"42846", "Cannot coerce"},
    {"42883", "Undefined function"},
    {"42939", "Reserved name"},
    {"42P01", "Undefined table"},
    {"42P02", "Undefined parameter"},
    {"42P03", "Duplicate cursor"},
    {"42P04", "Duplicate database"},
    {"42P05", "Duplicate prepared statement"},
    {"42P06", "Duplicate schema"},
    {"42P07", "Duplicate table"},
    {"42P08", "Ambiguous parameter"},
    {"42P09", "Ambiguous alias"},
    {"42P10", "Invalid column reference"},
    {"42P11", "Invalid cursor definition"},
    {"42P12", "Invalid database definition"},
    {"42P13", "Invalid function definition"},
    {"42P14", "Invalid prepared statement definition"},
    {"42P15", "Invalid schema definition"},
    {"42P16", "Invalid table definition"},
    {"42P17", "Invalid object definition"},
    {"42P18", "Indeterminate datatype"},
    {"42S01", "Base table or view already exists"},
    {"42S02", "Base table or view not found"},
    {"42S21", "Column already exists"},
    {"42S22", "Column not found"},
    {"44000", "WITH CHECK OPTION violation"},
    {"53000", "Insufficient resources"},
    {"53100", "Disk full"},
    {"53200", "Out of memory"},
    {"53300", "Too many connections"},
    {"54000", "Program limit exceeded"},
    {"54001", "Statement too complex"},
    {"54011", "Too many columns"},
    {"54023", "Too many arguments"},
    {"55000", "Object not in prerequisite state"},
    {"55006", "Object in use"},
    {"55P02", "Cant change runtime param"},
    {"55P03", "Lock not available"},
    {"57000", "Operator intervention"},
    {"57014", "Query canceled"},
    {"57P01", "Admin shutdown"},
    {"57P02", "Crash shutdown"},
    {"57P03", "Cannot connect now"},
    {"58030", "Io error"},
    {"58P01", "Undefined file"},
    {"58P02", "Duplicate file"},
    {"F0000", "Config file error"},
    {"F0001", "Lock file exists"},
    {"HY000", "General error"},
    {"HY001", "Memory allocation error"},
    {"HY093", "Invalid parameter number"},
    {"HYC00", "Optional feature not implemented"},
    {"IM001", "Driver does not support this function"},
    {"P0000", "Plpgsql error"},
    {"P0001", "Raise exception"},
    {"XX000", "Internal error"},
    {"XX001", "Data corrupted"},
    {"XX002", "Index corrupted"},
};
}  // namespace

// A linear scan with exact, case-sensitive comparison. An unlisted state does not fall back to its
// class: "23999" gives the unknown text although "23000" is listed. The returned view points at
// string literals, so it stays valid for the whole run.
std::string_view sqlstate_condition(std::string_view sqlstate) {
    if (sqlstate.size() == 5)
        for (const auto& [state, text] : CONDITIONS)
            if (state == sqlstate) return text;
    return "<<Unknown error>>";
}

// A present code selects the long form even when it is 0. State 23000 with code 1062 and message
// "Duplicate entry" gives "SQLSTATE[23000]: Integrity constraint violation: 1062 Duplicate entry";
// without a code the number drops out, and without a message too the text ends at the condition.
std::string DbError::pdo_message() const {
    std::string out = "SQLSTATE[" + sqlstate + "]: " + std::string(sqlstate_condition(sqlstate));
    if (code) return out + ": " + std::to_string(*code) + " " + message;
    if (!message.empty()) return out + ": " + message;
    return out;
}

// The list has three elements in every case, in the order state, driver code, message, so a script
// may index it without checking. No error gives "00000" and two nulls.
Pval error_info_array(const std::optional<DbError>& error) {
    TavunArray out = TavunArray::with_capacity(3);
    if (!error) {
        out.push(value::from_str("00000"));
        out.push(value::null());
        out.push(value::null());
        return value::from_array(out);
    }
    out.push(value::from_str(error->sqlstate));
    out.push(error->code ? value::integer(*error->code) : value::null());
    // The condition groups as (code or non-empty message). With a code, an empty message stays an
    // empty string; null appears only when both are missing.
    out.push(error->code || !error->message.empty() ? value::from_str(error->message) : value::null());
    return value::from_array(out);
}

// The script object and the C++ exception that carries it are made together from the same class
// name and message. `code` is a script value, so a caller can pass an integer or a string.
void throw_exception(std::string_view class_name, std::string_view message, Pval code) {
    Pval e = errors::new_exception_of_class(class_name, value::from_str(message), code);
    throw errors::Raise(e, class_name, message);
}

void invalid_handle(std::string_view class_name) {
    errors::throw_error("Error", std::string(class_name) + " object is not valid (closed or not constructed)");
}

void undefined_method(std::string_view class_name, std::string_view method) {
    errors::throw_error("Error", "Call to undefined method " + std::string(class_name) + "::" + std::string(method) +
                                     "()");
}

// Modes other than 1 and 2 stay silent, and the false returned is then the only sign of failure.
// Callers can hand that value straight back to the script, but must expect mode 2 to leave by a
// throw.
Pval report_error(int64_t error_mode, std::string_view prefix, const DbError& error) {
    if (error_mode == 1) {
        diag::warning(std::string(prefix) + "(): " + error.pdo_message());
    } else if (error_mode == 2) {
        std::string message = error.pdo_message();
        // The exception's code is the SQLSTATE string, not the driver's number, which goes into
        // the errorInfo list. Built here and not through throw_exception, because that list has to
        // be stored in the object before it is thrown.
        Pval e = errors::new_exception_of_class("PDOException", value::from_str(message),
                                                value::from_str(error.sqlstate));
        errors::set_exception_slot(e, 5, error_info_array(error));
        throw errors::Raise(e, "PDOException", message);
    }
    return value::boolean(false);
}

// Takes what the inline reader leaves over, such as "1e5", ".5", "5." or more than 19 digits. The
// caller strips a leading '+' because from_chars does not accept one.
bool detail::float_text_by_library(std::string_view t, double& out) {
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed: "12abc" parses as 12 but stops at the 'a', so it is
    // refused. A value out of double's range, such as "1e999", fails through the error code.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
    // from_chars also reads "inf" and "nan"; the servers never send those.
    for (char ch : t)
        if (ch == 'i' || ch == 'I' || ch == 'n' || ch == 'N') return false;
    // Written only on success, so after a false return the caller's `out` still holds what it had.
    out = v;
    return true;
}

}  // namespace tavun::db
