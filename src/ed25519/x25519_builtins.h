// ed25519/x25519_builtins: the work of the X25519 built-ins
// crypto_x25519_keypair and crypto_x25519_compute, whose rows are in the
// stdlib_sec table (include/tavun/fn/sec.def).
#pragma once

#include "tavun.h"

namespace tavun::ed25519 {

// ["private" => the clamped secret, "public" => its public key]; the secret
// is the first 32 bytes of a string argument (zero-padded), otherwise fresh
// random bytes.
Pval x25519_keypair_value(Pval secret);
// The 32-byte shared secret, or null when either argument is shorter than
// 32 bytes.
Pval x25519_compute_value(Pval secret, Pval public_key);

}  // namespace tavun::ed25519
