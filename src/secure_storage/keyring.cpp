/*
 * Stores and fetches one text secret per folder string in the desktop keyring, talking to the
 * Secret Service over the D-Bus session bus. Both entry points, lookup() and store(), build a
 * Session and must get through its open() first, because that agrees the AES key and the session
 * path which sealing, opening and GetSecrets depend on. Secrets cross the bus only in encrypted
 * form; the small crypto helpers at the top do that work. Locked objects lead through unlock()
 * and, when the keyring wants the user's consent, prompt(), which waits for a signal instead of a
 * reply. Errors travel as text up to the caller, and the Session closes itself when it goes out of
 * scope.
 */
#include "secure_storage/keyring.h"

#include <string.h>

#include <variant>
#include <vector>

#include "crypto/digest.h"
#include "db/mysql_auth.h"
#include "device/dbus.h"
#include "stdlib_math/random.h"
#include "stdlib_sec/aes.h"
#include "support/env.h"

namespace tavun::secure_storage::keyring {

namespace {

namespace dbus = tavun::device::dbus;

constexpr const char* NAME = "org.freedesktop.secrets";
constexpr const char* PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE = "org.freedesktop.Secret.Service";
// Limits one request and its reply, not the user's thinking time: a prompt call returns at once
// and its outcome comes later as a signal, waited for under PROMPT_WAIT_MS.
constexpr int CALL_MS = 5000;

// The search in lookup() and the item written by store() both take their attributes from here.
// They have to stay identical, since the keyring finds an item by matching them; a change here
// makes items stored earlier unfindable.
dbus::Value attributes(const std::string& folder) {
    return dbus::Value::dict("s", "s",
                             {{dbus::Value::string("xdg:schema"), dbus::Value::string(ITEM_SCHEMA)},
                              {dbus::Value::string("folder"), dbus::Value::string(folder)}});
}

// ---- the transfer: dh-ietf1024-sha256-aes128-cbc-pkcs7 ----
//
// Diffie-Hellman in the 1024-bit MODP group of RFC 2409 (generator 2), the
// shared value (big-endian, padded to 128 bytes) through HKDF-SHA256 with no
// salt and no info to a 16-byte AES key, secrets in AES-128-CBC with PKCS #7
// padding and a random 16-byte IV as the secret's parameters.

constexpr const char* ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* MODP_1024 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6"
    "49286651ECE65381FFFFFFFFFFFFFFFF";

namespace big = tavun::db::mysql_auth;

big::Big prime() {
    std::string bytes;
    // Two hex digits make one byte, so "C9" becomes 201, and the 256 digits give the 128 bytes of
    // the prime, most significant first. The step of two needs an even number of digits.
    for (size_t i = 0; MODP_1024[i]; i += 2) bytes += static_cast<char>(std::stoi(std::string(MODP_1024 + i, 2), nullptr, 16));
    return big::big_from_be(bytes);
}

std::string hkdf_sha256_16(std::string_view ikm) {
    using tavun::crypto::Algo;
    const std::string prk = tavun::crypto::hmac(Algo::Sha256, std::string(32, '\0'), ikm);
    // HKDF's expand step: with no info, the first output block is the HMAC of the single counter
    // byte 1. That block is 32 bytes long, so its first 16 are the whole key and no second round
    // is needed.
    return tavun::crypto::hmac(Algo::Sha256, prk, std::string(1, '\1')).substr(0, 16);
}

// Needs an iv of at least 16 bytes, as exactly 16 are copied from it. The result is always longer
// than the input and a multiple of 16.
std::string cbc_encrypt(const std::string& key, const std::string& iv, std::string_view plain) {
    tavun::stdlib_sec::AesKey aes(key);
    std::string data(plain);
    // Between 1 and 16, never 0: 20 bytes get 12 more, and 32 bytes get a full extra block of 16.
    // The decrypting side can thus always read the pad length from the last byte.
    const size_t pad = 16 - data.size() % 16;
    data.append(pad, static_cast<char>(pad));
    // Holds the iv at first and afterwards the previous cipher block, which is what CBC mixes into
    // the next plain block.
    uint8_t chain[16];
    std::memcpy(chain, iv.data(), 16);
    for (size_t at = 0; at < data.size(); at += 16) {
        for (size_t i = 0; i < 16; ++i) chain[i] ^= static_cast<uint8_t>(data[at + i]);
        aes.encrypt_block(chain);
        std::memcpy(data.data() + at, chain, 16);
    }
    ::explicit_bzero(chain, sizeof chain);
    return data;
}

// Undoes cbc_encrypt. An empty string is a valid result (one block that is all padding), so
// callers must tell it apart from nullopt, which means a malformed input or bad padding.
std::optional<std::string> cbc_decrypt(const std::string& key, std::string_view iv, std::string_view cipher) {
    if (iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
    tavun::stdlib_sec::AesKey aes(key);
    std::string out(cipher.size(), '\0');
    uint8_t prev[16], block[16];
    std::memcpy(prev, iv.data(), 16);
    for (size_t at = 0; at < cipher.size(); at += 16) {
        std::memcpy(block, cipher.data() + at, 16);
        aes.decrypt_block(block);
        for (size_t i = 0; i < 16; ++i) out[at + i] = static_cast<char>(block[i] ^ prev[i]);
        // Taken from the input again, because block was decrypted in place and no longer holds the
        // cipher bytes that the next round needs.
        std::memcpy(prev, cipher.data() + at, 16);
    }
    ::explicit_bzero(block, sizeof block);
    const size_t pad = static_cast<uint8_t>(out.back());
    // The range test comes first and stops the loop for a bad value. With pad at most 16 and out
    // at least 16 bytes long, the index below cannot run under zero. A last byte of 12 demands
    // that the last 12 bytes all be 12; 32 bytes then shrink to 20.
    bool ok = pad >= 1 && pad <= 16;
    for (size_t i = 0; ok && i < pad; ++i) ok = static_cast<uint8_t>(out[out.size() - 1 - i]) == pad;
    if (!ok) {
        ::explicit_bzero(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(out.size() - pad);
    return out;
}

// Entries that are not strings or not well-formed object paths are dropped without an error, so a
// garbled list looks like a shorter or empty one to the callers.
std::vector<std::string> paths_of(const dbus::Value& v) {
    std::vector<std::string> out;
    for (const dbus::Value& item : v.items())
        if (auto p = item.str(); p && dbus::valid_object_path(*p)) out.push_back(*p);
    return out;
}

// A session with the keyring: the bus connection and the plain session.
class Session {
public:
    // Unavailable (no bus, no keyring) or Failed (the keyring refused a session).
    std::optional<Lookup> open() {
        // An empty variable counts as unset.
        const std::optional<std::string> address = support::env_get("DBUS_SESSION_BUS_ADDRESS");
        if (!address || address->empty()) return Lookup{Lookup::Unavailable, "", "there is no session bus"};
        if (auto err = bus_.open(*address, 2000))
            return Lookup{Lookup::Unavailable, "", "the session bus does not answer (" + *err + ")"};
        // Put to the bus daemon itself, so that an absent keyring is reported as Unavailable and
        // not as a failed session. An error, an empty reply or a value that is no boolean all
        // count as absent.
        auto owner = bus_.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 {dbus::Value::string(NAME)}),
                               CALL_MS);
        auto* reply = std::get_if<dbus::Message>(&owner);
        if (!reply || reply->body.empty() || !reply->body[0].as_bool().value_or(false))
            return Lookup{Lookup::Unavailable, "", "no keyring (Secret Service) runs on the session bus"};
        const big::Big p = prime();
        // A 256-bit private exponent: the group's own strength is far below
        // it, and the exponentiations stay short.
        std::string priv(32, '\0');
        stdlib_math::os_random(priv.data(), priv.size());
        const big::Big mine = big::big_from_be(priv);
        // Padded to 128 bytes, the length of the prime, whatever leading zeros the number has.
        const std::string pub = big::big_to_be(big::big_mod_pow(big::Big{2}, mine, p), 128);
        auto opened = call(PATH, SERVICE, "OpenSession",
                           {dbus::Value::string(ALGORITHM), dbus::Value::variant(dbus::Value::bytes_of(pub))});
        if (auto* err = std::get_if<std::string>(&opened)) {
            ::explicit_bzero(priv.data(), priv.size());
            return Lookup{Lookup::Failed, "", "the keyring offers no encrypted session (" + *err + ")"};
        }
        const auto& body = std::get<dbus::Message>(opened).body;
        // The keyring's own connection (the connection takes the reply from
        // no other): a prompt's Completed signal counts only from it, since
        // any program on the bus can send one.
        owner_ = std::get<dbus::Message>(opened).sender.value_or("");
        // A reply without exactly two values leaves the path and the peer's bytes empty, so it
        // falls into the same refusal below as a bad value does.
        std::optional<std::string> path = body.size() == 2 ? body[1].str() : std::nullopt;
        const std::string theirs = body.size() == 2 ? body[0].inner().bytes() : std::string();
        const big::Big peer = big::big_from_be(theirs);
        // The peer's value must lie in 2 .. p-2 (p ends in 0xFF, so p-1 is
        // p with its last byte 0xFE; equal-length big-endian bytes compare
        // as the numbers do).
        std::string p_minus_1 = big::big_to_be(p, 128);
        p_minus_1.back() = static_cast<char>(0xFE);
        const bool named = !owner_.empty() && owner_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                       "0123456789_.:-") == std::string::npos;
        // Fewer than 2 bits means 0 or 1, for which the shared value would be known to anyone. The
        // length test stands before the conversion to 128 bytes, and std::string compares its
        // bytes as unsigned, so values from 0x80 up order correctly.
        if (!path || !dbus::valid_object_path(*path) || !named || theirs.empty() || theirs.size() > 128 ||
            big::big_bits(peer) < 2 || big::big_to_be(peer, 128) >= p_minus_1) {
            ::explicit_bzero(priv.data(), priv.size());
            return Lookup{Lookup::Failed, "", "the keyring gave no session"};
        }
        // Set only once every check has passed, since the destructor takes a non-empty path as a
        // session to close.
        session_ = *path;
        // Both sides reach the same number. In a small group with p = 23 and generator 2,
        // exponents 6 and 5 give the public values 18 and 9; 9^6 mod 23 and 18^5 mod 23 are both
        // 3.
        std::string shared = big::big_to_be(big::big_mod_pow(peer, mine, p), 128);
        aes_key_ = hkdf_sha256_16(shared);
        ::explicit_bzero(shared.data(), shared.size());
        ::explicit_bzero(priv.data(), priv.size());
        return std::nullopt;
    }
    // Runs while bus_ is still alive, as members are destroyed after this body. The answer to
    // Close is ignored because nothing is left to do about a failure.
    ~Session() {
        if (!session_.empty()) (void)call(session_, "org.freedesktop.Secret.Session", "Close", {});
        ::explicit_bzero(aes_key_.data(), aes_key_.size());
    }

    // The secret struct (oayays) carrying `plain` under the session's key.
    dbus::Value seal(std::string_view plain) const {
        // A fresh iv for each secret: under one key, a repeated iv would show when two secrets
        // begin alike.
        std::string iv(16, '\0');
        stdlib_math::os_random(iv.data(), iv.size());
        std::string cipher = cbc_encrypt(aes_key_, iv, plain);
        return dbus::Value::structure({dbus::Value::object_path(session_), dbus::Value::bytes_of(iv),
                                       dbus::Value::bytes_of(cipher), dbus::Value::string("text/plain")});
    }
    // A secret struct's value, or none when it does not open.
    std::optional<std::string> open_secret(const dbus::Value& secret) const {
        // The order is the one seal() writes: session path, iv, cipher bytes, content type.
        if (secret.items().size() != 4) return std::nullopt;
        return cbc_decrypt(aes_key_, secret.items()[1].bytes(), secret.items()[2].bytes());
    }

    // Gives the reply or the error text. store() searches that text for the error's name, so it
    // has to keep carrying it.
    std::variant<dbus::Message, std::string> call(const std::string& path, const char* interface, const char* member,
                                                  std::vector<dbus::Value> body) {
        return bus_.call(dbus::method_call(NAME, path, interface, member, std::move(body)), CALL_MS);
    }

    // Runs a prompt the keyring asked for; its result, or the error.
    std::variant<dbus::Value, std::string> prompt(const std::string& path) {
        if (!dbus::valid_object_path(path)) return std::string("the keyring gave a bad prompt");
        // The unique name holds only [A-Za-z0-9_.:-] (checked when the
        // session opened), so it quotes as it is.
        if (auto err = bus_.add_match("type='signal',sender='" + owner_ +
                                      "',interface='org.freedesktop.Secret.Prompt',member='Completed',path='" + path + "'"))
            return *err;
        // The match rule is in place before this call; a Completed signal sent right after it
        // would otherwise be lost.
        auto started = call(path, "org.freedesktop.Secret.Prompt", "Prompt", {dbus::Value::string("")});
        if (auto* err = std::get_if<std::string>(&started)) return *err;
        for (int waited = 0; waited < PROMPT_WAIT_MS; waited += 500) {
            std::optional<dbus::Message> sig = bus_.next_signal(500);
            // The match rule does not filter by itself, since the bus also delivers signals
            // addressed directly to this connection. Each field is therefore compared again, and
            // signals that do not fit are dropped while the wait goes on.
            if (!sig || sig->sender != owner_ || sig->path != path || sig->interface != "org.freedesktop.Secret.Prompt" ||
                sig->member != "Completed")
                continue;
            if (sig->body.size() != 2) return std::string("the keyring's prompt ended without an answer");
            // The first value tells whether the user dismissed the prompt; anything that is no
            // boolean is taken as a dismissal.
            if (sig->body[0].as_bool().value_or(true)) return std::string("the keyring's prompt was dismissed");
            return sig->body[1].inner();
        }
        (void)call(path, "org.freedesktop.Secret.Prompt", "Dismiss", {});
        return std::string("the keyring's prompt was not answered in time");
    }

    // Unlocks the objects (through a prompt when the keyring asks); the
    // unlocked ones, or the error.
    std::variant<std::vector<std::string>, std::string> unlock(const std::vector<std::string>& objects) {
        std::vector<dbus::Value> items;
        for (const std::string& o : objects) items.push_back(dbus::Value::object_path(o));
        auto r = call(PATH, SERVICE, "Unlock", {dbus::Value::array("o", std::move(items))});
        if (auto* err = std::get_if<std::string>(&r)) return *err;
        const auto& body = std::get<dbus::Message>(r).body;
        if (body.size() != 2) return std::string("the keyring's unlock answer is malformed");
        std::vector<std::string> done = paths_of(body[0]);
        // The path "/" is the Secret Service's way of saying that no prompt is needed, and a
        // missing path is read the same way.
        const std::string p = body[1].str().value_or("/");
        if (p == "/") return done;
        auto answered = prompt(p);
        if (auto* err = std::get_if<std::string>(&answered)) return *err;
        // After a prompt the unlocked objects come in the signal's result. The list may be empty,
        // which is not an error here.
        return paths_of(std::get<dbus::Value>(answered));
    }

    const std::string& session() const { return session_; }

private:
    dbus::Connection bus_;
    std::string owner_;  // the keyring's unique name on the bus
    // Empty until open() succeeds.
    std::string session_;
    // The 16-byte key from the exchange, set by open(); seal() and open_secret() must not run
    // before that.
    std::string aes_key_;
};

}  // namespace

// Missing is answered only when the search succeeded and found neither an unlocked nor a locked
// item; every trouble on the way is Unavailable or Failed. A caller can so tell "no key stored
// yet" from "key not reachable now".
Lookup lookup(const std::string& folder) {
    Session s;
    if (auto bad = s.open()) return *bad;
    auto found = s.call(PATH, SERVICE, "SearchItems", {attributes(folder)});
    if (auto* err = std::get_if<std::string>(&found)) return Lookup{Lookup::Failed, "", *err};
    const auto& body = std::get<dbus::Message>(found).body;
    if (body.size() != 2) return Lookup{Lookup::Failed, "", "the keyring's search answer is malformed"};
    // The answer has two lists, unlocked items first and locked ones second. The locked list is
    // looked at only when the first is empty, so no prompt appears while a readable item exists.
    std::vector<std::string> items = paths_of(body[0]);
    if (items.empty()) {
        const std::vector<std::string> locked = paths_of(body[1]);
        if (locked.empty()) return Lookup{Lookup::Missing, "", ""};
        // Only the first locked item is unlocked, as only one secret is read afterwards.
        auto unlocked = s.unlock({locked.front()});
        if (auto* err = std::get_if<std::string>(&unlocked))
            return Lookup{Lookup::Failed, "", "the keyring is locked: " + *err};
        items = std::get<std::vector<std::string>>(unlocked);
        if (items.empty()) return Lookup{Lookup::Failed, "", "the keyring is locked"};
    }
    auto got = s.call(PATH, SERVICE, "GetSecrets",
                      {dbus::Value::array("o", {dbus::Value::object_path(items.front())}),
                       dbus::Value::object_path(s.session())});
    if (auto* err = std::get_if<std::string>(&got)) return Lookup{Lookup::Failed, "", *err};
    const auto& secrets = std::get<dbus::Message>(got).body;
    // The secrets come as a map from item path to secret struct, so the entry is picked by its
    // path.
    if (secrets.size() == 1)
        for (const auto& [path, secret] : secrets[0].entries())
            if (path.str() == items.front()) {
                std::optional<std::string> value = s.open_secret(secret);
                if (!value) return Lookup{Lookup::Failed, "", "the keyring's secret does not open"};
                return Lookup{Lookup::Found, std::move(*value), ""};
            }
    return Lookup{Lookup::Failed, "", "the keyring gave no secret for its item"};
}

// Gives nothing on success, else the error text.
std::optional<std::string> store(const std::string& folder, const std::string& secret) {
    Session s;
    if (auto bad = s.open()) return bad->error;
    auto alias = s.call(PATH, SERVICE, "ReadAlias", {dbus::Value::string("default")});
    if (auto* err = std::get_if<std::string>(&alias)) return *err;
    const auto& body = std::get<dbus::Message>(alias).body;
    // "/" stands for an alias that points nowhere, and a malformed reply is folded into it.
    const std::string collection = body.size() == 1 ? body[0].str().value_or("/") : "/";
    if (collection == "/" || !dbus::valid_object_path(collection)) return std::string("the keyring has no default collection");
    std::vector<std::pair<std::string, dbus::Value>> props = {
        {"org.freedesktop.Secret.Item.Label", dbus::Value::string("Tavun secure storage key (" + folder + ")")},
        {"org.freedesktop.Secret.Item.Attributes", attributes(folder)}};
    // Sealing happens inside, so a second attempt carries a new iv. The closing true asks the
    // keyring to replace an item with the same attributes, which keeps repeated stores from piling
    // up items for one folder.
    auto create = [&] {
        return s.call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
                      {dbus::Value::dict(props),
                       s.seal(secret),
                       dbus::Value::boolean(true)});
    };
    auto made = create();
    // Only a locked collection earns a second attempt, and only one. The list unlock() returns is
    // not looked at: if the collection is still locked, the retried call fails and its error is
    // returned below.
    if (auto* err = std::get_if<std::string>(&made); err && err->find("IsLocked") != std::string::npos) {
        auto unlocked = s.unlock({collection});
        if (auto* why = std::get_if<std::string>(&unlocked)) return "the keyring is locked: " + *why;
        made = create();
    }
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    const auto& reply = std::get<dbus::Message>(made).body;
    if (reply.size() != 2) return std::string("the keyring's answer to storing is malformed");
    // A real item path means the item exists already. With "/" the keyring wants a prompt first,
    // whose path is the second value.
    if (reply[0].str().value_or("/") != "/") return std::nullopt;
    // Only success or failure matters here; the path of the new item in the prompt's result is not
    // used.
    auto answered = s.prompt(reply[1].str().value_or("/"));
    if (auto* err = std::get_if<std::string>(&answered)) return *err;
    return std::nullopt;
}

}  // namespace tavun::secure_storage::keyring
