// Applet packages: every refusal of open in its order, trusted signers (a
// required signature needs a trusted one; the key a package brings along
// proves nothing), a bomb refused before the signature is looked at,
// deterministic builds, and signatures cross-checked with the openssl
// command both ways.
#include <gtest/gtest.h>

#include <functional>

#include "applet_package/package.h"
#include "crypto/crypto.h"
#include "ed25519/ed25519.h"
#include "zip/zip.h"
#include "../zip/support.h"

using namespace tavun;
using applet_package::Json;
namespace pkg = tavun::applet_package;
using ziptest::u16;
using ziptest::set32;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
using Pairs = std::vector<std::pair<std::string, Json>>;

// Repeats one byte 32 times as the seed, so the same fill gives the same key on each run and
// different fills give different signers.
std::string key_from_seed(char fill) {
    std::string seed(32, fill);
    return ed25519::keypair_from_seed(seed).secret_key;
}
// The secret key is the 32-byte seed followed by the 32-byte public key, so the public key starts
// at offset 32.
std::string public_of(const std::string& secret) { return secret.substr(32); }

// Holds no "files" and no "signer", as build adds those itself.
Pairs base_manifest() {
    return {{"format", Json::of_string("tavun-applet")}, {"runtime_abi", Json::of_number(1)},
            {"name", Json::of_string("demo")}};
}
// The order counts: tests take FILES[0] as app.wasm, and the "member missing" row removes the last
// member, assets/logo.txt.
const Files FILES = {{"app.wasm", "\0asm-bytes"}, {"assets/logo.txt", "logo"}};

// With the defaults it builds an unsigned package. Passing a key makes it a signed one.
std::string make(const Pairs& m = base_manifest(), const Files& f = FILES,
                  const std::optional<std::string>& key = std::nullopt) {
    return pkg::build(m, f, key).value();
}

// The members of a package, changed and written again.
std::string rewrite(const std::string& bytes, const std::function<void(Files&)>& change) {
    // Hashes and signature are not computed again after the change. This is how the tests get a
    // package whose members disagree with its manifest.
    Files members = *zip::read_files(bytes);
    change(members);
    return zip::write_files(members).value();
}
// Returns a reference into the list, so the caller edits the member in place.
std::string& member(Files& f, const std::string& name) {
    for (auto& [n, d] : f)
        if (n == name) return d;
    ADD_FAILURE() << "no member " << name;
    // An unknown name is recorded as a failure, but a reference must still be returned. The static
    // string outlives the call, where a local one would not.
    static std::string none;
    return none;
}

// Folds success and failure into one string, so a table row can name its expected result as plain
// text. With the defaults nobody is trusted and no signature is required.
std::string open_error(const std::string& bytes, const std::vector<std::string>& trusted = {}, bool require = false) {
    auto r = pkg::open(bytes, trusted, require);
    return r.ok() ? "opened" : std::string(r.error());
}

}  // namespace

TEST(AppletPackage, BuildsAndOpens) {
    std::string unsigned_pkg = make();
    // Two builds from the same input must be equal byte for byte, so nothing such as the current
    // time may enter the archive.
    EXPECT_EQ(unsigned_pkg, make());
    auto p = pkg::open(unsigned_pkg, {}, false);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_FALSE(p->signer);
    // Only the payload is counted: manifest.json is a member of the archive but not one of the
    // package's files.
    ASSERT_EQ(p->files.size(), 2u);
    EXPECT_EQ(*p->file("assets/logo.txt"), "logo");
    EXPECT_EQ(p->manifest.str_of("name"), "demo");

    // The written manifest: the caller's pairs, then files, then signer.
    std::string key = key_from_seed(7);
    Pairs m = base_manifest();
    // The caller's own "signer" and "files" must not reach the package. The key list below shows
    // each name once, at the end, where build puts its own.
    m.emplace_back("signer", Json::of_string("dropped"));
    m.emplace_back("files", Json::of_string("dropped"));
    std::string signed_pkg = make(m, FILES, key);
    Files members = *zip::read_files(signed_pkg);
    // The four members are the manifest, the signature and the two payload files. The first two
    // have fixed places, which the openssl test relies on too.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].first, "manifest.json");
    EXPECT_EQ(members[1].first, "signature");
    auto manifest = Json::parse(members[0].second);
    ASSERT_TRUE(manifest);
    std::vector<std::string> keys;
    for (auto& [k, v] : manifest->pairs) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "runtime_abi", "name", "files", "signer"}));
    EXPECT_EQ(manifest->get("files")->str_of("app.wasm"), "sha256:" + crypto::sha256_hex(FILES[0].second));
    EXPECT_EQ(members[0].second.back(), '\n');
    auto s = pkg::open(signed_pkg, {}, false);
    ASSERT_TRUE(s.ok()) << s.error();
    // The signer is reported as the raw 32 bytes, not as the hex text found in the manifest.
    EXPECT_EQ(s->signer, public_of(key));
}

TEST(AppletPackage, TrustedSigners) {
    std::string key = key_from_seed(1), other = key_from_seed(2);
    std::string signed_pkg = make(base_manifest(), FILES, key);
    std::string unsigned_pkg = make();
    std::string not_trusted = "signed by " + ed25519::hex(public_of(key)) + ", which is not a trusted key";
    struct Case {
        const std::string* bytes;
        std::vector<std::string> trusted;
        bool require;
        std::string result;
    };
    // A list of trusted keys demands a signature by itself: the unsigned package is refused with
    // one key listed even though require is false. One match anywhere in the list is enough, so
    // the signer may stand second. With an empty list and no requirement, any valid signer opens.
    const Case cases[] = {
        {&unsigned_pkg, {}, false, "opened"},
        {&unsigned_pkg, {public_of(key)}, false, "the package is not signed"},
        {&unsigned_pkg, {}, true, "the package is not signed"},
        {&signed_pkg, {}, false, "opened"},
        {&signed_pkg, {public_of(key)}, true, "opened"},
        {&signed_pkg, {public_of(other), public_of(key)}, false, "opened"},
        {&signed_pkg, {public_of(other)}, false, not_trusted},
        // Required, but nobody is trusted: the package's own key is no proof.
        {&signed_pkg, {}, true, not_trusted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(open_error(*c.bytes, c.trusted, c.require), c.result) << c.trusted.size() << " " << c.require;
}

TEST(AppletPackage, RefusalsInOrder) {
    std::string key = key_from_seed(3);
    std::string signed_pkg = make(base_manifest(), FILES, key);
    std::string plain = make();
    // Replaces only the manifest of the unsigned package. Its payload files stay, so a row's text
    // decides which check answers.
    auto with_manifest = [&](const std::string& text) {
        return rewrite(plain, [&](Files& f) { member(f, "manifest.json") = text; });
    };
    // Correct hashes for both payload files, so the row that uses them gets past the file checks
    // and fails only on its missing entry.
    std::string files_json = "\"files\":{\"app.wasm\":\"" + pkg::sha256_tag(FILES[0].second) +
                             "\",\"assets/logo.txt\":\"" + pkg::sha256_tag("logo") + "\"}";
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    // Rows follow the order of the checks, and a package may break later rules too: "[]" has no
    // runtime_abi either, yet the format is reported. An ABI of 1e300 is shown as
    // 9223372036854775807, the largest 64-bit signed integer. The short signer has 62 hex digits,
    // that is 31 bytes. The changed payload sits in a signed package: the signature covers the
    // manifest, which is untouched, so the file's hash is what fails.
    const Case cases[] = {
        {"not a zip", "hello", "not a .qvo package (unreadable zip archive)"},
        {"no manifest", zip::write_files(FILES).value(), "no manifest.json in the package"},
        {"manifest not UTF-8", with_manifest("{\"a\":\"\xff\"}"), "manifest.json is not UTF-8"},
        {"manifest not JSON", with_manifest("{"), "manifest.json is not valid JSON"},
        {"wrong format", with_manifest("[]"), "manifest.json: \"format\" is not \"tavun-applet\""},
        {"abi 1.5", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":1.5}"), "manifest.json: no runtime_abi"},
        {"abi text", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":\"1\"}"), "manifest.json: no runtime_abi"},
        {"abi 2", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":2}"),
         "built for runtime ABI 2, this host runs ABI 1: rebuild the applet with a matching tavun"},
        {"abi huge", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":1e300}"),
         "built for runtime ABI 9223372036854775807, this host runs ABI 1: rebuild the applet with a matching tavun"},
        {"short signer", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":1,\"signer\":\"" + std::string(62, 'a') + "\"}"),
         "manifest.json: \"signer\" is not a 32-byte hex key"},
        {"short signature", rewrite(signed_pkg, [](Files& f) { member(f, "signature").pop_back(); }),
         "signed package without a valid signature file"},
        {"manifest changed", rewrite(signed_pkg, [](Files& f) {
             std::string& m = member(f, "manifest.json");
             // Turns "demo" into "demp". The manifest stays valid JSON with its required fields,
             // so only the signature can object.
             m[m.find("demo") + 3] = 'p';
         }),
         "the signature does not match the manifest (the package was modified or signed with another key)"},
        {"no files", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":1}"), "manifest.json: no \"files\""},
        {"payload changed", rewrite(signed_pkg, [](Files& f) { member(f, "assets/logo.txt") = "LOGO"; }),
         "assets/logo.txt does not match its hash in the manifest"},
        {"extra member", rewrite(plain, [](Files& f) { f.emplace_back("extra.txt", "x"); }),
         "extra.txt is not listed in the manifest"},
        {"member missing", rewrite(plain, [](Files& f) { f.pop_back(); }),
         "assets/logo.txt is listed in the manifest but missing"},
        {"entry missing", with_manifest("{\"format\":\"tavun-applet\",\"runtime_abi\":1,\"entry\":\"main.wasm\"," + files_json + "}"),
         "the entry main.wasm is missing"},
    };
    // Opened with no trusted key and no requirement, so the rows also show that a signature is
    // checked whenever the manifest names a signer.
    for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), c.error) << c.what;

    // Names a package may not carry; a directory member is ignored.
    struct Name {
        std::string name;
        std::string quoted;
    };
    const Name names[] = {{"a/../b", "\"a/../b\""}, {"./a", "\"./a\""}, {"a//b", "\"a//b\""}, {"/a", "\"/a\""},
                          {"a\\b", "\"a\\\\b\""}, {"c:x", "\"c:x\""}, {"/q\"\t\n", "\"/q\\\"\\t\\n\""},
                          {std::string("/n\0\x01", 4), "\"/n\\0\\u{1}\""}};
    for (const Name& n : names) {
        // The added member is missing from the manifest as well, so the message shows that names
        // are judged before the listing.
        std::string bytes = rewrite(plain, [&](Files& f) { f.emplace_back(n.name, "x"); });
        EXPECT_EQ(open_error(bytes), n.quoted + " is not an allowed file name in a package") << n.name;
    }
    // "assets/" is not listed in the manifest either, yet the package opens.
    EXPECT_EQ(open_error(rewrite(plain, [](Files& f) { f.emplace_back("assets/", ""); })), "opened");
}

// The archive's own CRC-32s are compared after the package's checks: one
// byte of a payload changed in place (its CRC-32 now wrong too) fails its
// hash in the manifest, one of a signed manifest its signature; a CRC-32
// changed alone, data and hashes intact, still refuses the package. A file
// name with a tab or another control byte is a name like any other.
TEST(AppletPackage, ChangedBytesFailTheirHashBeforeTheirCrc) {
    std::string key = key_from_seed(5);
    // Flips the lowest bit of byte "at" of the named member's data and leaves sizes and CRC-32 as
    // they were. The name must exist, as the search has no other end.
    auto flip = [](std::string bytes, const std::string& name, size_t at) {
        size_t pos = ziptest::central(bytes);
        for (;;) {
            // A central directory record has 46 fixed bytes with the name length at offset 28, and
            // the name follows them.
            std::string n = bytes.substr(pos + 46, u16(bytes, pos + 28));
            if (n == name) break;
            // Steps over the fixed part and the name only, which is right for records without an
            // extra field or a comment.
            pos += 46 + u16(bytes, pos + 28);
        }
        // Method 0 means the data is stored uncompressed, so the flipped bit is a bit of the
        // content itself.
        EXPECT_EQ(u16(bytes, pos + 10), 0u) << name << " is stored";
        size_t local = ziptest::u32(bytes, pos + 42);
        // The data follows the 30-byte local header, its name (length at 26) and its extra field
        // (length at 28). With "at" 1, "logo" becomes "lngo".
        bytes[local + 30 + u16(bytes, local + 26) + u16(bytes, local + 28) + at] ^= 1;
        return bytes;
    };
    const std::string plain = make(), signed_pkg = make(base_manifest(), FILES, key);
    EXPECT_EQ(open_error(flip(plain, "assets/logo.txt", 1)), "assets/logo.txt does not match its hash in the manifest");
    // The manifest is untouched, so signature and trusted key are accepted and the file's hash is
    // what refuses the package.
    EXPECT_EQ(open_error(flip(signed_pkg, "assets/logo.txt", 0), {public_of(key)}, true),
              "assets/logo.txt does not match its hash in the manifest");
    std::string crc_only = plain;
    size_t cd = ziptest::central(crc_only);
    // Offset 16 of a central record is its CRC-32. The first record is changed while its data
    // stays intact, so no hash or signature could notice.
    set32(crc_only, cd + 16, ziptest::u32(crc_only, cd + 16) ^ 1);
    EXPECT_EQ(open_error(crc_only), "not a .qvo package (unreadable zip archive)");

    const Files named = {{"app.wasm", "\0asm"}, {"a\tb.txt", "tab"}, {std::string("n\x01", 2), "one"}};
    auto opened = pkg::open(make(base_manifest(), named), {}, false);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // A name that is not found gives null, so this has to stop the test before the pointer is
    // used.
    ASSERT_NE(opened.value().file("a\tb.txt"), nullptr);
    EXPECT_EQ(*opened.value().file("a\tb.txt"), "tab");
}

TEST(AppletPackage, BombRefusedBeforeTheSignatureIsChecked) {
    std::string key = key_from_seed(4);
    // One MiB of a single letter, which compresses to very little.
    std::string big(1 << 20, 'z');
    std::string bytes = pkg::build(base_manifest(), {{"app.wasm", big}}, key).value();
    // Claim 4 GiB less one for the payload, and spoil the signature too:
    // the size bound must answer first.
    size_t cd = ziptest::central(bytes);
    // Three records: manifest.json, signature and app.wasm.
    for (size_t pos = cd, i = 0; i < 3; ++i) {
        std::string name = bytes.substr(pos + 46, u16(bytes, pos + 28));
        // Offset 24 is the uncompressed size. 0xFFFFFFFF would send a reader to a ZIP64 field for
        // the real size, so the value stays one below it.
        if (name == "app.wasm") set32(bytes, pos + 24, 0xFFFFFFFEu);
        // Skips the 30-byte local header and the 9 letters of "signature", then changes the fourth
        // byte of the signature. Reading 16 bits of the offset is enough because this member lies
        // near the start of the archive.
        if (name == "signature") bytes[u16(bytes, pos + 42) + 30 + 9 + 3] ^= 1;
        pos += 46 + u16(bytes, pos + 28);
    }
    // The key is trusted and the signature broken, so a signature check made first would give a
    // different message.
    EXPECT_EQ(open_error(bytes, {public_of(key)}, true), "not a .qvo package (unreadable zip archive)");
}

TEST(AppletPackage, SignaturesAgreeWithOpenssl) {
    ZIP_REQUIRE_TOOL("openssl version", "openssl");
    ziptest::TempDir dir;
    // Exports one key pair as PEM for the openssl commands and as DER, from which the raw key
    // bytes can be cut.
    ziptest::run("openssl genpkey -algorithm ed25519 -out " + dir / "k.pem" + " && openssl pkey -in " + dir / "k.pem" +
                 " -outform DER -out " + dir / "k.der" + " && openssl pkey -in " + dir / "k.pem" + " -pubout -out " +
                 dir / "pub.pem" + " && openssl pkey -in " + dir / "k.pem" + " -pubout -outform DER -out " + dir / "pub.der");
    std::string der = ziptest::slurp(dir / "k.der"), pub_der = ziptest::slurp(dir / "pub.der");
    ASSERT_GE(der.size(), 32u);
    ASSERT_GE(pub_der.size(), 32u);
    // For Ed25519 both DER forms end with the raw 32 key bytes: the seed in the private one, the
    // public key in the other.
    std::string seed = der.substr(der.size() - 32), pub = pub_der.substr(pub_der.size() - 32);
    // Confirms the cut and the layout: the public key derived from the seed must equal the one
    // openssl exported. The signing below passes seed + pub as the secret key.
    ASSERT_EQ(ed25519::keypair_from_seed(seed).secret_key.substr(32), pub);

    // Ours signed, openssl verifies.
    std::string bytes = pkg::build(base_manifest(), FILES, seed + pub).value();
    Files members = *zip::read_files(bytes);
    // The signature covers the exact bytes of the manifest, so they are written out as stored and
    // not serialized again.
    ziptest::spit(dir / "manifest.json", members[0].second);
    ziptest::spit(dir / "signature", members[1].second);
    int status = -1;
    // -rawin hands openssl the message itself and not a digest of it. The exit status decides, and
    // the output is kept for the failure message.
    std::string verdict = ziptest::run("openssl pkeyutl -verify -pubin -inkey " + dir / "pub.pem" + " -rawin -in " +
                                           dir / "manifest.json" + " -sigfile " + dir / "signature" + " 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << verdict;

    // openssl signed, ours verifies: a package assembled around its signature.
    std::string manifest = "{\"format\":\"tavun-applet\",\"runtime_abi\":1,\"files\":{\"app.wasm\":\"" +
                           pkg::sha256_tag("wasm") + "\"},\"signer\":\"" + ed25519::hex(pub) + "\"}\n";
    // The same string is signed here and packed below, since one differing byte would break the
    // signature. It is compact, unlike what build writes, so open has to verify the bytes as they
    // stand.
    ziptest::spit(dir / "m2.json", manifest);
    ziptest::run("openssl pkeyutl -sign -inkey " + dir / "k.pem" + " -rawin -in " + dir / "m2.json" + " -out " +
                 dir / "s2");
    std::string sig = ziptest::slurp(dir / "s2");
    ASSERT_EQ(sig.size(), 64u);
    std::string assembled = zip::write_files({{"manifest.json", manifest}, {"signature", sig}, {"app.wasm", "wasm"}}).value();
    // Trusted and required, so opening depends on openssl's signature being accepted.
    auto opened = pkg::open(assembled, {pub}, true);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->signer, pub);
    // One flipped bit keeps the length at 64, so the package gets past the length check and fails
    // in the verification itself.
    sig[0] ^= 1;
    assembled = zip::write_files({{"manifest.json", manifest}, {"signature", sig}, {"app.wasm", "wasm"}}).value();
    EXPECT_EQ(open_error(assembled, {pub}, true),
              "the signature does not match the manifest (the package was modified or signed with another key)");
}
