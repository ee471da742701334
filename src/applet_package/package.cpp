// Applet packages: open with every check, and build (see package.h).
#include "applet_package/package.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "crypto/crypto.h"
#include "deflate/deflate.h"
#include "ed25519/ed25519.h"
#include "value/utf8.h"
#include "zip/zip.h"

namespace tavun::applet_package {

namespace {

using support::fail;

// The name quoted for an error text: backslash before quotes and
// backslashes, \t \r \n \0, other control and non-printing characters as
// \u{...}.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        int bad;
        int n = value::utf8::sequence_length(p, end, bad);
        uint32_t cp = n ? value::utf8::code_point(p, n) : 0xFFFD;
        int step = n ? n : bad;
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == 0) {
            out += "\\0";
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                   (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF || !n) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
            out += buf;
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
        p += step;
    }
    out.push_back('"');
    return out;
}

// Accepts relative paths with forward slashes only. Each part between slashes must be non-empty
// and neither "." nor "..": "img/a.png" passes, while "/a", "a//b", "a/" and "../a" do not.
// Backslashes and colons are refused anywhere in the name.
bool allowed_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool ends_with_slash(std::string_view s) { return !s.empty() && s.back() == '/'; }

}  // namespace

const std::string* Package::file(std::string_view name) const {
    for (const auto& [n, bytes] : files)
        if (n == name) return &bytes;
    return nullptr;
}

// The form in which build lists a file's hash and open compares it, so both must keep using this
// one function.
std::string sha256_tag(std::string_view bytes) { return "sha256:" + crypto::sha256_hex(bytes); }

support::TextResult<Package> open(std::string_view bytes, const std::vector<std::string>& trusted_keys,
                                  bool require_signature) {
    // The members' CRC-32s are compared last: a payload changed in place
    // fails its hash in the manifest (or a changed manifest its
    // signature), which says more than an unreadable archive; an archive
    // whose data and hashes agree but whose CRC-32 does not is still
    // refused.
    constexpr const char* UNREADABLE = "not a .qvo package (unreadable zip archive)";
    auto read = zip::read_entries(bytes, {}, false);
    if (!read) return fail(UNREADABLE);
    std::optional<std::vector<zip::Entry>> entries = read.take();
    const zip::Entry* manifest_entry = nullptr;
    for (const zip::Entry& e : *entries)
        if (e.name == "manifest.json") {
            manifest_entry = &e;
            break;
        }
    if (!manifest_entry) return fail("no manifest.json in the package");
    // A reference to the stored bytes. The signature is verified over exactly these, never over a
    // rewritten form of the parsed manifest, so whitespace and pair order count too.
    const std::string& text = manifest_entry->data;
    if (!value::utf8::is_valid(text)) return fail("manifest.json is not UTF-8");
    auto manifest = Json::parse(text);
    if (!manifest) return fail("manifest.json is not valid JSON");
    if (manifest->str_of("format") != std::optional<std::string>("tavun-applet"))
        return fail("manifest.json: \"format\" is not \"tavun-applet\"");
    const Json* abi = manifest->get("runtime_abi");
    if (!abi || abi->kind != Json::Kind::Number || !std::isfinite(abi->number) || abi->number != std::trunc(abi->number))
        return fail("manifest.json: no runtime_abi");
    // Casting a double outside the range of int64_t is undefined, so values near or past the
    // limits are clamped first; 1e300 becomes the largest int64_t. The result then fails the
    // comparison below with a printable number.
    int64_t abi_value = abi->number >= 9.2e18    ? std::numeric_limits<int64_t>::max()
                        : abi->number <= -9.2e18 ? std::numeric_limits<int64_t>::min()
                                                 : static_cast<int64_t>(abi->number);
    if (abi_value != HOST_RUNTIME_ABI)
        return fail("built for runtime ABI " + std::to_string(abi_value) + ", this host runs ABI " +
                    std::to_string(HOST_RUNTIME_ABI) + ": rebuild the applet with a matching tavun");

    Package pkg;
    if (auto signer_hex = manifest->str_of("signer")) {
        auto key = ed25519::unhex(*signer_hex);
        if (!key || key->size() != 32) return fail("manifest.json: \"signer\" is not a 32-byte hex key");
        const zip::Entry* sig = nullptr;
        for (const zip::Entry& e : *entries)
            if (e.name == "signature") {
                sig = &e;
                break;
            }
        // Checked before verify, which is given a signature of exactly 64 bytes and a key of
        // exactly 32.
        if (!sig || sig->data.size() != 64) return fail("signed package without a valid signature file");
        if (!ed25519::verify(*key, text, sig->data))
            return fail("the signature does not match the manifest (the package was modified or signed with another key)");
        // Only a trusted signer counts: a key the package brings along proves
        // nothing about who made it. Without trusted keys a signature that
        // verifies still opens the package, unless one is required.
        bool trusted = false;
        // The comparison is with the decoded key, so trusted_keys must hold raw 32-byte keys and
        // not their hex text.
        for (const std::string& k : trusted_keys) trusted = trusted || k == *key;
        if (!trusted_keys.empty() && !trusted)
            return fail("signed by " + ed25519::hex(*key) + ", which is not a trusted key");
        // Reached with trusted false only when trusted_keys is empty. Requiring a signature
        // without naming a trusted key therefore refuses every signed package, and the branch
        // below refuses every unsigned one.
        if (require_signature && !trusted) return fail("signed by " + ed25519::hex(*key) + ", which is not a trusted key");
        pkg.signer = std::move(*key);
    } else if (!trusted_keys.empty() || require_signature) {
        return fail("the package is not signed");
    }

    const Json* files = manifest->get("files");
    if (!files || files->kind != Json::Kind::Object) return fail("manifest.json: no \"files\"");
    for (const zip::Entry& e : *entries) {
        // The manifest cannot list its own hash, and the signature is made over the finished
        // manifest, so neither is looked up in "files". Directory entries must be skipped before
        // allowed_name, which would refuse the empty part after their final slash.
        if (e.name == "signature" || e.name == "manifest.json" || ends_with_slash(e.name)) continue;
        if (!allowed_name(e.name)) return fail(quoted(e.name) + " is not an allowed file name in a package");
        auto listed = files->str_of(e.name);
        if (!listed) return fail(e.name + " is not listed in the manifest");
        // The signature covers only the manifest text; the hashes in it extend that to the
        // contents of the files. If a name occurs twice in the archive, both copies are held to
        // the same hash.
        if (sha256_tag(e.data) != *listed) return fail(e.name + " does not match its hash in the manifest");
        pkg.files.emplace_back(e.name, e.data);
    }
    // The loop above made sure that each packed file is listed; this makes sure that each listed
    // file is packed. Without it a removed file would go unnoticed.
    for (const auto& [key, v] : files->pairs)
        if (!pkg.file(key)) return fail(key + " is listed in the manifest but missing");
    // Falls back to "app.wasm" when "entry" is absent or not a string. The lookup is in pkg.files,
    // so the entry must be one of the hashed files.
    std::string entry = manifest->str_of("entry").value_or("app.wasm");
    if (!pkg.file(entry)) return fail("the entry " + entry + " is missing");
    // Covers all entries, the manifest and the signature included, and gives the same text as an
    // archive that could not be read at all.
    for (const zip::Entry& e : *entries)
        if (deflate::crc32(e.data) != e.crc) return fail(UNREADABLE);
    // Moved only now, because the checks above still read the manifest through files.
    pkg.manifest = std::move(*manifest);
    return pkg;
}

support::TextResult<std::string> build(const std::vector<std::pair<std::string, Json>>& manifest_pairs,
                                       const std::vector<std::pair<std::string, std::string>>& files,
                                       const std::optional<std::string>& signing_key) {
    std::vector<std::pair<std::string, Json>> pairs;
    // Both pairs are computed below. Since Json::get returns the first match, a pair of the same
    // name from the caller would hide the computed one from open.
    for (const auto& p : manifest_pairs)
        if (p.first != "signer" && p.first != "files") pairs.push_back(p);
    std::vector<std::pair<std::string, Json>> listed;
    for (const auto& [name, bytes] : files) listed.emplace_back(name, Json::of_string(sha256_tag(bytes)));
    pairs.emplace_back("files", Json::object(std::move(listed)));
    // The second 32 bytes of the signing key are written as the signer, the key open verifies
    // against. The signing key must therefore be 64 bytes long; substr throws if it has fewer than
    // 32. The pair has to be added before the text is made, so that the signature covers it.
    if (signing_key) pairs.emplace_back("signer", Json::of_string(ed25519::hex(signing_key->substr(32, 32))));
    // From here on the text is fixed: the same bytes, final line feed included, are signed and
    // stored. Writing the manifest a second time with any difference would break the signature.
    std::string text = Json::object(std::move(pairs)).to_pretty();
    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back("manifest.json", text);
    if (signing_key) members.emplace_back("signature", ed25519::sign(*signing_key, text));
    for (const auto& f : files) members.push_back(f);
    return zip::write_files(members);
}

}  // namespace tavun::applet_package
