// The database layer's record: the resource kinds of the five handle types,
// the thread's persistent connections as roots, the pooled connections as
// heap roots, the end-of-request rollback, the method calls on database
// handles and the static calls of PDO and SQLite3.
#include "db/connections.h"
#include "db/pdo.h"
#include "db/pool.h"
#include "db/proxies.h"
#include "db/registry.h"
#include "db/sqlite3_api.h"
#include "db/statement.h"
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"
#include "value/pval.h"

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

const module::RequestHook HOOKS[] = {
    {module::order::REQUEST_DATABASE, "database", end_request},
};

const module::RootSource ROOTS[] = {
    {module::order::ROOTS_PDO_CONNECTIONS, "PDO connections", publish_connections},
};

const module::HeapRootSource HEAP_ROOTS[] = {
    {module::order::HEAP_ROOTS_POOLED_CONNECTIONS, "pooled PDO connections", pool::collect_roots},
};

const module::NativeBytesSource NATIVE_BYTES[] = {
    {module::order::NATIVE_BYTES_DATABASE, "PDO records", live_native_bytes},
};

bool handle_method(Pval receiver, std::string_view method, const Pval* args, size_t count, Pval* result) {
    if (!is_database_type(type_code(receiver))) return false;
    *result = call_method(receiver, method, args, count);
    return true;
}

using PdoRun = Pval (*)();
const module::StaticMethod<PdoRun> PDO_ROWS[] = {
    {"getavailabledrivers", available_drivers},
};
constexpr module::StaticMethods<PdoRun> PDO_METHODS{PDO_ROWS};

bool pdo_static(const char* method, size_t len, const Pval*, uint32_t, Pval* result) {
    const auto* row = PDO_METHODS.find(std::string_view(method, len));
    if (!row) return false;
    *result = row->run();
    return true;
}
const char* pdo_method_at(size_t index) { return PDO_METHODS.name_at(index); }

// SQLite3, and Tavun\DB\SQLite by the name after its last backslash.
bool sqlite3_static(const char* method, size_t len, const Pval* args, uint32_t count, Pval* result) {
    auto answer = sqlite3_api::call_static(std::string_view(method, len), args, count);
    if (!answer) return false;
    *result = *answer;
    return true;
}

const module::StaticClass CLASSES[] = {
    {"PDO", pdo_static, pdo_method_at},
    {"SQLite3", sqlite3_static, sqlite3_api::static_method_at},
    {"SQLite", sqlite3_static, sqlite3_api::static_method_at},
};

constexpr uint32_t HANDLE_TYPES = (1u << TAVUN_T_PDO_CONNECTION) | (1u << TAVUN_T_PDO_STATEMENT) |
                                  (1u << TAVUN_T_SQLITE3_DB) | (1u << TAVUN_T_SQLITE3_RESULT) |
                                  (1u << TAVUN_T_SQLITE3_STMT);
}  // namespace

}  // namespace tavun::db

namespace tavun::module {

extern const Module DB_MODULE;
const Module DB_MODULE{
    .name = "db",
    .root_sources = tavun::db::ROOTS,
    .heap_root_sources = tavun::db::HEAP_ROOTS,
    .native_bytes = tavun::db::NATIVE_BYTES,
    .request_hooks = tavun::db::HOOKS,
    .resource_kinds = tavun::db::KINDS,
    .static_classes = tavun::db::CLASSES,
    .handle_method = tavun::db::handle_method,
    .handle_method_types = tavun::db::HANDLE_TYPES,
    .handle_site_route = tavun::db::statement_route,
};

}  // namespace tavun::module
