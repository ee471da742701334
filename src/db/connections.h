// db/connections: the PDO connections a thread holds open, as the database
// layer lists them for the collector: every listed id is published as a
// PDO connection value (type 11), whose edge is the connection's proxy.
//
// One list per script thread (support/script_local.h): a fiber notes and
// forgets its thread's connections, touched by one of them at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace tavun::gc {
class PublishedRoots;
}  // namespace tavun::gc

namespace tavun::db {

// Adds (once) / removes a connection id of the calling script thread.
void note_connection(uint64_t id);
void forget_connection(uint64_t id);
const std::vector<uint64_t>& thread_connections();

// The module's root source.
void publish_connections(gc::PublishedRoots& out);

}  // namespace tavun::db
