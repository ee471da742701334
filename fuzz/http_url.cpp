// libFuzzer target of the HTTP client's URL splitting and reference
// resolution: the input is a base and a reference separated by the first
// line feed. Nothing crashes; a URL that splits has an http or https scheme,
// a path that starts with "/" and no control byte or space in its host or
// path (nothing that could split a request line); resolving a reference
// against a base that splits gives a URL that splits again or is refused.
#include <cstdint>
#include <string>
#include <variant>

#include "common.h"
#include "httpc/client.h"

using namespace tavun;

namespace {

void check_url(const httpc::Url& u) {
    fuzz::check(u.scheme == "http" || u.scheme == "https");
    fuzz::check(!u.path.empty() && u.path[0] == '/');
    for (unsigned char c : u.path) fuzz::check(c > 0x20 && c != 0x7f);
    for (unsigned char c : u.host) fuzz::check(c > 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    std::string_view base = text.substr(0, nl);
    std::string_view ref = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto parsed = httpc::parse_url(base);
    if (parsed) {
        check_url(parsed.value());
        std::string joined = httpc::resolve(base, ref);
        auto again = httpc::parse_url(joined);
        if (again) check_url(again.value());
    }
    auto whole = httpc::parse_url(text);
    if (whole) check_url(whole.value());
    return 0;
}
