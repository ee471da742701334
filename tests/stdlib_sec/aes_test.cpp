// AES, counter mode and GCM: FIPS 197 and SP 800-38A / 38D vectors, the
// counter edges, tag tampering, and the `openssl enc` command as an oracle
// on random keys and data. Every vector runs on the processor's instructions
// and on the portable form.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "oracle.h"
#include "stdlib_sec/aes.h"
#include "stdlib_sec/aes_internal.h"

using namespace tavun;
using sec_test::hex;
using sec_test::on_both_paths;
using stdlib_sec::AesKey;
using stdlib_sec::Block;

namespace {

// Checks the AES layers from the bottom up: S-box, single blocks, key expansion, counter mode,
// then GCM sealing and opening. Expected values are kept as hex text, turned into bytes by unhex
// or block_of on the way in and back into hex for comparison, so a failure prints readable digits.
// Most tests run their body through on_both_paths and build the AesKey inside the callback, so
// that the key is set up under the path being tested. The last two tests use generated inputs
// instead of fixed vectors, comparing the forms with each other and then with an outside command.
std::string unhex(std::string_view h) {
    std::string out;
    // Takes lower-case digits only: 'a' gives 10, while 'A' would come out negative.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // Two digits make a byte, so "3a" is 3 * 16 + 10 = 58. The i + 1 bound drops an unpaired last
    // digit.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(digit(h[i]) * 16 + digit(h[i + 1]));
    return out;
}

// Expects at most 32 digits, because the copy is bounded by the source and not by the block.
// Shorter text leaves the remaining bytes zero.
Block block_of(std::string_view h) {
    Block b{};
    const std::string s = unhex(h);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}

std::string hex_block(const Block& b) { return hex(std::string(b.begin(), b.end())); }

// FIPS 197, the S-box table of section 5.1.1, row by row.
const char* const FIPS_SBOX =
    "637c777bf26b6fc53001672bfed7ab76ca82c97dfa5947f0add4a2af9ca472c0b7fd9326363ff7cc34a5e5f171d8311504c723c31896"
    "059a071280e2eb27b27509832c1a1b6e5aa0523bd6b329e32f8453d100ed20fcb15b6acbbe394a4c58cfd0efaafb434d338545f9027f"
    "503c9fa851a3408f929d38f5bcb6da2110fff3d2cd0c13ec5f974417c4a77e3d645d197360814fdc222a908846eeb814de5e0bdbe032"
    "3a0a4906245cc2d3ac629195e479e7c8376d8dd54ea96c56f4ea657aae08ba78252e1ca6b4c6e8dd741f4bbd8b8a703eb5664803f60e"
    "613557b986c11d9ee1f8981169d98e949b1e87e9ce5528df8ca1890dbfe6426841992d0fb054bb16";

TEST(Aes, SboxIsFips197TableAndInverseUndoesIt) {
    const std::string table = unhex(FIPS_SBOX);
    // The loop below indexes all 256 entries, so a table of another length has to stop the test
    // here.
    ASSERT_EQ(table.size(), 256u);
    for (int x = 0; x < 256; ++x) {
        const auto s = static_cast<uint8_t>(table[static_cast<size_t>(x)]);
        EXPECT_EQ(stdlib_sec::aes_sbox(static_cast<uint8_t>(x)), s) << x;
        // The inverse is given the table's value rather than aes_sbox's result, so the two
        // functions cannot agree through a shared mistake.
        EXPECT_EQ(stdlib_sec::aes_inv_sbox(s), x) << x;
    }
}

// All three are lower-case hex. The length of key selects the AES variant: 32, 48 or 64 digits for
// 128, 192 or 256 bits.
struct BlockVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS 197 Appendix C, and the first blocks of SP 800-38A F.1 (ECB).
const std::vector<BlockVector> BLOCK_VECTORS = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710", "7b0c785e27e8ad3f8223207104725dd4"},
};

TEST(Aes, BlockVectorsBothDirectionsOnBothPaths) {
    on_both_paths([](bool accel) {
        for (const BlockVector& v : BLOCK_VECTORS) {
            const AesKey key(unhex(v.key));
            // On a processor without the instructions both passes expect false here, and the
            // vectors then run twice on the portable form.
            EXPECT_EQ(key.hardware(), accel && stdlib_sec::aes_hardware_available());
            Block b = block_of(v.plain);
            key.encrypt_block(b.data());
            EXPECT_EQ(hex_block(b), v.cipher) << v.key << " accel=" << accel;
            // Decrypts in place what encrypt_block has just written to b, so a wrong ciphertext
            // above makes this check fail as well.
            key.decrypt_block(b.data());
            EXPECT_EQ(hex_block(b), v.plain) << v.key << " accel=" << accel;
        }
    });
}

TEST(Aes, KeyExpansionLastRoundKeys) {
    // FIPS 197 Appendix A: the last expanded words of each key length.
    struct Case {
        const char* key;
        int rounds;
        const char* last;
    };
    const std::vector<Case> cases = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 10, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12, "e98ba06f448c773c8ecc720401002202"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14, "fe4890d1e6188d0b046df344706c631e"},
    };
    for (const Case& c : cases) {
        // AES uses one round key more than it has rounds, so 14 rounds fill all 15 rows, and with
        // 10 rounds the last key is rk[10].
        uint8_t rk[15][16];
        // A different round count would leave rk[c.rounds] meaningless, hence the assertion before
        // it is read.
        ASSERT_EQ(stdlib_sec::aes_key_expansion(unhex(c.key), rk), c.rounds);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(rk[c.rounds]), 16)), c.last) << c.key;
    }
}

// SP 800-38A F.5.1 and F.5.5: CTR over four blocks.
TEST(Aes, CounterModeVectors) {
    const std::string plain = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        const char* key;
        const char* cipher;
    };
    const std::vector<Case> cases = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    on_both_paths([&](bool accel) {
        for (const Case& c : cases) {
            const AesKey key(unhex(c.key));
            // Counting up from this block carries on the first step: the ending feff becomes ff00.
            // Being const, it gives the three calls below the same start.
            const Block counter = block_of("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
            EXPECT_EQ(hex(key.ctr(counter, plain)), c.cipher) << accel;
            // Counter mode XORs the data with a keystream, so applying it to the ciphertext with
            // the same counter restores the plaintext.
            EXPECT_EQ(key.ctr(counter, unhex(c.cipher)), plain) << accel;
            // Any prefix of the data is the prefix of the keystream use.
            EXPECT_EQ(hex(key.ctr(counter, plain.substr(0, 37))), std::string(c.cipher).substr(0, 74)) << accel;
        }
    });
}

TEST(Aes, CounterEdges) {
    on_both_paths([](bool accel) {
        const AesKey key(std::string(16, '\x01'));
        struct Case {
            const char* start;
            size_t length;
            // When true, only the last four bytes count and their carry is dropped; when false,
            // the carry runs through all 16 bytes.
            bool inc32;
            // The counter block as the call must leave it, ready for the next unused block. A
            // partly used block counts as used: 17 bytes move the counter by 2, and no bytes leave
            // it alone.
            const char* after;
        };
        // In the two long rows, 16 * 19 + 3 = 307 bytes take 20 blocks. fffffffc + 20 is 100000010
        // in hex, so the last four bytes become 00000010 and the carry is either lost or turns the
        // aa before them into ab.
        const std::vector<Case> cases = {
            {"ffffffffffffffffffffffffffffffff", 16, false, "00000000000000000000000000000000"},
            {"0102030405060708090a0b0cffffffff", 16, true, "0102030405060708090a0b0c00000000"},
            {"0000000000000000ffffffffffffffff", 1, false, "00000000000000010000000000000000"},
            {"00000000000000000000000000000000", 17, false, "00000000000000000000000000000002"},
            {"00000000000000000000000000000005", 0, false, "00000000000000000000000000000005"},
            // Enough blocks for the eight-lane loop, crossing a 32-bit wrap.
            {"aaaaaaaaaaaaaaaaaaaaaaaafffffffc", 16 * 19 + 3, true, "aaaaaaaaaaaaaaaaaaaaaaaa00000010"},
            {"aaaaaaaaaaaaaaaaaaaaaaaafffffffc", 16 * 19 + 3, false, "aaaaaaaaaaaaaaaaaaaaaaab00000010"},
        };
        for (const Case& c : cases) {
            Block counter = block_of(c.start);
            const std::string data(c.length, 'x');
            // Advances counter in place, which is why the expected keystream below starts again
            // from c.start.
            const std::string out = stdlib_sec::aes_ctr_xor(key, counter, data, c.inc32);
            EXPECT_EQ(out.size(), c.length);
            EXPECT_EQ(hex_block(counter), c.after) << c.start << " " << c.length << " accel=" << accel;
            // Each chunk is the encryption of its own counter block.
            Block expect_counter = block_of(c.start);
            std::string expect;
            // Rebuilds the output one block at a time through encrypt_block, so a multi-block loop
            // that mixes up its lanes or miscounts shows as a difference. The inner bound cuts the
            // last chunk to the data's length.
            for (size_t pos = 0; pos < c.length; pos += 16) {
                Block ks = expect_counter;
                key.encrypt_block(ks.data());
                for (size_t i = 0; i < 16 && pos + i < c.length; ++i)
                    expect += static_cast<char>(static_cast<uint8_t>('x') ^ ks[i]);
                // The full-width branch increments as a big-endian number: it adds one to byte 15
                // and moves left only while the byte wrapped to zero. A block of all ff bytes
                // wraps everywhere and ends when i reaches -1.
                if (c.inc32)
                    expect_counter = stdlib_sec::inc32(expect_counter);
                else
                    for (int i = 15; i >= 0 && ++expect_counter[static_cast<size_t>(i)] == 0; --i) {
                    }
            }
            EXPECT_EQ(hex(out), hex(expect)) << c.start << " accel=" << accel;
        }
    });
}

// Every field is lower-case hex, and empty text stands for empty input. The tag is kept apart from
// cipher, while sealed output carries it as the last 16 bytes.
struct GcmVector {
    const char* key;
    const char* iv;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
};

const char* const GCM_P =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// GCM_P without its last four bytes: 60 bytes, so the final block is partial and has to be padded
// for the hash. GCM_A, at 20 bytes, does the same for the additional data.
const char* const GCM_P60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* const GCM_A = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* const K1 = "feffe9928665731c6d6a8f9467308308";
// K1 written twice, which makes a 256-bit key.
const char* const K3 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";

// The published GCM test cases 1 to 6 and 13 to 16 (the SP 800-38D
// validation set).
const std::vector<GcmVector> GCM_VECTORS = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {K1, "cafebabefacedbaddecaf888", GCM_P, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {K1, "cafebabefacedbaddecaf888", GCM_P60, GCM_A,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {K1, "cafebabefacedbad", GCM_P60, GCM_A,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {K1,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
     GCM_P60, GCM_A,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {K3, "cafebabefacedbaddecaf888", GCM_P, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {K3, "cafebabefacedbaddecaf888", GCM_P60, GCM_A,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Seals through the pieces the PHP functions use (any IV length).
std::string seal_any_iv(const AesKey& key, std::string_view iv, std::string_view aad, std::string_view plain) {
    const stdlib_sec::GcmInit init = stdlib_sec::gcm_init(key, iv);
    // Data encryption starts one past J0, because the block encrypted from J0 itself masks the
    // tag. Starting at J0 would use that keystream block twice.
    Block counter = stdlib_sec::inc32(init.j0);
    std::string out = stdlib_sec::aes_ctr_xor(key, counter, plain, true);
    // The tag covers the ciphertext, not the plaintext, so it can only be computed once out is
    // complete.
    const Block tag = stdlib_sec::gcm_tag(key, init, aad, out);
    return out + std::string(tag.begin(), tag.end());
}

TEST(Aes, GcmVectorsOnBothPaths) {
    on_both_paths([](bool accel) {
        for (const GcmVector& v : GCM_VECTORS) {
            const AesKey key(unhex(v.key));
            const std::string iv = unhex(v.iv), aad = unhex(v.aad), plain = unhex(v.plain);
            const std::string expected = std::string(v.cipher) + v.tag;
            EXPECT_EQ(hex(seal_any_iv(key, iv, aad, plain)), expected) << v.key << " " << v.iv << " accel=" << accel;
            // The vectors with 8-byte and 60-byte IVs go through seal_any_iv alone; gcm_seal and
            // gcm_open are exercised here with 12-byte nonces.
            if (iv.size() != 12) continue;
            const std::string sealed = key.gcm_seal(iv, aad, plain);
            EXPECT_EQ(hex(sealed), expected) << v.key << " accel=" << accel;
            std::optional<std::string> opened = key.gcm_open(iv, aad, sealed);
            // Asserted rather than expected, because the next line dereferences the optional.
            ASSERT_TRUE(opened.has_value()) << v.key;
            EXPECT_EQ(*opened, plain);
        }
    });
}

TEST(Aes, GcmInitAndHashSubkey) {
    on_both_paths([](bool) {
        const AesKey zero(std::string(16, '\0'));
        const stdlib_sec::GcmInit init = stdlib_sec::gcm_init(zero, unhex("000000000000000000000000"));
        EXPECT_EQ(hex_block(init.h), "66e94bd4ef8a2c3b884cfa59ca342b2e");
        // A 12-byte IV is not hashed: J0 is the IV followed by a 32-bit counter of 1.
        EXPECT_EQ(hex_block(init.j0), "00000000000000000000000000000001");
        // An empty vector hashes only its zero length: J0 = 0.
        EXPECT_EQ(hex_block(stdlib_sec::gcm_init(zero, "").j0), "00000000000000000000000000000000");
        // GHASH of two empty inputs is zero, so the empty tag is E(J0).
        EXPECT_EQ(hex_block(stdlib_sec::ghash(init.h, "", "")), "00000000000000000000000000000000");
    });
}

TEST(Aes, GcmOpenRefusesTamperingAndShortInput) {
    on_both_paths([](bool accel) {
        const AesKey key(unhex(K1));
        const std::string iv = unhex("cafebabefacedbaddecaf888"), aad = unhex(GCM_A);
        const std::string sealed = key.gcm_seal(iv, aad, unhex(GCM_P60));
        // 15 bytes cannot hold the 16-byte tag, so there is nothing to verify and the result must
        // be empty.
        EXPECT_FALSE(key.gcm_open(iv, aad, sealed.substr(0, 15)).has_value());
        EXPECT_TRUE(key.gcm_open(iv, "", key.gcm_seal(iv, "", "")).has_value());
        // Opening a sealed empty message yields an empty string, which differs from a refusal. The
        // "x" fallback would expose a refusal here.
        EXPECT_EQ(key.gcm_open(iv, "", key.gcm_seal(iv, "", "")).value_or("x"), "");
        // One flipped bit anywhere: ciphertext, tag, additional data, nonce.
        for (size_t at : {size_t{0}, size_t{33}, sealed.size() - 16, sealed.size() - 1}) {
            // A fresh copy per position keeps each case to a single flipped bit. sealed is 60 + 16
            // = 76 bytes, so 0 and 33 hit the ciphertext, and 60 and 75 hit the first and last tag
            // bytes.
            std::string bad = sealed;
            bad[at] = static_cast<char>(bad[at] ^ 0x04);
            EXPECT_FALSE(key.gcm_open(iv, aad, bad).has_value()) << at << " accel=" << accel;
        }
        std::string bad_aad = aad;
        bad_aad[3] = static_cast<char>(bad_aad[3] ^ 1);
        EXPECT_FALSE(key.gcm_open(iv, bad_aad, sealed).has_value());
        std::string bad_iv = iv;
        bad_iv[11] = static_cast<char>(bad_iv[11] ^ 0x80);
        EXPECT_FALSE(key.gcm_open(bad_iv, aad, sealed).has_value());
    });
}

TEST(Aes, InstructionsAndPortableFormAgreeOnLongInputs) {
    // The lengths sit on both sides of one block (15, 16, 17) and of eight blocks (127, 128, 129),
    // where whole-block loops hand over to their remainders. The longer ones mix many blocks with
    // partial tails.
    const std::vector<std::string> inputs =
        sec_test::random_inputs({0, 1, 15, 16, 17, 127, 128, 129, 255, 1000, 1125, 1335, 4099, 20000}, 97);
    for (size_t key_len : {16u, 24u, 32u}) {
        const std::string k = sec_test::random_inputs({key_len}, static_cast<uint32_t>(key_len))[0];
        for (const std::string& data : inputs) {
            // Instructions with the 512-bit forms, with the 128-bit ones
            // alone, and the portable form.
            std::vector<std::string> outs;
            for (bool wide : {true, false}) {
                stdlib_sec::aes_hw::allow_wide_registers(wide);
                on_both_paths([&](bool) {
                    const AesKey key(k);
                    const Block counter = block_of("00112233445566778899aabbccddeeff");
                    // Joins a CTR result and a sealed message so that one comparison covers both.
                    // The nonce text is itself 12 characters long, and substr simply returns less
                    // than 77 bytes of additional data when the input is shorter.
                    outs.push_back(key.ctr(counter, data) + key.gcm_seal("twelve bytes", data.substr(0, 77), data));
                });
            }
            // The loop ends with wide registers disallowed, and that setting would otherwise carry
            // over into the following work.
            stdlib_sec::aes_hw::allow_wide_registers(true);
            for (size_t i = 1; i < outs.size(); ++i)
                EXPECT_EQ(hex(outs[0]), hex(outs[i])) << key_len << " " << data.size() << " form " << i;
        }
    }
}

// `openssl enc` as an independent implementation: ECB, CBC and CTR of every
// key length on random keys, IVs and data, without padding.
TEST(Aes, AgreesWithOpensslCommand) {
    // A missing command skips the test on a developer's machine but fails it where php_required()
    // holds, so the comparison cannot silently drop out there.
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        if (tavun_test::php_required()) FAIL() << "the openssl command is missing under CI";
        GTEST_SKIP() << "openssl command not installed";
    }
    // Every length is a multiple of 16, as ECB and CBC need without padding; the block loop below
    // also reads 16 bytes at each step.
    const std::vector<std::string> data = sec_test::random_inputs({16, 48, 160, 4096}, 5);
    for (const char* mode : {"ecb", "cbc", "ctr"}) {
        for (size_t bits : {128u, 192u, 256u}) {
            const std::string k = sec_test::random_inputs({bits / 8}, static_cast<uint32_t>(bits))[0];
            const std::string iv = sec_test::random_inputs({16}, static_cast<uint32_t>(bits + 1))[0];
            for (const std::string& d : data) {
                // A writable array, because mkstemp replaces the X characters in place with the
                // name it created.
                char path[] = "/tmp/tavun_aes_XXXXXX";
                const int fd = mkstemp(path);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, d.data(), d.size()), static_cast<ssize_t>(d.size()));
                close(fd);
                // Without -nopad, openssl would append a padding block in ECB and CBC, and the
                // outputs would differ in length.
                std::string cmd = "openssl enc -aes-" + std::to_string(bits) + "-" + mode + " -nopad -K " + hex(k);
                // ECB has no chaining value, so the option is passed for the other two modes only.
                if (std::string(mode) != "ecb") cmd += " -iv " + hex(iv);
                cmd += " -in " + std::string(path);
                FILE* p = popen(cmd.c_str(), "r");
                ASSERT_NE(p, nullptr);
                std::string theirs;
                char buf[8192];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, p)) > 0) theirs.append(buf, n);
                // pclose waits for the command to end, so the input file is removed only after
                // openssl has finished with it.
                pclose(p);
                unlink(path);
                on_both_paths([&](bool accel) {
                    const AesKey key(k);
                    std::string ours;
                    if (std::string(mode) == "ctr") {
                        ours = key.ctr(block_of(hex(iv)), d);
                    } else {
                        // Holds the previous ciphertext block, starting with the IV. CBC XORs it
                        // into each plaintext block before encryption; ECB XORs zero instead, so
                        // the same loop serves both modes.
                        Block prev = block_of(hex(iv));
                        for (size_t pos = 0; pos < d.size(); pos += 16) {
                            Block b{};
                            for (int i = 0; i < 16; ++i)
                                b[static_cast<size_t>(i)] =
                                    static_cast<uint8_t>(d[pos + static_cast<size_t>(i)]) ^
                                    (std::string(mode) == "cbc" ? prev[static_cast<size_t>(i)] : 0);
                            key.encrypt_block(b.data());
                            prev = b;
                            ours.append(b.begin(), b.end());
                        }
                    }
                    EXPECT_EQ(hex(ours), hex(theirs)) << mode << " " << bits << " " << d.size() << " accel=" << accel;
                });
            }
        }
    }
}

}  // namespace
