/*
 * Maps resource identifiers to proxy numbers through one mutex-guarded ordered map template,
 * instantiated once per registry, which the free functions forward to. Writers either overwrite an
 * entry (set) or yield to one already there (insert), and readers get a copy. Each call locks one
 * table for a single operation, so a lookup followed by a separate update is not atomic.
 */
#include "gc/proxy_registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tavun::gc::proxy_registry {

namespace {

template <class Key, class Value = uint64_t>
class Table {
public:
    void set(Key k, Value v) {
        std::lock_guard<std::mutex> g(lock_);
        map_[k] = v;
    }
    // emplace leaves a present entry untouched, so of two threads inserting the same absent key
    // exactly one gets true.
    bool insert(Key k, Value v) {
        std::lock_guard<std::mutex> g(lock_);
        return map_.emplace(k, v).second;
    }
    void remove(Key k) {
        std::lock_guard<std::mutex> g(lock_);
        map_.erase(k);
    }
    // The value is copied out under the lock, so the result stays usable after another thread
    // erases the entry.
    std::optional<Value> find(Key k) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = map_.find(k);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    // Must not hold lock_ here: find takes it, and std::mutex is not recursive. A missing key
    // yields Value{}, so a stored 0 looks absent; only find tells them apart.
    Value get(Key k) { return find(k).value_or(Value{}); }

private:
    std::mutex lock_;
    std::map<Key, Value> map_;
};

// Function-local statics: created on first use, never destroyed (values may
// be traced during process exit).
Table<uint64_t>& widgets() { static auto* t = new Table<uint64_t>; return *t; }
Table<uint64_t>& curls() { static auto* t = new Table<uint64_t>; return *t; }
Table<std::pair<uint8_t, uint64_t>>& handles() { static auto* t = new Table<std::pair<uint8_t, uint64_t>>; return *t; }
using DatabaseTable = Table<std::pair<uint32_t, uint64_t>, DatabaseEntry>;
DatabaseTable& databases() { static auto* t = new DatabaseTable; return *t; }

}  // namespace

void set_widget(uint64_t h, uint64_t p) { widgets().set(h, p); }
void remove_widget(uint64_t h) { widgets().remove(h); }
uint64_t widget(uint64_t h) { return widgets().get(h); }

void set_curl(uint64_t id, uint64_t p) { curls().set(id, p); }
void remove_curl(uint64_t id) { curls().remove(id); }
uint64_t curl(uint64_t id) { return curls().get(id); }

void set_handle(uint8_t kind, uint64_t id, uint64_t p) { handles().set({kind, id}, p); }
void remove_handle(uint8_t kind, uint64_t id) { handles().remove({kind, id}); }
uint64_t handle(uint8_t kind, uint64_t id) { return handles().get({kind, id}); }
bool insert_handle(uint8_t kind, uint64_t id, uint64_t p) { return handles().insert({kind, id}, p); }

// Replaces the whole entry: after insert_database(c, 7, p, h), set_database(c, 7, q) leaves {q,
// nullptr}, dropping h.
void set_database(uint32_t code, uint64_t id, uint64_t p) { databases().set({code, id}, DatabaseEntry{p, nullptr}); }
void remove_database(uint32_t code, uint64_t id) { databases().remove({code, id}); }
uint64_t database(uint32_t code, uint64_t id) { return databases().get({code, id}).proxy; }
std::optional<DatabaseEntry> database_entry(uint32_t code, uint64_t id) { return databases().find({code, id}); }
bool insert_database(uint32_t code, uint64_t id, uint64_t p, const void* heap) {
    return databases().insert({code, id}, DatabaseEntry{p, heap});
}

}  // namespace tavun::gc::proxy_registry
