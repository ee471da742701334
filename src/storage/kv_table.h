// storage kv_table: the handles of the tavun_kv_ functions.
//
// One process-wide table maps store ids (0, 1, 2 ..., never reused) to open
// KvDb stores behind one mutex held for each whole operation, file writes
// included. A handle is an object-typed value with the KV marker and the id
// as payload; when the collector drops its proxy the store leaves the table
// without a further write (every change was written when it was made).
// Keys and values are text (the lossy string form of any value). A path the
// sandbox refuses opens an empty store that never writes: its sets answer
// false, as does every set or delete whose write fails.
#pragma once

#include <cstdint>
#include <memory>

namespace tavun::gc::finalize {
class Queue;
}

namespace tavun::storage {

// The resource kind's release: the store leaves the table unwritten.
void kv_release(uint64_t id, const std::shared_ptr<gc::finalize::Queue>& queue);
// The resource kind's external bytes: 72 + 48 per entry + the capacities of
// the keys and values; 0 for a store no longer in the table.
uint64_t kv_bytes(uint64_t id);

}  // namespace tavun::storage
