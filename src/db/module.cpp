// The database layer's record.
#include "db/connections.h"
#include "gc/roots.h"
#include "module/module.h"
#include "module/order.h"

namespace tavun::db {

namespace {
const module::RootSource ROOTS[] = {
    {module::order::ROOTS_PDO_CONNECTIONS, "PDO connections", publish_connections},
};
}  // namespace

extern const module::Module MODULE{
    .name = "db",
    .root_sources = ROOTS,
};

}  // namespace tavun::db
