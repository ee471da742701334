// db/connections: the PDO connections a thread holds open, as the database
// layer lists them for the collector: every listed id is published as a
// PDO connection value (type 11), whose edge is the connection's proxy.
//
// The PDO drivers are not built yet; the list and its root source are, so
// the publication order is fixed now. Thread-local, touched by its thread
// only.
#pragma once

#include <cstdint>
#include <vector>

namespace tavun::gc {
class PublishedRoots;
}  // namespace tavun::gc

namespace tavun::db {

// Adds (once) / removes a connection id of the calling thread.
void note_connection(uint64_t id);
void forget_connection(uint64_t id);
const std::vector<uint64_t>& thread_connections();

// The module's root source.
void publish_connections(gc::PublishedRoots& out);

}  // namespace tavun::db
