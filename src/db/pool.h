// db/pool: the process-wide pool of PDO connections, keyed by DSN, user and
// password (the persistent key of db/pdo).
//
// get() hands out an idle connection of the same key that the calling
// thread's collector heap owns and that still answers ping, else creates a
// persistent one. release() rolls back a transaction the driver reports
// open (also one begun by exec("BEGIN")), restores the new-connection
// settings (error mode, fetch mode, case, stringify, no last error) and puts
// the connection at the end of the idle list, so the next borrower gets it
// as a fresh connection. Pooled connections stay alive through the heap
// root source `collect_roots`; a connection whose proxy the collector drops
// leaves the pool (pool_forget).
#pragma once

#include <cstdint>
#include <vector>

#include "tavun.h"

namespace tavun::gc::shared {
class SharedHeap;
}

namespace tavun::db::pool {

Pval get(Pval dsn, Pval options);
bool release(Pval handle);
void clear();
Pval stats();

// The heap root source: the proxies of the pooled connections on `heap`.
void collect_roots(gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out);

}  // namespace tavun::db::pool
