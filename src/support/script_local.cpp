#include "support/script_local.h"

#include <utility>
#include <vector>

#include "support/carried_state.h"

namespace tavun::support {

namespace {

// One thread's values by key, in the order they were made.
struct ScriptRecords {
    struct Entry {
        const void* key;
        void* value;
        void (*drop)(void*);
    };
    std::vector<Entry> entries;
    std::thread::id thread = std::this_thread::get_id();

    ScriptRecords() = default;
    ScriptRecords(ScriptRecords&& o) noexcept : entries(std::move(o.entries)), thread(o.thread) { o.entries.clear(); }
    ScriptRecords& operator=(ScriptRecords&&) = delete;
    // One at a time from the last: a value's destructor may still reach the
    // values made before it.
    ~ScriptRecords() {
        while (!entries.empty()) {
            Entry e = entries.back();
            entries.pop_back();
            e.drop(e.value);
        }
    }
};

using Records = CarriedState<ScriptRecords, CARRIED_SLOT_SCRIPT_LOCALS>;

}  // namespace

void* script_local(const void* key, void* (*make)(), void (*drop)(void*)) {
    {
        ScriptRecords& r = Records::get();
        for (const ScriptRecords::Entry& e : r.entries)
            if (e.key == key) return e.value;
    }
    // `make` may itself reach other values: the records are looked up again.
    void* v = make();
    if (!v) return nullptr;
    ScriptRecords& r = Records::get();
    try {
        r.entries.push_back({key, v, drop});
    } catch (const std::bad_alloc&) {
        drop(v);
        return nullptr;
    }
    return v;
}

void* script_local_find(const void* key) {
    ScriptRecords* r = Records::find();
    if (!r) return nullptr;
    for (const ScriptRecords::Entry& e : r->entries)
        if (e.key == key) return e.value;
    return nullptr;
}

std::thread::id script_thread() { return Records::get().thread; }

void exchange_script_locals(void** box) { Records::exchange(box); }
void discard_script_locals(void* box) { Records::discard(box); }

}  // namespace tavun::support
