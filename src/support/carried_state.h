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
#pragma once

#include <utility>

namespace tavun::support {

// One per module: `Tag` keeps instances apart.
template <class T, class Tag>
class CarriedState {
public:
    // The calling thread's current state.
    static T& get() {
        Node* n = t_current;
        if (!n) [[unlikely]]
            n = own();
        return n->value;
    }
    // The exchange of ThreadCarry: a null box becomes a fresh record first.
    static void exchange(void** box) {
        if (!t_current) own();
        if (!*box) *box = new Node{T{}, true};
        Node* mine = t_current;
        t_current = static_cast<Node*>(*box);
        *box = mine;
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
            if (t_current && t_current->made) delete t_current;
            t_current = nullptr;
        }
    };
    static Node* own() { return t_current = &t_own.node; }

    static inline constinit thread_local Node* t_current __attribute__((tls_model("initial-exec"))) = nullptr;
    static inline thread_local Own t_own;
};

}  // namespace tavun::support
