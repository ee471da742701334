// The exported entry points of the hashing, random, public-key, symmetric
// encryption and password built-ins: the table's entries
// (include/tavun/fn/sec.def), and the short forms compiled code calls
// directly.
#include "ed25519/x25519_builtins.h"
#include "crypto/hash_context.h"
#include "errors/errors.h"
#include "stdlib_sec/bcrypt.h"
#include "stdlib_sec/builtins.h"
#include "stdlib_sec/rsa.h"
#include "stdlib_sec/symmetric.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/sec.def"
#include "tavun/rows_end.h"

// ---- the short forms ----

TAVUN_API Pval tavun_fn_openssl_random_pseudo_bytes(Pval length) {
    return errors::boundary([&] { return sec::openssl_random_pseudo_bytes(length); });
}
TAVUN_API Pval tavun_fn_openssl_pkey_get_private(Pval private_key) {
    return errors::boundary([&] { return sec::openssl_pkey_get_private(private_key); });
}

TAVUN_API Pval tavun_hash(Pval algo, Pval data) {
    return errors::boundary([&] { return sec::short_hash(algo, data); });
}
TAVUN_API Pval tavun_md5(Pval string) { return tavun_fn_md5(string, value::absent()); }
TAVUN_API Pval tavun_sha1(Pval string) { return tavun_fn_sha1(string, value::absent()); }

}  // extern "C"
