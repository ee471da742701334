#include "db/types.h"

#include <array>
#include <utility>

#include "diag/diag.h"
#include "errors/errors.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::db {

Pval DbValue::to_pval() const {
    switch (tag) {
        case Tag::Null: return value::null();
        case Tag::Bool: return value::boolean(i != 0);
        case Tag::Int: return value::integer(i);
        case Tag::Float: return value::floating(f);
        case Tag::Text:
        case Tag::Blob: return value::from_str(bytes);
    }
    return value::null();
}

Pval DbValue::to_string_pval() const {
    switch (tag) {
        case Tag::Null: return value::null();
        case Tag::Bool: return value::from_str(i ? "1" : "");
        case Tag::Int: return value::from_string(std::to_string(i));
        case Tag::Float: return value::from_string(value::format_php_float_repr(f));
        case Tag::Text:
        case Tag::Blob: return value::from_str(bytes);
    }
    return value::null();
}

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> CONDITIONS{{
    {"00000", "No error"},
    {"01002", "Disconnect error"},
    {"08001", "Client unable to establish connection"},
    {"08004", "Server rejected the connection"},
    {"08006", "Connection failure"},
    {"08S01", "Communication link failure"},
    {"21S01", "Insert value list does not match column list"},
    {"22001", "String data, right truncated"},
    {"22003", "Numeric value out of range"},
    {"22007", "Invalid datetime format"},
    {"22012", "Division by zero"},
    {"22P02", "Invalid text representation"},
    {"23000", "Integrity constraint violation"},
    {"23502", "Not null violation"},
    {"23503", "Foreign key violation"},
    {"23505", "Unique violation"},
    {"23514", "Check violation"},
    {"25000", "Invalid transaction state"},
    {"25P02", "In failed sql transaction"},
    // SQLSTATE 28000's standard text, written in two pieces.
    {"28000", "Invalid authorization speci" "fication"},
    {"28P01", "Invalid password"},
    {"3D000", "Invalid catalog name"},
    {"40001", "Serialization failure"},
    {"40P01", "Deadlock detected"},
    {"42000", "Syntax error or access violation"},
    {"42501", "Insufficient privilege"},
    {"42601", "Syntax error"},
    {"42703", "Undefined column"},
    {"42804", "Datatype mismatch"},
    {"42883", "Undefined function"},
    {"42P01", "Undefined table"},
    {"42P07", "Duplicate table"},
    {"42S01", "Base table or view already exists"},
    {"42S02", "Base table or view not found"},
    {"42S21", "Column already exists"},
    {"42S22", "Column not found"},
    {"55000", "Object not in prerequisite state"},
    {"HY000", "General error"},
    {"HY001", "Memory allocation error"},
    {"HY093", "Invalid parameter number"},
    {"HYC00", "Optional feature not implemented"},
    {"IM001", "Driver does not support this function"},
}};
}  // namespace

std::string_view sqlstate_condition(std::string_view sqlstate) {
    if (sqlstate.size() == 5)
        for (const auto& [state, text] : CONDITIONS)
            if (state == sqlstate) return text;
    return "<<Unknown error>>";
}

std::string DbError::pdo_message() const {
    std::string out = "SQLSTATE[" + sqlstate + "]: " + std::string(sqlstate_condition(sqlstate));
    if (code) return out + ": " + std::to_string(*code) + " " + message;
    if (!message.empty()) return out + ": " + message;
    return out;
}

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
    out.push(error->code || !error->message.empty() ? value::from_str(error->message) : value::null());
    return value::from_array(out);
}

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

Pval report_error(int64_t error_mode, std::string_view prefix, const DbError& error) {
    if (error_mode == 1) {
        diag::warning(std::string(prefix) + "(): " + error.pdo_message());
    } else if (error_mode == 2) {
        std::string message = error.pdo_message();
        Pval e = errors::new_exception_of_class("PDOException", value::from_str(message),
                                                value::from_str(error.sqlstate));
        errors::set_exception_slot(e, 5, error_info_array(error));
        throw errors::Raise(e, "PDOException", message);
    }
    return value::boolean(false);
}

}  // namespace tavun::db
