// Shared by the persist tests: the end of a request on a thread without a
// heap, with the arena's memory reused afterwards.
#pragma once

#include <cstddef>
#include <string>

#include "arena/arena.h"
#include "value/pval.h"

namespace persist_test {

// Ends the current request scope, then overwrites every kept arena block in
// a second request: a value still pointing into the arena reads zeros (or,
// under AddressSanitizer, poisoned memory) afterwards.
inline void end_request_and_reuse_arena() {
    tavun::arena::end_request_scope();
    tavun::arena::begin_request_scope();
    size_t blocks = tavun::arena::current_arena().blocks().size();
    for (size_t i = 0; i < blocks; i++) tavun::arena::alloc_bytes(16, tavun::arena::BLOCK_SIZE);
    tavun::arena::end_request_scope();
}

inline std::string bytes_of(Pval v) { return std::string(tavun::value::string_bytes(v)); }

}  // namespace persist_test
