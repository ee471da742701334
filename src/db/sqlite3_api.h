// db/sqlite3_api: the SQLite3, SQLite3Stmt and SQLite3Result classes.
//
// Their objects are handle values (type 22 a database, 24 a statement, 23 a
// result) whose payload is the record's id in the registry; methods are
// dispatched here by lower-cased name. A statement and its results share
// one SqliteStatement; a SQLite3 object and its statements share one
// engine connection, closed when the last holder goes. Engine failures are
// stored in the SQLite3 object and reported as a warning, or raised as
// Exception once enableExceptions(true) was called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::db::sqlite3_api {

// new SQLite3(filename[, flags]): flags absent or null mean
// READWRITE | CREATE. Raises Exception "Unable to open database: ...".
Pval open(Pval filename, Pval flags);

Pval call_method(Pval receiver, const std::string& method, const Pval* args, size_t count);

// SQLite3::version() and SQLite3::escapeString(); none for another name.
std::optional<Pval> call_static(std::string_view method, const Pval* args, size_t count);
// The names call_static takes, lower case: the one at `index`, null past the last.
const char* static_method_at(size_t index);

Pval version_array();
std::string escape(std::string_view text);

}  // namespace tavun::db::sqlite3_api
