#include "db/connections.h"

#include <algorithm>

#include "gc/roots.h"
#include "value/pval.h"

namespace tavun::db {

namespace {
thread_local std::vector<uint64_t> t_connections;
}  // namespace

void note_connection(uint64_t id) {
    if (std::find(t_connections.begin(), t_connections.end(), id) == t_connections.end()) t_connections.push_back(id);
}

void forget_connection(uint64_t id) { std::erase(t_connections, id); }

const std::vector<uint64_t>& thread_connections() { return t_connections; }

void publish_connections(gc::PublishedRoots& out) {
    for (uint64_t id : t_connections) out.pin(Pval{id, TAVUN_T_PDO_CONNECTION});
}

}  // namespace tavun::db
