#include "ui/webview/bridge.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "support/fatal.h"
#include "value/utf8.h"

namespace tavun::ui::webview::bridge {

std::string json_literal(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
        }
        // U+2028 and U+2029 end a line in JavaScript source.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string bind_script(std::string_view name) {
    std::string l = json_literal(name);
    return "(() => { const P = window.tavun = window.tavun || {}; P[" + l + "] = (...args) => P.__call(" + l +
           ", args); })();";
}

std::string eval_wrapper(std::string_view script) {
    return "(() => { const r = (0, eval)(" + json_literal(script) +
           "); return r === undefined ? 'null' : JSON.stringify(r); })()";
}

namespace {

// The base script is kept scrambled in the executable: each byte XORed with
// the low byte of a 32-bit xorshift generator started from SCRAMBLE_SEED and
// advanced once per byte. It is unscrambled whenever a host is equipped.
constexpr uint32_t SCRAMBLE_SEED = 0x9E3779B9u;
constexpr uint32_t xorshift(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The stored form of `plain`, made while compiling (the plain text is an
// argument of the compile-time call only, so it is not in the executable).
template <size_t N>
consteval std::array<uint8_t, N - 1> scrambled(const char (&plain)[N]) {
    std::array<uint8_t, N - 1> out{};
    uint32_t state = SCRAMBLE_SEED;
    for (size_t i = 0; i + 1 < N; ++i) {
        state = xorshift(state);
        out[i] = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ static_cast<uint8_t>(state));
    }
    return out;
}

// __call answers with a promise; __receive settles it or hands a posted
// value to the page's listeners (window.tavun.onmessage and the
// "tavunmessage" event).
constexpr auto STORED_BASE_SCRIPT = scrambled(R"JS((() => {
  const P = window.tavun = window.tavun || {};
  if (P.__call) return;
  const post = (t) => window.webkit.messageHandlers.tavun.postMessage(t);
  const waiting = new Map();
  let next = 1;
  P.__call = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    post(JSON.stringify({ __tavun_call: name, id: id, args: args }));
  });
  P.__receive = (v) => {
    if (v && typeof v === 'object' && '__tavun_ret' in v) {
      const w = waiting.get(v.__tavun_ret);
      if (!w) return;
      waiting.delete(v.__tavun_ret);
      if ('error' in v) w.reject(new Error(v.error)); else w.resolve(v.value);
      return;
    }
    if (typeof P.onmessage === 'function') P.onmessage(v);
    window.dispatchEvent(new CustomEvent('tavunmessage', { detail: v }));
  };
  P.send = (v) => post(JSON.stringify(v === undefined ? null : v));
})();)JS");

}  // namespace

std::string unscramble(const uint8_t* stored, size_t size) {
    std::string text(size, '\0');
    uint32_t state = SCRAMBLE_SEED;
    for (size_t i = 0; i < size; ++i) {
        state = xorshift(state);
        text[i] = static_cast<char>(stored[i] ^ static_cast<uint8_t>(state));
    }
    if (!value::utf8::is_valid(text)) fatal("invalid encoded WebView bridge");
    return text;
}

std::string base_script() { return unscramble(STORED_BASE_SCRIPT.data(), STORED_BASE_SCRIPT.size()); }

std::string origin_of(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "null";
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "null";
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme == "file" || url.substr(colon + 1, 2) != "//") return "null";
    std::string_view rest = url.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return "null";
    std::string host;
    for (char c : authority) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The scheme's own port is no part of the origin.
    if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443")))
        host.resize(host.rfind(':'));
    return scheme + "://" + host;
}

bool sender_allowed(bool main_frame, const std::string& origin, const std::set<std::string>& allowed) {
    return main_frame && allowed.count(origin) > 0;
}

std::string reply_value(int64_t id, const std::string& json) {
    return "{\"__tavun_ret\":" + std::to_string(id) + ",\"value\":" + json + "}";
}
std::string reply_error(int64_t id, const std::string& text) {
    return "{\"__tavun_ret\":" + std::to_string(id) + ",\"error\":" + json_literal(text) + "}";
}

}  // namespace tavun::ui::webview::bridge
