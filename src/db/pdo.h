// db/pdo: PDO connections and the method calls on database handles.
//
// A PDO handle is a type-11 value whose payload is the connection's id in
// the registry (db/registry). create() is what `new PDO(...)` runs: it
// splits the DSN at its first colon, picks the driver by the name before it
// (sqlite here; further drivers add a row to the driver table in pdo.cpp
// and say whether PDO::getAvailableDrivers lists them), reuses a persistent
// connection of the same DSN, user and password on this thread, and
// otherwise connects and registers a new record. call_method() takes every
// method call on a database handle (types 11, 12, 22 to 24), lower-cases
// the name and answers connections itself; statements go to db/statement,
// SQLite3 handles to db/sqlite3_api.
//
// Errors: the layer records a driver's DbError as the connection's last
// error and reports it by the connection's error mode (new connections
// raise PDOException); misuse raises Error, PDOException or ValueError in
// every mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/registry.h"
#include "tavun.h"

namespace tavun::db {

// new PDO(dsn, user, password, options); raises PDOException on failure.
Pval create(Pval dsn, Pval user, Pval password, Pval options);

Pval call_method(Pval receiver, std::string_view method, const Pval* args, size_t count);

// setAttribute: success or the DbError (a ValueError carries "ValueError"
// as its SQLSTATE). A driver attribute the driver does not take (PDO's
// ATTR_TIMEOUT, attribute 1000) is no error: `accepted`, when given, is then
// set false (setAttribute's false). Called with the record locked.
Err set_attribute(Pdo& pdo, int64_t attribute, Pval value, bool* accepted = nullptr);

// PDO::getAvailableDrivers().
Pval available_drivers();

// A PDO or PDOStatement method's name as php-cli spells it in its warnings
// ("getAttribute"), from the lower-cased name the dispatcher matched; an
// unknown name comes back as it is.
std::string_view method_spelling(std::string_view lower);

// The persistent key of a DSN, user and password.
std::string persistent_key(std::string_view dsn, std::string_view user, std::string_view password);

// The argument at `i`, absent when missing.
inline Pval arg(const Pval* args, size_t count, size_t i) { return i < count ? args[i] : Pval{0, TAVUN_T_ABSENT}; }

}  // namespace tavun::db
