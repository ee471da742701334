// The stdlib_sec module record: the hashing, random, public-key, symmetric
// encryption and password built-ins by name (the rows of
// include/tavun/fn/sec.def; X25519's work is src/ed25519's), and the
// end-of-request hook that empties the hashing-context table.
#include "crypto/hash_context.h"
#include "module/module.h"
#include "module/order.h"
#include "tavun.h"

namespace tavun::stdlib_sec {

namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/sec.def"
#include "tavun/rows_end.h"
};

// Hashing contexts belong to the request that made them.
const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_HASH_CONTEXTS, "hash contexts", &crypto::reset_hash_contexts},
};

}  // namespace

}  // namespace tavun::stdlib_sec

namespace tavun::module {
extern const Module STDLIB_SEC_MODULE;
const Module STDLIB_SEC_MODULE = {
    .name = "stdlib_sec",
    .builtins = tavun::stdlib_sec::BUILTINS,
    .request_hooks = tavun::stdlib_sec::REQUEST_HOOKS,
};
}  // namespace tavun::module
