// The X25519 built-ins over the curve code of ed25519.h.
#include "ed25519/x25519_builtins.h"

#include "ed25519/ed25519.h"
#include "stdlib_math/random.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ed25519 {

Pval x25519_keypair_value(Pval secret) {
    std::string seed;
    if (type_code(secret) == TAVUN_T_STRING) {
        // Only the first 32 bytes count: a 40-byte string loses its last 8, and a 5-byte string
        // gains 27 zero bytes on the next line.
        seed = std::string(value::string_bytes(secret).substr(0, 32));
        seed.resize(32, '\0');
    } else {
        seed.assign(32, '\0');
        stdlib_math::os_random(seed.data(), seed.size());
    }
    const ed25519::X25519Keypair kp = ed25519::x25519_keypair(seed);
    TavunArray a = TavunArray::with_capacity(2);
    // The private entry is the clamped seed, so it can differ from the string the caller passed
    // in.
    a.set(value::from_str("private"), value::from_str(kp.private_key));
    a.set(value::from_str("public"), value::from_str(kp.public_key));
    return value::from_array(a);
}

Pval x25519_compute_value(Pval secret, Pval public_key) {
    const std::string s = value::string_arg(secret), p = value::string_arg(public_key);
    // Short input gives null here, not zero padding as in x25519_keypair_value; longer input is
    // cut to 32 bytes below.
    if (s.size() < 32 || p.size() < 32) return value::null();
    return value::from_str(ed25519::x25519(std::string_view(s).substr(0, 32), std::string_view(p).substr(0, 32)));
}

}  // namespace tavun::ed25519
