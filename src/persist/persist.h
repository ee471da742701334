// persist: preparing values that outlive their request or reach other threads.
// A module of its own, between the collector and the operators, because it is
// the one place that knows both where a value may lie (request arena,
// counted system memory, collector heap) and how the parts of a value
// (strings, arrays, references, objects) are laid out; the arena and the
// collector know neither the other nor the layout of objects.
//
// Persisting. On a thread with a collector heap nothing needs doing: the
// collector keeps whatever stays reachable, and every entry point here returns
// the value unchanged. On a thread without a heap, values made inside a
// request scope live in the request arena, which is reset when the outermost
// scope ends. Persisting copies every part of a value that lies in the
// thread's arena out to counted system memory (never the arena: the copies
// are allocated under an arena::ScopeSuspension), once per block:
//   - a string block (or its bytes) in the arena becomes a new string, inline
//     up to 7 bytes;
//   - an array block in the arena becomes a new array with the persisted keys
//     and values in the same order, the same next free key, shared flag and
//     internal position;
//   - an object whose block or slot storage lies in the arena becomes a new
//     object of the same class with the same handle (a class-name text in the
//     arena is copied too); dynamic properties and slots are persisted;
//   - a reference cell in the arena becomes a new cell;
//   - blocks outside the arena stay where they are and are walked: each entry,
//     slot or inner value that changed is written back in place.
// Shared arrays outside the arena are walked like any other (a shared array
// made before the request may have had an entry set to an arena value), so no
// persisted value keeps anything that the reset frees.
//
// A thread-local memo maps every source block reached to the value that
// replaces it, so a block reached twice or through a cycle is handled once
// and sharing survives. The top-level entries (persist_value,
// persist_scope_value, persist_current_globals) empty it before and after
// their work; using one of them while the memo is in use on the thread ends
// the process. persist and persist_slot are the steps that work inside one
// such use. No walk recurses: open containers wait on a heap stack, so a
// value of any depth persists on a small native stack.
//
// share_slot marks every array reachable from a slot's value (through array
// entries, object slots and dynamic properties, and reference cells) as
// shared, so that each later user copies before writing. The HTTP server runs
// it over the compiled globals and route handlers before starting workers.
#pragma once

#include "tavun.h"

namespace tavun::persist {

// One step: the value with every part in the arena replaced by a copy
// outside it (memo of the current top-level use).
Pval persist(Pval v);

// Top-level entries: empty the memo, persist, empty it again. Callbacks,
// constants and handlers the runtime keeps use the first; route and
// WebSocket registration and thread scopes the second.
Pval persist_value(Pval v);
Pval persist_scope_value(Pval v);

// Persists the slot's value and stores the result back.
void persist_slot(Pval* slot);

// With a compiled-globals area on the thread: every global slot through the
// program's globals visitor (nothing without one), in one memo use.
void persist_current_globals();

void share_slot(Pval* slot);

}  // namespace tavun::persist
