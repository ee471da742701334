#include "db/connections.h"

#include <algorithm>

#include "gc/roots.h"
#include "support/script_local.h"
#include "value/pval.h"

namespace tavun::db {

namespace {
// The script thread's pinned connections (a fiber's are its thread's).
const support::ScriptLocal<std::vector<uint64_t>> g_connections;
}  // namespace

void note_connection(uint64_t id) {
    std::vector<uint64_t>& c = *g_connections;
    if (std::find(c.begin(), c.end(), id) == c.end()) c.push_back(id);
}

void forget_connection(uint64_t id) { std::erase(*g_connections, id); }

const std::vector<uint64_t>& thread_connections() { return *g_connections; }

void publish_connections(gc::PublishedRoots& out) {
    // Never makes the list: this may run while the thread ends.
    if (const std::vector<uint64_t>* c = g_connections.find())
        for (uint64_t id : *c) out.pin(Pval{id, TAVUN_T_PDO_CONNECTION});
}

}  // namespace tavun::db
