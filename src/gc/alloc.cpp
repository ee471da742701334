#include "gc/alloc.h"

#include <cstring>

#include "arena/arena.h"
#include "support/fatal.h"
#include "value/array.h"

namespace tavun::gc {

namespace {
thread_local uint32_t t_prestart_activity = 0;

constexpr size_t MAX_VALUE_SLOTS = (size_t{1} << 59) - 1;

void check_alignment(size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        fatal("allocation alignment is not a power of two");
}
}  // namespace

uint32_t prestart_activity() { return t_prestart_activity; }
void mark_prestart_activity(uint32_t bits) { t_prestart_activity |= bits; }

// The collector-heap path is taken first when the thread is bound to a heap;
// until a heap exists on this thread every call goes to the arena module,
// which serves the request arena or counted system memory.

void* alloc_bytes(size_t alignment, size_t size) {
    check_alignment(alignment);
    return arena::alloc_bytes(alignment, size);
}

Pval* alloc_value_slots(size_t n) {
    if (n > MAX_VALUE_SLOTS) fatal("too many value slots");
    size_t count = n == 0 ? 1 : n;
    Pval* slots = static_cast<Pval*>(arena::alloc_bytes(8, 16 * count));
    for (size_t i = 0; i < count; i++) slots[i] = Pval{0, TAVUN_T_NULL};
    return slots;
}

TavunArray* alloc_array(const TavunArray& contents) {
    void* block = arena::alloc_bytes(8, sizeof(TavunArray));
    std::memcpy(block, &contents, sizeof(TavunArray));
    auto* array = static_cast<TavunArray*>(block);
    if (arena::request_scope_active())
        arena::add_destructor([](void* p) { static_cast<TavunArray*>(p)->free_storage(); }, array);
    return array;
}

void* alloc_managed(const BlockOps& ops, size_t alignment, size_t size) {
    check_alignment(alignment);
    void* block = arena::alloc_bytes(alignment, size);
    if (ops.release && arena::request_scope_active()) arena::add_destructor(ops.release, block);
    return block;
}

}  // namespace tavun::gc
