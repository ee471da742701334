/*
 * Converts between raw bytes and percent-encoded text, stores decoded form fields in nested PHP
 * arrays, and splits a URL into its components. The main functions do not call one another and
 * keep no state between calls; they have just the small ASCII helpers at the top in common.
 * query_set takes its key as already decoded, so any percent-decoding has to happen before it.
 * parse_url copies each component into a string of its own and leaves percent escapes in them
 * untouched.
 */
#include "stdlib_str/url.h"

#include <vector>

namespace tavun::stdlib_str {

namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// Gives -1 for a byte that is no hex digit. url_decode tests for that before it combines two
// digits, so the -1 never enters the arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Plain range tests, so the locale has no influence and bytes from 0x80 up never count as letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Pval empty_array() { return value::from_array(TavunArray::with_capacity(0)); }

// The length of the run of ASCII digits at the start of `s`.
size_t digit_run(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && is_digit(s[n])) n++;
    return n;
}

}  // namespace

std::string url_encode(std::string_view bytes, bool raw) {
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xE9 gives the indexes 14 and 9 and
    // comes out as "%E9". A negative char would index before the table.
    for (unsigned char c : bytes) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
            (raw && c == '~')) {
            out += static_cast<char>(c);
        } else if (!raw && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX_UPPER[c >> 4];
            out += HEX_UPPER[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view bytes, bool plus) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        if (plus && c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 &&
                   hex_value(bytes[i + 2]) >= 0) {
            // The decoded byte is not looked at again, so "%2B" gives a literal "+" even when
            // `plus` is set, and "%2541" gives "%41".
            out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
            i += 2;
        } else {
            // A "%" that starts no escape is copied alone and the scan goes on with the next byte,
            // so "%%41" becomes "%A".
            out += c;
        }
    }
    return out;
}

// Splits the whole key before it walks the path, so a key refused for its depth creates no inner
// arrays. `array` itself is edited without a look at its shared mark; the caller must pass one it
// may change. A result of true does not promise that the value was stored: an append that finds no
// free element is dropped and still gives true.
bool query_set(TavunArray& array, std::string_view key, Pval value) {
    // Split the key into its base name and bracket parts. A part of nullopt
    // is "[]" (append).
    size_t open = key.find('[');
    // Brackets count when a base name stands before the first "[" and a "]" follows it. "a[b" and
    // "[a]" fail this and become the plain keys "a_b" and "_a]".
    bool has_parts = open != std::string_view::npos && open != 0 && key.find(']', open + 1) != std::string_view::npos;
    std::string base(has_parts ? key.substr(0, open) : key);
    for (char& c : base)
        if (c == ' ' || c == '.' || c == '[') c = '_';
    Pval base_key = value::from_str(base);

    std::vector<std::optional<std::string_view>> parts;
    if (has_parts) {
        size_t pos = open;  // key[pos] == '['
        for (;;) {
            // Takes the next "]" whatever lies between, so "a[b[c]" has the single part "b[c".
            size_t close = key.find(']', pos + 1);
            if (close == std::string_view::npos) break;
            std::string_view part = key.substr(pos + 1, close - pos - 1);
            if (parts.size() == MAX_KEY_NESTING) {
                // Too deep: drop the field and whatever its base name held.
                array.remove(base_key);
                return false;
            }
            parts.push_back(part.empty() ? std::nullopt : std::optional<std::string_view>(part));
            // Anything but "[" after a "]" ends the key and is ignored: "a[b]c" stores under the
            // same path as "a[b]".
            if (close + 1 < key.size() && key[close + 1] == '[')
                pos = close + 1;
            else
                break;
        }
    }

    // Walk down the path, making each inner level an array this call may
    // edit in place: a new array where none is, a private copy of a shared
    // one, the array itself when nothing else holds it.
    TavunArray* level = &array;
    std::optional<Pval> level_key = base_key;  // nullopt: append
    for (const auto& part : parts) {
        Pval* slot;
        if (!level_key) {
            // Read before the push, which moves next_free on; the key is needed to find the new
            // element again.
            Pval appended_key = value::integer(level->next_free);
            // PHP drops a pair whose append finds the next element taken.
            if (!level->try_push(empty_array())) return true;
            slot = level->get_mut(appended_key);
        } else {
            slot = level->get_mut(*level_key);
            if (!slot) {
                level->set(*level_key, empty_array());
                slot = level->get_mut(*level_key);
            }
        }
        // A scalar in the way is replaced: if a holds 1, the key "a[b]" turns a into an array with
        // just b.
        if (type_code(*slot) != TAVUN_T_ARRAY || value::array_block(*slot) == nullptr) {
            *slot = empty_array();
        } else if (value::array_block(*slot)->shared) {
            *slot = value::from_array(value::array_block(*slot)->clone());
        }
        level = value::array_block(*slot);
        // The key runs one step behind the level: the next round uses it, or the final store after
        // the last part. For "a[b][]" the loop provides a and a[b], and the value is then appended
        // to a[b].
        level_key = part ? std::optional<Pval>(value::from_str(*part)) : std::nullopt;
    }
    if (level_key)
        level->set(*level_key, value);
    else
        level->try_push(value);
    return true;
}

// Cuts off fragment, query and scheme in that order, then reads the rest by its shape. An unset
// optional means the component is missing, while "x?" sets an empty query. Empty text gives a
// result with nothing set, not nullopt.
std::optional<UrlParts> parse_url(std::string_view t) {
    UrlParts r;
    // The fragment has to go first: in "/p?a#b?c" the second "?" belongs to the fragment "b?c",
    // and the query is "a".
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) {
        r.fragment = std::string(t.substr(hash + 1));
        t = t.substr(0, hash);
    }
    size_t qmark = t.find('?');
    if (qmark != std::string_view::npos) {
        r.query = std::string(t.substr(qmark + 1));
        t = t.substr(0, qmark);
    }

    std::string_view rest = t;
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) {
        std::string_view s = t.substr(0, colon), after = t.substr(colon + 1);
        bool scheme_ok = !s.empty() && is_alpha(s[0]);
        for (char c : s)
            if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) scheme_ok = false;
        // Keeps "host:80/x" from being read as scheme "host": digits up to a "/" follow the colon,
        // so `rest` stays the whole text and the last branch below finds host and port.
        bool port_like = false;
        if (!after.empty() && !after.starts_with("//")) {
            size_t d = digit_run(after);
            port_like = d == after.size() || after[d] == '/';
        }
        if (scheme_ok && !port_like) {
            r.scheme = std::string(s);
            rest = after;
        }
    }

    auto is_file = [&] {
        if (!r.scheme || r.scheme->size() != 4) return false;
        for (size_t i = 0; i < 4; i++)
            if ((static_cast<unsigned char>((*r.scheme)[i]) | 0x20) != static_cast<unsigned char>("file"[i])) return false;
        return true;
    };
    if (rest.starts_with("///") && is_file()) {
        // file:///path names no host; a drive letter ("file:///c:/x") starts
        // the path itself.
        std::string_view path = rest.substr(2);
        if (path.size() > 2 && path[2] == ':') path.remove_prefix(1);
        r.path = std::string(path);
    } else if (rest.starts_with("//")) {
        std::string_view auth = rest.substr(2);
        size_t slash = auth.find('/');
        if (slash != std::string_view::npos) {
            r.path = std::string(auth.substr(slash));
            auth = auth.substr(0, slash);
        }
        std::string_view host_part = auth;
        // The last "@" ends the user info but the first ":" splits it, so "u:p@q@h" gives user
        // "u", password "p@q" and host "h".
        size_t at = auth.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view info = auth.substr(0, at);
            size_t c = info.find(':');
            r.user = std::string(info.substr(0, c));
            if (c != std::string_view::npos) r.pass = std::string(info.substr(c + 1));
            host_part = auth.substr(at + 1);
        }
        std::string_view port_text;
        // Colons inside brackets must not start a port: "[::1]:80" gives host "[::1]", brackets
        // kept, and port text "80".
        if (host_part.starts_with("[")) {
            size_t rb = host_part.find(']');
            if (rb == std::string_view::npos) {
                r.host = std::string(host_part);
            } else {
                r.host = std::string(host_part.substr(0, rb + 1));
                std::string_view tail = host_part.substr(rb + 1);
                if (tail.starts_with(":")) port_text = tail.substr(1);
            }
        } else {
            size_t c = host_part.rfind(':');
            r.host = std::string(host_part.substr(0, c));
            if (c != std::string_view::npos) port_text = host_part.substr(c + 1);
        }
        // An authority must name a host.
        if (r.host->empty()) return std::nullopt;
        // An empty port text, as in "h:", leaves the port unset. "+80" reads as 80, while "+"
        // alone makes the whole URL fail.
        if (!port_text.empty()) {
            std::string_view digits = port_text.starts_with("+") ? port_text.substr(1) : port_text;
            if (digits.empty() || digit_run(digits) != digits.size()) return std::nullopt;
            uint32_t port = 0;
            for (char c : digits) {
                port = port * 10 + static_cast<uint32_t>(c - '0');
                // Tested after each digit, so `port` never passes 655359 and cannot wrap, however
                // many digits come.
                if (port > 65535) return std::nullopt;
            }
            r.port = port;
        }
    } else if (r.scheme) {
        if (!rest.empty()) r.path = std::string(rest);
    } else {
        size_t c = rest.find(':');
        // Without a colon d is 0, and the next test checks d > 0 first, so no index is ever built
        // from npos.
        size_t d = c == std::string_view::npos ? 0 : digit_run(rest.substr(c + 1));
        if (d > 0 && (c + 1 + d == rest.size() || rest[c + 1 + d] == '/')) {
            // The host ends at the first "/": a "/" before the ":" ends it
            // there and starts the path, and an empty host ("/:80") is no URL.
            const size_t slash = rest.find('/');
            // With no slash, npos is greater than c and this is false. "a/b:80" has slash = 1 and
            // c = 3, which gives host "a", port 80 and path "/b:80".
            const bool host_ends_early = slash < c;
            const std::string_view host = rest.substr(0, host_ends_early ? slash : c);
            if (host.empty()) return std::nullopt;
            r.host = std::string(host);
            uint64_t port = 0;
            bool fits = true;
            for (char ch : rest.substr(c + 1, d)) {
                port = port * 10 + static_cast<uint64_t>(ch - '0');
                if (port > 0xFFFFFFFFull) {
                    fits = false;
                    break;
                }
            }
            if (fits) r.port = static_cast<int64_t>(port);
            if (host_ends_early)
                r.path = std::string(rest.substr(slash));
            else if (c + 1 + d < rest.size())
                r.path = std::string(rest.substr(c + 1 + d));
        } else if (!rest.empty()) {
            r.path = std::string(rest);
        }
    }
    return r;
}

}  // namespace tavun::stdlib_str
