// SRT encryption: PBKDF2-HMAC-SHA1 against RFC 6070 and against Python's
// hashlib at the key derivation's own parameters, the key wrap against
// RFC 3394's vectors, and the key material's generation, acceptance and
// refusals.
#include <gtest/gtest.h>

#include <cerrno>

#include "crypto/digest.h"
#include "srt/srt_support.h"
#include "stdlib_math/random.h"
#include "stream/srt_crypto.h"

using namespace tavun;
using namespace tavun::stream::srt_crypto;

namespace {

// Two digits make one byte, read by std::stoi in base 16, so upper and lower case both work and a
// non-hex first digit throws. The bound i + 1 < h.size() drops an unpaired last digit: "0c6" gives
// the single byte 0x0C. The result may hold zero bytes, so its size() counts, not a terminator.
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// Digits come out in lower case, so an expected string must be lower case too. Reading each byte
// as unsigned char keeps the index in range: 0xF0 gives 15 and 0, where a signed char would shift
// to a negative index.
std::string tohex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
    return out;
}

TEST(SrtCrypto, Pbkdf2HmacSha1MatchesRfc6070) {
    struct V {
        const char *password, *salt;
        // Explicit lengths, because the last vector has a zero byte inside both password and salt;
        // a length taken from the C string would stop after "pass" and "sa".
        size_t plen, slen;
        int64_t iterations;
        size_t length;
        const char* hex;
    };
    // SHA-1 yields 20 bytes per block, so the lengths cover one whole block (20), a second block
    // cut short (25) and a single block cut short (16).
    const V vectors[] = {
        {"password", "salt", 8, 4, 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 8, 4, 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 8, 4, 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 24, 36, 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word", "sa\0lt", 9, 5, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const V& v : vectors)
        EXPECT_EQ(tohex(crypto::pbkdf2(crypto::Algo::Sha1, std::string_view(v.password, v.plen),
                                       std::string_view(v.salt, v.slen), v.iterations, v.length)),
                  v.hex)
            << v.password << " / " << v.iterations;
}

TEST(SrtCrypto, KekMatchesHashlibAtEachKeyLength) {
    REQUIRE_TOOL("python3");
    // A 16-byte key fits in the first 20-byte SHA-1 block, while 24 and 32 bytes need part of a
    // second one.
    for (size_t klen : {16, 24, 32}) {
        const std::string salt = unhex("0011223344556677");
        const std::string oracle = stream_test::run(
            "python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1', b'my secret phrase', "
            "bytes.fromhex('0011223344556677'), 2048, " +
            std::to_string(klen) + ").hex())\"");
        // Python's print ends its output with a newline, so one is added to our side before
        // comparing.
        EXPECT_EQ(tohex(derive_kek_bytes("my secret phrase", salt, klen)) + "\n", oracle) << klen;
    }
}

TEST(SrtCrypto, KeyWrapMatchesRfc3394) {
    struct V {
        const char *kek, *key, *wrapped;
    };
    // Wrapping adds one 8-byte integrity block: a 16-byte key becomes 24 bytes, 24 become 32 and
    // 32 become 40. The key being wrapped may be shorter than the wrapping key or as long.
    const V vectors[] = {
        {"00CF3BA3E3CC6CC2887CA4115725F521", "00112233445566778899AABBCCDDEEFF",
         "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"00CF3BA3E3CC6CC2887CA4115725F5211011121314151617", "00112233445566778899AABBCCDDEEFF",
         "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"00CF3BA3E3CC6CC2887CA4115725F521101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
         "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"00CF3BA3E3CC6CC2887CA4115725F5211011121314151617", "00112233445566778899AABBCCDDEEFF0001020304050607",
         "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {"00CF3BA3E3CC6CC2887CA4115725F521101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"00CF3BA3E3CC6CC2887CA4115725F521101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF00CF3BA3E3CC6CC2887CA4115725F521",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const V& v : vectors) {
        const stdlib_sec::AesKey kek(unhex(v.kek));
        std::string want = v.wrapped;
        // The vectors are written in upper case and tohex gives lower case.
        for (char& ch : want) ch = char(std::tolower(ch));
        const std::string wrapped = wrap_key(kek, unhex(v.key));
        EXPECT_EQ(tohex(wrapped), want);
        auto back = unwrap_key(kek, wrapped);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, unhex(v.key));
        std::string bad = wrapped;
        // One flipped bit in the last byte is enough: unwrapping mixes the whole input, so the
        // recovered integrity block no longer matches and no key is returned.
        bad[bad.size() - 1] ^= 1;
        EXPECT_FALSE(unwrap_key(kek, bad)) << "a changed byte breaks the integrity block";
    }
    const stdlib_sec::AesKey kek(unhex("00CF3BA3E3CC6CC2887CA4115725F521"));
    // 16 is a multiple of 8, so only the minimum length can refuse this one; 28 is above the
    // minimum, so there only the multiple-of-8 rule can.
    EXPECT_FALSE(unwrap_key(kek, std::string(16, 'x'))) << "shorter than 24 bytes";
    EXPECT_FALSE(unwrap_key(kek, std::string(28, 'x'))) << "not a multiple of 8";
}

TEST(SrtCrypto, GeneratedKeyMaterialIsAcceptedUnderTheSamePassphraseOnly) {
    for (uint32_t klen : {16u, 24u, 32u}) {
        auto sender = SrtCrypto::generate("a good passphrase", klen);
        ASSERT_TRUE(sender);
        const auto& km = sender->km();
        // 16 bytes of header, 16 of salt and the wrapped key of klen + 8 bytes: 56, 64 or 72 in
        // all.
        ASSERT_EQ(km.size(), 40 + klen);
        // The last header byte is the key length in 4-byte units, 4, 6 or 8, which is a single
        // digit and can simply be appended to the text. The byte before it gives the salt length
        // in the same unit: 4 for 16 bytes.
        EXPECT_EQ(stream_test::hex(srt_test::Bytes(km.begin(), km.begin() + 16)),
                  "12 20 29 01 00 00 00 00 02 00 02 00 00 00 04 0" + std::to_string(klen / 4));

        // The receiver starts with a 16-byte key whatever klen is, so at 24 and 32 the new length
        // can only have come from the key material.
        auto receiver = SrtCrypto::generate("a good passphrase", 16);
        ASSERT_TRUE(receiver);
        // accept_km returns an error text, or an empty optional on success, so EXPECT_FALSE and
        // ASSERT_FALSE on it mean acceptance.
        ASSERT_FALSE(receiver->accept_km("a good passphrase", km.data(), km.size()));
        EXPECT_EQ(receiver->klen(), klen);
        EXPECT_TRUE(receiver->km() == km);
        const uint8_t index[4] = {0x12, 0x34, 0x56, 0x78};
        // 1316 is 82 AES blocks of 16 bytes and 4 bytes more, so the cut-off last block of the
        // counter mode is covered too.
        const srt_test::Bytes payload(1316, 0x47);
        // The first argument picks the key: 1 the even one, 2 the odd one. Counter mode XORs a key
        // stream onto the data, so the same call both seals and opens, given the same key, salt
        // and packet index.
        auto sealed = sender->crypt(1, index, payload.data(), payload.size());
        ASSERT_TRUE(sealed);
        EXPECT_FALSE(*sealed == payload);
        auto opened = receiver->crypt(1, index, sealed->data(), sealed->size());
        ASSERT_TRUE(opened);
        EXPECT_TRUE(*opened == payload) << klen;
        const uint8_t other[4] = {0x12, 0x34, 0x56, 0x79};
        EXPECT_FALSE(*sender->crypt(1, other, payload.data(), payload.size()) == *sealed)
            << "the packet index enters the counter";

        // Under another passphrase nothing changes: the old keys still work.
        auto stranger = SrtCrypto::generate("another passphrase", klen);
        ASSERT_TRUE(stranger);
        // The KEK comes from our passphrase and the salt in the stranger's material, so it differs
        // from the one that wrapped the key, and the integrity check of the unwrapping fails.
        EXPECT_EQ(receiver->accept_km("a good passphrase", stranger->km().data(), stranger->km().size()),
                  std::optional<std::string>("SRT: wrong passphrase (the key material does not unwrap)"));
        EXPECT_TRUE(*receiver->crypt(1, index, sealed->data(), sealed->size()) == payload);
        EXPECT_FALSE(receiver->crypt(2, index, payload.data(), payload.size())) << "no odd key";
        // 3 names both keys at once, which is valid for key material but not for a packet, as a
        // packet is sealed with one key.
        EXPECT_FALSE(receiver->crypt(3, index, payload.data(), payload.size()));
    }
}

// A key rotation announces the other key first: key material that carries
// only the odd key (KK 10) leaves the even key in use, and one that carries
// only the even key leaves the odd key, so packets still sealed with the
// key that stays are opened.
TEST(SrtCrypto, KeyMaterialReplacesOnlyTheKeysItCarries) {
    auto sender = SrtCrypto::generate("a good passphrase", 16);
    ASSERT_TRUE(sender);
    auto receiver = SrtCrypto::generate("a good passphrase", 16);
    ASSERT_TRUE(receiver);
    ASSERT_FALSE(receiver->accept_km("a good passphrase", sender->km().data(), sender->km().size()));
    const uint8_t index[4] = {0, 0, 0, 7};
    const srt_test::Bytes payload(188, 0x47);
    const auto sealed_even = sender->crypt(1, index, payload.data(), payload.size());
    ASSERT_TRUE(sealed_even);

    // The same salt with a new key announced as the odd one.
    const std::string salt(reinterpret_cast<const char*>(sender->salt()), 16);
    // Only the last 8 of the 16 salt bytes enter the key derivation.
    const stdlib_sec::AesKey kek = derive_kek("a good passphrase", salt.substr(8), 16);
    const std::string odd(16, '\x5A');
    // Builds key material by hand for a 16-byte key length: kk goes into the fourth byte, and the
    // closing 4, 4 are salt and key length in 4-byte units. With one key the result has 16 + 16 +
    // 24 = 56 bytes. The salt stays that of the sender, because the counter depends on it and
    // packets sealed earlier must still open.
    auto material = [&](uint8_t kk, const std::string& keys) {
        srt_test::Bytes km = {0x12, 0x20, 0x29, kk, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 4, 4};
        km.insert(km.end(), salt.begin(), salt.end());
        const std::string wrapped = wrap_key(kek, keys);
        km.insert(km.end(), wrapped.begin(), wrapped.end());
        return km;
    };
    const srt_test::Bytes announce = material(2, odd);
    ASSERT_FALSE(receiver->accept_km("a good passphrase", announce.data(), announce.size()));
    auto opened = receiver->crypt(1, index, sealed_even->data(), sealed_even->size());
    ASSERT_TRUE(opened) << "the even key stays while the odd one is announced";
    EXPECT_TRUE(*opened == payload);
    // The sender never learns the odd key, so a copy of the receiver seals with it. The copy is
    // made before the next key material arrives and is not touched by it.
    SrtCrypto odd_sender = *receiver;
    const auto sealed_odd = odd_sender.crypt(2, index, payload.data(), payload.size());
    ASSERT_TRUE(sealed_odd);

    // Back to a new even key: the odd one stays.
    const srt_test::Bytes even_again = material(1, std::string(16, '\x33'));
    ASSERT_FALSE(receiver->accept_km("a good passphrase", even_again.data(), even_again.size()));
    opened = receiver->crypt(2, index, sealed_odd->data(), sealed_odd->size());
    ASSERT_TRUE(opened) << "the odd key stays while a new even one arrives";
    EXPECT_TRUE(*opened == payload);
    // Counter mode has no integrity check of its own, so the wrong key still gives a result; only
    // its content shows that the key changed.
    EXPECT_FALSE(*receiver->crypt(1, index, sealed_even->data(), sealed_even->size()) == payload)
        << "the even key was replaced";
}

TEST(SrtCrypto, MalformedKeyMaterialIsRefused) {
    auto c = SrtCrypto::generate("a good passphrase", 16);
    ASSERT_TRUE(c);
    const srt_test::Bytes good = c->km();
    struct Case {
        const char* what;
        std::function<void(srt_test::Bytes&)> change;
        const char* error;
    };
    // Each case breaks one property of valid 56-byte material. 15 bytes do not even hold the
    // header, a salt length of 2 would mean 8 bytes, a key length of 5 would mean 20, and the cut
    // key leaves 55 bytes where 56 are needed.
    const Case cases[] = {
        {"short", [](srt_test::Bytes& b) { b.resize(15); }, "SRT: malformed key material"},
        {"first byte", [](srt_test::Bytes& b) { b[0] = 0x13; }, "SRT: malformed key material"},
        {"signature", [](srt_test::Bytes& b) { b[2] = 0x28; }, "SRT: malformed key material"},
        {"cipher", [](srt_test::Bytes& b) { b[8] = 1; }, "SRT: unsupported cipher 1 (AES-CTR only)"},
        {"salt length", [](srt_test::Bytes& b) { b[14] = 2; }, "SRT: malformed key material"},
        {"key length", [](srt_test::Bytes& b) { b[15] = 5; }, "SRT: malformed key material"},
        {"cut key", [](srt_test::Bytes& b) { b.pop_back(); }, "SRT: malformed key material"},
        // Two 16-byte keys need 72 bytes.
        {"both keys, one short", [](srt_test::Bytes& b) { b[3] = 3, b.resize(71, 0); },
         "SRT: malformed key material"},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case, so that the changes do not add up.
        srt_test::Bytes b = good;
        k.change(b);
        EXPECT_EQ(c->accept_km("a good passphrase", b.data(), b.size()), std::optional<std::string>(k.error))
            << k.what;
    }
    // The same object went through all the refusals and must still take the untouched material.
    EXPECT_FALSE(c->accept_km("a good passphrase", good.data(), good.size()));
}

// Fails the way getrandom does, with -1 and errno set, and leaves the buffer unwritten.
long failing_source(void*, size_t, unsigned) {
    errno = EIO;
    return -1;
}

TEST(SrtCrypto, AnUnreadableRandomSourceFailsInsteadOfAZeroKey) {
    stdlib_math::set_random_source(failing_source);
    auto c = SrtCrypto::generate("a good passphrase", 16);
    uint8_t b[4] = {1, 2, 3, 4};
    const bool drawn = random_bytes(b, sizeof b);
    // The source is set for the whole process, so it is put back before the first ASSERT, which
    // would leave the test early and let later tests run with the failing source.
    stdlib_math::set_random_source(nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "SRT: the system random source cannot be read");
    EXPECT_FALSE(drawn);
}

// Both sides of each limit: 9 and 80 are just outside, 10 and 79 just inside. A key length of 20
// is a multiple of 4 but no AES key size.
TEST(SrtCrypto, ParameterChecks) {
    EXPECT_EQ(check_params(9, 16), std::optional<std::string>("SRT: the passphrase must have 10 to 79 characters"));
    EXPECT_EQ(check_params(80, 16), std::optional<std::string>("SRT: the passphrase must have 10 to 79 characters"));
    EXPECT_FALSE(check_params(10, 16));
    EXPECT_FALSE(check_params(79, 32));
    EXPECT_EQ(check_params(10, 20), std::optional<std::string>("SRT: pbkeylen must be 16, 24 or 32"));
}

}  // namespace
