// Halvex\Shared\WebReferencePolicy: which addresses the web reference
// reader may open and how an address is reported back; and the address
// check that runs on its own thread before every page load.
//
// The policy keeps the reader to public web sites: HTTP or HTTPS on the
// standard ports, no credentials, no IP literal outside the public IPv4
// ranges, and host names that are well-formed public domain names. The
// address check needs an IPv4 answer for the host (a host with IPv6
// answers alone does not resolve); any answer of the host, of either
// family, that is not a public address needs the user's approval, since
// the page may be served from an IPv6 answer too.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "market.h"
#include "std_lib.h"

namespace halvex::market {

using namespace tavun::std_lib;

namespace {

constexpr char CREDENTIALS[] = "仅支持不含凭据的 HTTP/HTTPS 网页";
constexpr char PORT[] = "网页参考仅支持标准网站端口";
constexpr char LOCAL[] = "不能读取本机或内网地址";
constexpr char DOMAIN[] = "请输入公开网站域名";

constexpr int64_t FILTER_VALIDATE_IP = 275;

[[noreturn]] void refuse(const char* message) { throw_new("InvalidArgumentException", str(message)); }

Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : null(); }
bool present(Pval v) { return type_of(v) != TAVUN_T_NULL && type_of(v) != TAVUN_T_ABSENT; }

bool valid_ip(Pval text) {
    Frame<1> f;
    f.enter_with({tavun_fn_filter_var(text, integer(FILTER_VALIDATE_IP), absent())});
    const bool ok = !(type_of(f[0]) == TAVUN_T_BOOL && f[0].payload == 0);
    f.leave();
    return ok;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::atomic<Resolver> g_resolver{nullptr};

// Every address of the host, both families, in the resolver's order,
// each once.
std::vector<std::string> system_resolve(const std::string& host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace

namespace {

// The four bytes of an IPv4 address, in network order.
bool public_ipv4_bytes(const unsigned char* o) {
    const int x = o[0], y = o[1], z = o[2];
    if (x == 0 || x == 10 || x == 127 || x >= 224) return false;
    if (x == 100 && y >= 64 && y <= 127) return false;
    if (x == 169 && y == 254) return false;
    if (x == 172 && y >= 16 && y <= 31) return false;
    if (x == 192 && y == 168) return false;
    if (x == 192 && y == 0 && (z == 0 || z == 2)) return false;
    if (x == 192 && y == 88 && z == 99) return false;
    if (x == 198 && (y == 18 || y == 19)) return false;
    if (x == 198 && y == 51 && z == 100) return false;
    if (x == 203 && y == 0 && z == 113) return false;
    return true;
}

}  // namespace

bool public_ipv4_text(std::string_view ip) {
    in_addr a{};
    const std::string s(ip);
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    return public_ipv4_bytes(reinterpret_cast<const unsigned char*>(&a.s_addr));
}

bool public_ipv6_text(std::string_view ip) {
    in6_addr a{};
    const std::string s(ip);
    if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
    const unsigned char* b = a.s6_addr;
    // The translation prefixes stand for the IPv4 address they carry, and
    // are as public as it is: the well-known NAT64 prefix 64:ff9b::/96 (a
    // DNS64 network answers every name with one) and 6to4's 2002::/16.
    static constexpr unsigned char NAT64[12] = {0x00, 0x64, 0xff, 0x9b};
    if (std::memcmp(b, NAT64, sizeof NAT64) == 0) return public_ipv4_bytes(b + 12);
    if (b[0] == 0x20 && b[1] == 0x02) return public_ipv4_bytes(b + 2);
    // Only global unicast (2000::/3) can be public ...
    if ((b[0] & 0xe0) != 0x20) return false;
    // ... less the IETF protocol assignments (2001::/23, with Teredo and
    // the benchmarking range) and documentation (2001:db8::/32, 3fff::/20).
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
    if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return false;
    return true;
}

bool public_address_text(std::string_view ip) {
    return ip.find(':') == std::string_view::npos ? public_ipv4_text(ip) : public_ipv6_text(ip);
}

namespace {

bool secret_name(std::string_view raw) {
    const std::string n = lower(raw);
    for (const char* exact : {"code", "sig", "sid", "key", "auth", "pwd", "pass"})
        if (n == exact) return true;
    for (const char* part : {"token", "secret", "password", "passwd", "signature", "authorization", "session",
                             "sessid", "ticket", "credential", "apikey"})
        if (n.find(part) != std::string::npos) return true;
    // "api" and "key" with at most one character between them (api_key,
    // api-key, X-Api_Key).
    for (size_t at = n.find("api"); at != std::string::npos; at = n.find("api", at + 1)) {
        const std::string_view rest = std::string_view(n).substr(at + 3);
        if (rest.starts_with("key") || (rest.size() > 1 && rest.substr(1).starts_with("key"))) return true;
    }
    return false;
}

}  // namespace

std::string redact_reference(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    size_t i = 0;
    while (i < url.size()) {
        const char c = url[i];
        out.push_back(c);
        i++;
        if (c != '?' && c != '&' && c != '#' && c != ';') continue;
        // A parameter: its name up to "=", then its value up to the next
        // separator.
        size_t eq = i;
        while (eq < url.size() && url[eq] != '=' && url[eq] != '&' && url[eq] != '#' && url[eq] != ';') eq++;
        if (eq >= url.size() || url[eq] != '=' || eq == i) continue;
        const std::string_view name = url.substr(i, eq - i);
        if (!secret_name(name)) continue;
        // A path parameter (after ";") ends where the query begins.
        size_t end = eq + 1;
        while (end < url.size() && url[end] != '&' && url[end] != '#' && url[end] != ';' && !(c == ';' && url[end] == '?'))
            end++;
        out.append(name);
        out += "=[redacted]";
        i = end;
    }
    return out;
}

bool public_domain(std::string_view host) {
    size_t labels = 0, start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        labels++;
        if (dot == std::string_view::npos) {
            if (labels < 2 || label.size() < 2 || label.size() > 63) return false;
            if (!std::all_of(label.begin(), label.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
            for (const char* local : {"localhost", "local", "internal", "lan", "home", "test", "invalid"})
                if (label == local) return false;
            return true;
        }
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
            return false;
        start = dot + 1;
    }
}

Pval policy_public_ip(Pval ip) {
    Frame<1> f;
    f.enter_with({ip});
    bool ok = is_str(f[0]) && valid_ip(f[0]);
    ok = ok && bytes(f[0]).find(':') == std::string_view::npos && public_ipv4_text(bytes(f[0]));
    return f.leave(boolean(ok));
}

// Why url refuses the address, or null when it passes. Throws nothing, so
// that the refusal is raised from a frame that holds no string.
static const char* url_refusal(Pval address) {
    // 0 address, 1 parts, 2 member, 3 ip candidate
    Frame<4> f;
    f.enter_with({address});
    const char* why = nullptr;
    if (!is_str(f[0]) || bytes(f[0]).size() > 4096) return f.leave(), CREDENTIALS;
    for (char c : bytes(f[0]))
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return f.leave(), CREDENTIALS;
    f[1] = tavun_fn_parse_url(f[0], absent());
    if (!is_arr(f[1])) return f.leave(), CREDENTIALS;
    f[2] = member(f[1], "scheme");
    if (!is_str(f[2]) || (bytes(f[2]) != "https" && bytes(f[2]) != "http")) return f.leave(), CREDENTIALS;
    f[2] = member(f[1], "host");
    if (!truthy(f[2])) return f.leave(), CREDENTIALS;
    if (present(member(f[1], "user")) || present(member(f[1], "pass"))) return f.leave(), CREDENTIALS;
    {
        std::string host = lower(bytes(strval(f[2])));
        while (!host.empty() && host.back() == '.') host.pop_back();
        size_t a = 0, b = host.size();
        while (a < b && (host[a] == '[' || host[a] == ']')) a++;
        while (b > a && (host[b - 1] == '[' || host[b - 1] == ']')) b--;
        f[3] = str(std::string_view(host).substr(a, b - a));
        f[2] = member(f[1], "port");
        if (present(f[2]) && intval(f[2]) != 80 && intval(f[2]) != 443) why = PORT;
        else if (valid_ip(f[3])) why = truthy(policy_public_ip(f[3])) ? nullptr : LOCAL;
        else if (!public_domain(host)) why = DOMAIN;
    }
    f.leave();
    return why;
}

Pval policy_url(Pval address) {
    Frame<1> f;
    f.enter_with({address});
    if (const char* why = url_refusal(f[0])) {
        f.leave();
        refuse(why);
    }
    return f.leave(f[0]);
}

Pval policy_origin(Pval address) {
    // 0 address, 1 parts, 2 scheme, 3 host
    Frame<4> f;
    f.enter_with({address});
    if (const char* why = url_refusal(f[0])) {
        f.leave();
        refuse(why);
    }
    f[1] = tavun_fn_parse_url(f[0], absent());
    f[2] = strval(member(f[1], "scheme"));
    f[3] = strval(member(f[1], "host"));
    {
        std::string origin(bytes(f[2]));
        origin += "://";
        origin += lower(bytes(f[3]));
        origin += ":";
        const Pval port = member(f[1], "port");
        origin += std::to_string(present(port) ? intval(port) : bytes(f[2]) == "https" ? 443 : 80);
        f[1] = str(origin);
    }
    return f.leave(f[1]);
}

Pval policy_reference_url(Pval address) {
    Frame<1> f;
    f.enter_with({strval(address)});
    f[0] = str(redact_reference(bytes(f[0])));
    return f.leave(f[0]);
}

void set_resolver(Resolver r) { g_resolver.store(r); }

std::vector<std::string> resolve_host(const std::string& host) {
    // A literal resolves to itself.
    in6_addr raw{};
    if (::inet_pton(AF_INET, host.c_str(), &raw) == 1 || ::inet_pton(AF_INET6, host.c_str(), &raw) == 1) return {host};
    if (Resolver r = g_resolver.load()) return r(host);
    return system_resolve(host);
}

// The address-check body: {url, network_approved} -> {ok[, network_approval],
// error}. Any error inside turns into "网页地址检查失败".
Pval address_check(Pval job) {
    // 0 job, 1 url, 2 parts, 3 outcome
    Frame<4> f;
    f.enter_with({job});
    Try t;
    TAVUN_TRY(t) {
        f[1] = policy_url(member(f[0], "url"));
        f[2] = tavun_fn_parse_url(f[1], absent());
        f[2] = strval(member(f[2], "host"));
        t.close();
    } else {
        t.caught();
        f[3] = tavun_new_array();
        f[3] = tavun_array_set(f[3], str("ok"), boolean(false));
        f[3] = tavun_array_set(f[3], str("error"), str("网页地址检查失败"));
        return f.leave(f[3]);
    }
    const bool approved = identical(member(f[0], "network_approved"), boolean(true));
    std::string host(bytes(f[2]));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<std::string> found = resolve_host(host);
    if (std::none_of(found.begin(), found.end(), [](const std::string& ip) { return ip.find(':') == std::string::npos; }))
        found.clear();
    const char* error = nullptr;
    bool approval = false;
    if (found.empty()) {
        error = "域名解析失败，请重试";
    } else if (!approved) {
        for (const std::string& ip : found)
            if (!public_address_text(ip)) {
                error = "域名解析到内网或代理地址，需确认后访问";
                approval = true;
                break;
            }
    }
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("ok"), boolean(error == nullptr));
    if (approval) f[3] = tavun_array_set(f[3], str("network_approval"), boolean(true));
    if (error) f[3] = tavun_array_set(f[3], str("error"), str(error));
    // The addresses the page may be served from (the load is checked
    // against them again).
    f[2] = tavun_new_array();
    for (const std::string& ip : found) f[2] = tavun_array_push(f[2], str(ip));
    f[3] = tavun_array_set(f[3], str("addresses"), f[2]);
    return f.leave(f[3]);
}

}  // namespace halvex::market
