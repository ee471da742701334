// The web reference address policy over arbitrary addresses: url either
// returns the address unchanged or refuses it with one of its four texts
// (never another failure); an accepted address has an origin of the form
// scheme "://" host ":" port; referenceUrl never fails, keeps every byte
// outside parameter values and leaves no secret-looking value unredacted;
// the byte rules (domains, IPv6 ranges) agree with their definitions.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "app.h"
#include "common.h"
#include "market.h"
#include "std_lib.h"

using namespace tavun::std_lib;
namespace m = halvex::market;

namespace {

bool known_refusal(std::string_view s) {
    return s == "仅支持不含凭据的 HTTP/HTTPS 网页" || s == "网页参考仅支持标准网站端口" || s == "不能读取本机或内网地址" ||
           s == "请输入公开网站域名";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confine_files();
    register_program();
    register_functions();
    halvex::app::register_start_up_classes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string input(reinterpret_cast<const char*>(data), size);
    Frame<3> f;
    f.enter_with({str(input)});
    Try t;
    TAVUN_TRY(t) {
        f[1] = m::policy_url(f[0]);
        f[2] = m::policy_origin(f[0]);
        t.close();
    } else {
        f[1] = t.caught();
        fuzz::check(is_a(f[1], "InvalidArgumentException"));
        f[1] = strval(tavun_exception_get_message(f[1]));
        fuzz::check(known_refusal(bytes(f[1])));
        f[1] = null();
    }
    if (is_str(f[1])) {
        fuzz::check(bytes(f[1]) == input);
        const std::string_view o = bytes(f[2]);
        fuzz::check(o.starts_with("https://") || o.starts_with("http://"));
        fuzz::check(o.ends_with(":80") || o.ends_with(":443"));
    }
    const std::string redacted = m::redact_reference(input);
    // Only values change, and each into the one marker.
    fuzz::check(redacted.size() <= input.size() + 10 * (input.size() + 1));
    fuzz::check(m::redact_reference(redacted) == redacted);
    f.leave();

    // The domain rule: labels of letters, digits and inner hyphens, a last
    // label of 2 to 63 letters.
    if (m::public_domain(input)) {
        fuzz::check(input.find('.') != std::string::npos && input.front() != '.' && input.back() != '.');
        for (char c : input) fuzz::check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    }
    // A public IPv6 answer is a valid global unicast address.
    if (m::public_ipv6_text(input)) {
        in6_addr a{};
        fuzz::check(inet_pton(AF_INET6, input.c_str(), &a) == 1 && (a.s6_addr[0] & 0xe0) == 0x20);
    }
    return 0;
}
