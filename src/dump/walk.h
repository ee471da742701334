// dump/walk: the walker the value writers share (var_dump and print_r here,
// var_export in dump/export.cpp): an explicit stack of containers being written,
// the set of containers still open (for the recursion marks), reference
// cells looked through, and the flush of long texts. Internal to the writers.
#pragma once

#include <charconv>
#include <string>
#include <unordered_set>
#include <vector>

#include "dump/dump.h"
#include "gc/pin_frame.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::dump::walker {

// One container being written: an array's entries or an object's listed
// properties, with the position of the next one.
struct Frame {
    const TavunArray* array = nullptr;
    std::vector<Property> props;
    bool is_object = false;
    bool plain_object = false;  // var_export: stdClass
    size_t next = 0;
    int depth = 0;
    const void* identity = nullptr;

    size_t size() const {
        if (is_object) return props.size();
        return array ? array->entries.len : 0;
    }
};

using Active = std::unordered_set<const void*>;

// The property lists a dump holds (a __debugInfo result may be held nowhere
// else) stay alive while later __debugInfo calls run script code and pass
// safepoints: their values are pinned in a shadow-stack frame of the dump's
// own, dropped when the dump ends or a C++ exception unwinds it.

// Looks through reference cells (a bounded number, so a cell that holds
// itself cannot loop); tells whether one was passed.
inline Pval deref(Pval v, bool& was_ref) {
    for (int i = 0; i < 64 && type_code(v) == TAVUN_T_REFERENCE; i++) {
        const RefCell* cell = reinterpret_cast<const RefCell*>(v.payload);
        if (!cell) return value::null();
        was_ref = true;
        v = cell->value;
    }
    if (type_code(v) == TAVUN_T_REFERENCE) return value::null();
    return v;
}

inline void spaces(std::string& out, int n) {
    if (n > 0) out.append(static_cast<size_t>(n), ' ');
}

inline void append_int(std::string& out, int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

inline void append_uint(std::string& out, uint64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

// The key of an entry as print_r and var_export read it.
inline void append_key_text(std::string& out, const Pval& key) {
    if (type_code(key) == TAVUN_T_INT)
        append_int(out, value::int_of(key));
    else
        out.append(value::string_bytes(key));
}

inline bool is_kv_handle(Pval v) { return type_code(v) == TAVUN_T_OBJECT && aux(v) == TAVUN_AUX_KV_HANDLE; }

inline const void* identity_of(Pval v) { return reinterpret_cast<const void*>(v.payload); }

// Drives a writer over a value: the writer's open() writes a value's text and
// says whether it is a container to enter; entry() writes one entry's key part
// and hands back the entry's value; after_entry() and close() write what
// follows an entry and a container.
// What a writer has produced beyond this many bytes goes to the flush
// callback, when there is one, and the buffer starts again.
constexpr size_t FLUSH_BYTES = 64 * 1024;

template <class W>
void walk(W& w, Pval root, int depth, const Flush* flush) {
    auto drain = [&] {
        if (flush && w.out.size() >= FLUSH_BYTES) {
            (*flush)(w.out);
            w.out.clear();
        }
    };
    std::vector<Frame> stack;
    Active active;
    gc::PinFrame pins;
    pins.pin(root);
    auto visit = [&](Pval v, int d, bool by_ref) {
        Frame f;
        if (!w.open(v, d, by_ref, active, f)) return false;
        for (const Property& p : f.props) pins.pin(p.value);
        if (f.identity) active.insert(f.identity);
        stack.push_back(std::move(f));
        return true;
    };
    visit(root, depth, false);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.size()) {
            w.close(f);
            if (f.identity) active.erase(f.identity);
            stack.pop_back();
            if (!stack.empty()) w.after_entry(stack.back());
            // A deep value closes many containers in a row: each closing
            // line is flushed as it comes, so the buffer stays near one
            // line however deep the value is.
            drain();
            continue;
        }
        size_t i = f.next++;
        Pval child = value::null();
        bool by_ref = false;
        int child_depth = 0;
        w.entry(f, i, child, by_ref, child_depth);
        if (!visit(child, child_depth, by_ref)) w.after_entry(stack.back());
        drain();
    }
}

// Shared by the writers: the entry at position i of a frame.
inline void frame_entry(const Frame& f, size_t i, Pval& key, Pval& val, const Property*& prop) {
    if (f.is_object) {
        prop = &f.props[i];
        val = prop->value;
    } else {
        prop = nullptr;
        key = f.array->entries[i].key;
        val = f.array->entries[i].value;
    }
}

}  // namespace tavun::dump::walker
