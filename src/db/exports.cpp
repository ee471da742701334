// The database layer's exported entry points; each body runs inside
// errors::boundary.
#include "db/pdo.h"
#include "db/pool.h"
#include "db/sqlite3_api.h"
#include "errors/errors.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

TAVUN_API Pval tavun_pdo_create(Pval dsn, Pval user, Pval password, Pval options) {
    return errors::boundary([&] { return db::create(dsn, user, password, options); });
}

// The absent value in the flags position marks flags as not given, so both SQLite entry points
// share one open function.
TAVUN_API Pval tavun_sqlite_open(Pval filename) {
    return errors::boundary([&] { return db::sqlite3_api::open(filename, value::absent()); });
}

TAVUN_API Pval tavun_sqlite_open_flags(Pval filename, Pval flags) {
    return errors::boundary([&] { return db::sqlite3_api::open(filename, flags); });
}

// An exception thrown by the pool stays inside the boundary call, as in the entry points around
// it.
TAVUN_API Pval tavun_db_pool_get(Pval dsn, Pval options) {
    return errors::boundary([&] { return db::pool::get(dsn, options); });
}

// The pool's plain bool is wrapped as a script boolean for the caller.
TAVUN_API Pval tavun_db_pool_release(Pval connection) {
    return errors::boundary([&] { return value::boolean(db::pool::release(connection)); });
}

// clear gives no result of its own, so true means only that it returned normally.
TAVUN_API Pval tavun_db_pool_clear(void) {
    return errors::boundary([&] {
        db::pool::clear();
        return value::boolean(true);
    });
}

TAVUN_API Pval tavun_db_pool_stats(void) {
    return errors::boundary([&] { return db::pool::stats(); });
}
