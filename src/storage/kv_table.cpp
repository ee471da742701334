/*
 * Implements the key-value built-ins over a shared table of open stores. Opening puts a store in
 * the table under a fresh id and returns a handle carrying that id; later calls look the id up
 * again under the mutex. A store leaves the table either by an explicit close, which saves it
 * first, or by the collector's release, which does not. An id with no store is no error: reads
 * come back empty, and writes answer false.
 */
#include "storage/kv_table.h"
#include "value/utf8.h"

#include <map>
#include <mutex>

#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/handles.h"
#include "sandbox/sandbox.h"
#include "stdlib_str/encoding.h"
#include "storage/kvdb.h"
#include "support/saturating.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::storage {

namespace {

struct Store {
    KvDb db;
    bool refused = false;  // the sandbox refused its path: nothing is written
};

struct Table {
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, Store> stores;
};
// Allocated once and never destroyed, so the table stays usable while other static objects are
// torn down at exit.
Table& table() {
    static auto* t = new Table;
    return *t;
}

// Runs `f` on the handle's store (null when unknown) with the table locked.
template <class F>
auto with_store(Pval handle, F&& f) {
    // The mutex is not recursive, so `f` must not call anything here that locks the table, and the
    // pointer it gets must not outlive the call.
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.stores.find(handle.payload);
    return f(it == t.stores.end() ? nullptr : &it->second);
}

std::string text(Pval v) { return value::to_string_lossy(v); }

}  // namespace

void kv_release(uint64_t id, const std::shared_ptr<gc::finalize::Queue>&) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    // After an explicit close the id is already gone and this erases nothing.
    t.stores.erase(id);
}

uint64_t kv_bytes(uint64_t id) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.stores.find(id);
    // One entry whose key and value each have capacity 15 gives 72 + 48 + 30 = 150.
    return it == t.stores.end() ? 0 : sat_add(72, it->second.db.entry_bytes());
}

}  // namespace tavun::storage

using namespace tavun;
using storage::table;

TAVUN_API Pval tavun_kv_open(Pval path) {
    return errors::boundary([&] {
        std::string p(value::utf8::trim_white_space(value::to_string_lossy(path)));
        // A blank path such as "  " trims to nothing and gives a store without a file.
        if (p.empty()) p = ":memory:";
        storage::Store store;
        if (auto refusal = sandbox::check_access(p, true)) {
            diag::warning(*refusal);
            store.db = storage::KvDb::open(":memory:");
            // An in-memory save reports success, so this flag is what makes writes answer false.
            store.refused = true;
        } else {
            store.db = storage::KvDb::open(p);
        }
        uint64_t id;
        {
            storage::Table& t = table();
            std::lock_guard<std::mutex> g(t.mu);
            id = t.next++;
            t.stores.insert_or_assign(id, std::move(store));
        }
        Pval handle{id, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)};
        // Registered after the insert and outside the lock, so a release or size query from here
        // on finds the store and can take the mutex.
        gc::handles::register_resource(handle);
        return handle;
    });
}

TAVUN_API Pval tavun_kv_close(Pval handle) {
    return errors::boundary([&] {
        storage::Table& t = table();
        std::lock_guard<std::mutex> g(t.mu);
        if (auto it = t.stores.find(handle.payload); it != t.stores.end()) {
            // Saves even when nothing changed, so closing a store on a new path creates its file.
            // The result is dropped: the store is closed either way.
            if (!it->second.refused) (void)it->second.db.save_if_needed();
            t.stores.erase(it);
        }
        return value::boolean(true);
    });
}

TAVUN_API Pval tavun_kv_get(Pval handle, Pval key, Pval default_value) {
    return errors::boundary([&] {
        std::string k = storage::text(key);
        std::optional<std::string> found =
            storage::with_store(handle, [&](storage::Store* s) { return s ? s->db.get(k) : std::nullopt; });
        // A stored empty string counts as found; the default is only for an absent key or store.
        return found ? value::from_string(std::move(*found)) : default_value;
    });
}

TAVUN_API Pval tavun_kv_has(Pval handle, Pval key) {
    return errors::boundary([&] {
        std::string k = storage::text(key);
        return value::boolean(storage::with_store(handle, [&](storage::Store* s) { return s && s->db.has(k); }));
    });
}

TAVUN_API Pval tavun_kv_set(Pval handle, Pval key, Pval v) {
    return errors::boundary([&] {
        std::string k = storage::text(key), text = storage::text(v);
        // A write that failed is no success: the value stays in memory, and
        // the next successful write stores it.
        return value::boolean(storage::with_store(handle, [&](storage::Store* s) {
            return s && !s->refused && !s->db.set(std::move(k), std::move(text));
        }));
    });
}

TAVUN_API Pval tavun_kv_delete(Pval handle, Pval key) {
    return errors::boundary([&] {
        std::string k = storage::text(key);
        // As for set: a removal whose write failed answers false.
        return value::boolean(storage::with_store(handle, [&](storage::Store* s) {
            std::optional<std::string> failed;
            // `failed` is tested after remove has filled it in; an absent key stops the chain
            // before that, with no save.
            return s && s->db.remove(k, &failed) && !failed && !s->refused;
        }));
    });
}

TAVUN_API Pval tavun_kv_count(Pval handle) {
    return errors::boundary([&] {
        return value::integer(
            storage::with_store(handle, [](storage::Store* s) { return s ? static_cast<int64_t>(s->db.size()) : 0; }));
    });
}

TAVUN_API Pval tavun_kv_keys(Pval handle) {
    return errors::boundary([&] {
        // The keys are copied under the lock and the array is built after it is released. They
        // come in byte order, "10" before "9".
        std::vector<std::string> keys = storage::with_store(
            handle, [](storage::Store* s) { return s ? s->db.keys() : std::vector<std::string>(); });
        TavunArray out = TavunArray::with_capacity(keys.size());
        for (std::string& k : keys) out.push(value::from_string(std::move(k)));
        return value::from_array(out);
    });
}
