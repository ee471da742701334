// crypto/hash_context: the incremental hashing contexts of hash_init /
// hash_update / hash_final / hash_copy and the algorithm check they and
// hash_pbkdf2 share. Unlike the digests, which hold nothing between calls,
// the context table belongs to the request and is emptied at its end.
//
// A context is named by a plain int id in a table of the calling thread. The
// table belongs to the request: reset_hash_contexts (the stdlib_sec module's
// end-of-request hook) empties it when the outermost request scope ends, so
// no later request can finish, copy or feed an earlier one's context or read
// its HMAC key. Ids come from a per-thread counter that is never reset, so
// an id kept from an earlier request never names a later context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/digest.h"
#include "tavun.h"

namespace tavun::crypto {

// The text with ASCII A-Z lowered, after checking that the digest dispatcher
// knows it; ValueError "{fn}(): Argument #1 ($algo) must be a valid hashing
// algorithm" otherwise.
std::string digest_or_throw(std::string_view fn, std::string_view algo);

// One context: the checked name and its running state (plain or keyed).
struct HashCtx {
    std::string name;
    std::variant<DigestState, HmacState> state;
};

Pval hash_init(Pval algo, Pval flags, Pval key);
Pval hash_update(Pval context, Pval data);
Pval hash_final(Pval context, Pval binary);
Pval hash_copy(Pval context);

// Empties the calling thread's context table (the counter goes on).
void reset_hash_contexts();
// Live contexts of the calling thread (tests).
size_t hash_context_count();

}  // namespace tavun::crypto
