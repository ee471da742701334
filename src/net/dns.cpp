// Address texts and IPv4 resolution: see dns.h.
#include "net/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

#include "process_control/host_name.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::net {

namespace {

// A plain range test, so the digits accepted do not change with the locale and a negative char
// needs no cast first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit in either case, or -1. parse_ipv6 relies on the -1 to find
// where a group ends.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string dotted(const unsigned char* b) {
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

}  // namespace

std::optional<std::string> parse_ipv4(std::string_view text) {
    std::string out;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && is_digit(text[i]) && i - start < 3) value = value * 10 + unsigned(text[i++] - '0');
        size_t len = i - start;
        // An empty part, 256 and above, and "01" are refused here, while a lone "0" passes because
        // the leading-zero test needs more than one digit.
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        // The loop above stops after three digits, so a fourth one is still waiting here: "1234"
        // ends as a refusal, not as 123 followed by junk.
        if (i < text.size() && is_digit(text[i])) return std::nullopt;
        out.push_back(static_cast<char>(value));
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

// Collects the groups left of "::" in head and those right of it in tail, then writes head from
// the front and tail against the end of 16 zero bytes. For "1::2" head is {1} and tail {2}: bytes
// 0 and 1 hold 1, bytes 14 and 15 hold 2, and the zeros between are the gap.
std::optional<std::string> parse_ipv6(std::string_view text) {
    // Groups before and after the "::" (when there is one).
    uint16_t head[8], tail[8];
    int nhead = 0, ntail = 0;
    bool gap = false;
    size_t i = 0;
    if (text.substr(0, 2) == "::") {
        gap = true;
        i = 2;
    } else if (!text.empty() && text[0] == ':') {
        return std::nullopt;
    }
    // Starts true without a leading "::", so an empty text fails after the loop, as does one that
    // ends in a single colon such as "1:". A bare "::" skips the loop and gives sixteen zero
    // bytes.
    bool need_group = !gap;  // a group must follow a single ":"
    while (i < text.size()) {
        int total = nhead + ntail;
        // A trailing IPv4 part: the rest holds a "." before any ":".
        size_t next_colon = text.find(':', i);
        size_t next_dot = text.find('.', i);
        // npos is the largest size_t, so a dot with no colon after it passes this test too. A
        // colon found after the dot means the IPv4 part is not last, which is refused.
        if (next_dot != std::string_view::npos && next_dot < next_colon) {
            if (next_colon != std::string_view::npos) return std::nullopt;
            // The IPv4 part fills two groups. The limit is 7 beside a gap, as the gap stands for
            // at least one group itself; this also keeps the writes inside the eight-element
            // arrays.
            if (total + 2 > (gap ? 7 : 8)) return std::nullopt;
            std::optional<std::string> v4 = parse_ipv4(text.substr(i));
            if (!v4) return std::nullopt;
            const auto* b = reinterpret_cast<const unsigned char*>(v4->data());
            uint16_t* dst = gap ? tail : head;
            int& n = gap ? ntail : nhead;
            dst[n++] = static_cast<uint16_t>(b[0] << 8 | b[1]);
            dst[n++] = static_cast<uint16_t>(b[2] << 8 | b[3]);
            i = text.size();
            need_group = false;
            break;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 4) value = value * 16 + unsigned(hex_value(text[i++]));
        // No hex digit where a group should start, as at the third colon of ":::".
        if (i == start) return std::nullopt;
        if (i < text.size() && hex_value(text[i]) >= 0) return std::nullopt;
        if (total + 1 > (gap ? 7 : 8)) return std::nullopt;
        (gap ? tail[ntail++] : head[nhead++]) = static_cast<uint16_t>(value);
        need_group = false;
        if (i == text.size()) break;
        if (text[i] != ':') return std::nullopt;
        // A second "::" is refused, since the zeros could then be split between the two gaps in
        // more than one way.
        if (i + 1 < text.size() && text[i + 1] == ':') {
            if (gap) return std::nullopt;
            gap = true;
            i += 2;
        } else {
            ++i;
            need_group = true;
        }
    }
    if (need_group) return std::nullopt;
    if (!gap && nhead != 8) return std::nullopt;
    // "::" stands for one zero group or more: eight groups beside it are
    // one too many.
    if (gap && nhead + ntail > 7) return std::nullopt;
    std::string out(16, '\0');
    for (int k = 0; k < nhead; ++k) {
        out[size_t(2 * k)] = static_cast<char>(head[k] >> 8);
        out[size_t(2 * k + 1)] = static_cast<char>(head[k] & 0xFF);
    }
    for (int k = 0; k < ntail; ++k) {
        // Tail groups are right-aligned: with ntail 2 they land at byte offsets 12 and 14.
        size_t at = size_t(2 * (8 - ntail + k));
        out[at] = static_cast<char>(tail[k] >> 8);
        out[at + 1] = static_cast<char>(tail[k] & 0xFF);
    }
    return out;
}

// The order is free of ambiguity: an IPv4 text holds no colon, and parse_ipv6 accepts no text
// without one.
std::optional<std::string> address_bytes(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return v4;
    return parse_ipv6(text);
}

std::optional<std::string> address_text(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() == 4) return dotted(b);
    if (bytes.size() != 16) return std::nullopt;
    bool mapped = true;
    for (int k = 0; k < 10; ++k) mapped = mapped && b[k] == 0;
    // An IPv4-mapped address (ten zero bytes, then FF FF) shows its last four bytes in dotted
    // form, for example ::ffff:1.2.3.4.
    if (mapped && b[10] == 0xFF && b[11] == 0xFF) return "::ffff:" + dotted(b + 12);
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
    // The longest run of two or more zero groups, the first on a tie.
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && g[k] == 0) ++k;
        if (k - start > best_len) {
            best = start;
            best_len = k - start;
        }
    }
    std::string out;
    char buf[8];
    // With groups 2001 db8 0 0 1 0 0 1, best is 2 and best_len 2: k jumps from 2 to 4 and the text
    // is "2001:db8::1:0:0:1". No colon is added after "::" because the text already ends in one.
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[k]);
        out += buf;
    }
    return out;
}

std::optional<std::vector<std::string>> ipv4_addresses(const std::string& name) {
    // c_str() would end at the NUL and a shorter name than the one given would be looked up.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* head = nullptr;
    if (::getaddrinfo(name.c_str(), "0", &hints, &head) != 0) return std::nullopt;
    std::vector<std::string> out;
    for (addrinfo* a = head; a; a = a->ai_next) {
        // The lookup asks for both families and drops the others here, so a name with IPv6
        // addresses alone gives an empty list, not nothing. Both gethostbyname_value and
        // gethostbynamel_value treat the two alike.
        if (a->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        std::string text = dotted(reinterpret_cast<const unsigned char*>(&sin->sin_addr));
        bool seen = false;
        for (const std::string& s : out) seen = seen || s == text;
        if (!seen) out.push_back(std::move(text));
    }
    ::freeaddrinfo(head);
    return out;
}

// On failure the argument itself comes back unchanged, so a caller detects it by comparing;
// gethostbynamel_value answers false instead.
Pval gethostbyname_value(Pval hostname) {
    std::optional<std::vector<std::string>> list = net::ipv4_addresses(value::to_string_lossy(hostname));
    if (!list || list->empty()) return hostname;
    return value::from_str(list->front());
}

Pval gethostbynamel_value(Pval hostname) {
    std::optional<std::vector<std::string>> list = net::ipv4_addresses(value::to_string_lossy(hostname));
    if (!list || list->empty()) return value::boolean(false);
    TavunArray a = TavunArray::with_capacity(list->size());
    for (const std::string& s : *list) a.push(value::from_str(s));
    return value::from_array(a);
}

// The result is the raw address, a string of 4 or 16 bytes that may hold NULs, or false for a text
// neither parser takes.
Pval inet_pton_value(Pval ip) {
    std::optional<std::string> b = net::address_bytes(value::to_string_lossy(ip));
    return b ? value::from_str(*b) : value::boolean(false);
}

// The byte count alone picks the family, so the four-character string "1.2." is read as an IPv4
// address, 49.46.50.46.
Pval inet_ntop_value(Pval ip) {
    std::optional<std::string> t = net::address_text(value::string_arg(ip));
    return t ? value::from_str(*t) : value::boolean(false);
}

Pval gethostname_value() { return value::from_str(process_control::host_name()); }

}  // namespace tavun::net
