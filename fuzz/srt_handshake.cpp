// SRT handshake answers and key material from a server: the answer's
// classification in both phases, the induction and conclusion checks (with
// and without a passphrase) and the acceptance of key material; the input
// as a URL too. Nothing may read past the datagram.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common.h"
#include "stdlib_math/random.h"
#include "stream/srt.h"

using namespace tavun;
namespace srt = tavun::stream::srt;

namespace {

long fixed_source(void* buf, size_t n, unsigned) {
    std::memset(buf, 0xA5, n);
    return long(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    for (uint32_t awaited : {srt::INDUCTION, srt::CONCLUSION}) {
        const srt::Answer a = srt::classify_answer(data, size, awaited);
        fuzz::check(a.kind != srt::Answer::Reject || !a.reason.empty());
    }
    (void)srt::check_induction(data, size);
    for (bool encrypted : {false, true}) {
        auto c = srt::check_conclusion(data, size, encrypted);
        if (c) fuzz::check((c->peer_isn & 0x80000000u) == 0);
    }
    // The key derivation is slow by design: the generated state is made
    // once and copied for every input.
    static const stream::srt_crypto::SrtCrypto generated = [] {
        stdlib_math::set_random_source(fixed_source);
        auto c = stream::srt_crypto::SrtCrypto::generate("fuzzing passphrase", 16);
        stdlib_math::set_random_source(nullptr);
        fuzz::check(c.ok());
        return c.take();
    }();
    stream::srt_crypto::SrtCrypto crypto = generated;
    if (!crypto.accept_km("fuzzing passphrase", data, size)) {
        fuzz::check(crypto.km().size() == size);
        fuzz::check(crypto.klen() == 16 || crypto.klen() == 24 || crypto.klen() == 32);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)srt::parse_url(text);
    (void)srt::query_value(text);
    return 0;
}
