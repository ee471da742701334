// support/carried_state: a module's per-thread state that travels with a
// fiber's control (module::ThreadCarry's `exchange` and `discard`) by the
// exchange of one pointer.
//
// The thread reaches its state through a thread-local pointer, at first to
// the thread's own record. A hand-off swaps that pointer with the box's, so
// the state itself never moves: while a fiber runs it works on its driver's
// record, and the driver holds whatever the box held (a record made the
// first time, or the fiber's own). Every hand-off is paired (the state goes
// out and comes back), so each thread ends holding its own record or one
// the exchange made; `discard` frees only the latter, and so does the
// thread's exit.
//
// The pointers of all modules sit in one thread-local array, one slot per
// module (CARRIED_SLOT_* below, named in the module's ThreadCarry): once both
// records exist, a hand-off swaps the slots directly (fiber/carried.cpp),
// without a call per module.
#pragma once

#include <cstddef>
#include <utility>

namespace tavun::support {

inline constexpr size_t CARRIED_SLOT_DIAGNOSTICS = 0;
inline constexpr size_t CARRIED_SLOT_OUTPUT = 1;
inline constexpr size_t CARRIED_SLOT_STRTOK = 2;
inline constexpr size_t CARRIED_SLOT_XML = 3;
inline constexpr size_t CARRIED_SLOT_SCRIPT_LOCALS = 4;  // support/script_local.h
// The slots in use (0 to CARRIED_SLOTS_USED - 1), and the array's room.
inline constexpr size_t CARRIED_SLOTS_USED = 5;
inline constexpr size_t CARRIED_SLOTS = 8;

// The calling thread's current record of each slot (null until first used).
extern constinit thread_local void* t_carried_slots[CARRIED_SLOTS] __attribute__((tls_model("initial-exec")));

// One per module: `Slot` keeps instances apart.
template <class T, size_t Slot>
class CarriedState {
    static_assert(Slot < CARRIED_SLOTS);

public:
    // The calling thread's current state.
    static T& get() {
        Node* n = current();
        if (!n) [[unlikely]]
            n = own();
        return n->value;
    }
    // The calling thread's current state when it has one, without making it
    // (null before first use and once the thread's records are gone).
    static T* find() {
        Node* n = current();
        return n ? &n->value : nullptr;
    }
    // The exchange of ThreadCarry: a null box becomes a fresh record first.
    static void exchange(void** box) {
        if (!current()) own();
        if (!*box) *box = new Node{T{}, true};
        std::swap(t_carried_slots[Slot], *box);
    }
    static void discard(void* box) {
        auto* n = static_cast<Node*>(box);
        if (n && n->made) delete n;
    }

private:
    struct Node {
        T value;
        bool made;  // made by an exchange (not a thread's own record)
    };
    struct Own {
        Node node{T{}, false};
        ~Own() {
            if (Node* n = current(); n && n->made) delete n;
            t_carried_slots[Slot] = nullptr;
        }
    };
    static Node* current() { return static_cast<Node*>(t_carried_slots[Slot]); }
    static Node* own() {
        Node* n = &t_own.node;
        t_carried_slots[Slot] = n;
        return n;
    }

    static inline thread_local Own t_own;
};

}  // namespace tavun::support
