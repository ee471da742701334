// The digests and their dispatcher: published vectors, the padding
// boundaries, Python's hashlib and zlib on random inputs, and the
// accelerated paths against the portable ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "oracle.h"
#include "crypto/digest.h"

using namespace tavun;
using sec_test::hex;
using sec_test::on_both_paths;

namespace {

// An unknown name gives a text that no hex digest can equal, so a missing algorithm fails its
// comparison with a readable value and no empty optional is dereferenced.
std::string dig(std::string_view name, std::string_view data) {
    std::optional<std::string> d = crypto::digest(name, data);
    return d ? hex(*d) : "<absent>";
}

// The algorithm must be the dispatcher's exact lower-case name, and the expected value is
// lower-case hex. The input is an owned string, so long generated inputs fit beside literals.
struct Vector {
    const char* algo;
    std::string input;
    const char* expected;
};

// This string and the next two must stay above VECTORS. Objects in one file are initialised in the
// order of their definitions, and VECTORS copies them while it is being built.
const std::string MILLION_A(1000000, 'a');
// 56 bytes. With the 0x80 byte and the 8-byte length, padding needs 65 bytes, one more than a
// 64-byte block, so a second block is forced.
const std::string TWO_BLOCK = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same edge for 128-byte blocks: with 0x80 and the 16-byte length the total is 129,
// so the padding spills into a second block.
const std::string TWO_BLOCK_512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";

// FIPS 180-4 examples (NIST CSRC), RFC 1321 appendix A.5, zlib's and the FNV
// authors' reference values.
const std::vector<Vector> VECTORS = {
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", TWO_BLOCK, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha224", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", TWO_BLOCK, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", TWO_BLOCK, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", MILLION_A, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha384", TWO_BLOCK_512,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
     "643ce80e2a9ac94fa54ca49f"},
    {"sha512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
     "47417a81a538327af927da3e"},
    {"sha512", TWO_BLOCK_512,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329ee"
     "b6dd26545e96e55b874be909"},
    {"crc32b", "", "00000000"},
    {"crc32b", "123456789", "cbf43926"},
    {"crc32b", "The quick brown fox jumps over the lazy dog", "414fa339"},
    {"adler32", "", "00000001"},
    {"adler32", "Wikipedia", "11e60398"},
    {"fnv132", "", "811c9dc5"},
    {"fnv1a32", "", "811c9dc5"},
    {"fnv132", "a", "050c5d7e"},
    {"fnv1a32", "a", "e40c292c"},
    {"fnv164", "", "cbf29ce484222325"},
    {"fnv164", "a", "af63bd4c8601b7be"},
    {"fnv1a64", "a", "af63dc4c8601ec8c"},
    {"fnv1a32", "foobar", "bf9cf968"},
    {"fnv1a64", "foobar", "85944171f73967e8"},
};

// Each vector is checked twice, with the accelerated code on and off. The flag goes into the
// failure text because the same name and length would otherwise not tell which path was wrong.
TEST(Digests, PublishedVectorsOnBothPaths) {
    on_both_paths([](bool accel) {
        for (const Vector& v : VECTORS)
            EXPECT_EQ(dig(v.algo, v.input), v.expected) << v.algo << " of " << v.input.size() << " bytes, accel "
                                                        << accel;
    });
}

TEST(Digests, DispatcherTakesExactLowerCaseNamesOnly) {
    // The dispatcher neither folds case nor trims spaces; the built-ins fold the name before they
    // get here. "crc32" is refused too, since only "crc32b" is a name.
    for (const char* bad : {"SHA256", "sha-256", " sha256", "sha256 ", "Md5", "crc32", "sha3-256", "", "whirlpool"})
        EXPECT_EQ(crypto::digest(bad, "abc"), std::nullopt) << bad;
    // Must be raised when an algorithm is added. The loops over algorithm_names() in these tests
    // would pick up a new name by themselves, but would also pass unnoticed if one were lost.
    ASSERT_EQ(crypto::algorithm_names().size(), 12u);
    for (std::string_view name : crypto::algorithm_names()) {
        // An empty input is enough, since the digest's length doesn't depend on the data. The
        // ASSERT comes first because the size is read through the optional.
        std::optional<std::string> d = crypto::digest(name, "");
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(d->size(), crypto::digest_length(*crypto::algo_of(name))) << name;
    }
}

TEST(Digests, ChecksumsAreMostSignificantFirst) {
    const std::string s = "The quick brown fox";
    const std::string d = *crypto::digest("crc32b", s);
    // Each char goes through uint8_t before it is widened. Where char is signed, a byte such as
    // 0xcb would otherwise become 0xffffffcb and overwrite the higher bytes.
    const uint32_t be = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                        (uint32_t(uint8_t(d[2])) << 8) | uint8_t(d[3]);
    EXPECT_EQ(be, crypto::crc32(s));
}

TEST(Digests, AdlerOverSeveralChunksOfFF) {
    // RFC 1950's sums: s1 = 1 + 255 n, s2 = n + 255 n (n + 1) / 2, modulo 65521.
    for (size_t n : {5552u, 5553u, 20000u, 100000u}) {
        // 0xff is the largest byte value, so the sums grow as fast as they can. 5552 is the
        // well-known number of bytes that 32-bit sums can take before they must be reduced, and
        // 5553 is one past it.
        const std::string data(n, '\xff');
        // For n = 5552 this is 1415761 % 65521 = 39820, or 9b8c, the low half of the result.
        const uint64_t s1 = (1 + 255ull * n) % 65521;
        // After byte i the first sum is 1 + 255 i, and adding that up over i = 1..n gives this
        // formula. The 255ull keeps the product in 64 bits (about 2.55e12 for n = 100000), and n
        // (n + 1) is even, so the halving is exact.
        const uint64_t s2 = (n + 255ull * n * (n + 1) / 2) % 65521;
        // Both sums are below 65521, so the joined value fits in 32 bits and prints as exactly 8
        // digits; the ninth char holds the terminator.
        char buf[9];
        snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>((s2 << 16) | s1));
        EXPECT_EQ(dig("adler32", data), buf) << n;
    }
}

// Lengths around every padding boundary: 55 to 65 for the 64-byte block
// digests, 111 to 128 for SHA-384/512, plus two-block edges and odd sizes.
std::vector<size_t> boundary_lengths() {
    std::vector<size_t> l;
    for (size_t n = 0; n <= 3; ++n) l.push_back(n);
    // 55 bytes plus 0x80 and an 8-byte length fill one 64-byte block exactly; 56 bytes need a
    // second one.
    for (size_t n = 55; n <= 65; ++n) l.push_back(n);
    // The same edge for SHA-384 and SHA-512: 111 + 1 + 16 = 128 fills the block, and 112 spills
    // over.
    for (size_t n = 111; n <= 129; ++n) l.push_back(n);
    // 183 is 128 + 55, so the padding edge is met again after two full blocks. The value 127 is
    // already in the range above, and the repeat does no harm.
    for (size_t n : {127u, 183u, 191u, 192u, 255u, 256u, 257u, 1000u, 4095u, 4096u, 65537u, 300001u}) l.push_back(n);
    return l;
}

TEST(Digests, AgreeWithPythonOnRandomInputsOnBothPaths) {
    if (!sec_test::python_available()) GTEST_SKIP() << "python3 with hashlib and zlib not available";
    const std::vector<std::string> inputs = sec_test::random_inputs(boundary_lengths(), 20240611);
    struct Oracle {
        const char* algo;
        const char* expr;
    };
    // Each expression sees one input as the bytes object d and must yield the same text as dig.
    // zlib returns integers, so they are padded to 8 digits, or leading zeros would go missing.
    // FNV isn't in hashlib or zlib and is compared with PHP below.
    const Oracle oracles[] = {
        {"md5", "hashlib.md5(d).hexdigest()"},
        {"sha1", "hashlib.sha1(d).hexdigest()"},
        {"sha224", "hashlib.sha224(d).hexdigest()"},
        {"sha256", "hashlib.sha256(d).hexdigest()"},
        {"sha384", "hashlib.sha384(d).hexdigest()"},
        {"sha512", "hashlib.sha512(d).hexdigest()"},
        {"crc32b", "'%08x' % zlib.crc32(d)"},
        {"adler32", "'%08x' % zlib.adler32(d)"},
    };
    for (const Oracle& o : oracles) {
        // Python runs once per algorithm, and its answers serve both paths. The size check has to
        // come before the loop that indexes them.
        const std::vector<std::string> expected = sec_test::python_each(inputs, o.expr);
        ASSERT_EQ(expected.size(), inputs.size()) << o.algo;
        on_both_paths([&](bool accel) {
            for (size_t i = 0; i < inputs.size(); ++i)
                EXPECT_EQ(dig(o.algo, inputs[i]), expected[i])
                    << o.algo << " of " << inputs[i].size() << " bytes, accel " << accel;
        });
    }
}

TEST(Digests, FnvAgreesWithPhp) {
    if (!tavun_test::php_available()) GTEST_SKIP() << "php-cli not available";
    const std::vector<std::string> inputs = sec_test::random_inputs({0, 1, 7, 64, 65, 1000}, 7);
    // One script prints all the digests, one per line: for each input, the five algorithms in
    // turn, 30 lines in all. The reading loop below must use the same nesting and the same list,
    // since k alone links a line to its case.
    std::string code;
    for (const std::string& in : inputs)
        for (const char* a : {"fnv132", "fnv1a32", "fnv164", "fnv1a64", "adler32"})
            code += "echo hash('" + std::string(a) + "', " + tavun_test::php_quote(in) + "), \"\\n\";\n";
    const std::vector<std::string> expected = tavun_test::lines(tavun_test::php_run(code));
    size_t k = 0;
    for (const std::string& in : inputs)
        for (const char* a : {"fnv132", "fnv1a32", "fnv164", "fnv1a64", "adler32"}) {
            // Stops the test when PHP printed fewer lines than expected, for instance after a
            // script error, before the vector is read past its end.
            ASSERT_LT(k, expected.size());
            EXPECT_EQ(dig(a, in), expected[k++]) << a << " of " << in.size() << " bytes";
        }
}

TEST(Digests, AcceleratedCompressionAndCrcMatchPortableAtEveryOffset) {
    // The longest read is 13 + 4096 = 4109 bytes, within the 4116 made here.
    const std::vector<std::string> inputs = sec_test::random_inputs({4096 + 13 + 7}, 99);  // room for the largest start + length below
    const auto* p = reinterpret_cast<const uint8_t*>(inputs[0].data());
    // The _sha_ni functions use instructions that a CPU without this feature can't run, so they
    // are called directly only behind the check.
    if (crypto::cpu_features().sha) {
        for (size_t blocks : {1u, 2u, 3u, 17u}) {
            // The block functions update the state in place, so each version gets its own copy of
            // the same start values. Any values will do, since only the agreement counts. The odd
            // offsets 3 and 5 make the input unaligned.
            uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            crypto::sha256_blocks_portable(a, p + 3, blocks);
            crypto::sha256_blocks_sha_ni(b, p + 3, blocks);
            EXPECT_EQ(std::vector<uint32_t>(a, a + 8), std::vector<uint32_t>(b, b + 8)) << blocks;
            uint32_t c[5] = {9, 8, 7, 6, 5}, d[5] = {9, 8, 7, 6, 5};
            crypto::sha1_blocks_portable(c, p + 5, blocks);
            crypto::sha1_blocks_sha_ni(d, p + 5, blocks);
            EXPECT_EQ(std::vector<uint32_t>(c, c + 5), std::vector<uint32_t>(d, d + 5)) << blocks;
        }
    }
    if (crypto::cpu_features().pclmul) {
        // The lengths start at 64, the shortest given to the folding code here, and go on to
        // multiples of 16 and 64 and their neighbours. The register is passed in raw form, without
        // the inversion that begins and ends a CRC-32, so start values other than all ones are
        // tried too.
        for (size_t start : {0u, 1u, 13u})
            for (size_t n : {64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 4096u})
                for (uint32_t reg : {0xFFFFFFFFu, 0u, 0x12345678u})
                    EXPECT_EQ(crypto::crc32_update_pclmul(reg, p + start, n),
                              crypto::crc32_update_portable(reg, p + start, n))
                        << start << "+" << n;
    }
    // Runs on every CPU and ties the portable version to the plain byte loop, with lengths on both
    // sides of 8 and an empty input that must return the register unchanged.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 100u})
        EXPECT_EQ(crypto::crc32_update_portable(0xFFFFFFFFu, p, n), crypto::crc32_bytewise(0xFFFFFFFFu, p, n));
}

TEST(Digests, HexToBytesReadsPairsAndIgnoresAnOddTail) {
    // The size 3 is needed because the literal starts with a NUL; without it the expected string
    // would be empty.
    EXPECT_EQ(crypto::hex_to_bytes("00ff7f"), std::string("\x00\xff\x7f", 3));
    // Only the pair "ab" is read, and the lone "c" is dropped without an error.
    EXPECT_EQ(crypto::hex_to_bytes("abc"), "\xab");
    EXPECT_EQ(crypto::hex_to_bytes(""), "");
    EXPECT_EQ(crypto::hex_to_bytes(crypto::md5_hex("abc")), *crypto::digest("md5", "abc"));
}

TEST(Digests, HexDigestsOfTheCryptoModule) {
    EXPECT_EQ(crypto::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(crypto::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // sha1_bytes returns the raw digest and sha1_hex its hex form, so converting one must give the
    // other.
    EXPECT_EQ(hex(crypto::sha1_bytes("abc")), crypto::sha1_hex("abc"));
}

}  // namespace
