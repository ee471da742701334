// Halvex\Shared\TrustedEnvelope: the one check of the backend's signed
// envelopes. An envelope is {key_id, payload, signature, algorithm}: the
// payload is base64 of a JSON object or list, the signature RSASSA-PKCS1-v1_5
// with SHA-256 over the payload's base64 text as it stands, by a key of the
// client's own key set. Only a verified payload is ever decoded.
#include "apps.h"
#include "app.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;

namespace {

constexpr char UNVERIFIED[] = "交付签名无法验证，请更新Halvex或联系管理员";
constexpr char INVALID_PAYLOAD[] = "交付签名内容无效";
constexpr int64_t OPENSSL_ALGO_SHA256 = 7;

Pval member(Pval array, const char* key) {
    if (!is_arr(array)) return absent();
    return tavun_array_get_quiet(array, str(key));
}
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }

}  // namespace

Pval trusted_envelope_construct(Pval self, Pval keys) {
    Frame<2> f;
    f.enter_with({self, keys});
    tavun_object_set_prop(f[0].payload, f[0].tag, ENVELOPE_KEYS, f[1]);
    return f.leave(null());
}

Pval trusted_envelope_verify(Pval self, Pval envelope) {
    // 0 self, 1 envelope, 2 key id, 3 key, 4 payload, 5 signature, 6 scratch
    Frame<7> f;
    f.enter_with({self, envelope});
    f[2] = member(f[1], "key_id");
    f[2] = present(f[2]) ? strval(f[2]) : str("");
    f[6] = tavun_object_get_prop(f[0].payload, f[0].tag, ENVELOPE_KEYS);
    f[3] = is_arr(f[6]) ? tavun_array_get_quiet(f[6], f[2]) : null();
    f[4] = member(f[1], "payload");
    f[5] = member(f[1], "signature");
    f[5] = is_str(f[5]) ? tavun_base64_decode(f[5]) : boolean(false);
    f[6] = member(f[1], "algorithm");
    f[6] = present(f[6]) ? f[6] : str("");
    if (!identical(f[6], str("RS256")) || !is_str(f[3]) || !is_str(f[4]) || !is_str(f[5]))
        halvex::app::throw_runtime(UNVERIFIED);
    f[6] = tavun_fn_openssl_verify(f[4], f[5], f[3], integer(OPENSSL_ALGO_SHA256));
    if (!identical(f[6], integer(1))) halvex::app::throw_runtime(UNVERIFIED);
    f[6] = tavun_base64_decode(f[4]);
    if (is_str(f[6])) f[6] = tavun_fn_json_decode(f[6], boolean(true), absent(), absent());
    if (!is_arr(f[6])) halvex::app::throw_runtime(INVALID_PAYLOAD);
    return f.leave(f[6]);
}

Pval trusted_envelope_new(Pval keys) {
    static const char NAME[] = "Halvex\\Shared\\TrustedEnvelope";
    Frame<2> f;
    f.enter_with({keys});
    f[1] = tavun_new_object(TRUSTED_ENVELOPE_CLASS, ENVELOPE_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[1]);
    trusted_envelope_construct(f[1], f[0]);
    return f.leave(f[1]);
}

}  // namespace halvex::apps
