// The database layer's record.
#include "db/connections.h"
#include "db/proxies.h"
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::db {

namespace {
// The database handles: each value names the proxy registered for (type
// code, payload).
const module::ResourceKind KINDS[] = {
    {.order = 100, .name = "PDO connection", .type_code = TAVUN_T_PDO_CONNECTION, .proxy = proxy_of_value},
    {.order = 100, .name = "PDO statement", .type_code = TAVUN_T_PDO_STATEMENT, .proxy = proxy_of_value},
    {.order = 100, .name = "SQLite3 database", .type_code = TAVUN_T_SQLITE3_DB, .proxy = proxy_of_value},
    {.order = 100, .name = "SQLite3 result", .type_code = TAVUN_T_SQLITE3_RESULT, .proxy = proxy_of_value},
    {.order = 100, .name = "SQLite3 statement", .type_code = TAVUN_T_SQLITE3_STMT, .proxy = proxy_of_value},
};

// At the end of a request the database layer rolls back the transactions the
// request left open. The PDO and SQLite3 drivers are not built yet: there is
// nothing to roll back so far.
void end_request() {}

const module::RequestHook HOOKS[] = {
    {module::order::REQUEST_DATABASE, "database", end_request},
};

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_PDO_CONNECTIONS, "PDO connections", publish_connections},
};
}  // namespace

}  // namespace tavun::db

namespace tavun::module {

extern const Module DB_MODULE;
const Module DB_MODULE{
    .name = "db",
    .root_sources = tavun::db::ROOTS,
    .request_hooks = tavun::db::HOOKS,
    .resource_kinds = tavun::db::KINDS,
};

}  // namespace tavun::module
