// The reading view's proxy over arbitrary request heads: a head is either
// refused or yields a destination with a host free of brackets, spaces and
// credentials and a port of 1 to 65535; a plain request's head sent on is
// in origin form, keeps the version, ends its head once with
// "Connection: close" or "Connection: Upgrade", and carries no header
// meant for a proxy.
#include <cstdint>
#include <string>

#include "common.h"
#include "market.h"

namespace m = halvex::market;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    std::optional<m::ProxyRequest> r = m::parse_proxy_request(head);
    if (!r) return 0;
    fuzz::check(!r->host.empty() && r->port != 0);
    fuzz::check(r->host.find_first_of("[]@/ \t\r\n") == std::string::npos);
    if (r->connect) {
        fuzz::check(r->upstream.empty());
        return 0;
    }
    const std::string& up = r->upstream;
    const size_t line_end = up.find("\r\n");
    fuzz::check(line_end != std::string::npos);
    const std::string line = up.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    fuzz::check(sp1 != std::string::npos && line.compare(sp1 + 1, 1, "/") == 0);
    const std::string first = head.substr(0, head.find("\r\n"));
    fuzz::check(line.substr(line.rfind(' ') + 1) == first.substr(first.rfind(' ') + 1));
    fuzz::check(up.ends_with("\r\nConnection: close\r\n\r\n") || up.ends_with("\r\nConnection: Upgrade\r\n\r\n"));
    fuzz::check(up.find("\r\n\r\n") == up.size() - 4);
    const std::string low = lower(up);
    fuzz::check(low.find("\r\nproxy-") == std::string::npos && low.find("\r\nkeep-alive:") == std::string::npos);
    return 0;
}
