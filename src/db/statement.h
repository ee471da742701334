// db/statement: PDOStatement's methods, fetch modes and parameter binding.
//
// Rows come from the driver one at a time; nothing is buffered between
// calls. The record stays locked for a whole method, callbacks of
// FETCH_FUNC and value conversions included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/registry.h"

namespace tavun::db {

// Fetch mode numbers and flags.
inline constexpr int64_t FETCH_ASSOC = 2, FETCH_NUM = 3, FETCH_BOTH = 4, FETCH_BOUND = 6, FETCH_COLUMN = 7,
                         FETCH_FUNC = 10, FETCH_NAMED = 11, FETCH_KEY_PAIR = 12;
inline constexpr int64_t FETCH_GROUP = 0x10000, FETCH_UNIQUE = 0x30000;

// `method` is lower case already.
Pval statement_call_method(uint64_t id, std::string_view method, const Pval* args, size_t count);
// The direct route of a call of `method` (any case) on a statement handle
// (module::Module's handle_site_route): statement_call_method of that
// method, the name's lookup done; null for another type or an unknown name.
using StatementRoute = Pval (*)(Pval receiver, const Pval* args, size_t count);
StatementRoute statement_route(uint32_t type_code, std::string_view method);

// Takes the driver's columns for the current result; the row keys made for
// the last ones stay while the columns are the same.
void take_columns(PdoStmt& s);

// Binds (the bound list when `argument` is absent or null, else the array's
// values as text) and executes; the record's columns follow the result.
Err execute_statement(PdoStmt& s, Pval argument);

}  // namespace tavun::db
