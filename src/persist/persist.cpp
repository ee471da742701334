#include "persist/persist.h"

#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arena/arena.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/globals.h"
#include "objects/object.h"
#include "support/fatal.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::persist {

namespace {

// Longest string that fits one block (its header and the bytes).
constexpr uint64_t MAX_STRING = (uint64_t{1} << 63) - 32;

// Source block (array, object or reference cell) -> the value replacing it.
thread_local std::unordered_map<const void*, Pval> t_memo;
thread_local bool t_memo_in_use = false;

// One top-level use of the memo: empty before and after.
class MemoUse {
public:
    MemoUse() {
        if (t_memo_in_use) fatal("persist memo already in use on this thread");
        t_memo_in_use = true;
        t_memo.clear();
    }
    ~MemoUse() {
        t_memo.clear();
        t_memo_in_use = false;
    }
    MemoUse(const MemoUse&) = delete;
    MemoUse& operator=(const MemoUse&) = delete;
};

inline bool same(Pval a, Pval b) { return a.payload == b.payload && a.tag == b.tag; }

inline bool in_arena(const void* p) { return p && arena::in_current_arena(p); }

const Pval* memo_find(const void* block) {
    auto it = t_memo.find(block);
    return it == t_memo.end() ? nullptr : &it->second;
}

Pval persist_string(Pval v) {
    if (value::is_inline_string(v)) return v;
    const TavunString* s = value::string_block(v);
    if (!s || !arena::request_scope_active() || (!in_arena(s) && !in_arena(s->data))) return v;
    if (s->length > MAX_STRING) fatal("string too large");
    std::string_view bytes(s->data, s->length);
    arena::ScopeSuspension outside;
    return value::from_str(bytes);  // up to 7 bytes inline, else one new block
}

// A class-name text in the arena, copied out (the object keeps a pointer to
// it and reports it to the collector as its own).
const char* persist_class_name(const char* name, uint64_t len) {
    if (!name || !len || !in_arena(name)) return name;
    arena::ScopeSuspension outside;
    char* text = static_cast<char*>(gc::alloc_bytes(1, len));
    std::memcpy(text, name, len);
    return text;
}

// The walk keeps its open containers on a heap stack, so the native stack
// stays flat whatever the depth. Each container's replacement is decided when
// the container is first met (a new block when it lies in the arena, the
// block itself otherwise) and entered in the memo at once, so its holder can
// take the replacement before the contents are done; a task then fills the
// contents: entries of an array in order, an object's dynamic properties and
// then its slots, a cell's value.
struct Task {
    enum Kind : uint8_t { ARRAY, OBJECT, CELL } kind;
    bool copy;     // the replacement is a new block (else the source itself)
    void* source;  // TavunArray*, TavunObject* or RefCell*
    void* target;  // the replacement block (== source when !copy)
    uint64_t next = 0;
};

class Walk {
public:
    Pval run(Pval v) {
        Pval result = start(v);
        while (!tasks_.empty()) step();
        return result;
    }

private:
    // The replacement of `v`: a leaf at once, a container with a task queued.
    Pval start(Pval v) {
        if (!v.payload) return v;
        switch (type_code(v)) {
            case TAVUN_T_STRING: return persist_string(v);
            case TAVUN_T_ARRAY: return start_array(v);
            // A ZipArchive stays itself: its archive is the module's, under
            // the instance's number, not in the block.
            case TAVUN_T_OBJECT: return objects::is_object(v) && aux(v) != TAVUN_AUX_ZIP_ARCHIVE ? start_object(v) : v;
            case TAVUN_T_REFERENCE: return start_cell(v);
            default: return v;
        }
    }

    Pval start_array(Pval v) {
        TavunArray* a = value::array_block(v);
        if (const Pval* m = memo_find(a)) return *m;
        if (arena::request_scope_active() && in_arena(a)) {
            TavunArray* copy;
            {
                arena::ScopeSuspension outside;
                copy = gc::alloc_array(TavunArray::with_capacity(a->count()));
            }
            Pval result{reinterpret_cast<uint64_t>(copy), v.tag};
            t_memo.emplace(a, result);
            tasks_.push_back(Task{Task::ARRAY, true, a, copy});
            return result;
        }
        // Outside the arena, shared or not: the block stays and its entries
        // are persisted in place. A shared block has other holders, and they
        // see the same writes: each replaced entry is a copy equal to the
        // value it replaces (same bytes, same keys, so the index stays
        // valid), which is exactly what they need once the arena is reset.
        // Only entries that changed are written, so a block whose parts all
        // lie outside this thread's arena (such as arrays shared with other
        // threads through cloned globals) is only read.
        t_memo.emplace(a, v);
        tasks_.push_back(Task{Task::ARRAY, false, a, a});
        return v;
    }

    Pval start_object(Pval v) {
        TavunObject* o = objects::object_block(v);
        if (const Pval* m = memo_find(o)) return *m;
        TavunObject* r = o;
        const char* name = persist_class_name(o->class_name, o->class_name_len);
        const bool copy = arena::request_scope_active() && (in_arena(o) || in_arena(o->slots));
        if (copy) {
            {
                arena::ScopeSuspension outside;
                r = objects::object_block(objects::new_object(o->class_id, o->slot_count, name, o->class_name_len));
            }
            uint32_t n = o->slot_count == 0 ? 1 : o->slot_count;
            for (uint32_t i = 0; i < n; i++) r->slots[i] = o->slots[i];
            r->dynamic_props = o->dynamic_props;
            r->handle = o->handle;
        } else if (name != o->class_name) {
            // Written only when it moved: objects outside the arena may be
            // seen by other threads.
            o->class_name = name;
        }
        Pval result{reinterpret_cast<uint64_t>(r), v.tag};
        t_memo.emplace(o, result);
        tasks_.push_back(Task{Task::OBJECT, copy, o, r});
        return result;
    }

    Pval start_cell(Pval v) {
        RefCell* c = reinterpret_cast<RefCell*>(v.payload);
        if (const Pval* m = memo_find(c)) return *m;
        if (arena::request_scope_active() && in_arena(c)) {
            RefCell* cell;
            {
                arena::ScopeSuspension outside;
                cell = value::ref_new(value::null());
            }
            Pval result{reinterpret_cast<uint64_t>(cell), v.tag};
            t_memo.emplace(c, result);
            tasks_.push_back(Task{Task::CELL, true, c, cell});
            return result;
        }
        t_memo.emplace(c, v);
        tasks_.push_back(Task{Task::CELL, false, c, c});
        return v;
    }

    // One unit of the top task's work (the top task is the innermost open
    // container); the task is done when its contents are. A `start` may
    // queue a task on top, so the task is copied and written back by index.
    void step() {
        const size_t at = tasks_.size() - 1;
        Task t = tasks_[at];
        switch (t.kind) {
            case Task::ARRAY: {
                TavunArray* a = static_cast<TavunArray*>(t.source);
                if (t.next >= a->count()) {
                    if (t.copy) {
                        // set rebuilt the packed state and the index; the
                        // bookkeeping follows the source.
                        TavunArray* copy = static_cast<TavunArray*>(t.target);
                        copy->next_free = a->next_free;
                        copy->shared = a->shared;
                        copy->position = a->position;
                    }
                    tasks_.pop_back();
                    return;
                }
                tasks_[at].next++;
                const Entry e = a->entries[t.next];
                const Pval key = start(e.key);
                const Pval value = start(e.value);
                if (t.copy) {
                    // Outside the arena, should a key ever need a block of
                    // its own.
                    arena::ScopeSuspension outside;
                    static_cast<TavunArray*>(t.target)->set(key, value);
                } else {
                    Entry& in_place = a->entries[t.next];
                    if (!same(in_place.key, key)) in_place.key = key;
                    if (!same(in_place.value, value)) in_place.value = value;
                }
                return;
            }
            case Task::OBJECT: {
                TavunObject* r = static_cast<TavunObject*>(t.target);
                // Position 0: the dynamic properties; then slot next - 1.
                if (t.next > r->slot_count) {
                    tasks_.pop_back();
                    return;
                }
                tasks_[at].next++;
                if (t.next == 0) {
                    if (r->dynamic_props) {
                        Pval props{reinterpret_cast<uint64_t>(r->dynamic_props), TAVUN_T_ARRAY};
                        Pval kept = start(props);
                        if (kept.payload != props.payload) r->dynamic_props = value::array_block(kept);
                    }
                    return;
                }
                Pval& slot = r->slots[t.next - 1];
                Pval kept = start(slot);
                if (!same(kept, slot)) slot = kept;
                return;
            }
            case Task::CELL: {
                tasks_.pop_back();
                RefCell* c = static_cast<RefCell*>(t.source);
                Pval inner = start(c->value);
                if (t.copy)
                    static_cast<RefCell*>(t.target)->value = inner;
                else if (!same(inner, c->value))
                    c->value = inner;
                return;
            }
        }
    }

    std::vector<Task> tasks_;
};

Pval persist_top(Pval v) {
    if (gc::allocation::active_heap_fast()) return v;
    MemoUse use;
    return persist(v);
}

}  // namespace

Pval persist(Pval v) {
    if (gc::allocation::active_heap_fast()) return v;
    if (!v.payload) return v;
    return Walk().run(v);
}

Pval persist_value(Pval v) { return persist_top(v); }
Pval persist_scope_value(Pval v) { return persist_top(v); }

void persist_slot(Pval* slot) { *slot = persist(*slot); }

void persist_current_globals() {
    if (gc::allocation::active_heap_fast()) return;
    gc::hooks::Area globals = gc::hooks::current_globals();
    if (!globals.found) return;
    MemoUse use;
    gc::hooks::visit_globals(globals.area, persist_slot);
}

void share_slot(Pval* slot) {
    std::vector<Pval> work{*slot};
    std::set<std::pair<uint32_t, uint64_t>> visited;
    while (!work.empty()) {
        Pval v = work.back();
        work.pop_back();
        // A reference cell stands for its inner value, handled in its place.
        while (true) {
            uint32_t t = type_code(v);
            if (!v.payload || (t != TAVUN_T_ARRAY && t != TAVUN_T_REFERENCE && !objects::is_object(v))) break;
            if (!visited.insert({t, v.payload}).second) break;
            if (t == TAVUN_T_REFERENCE) {
                v = reinterpret_cast<RefCell*>(v.payload)->value;
                continue;
            }
            if (t == TAVUN_T_ARRAY) {
                TavunArray* a = value::array_block(v);
                a->shared = 1;
                for (uint64_t i = 0; i < a->count(); i++) work.push_back(a->entries[i].value);
            } else {
                TavunObject* o = objects::object_block(v);
                for (uint32_t i = 0; i < o->slot_count; i++) work.push_back(o->slots[i]);
                if (o->dynamic_props)
                    work.push_back(Pval{reinterpret_cast<uint64_t>(o->dynamic_props), TAVUN_T_ARRAY});
            }
            break;
        }
    }
}

}  // namespace tavun::persist
