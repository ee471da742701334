// Exported URL builtins: urlencode, rawurlencode, urldecode, rawurldecode,
// parse_url. Only parse_url's component argument can fail: it is read as an
// int parameter (a TypeError for "0x5", "abc", arrays ...).
#include "errors/errors.h"
#include "value/utf8.h"
#include "ops/arguments.h"
#include "value/convert.h"
#include "tavun.h"
#include "stdlib_str/url.h"

using namespace tavun;

namespace {

Pval str(const std::string& s) { return value::from_str(s); }

Pval opt_str(const std::optional<std::string>& s) { return s ? value::from_str(*s) : value::null(); }

// parse_url: the array of the present components, one component, or false.
// The component is read before the URL, as PHP does; a negative one asks for
// the array, one above 7 answers null.
Pval parse_url_value(Pval url_value, Pval component) {
    const int64_t which = ops::int_param(component, {"parse_url", 2, "component"}, -1);
    // The text is read lossily, strings included, so every component is
    // valid UTF-8.
    std::string text = value::utf8::lossy(value::to_php_bytes(url_value).bytes());
    std::optional<stdlib_str::UrlParts> parts = stdlib_str::parse_url(text);
    if (!parts) return value::boolean(false);
    const stdlib_str::UrlParts& p = *parts;
    switch (which) {
        case 0: return opt_str(p.scheme);
        case 1: return opt_str(p.host);
        case 2: return p.port ? value::integer(*p.port) : value::null();
        case 3: return opt_str(p.user);
        case 4: return opt_str(p.pass);
        case 5: return opt_str(p.path);
        case 6: return opt_str(p.query);
        case 7: return opt_str(p.fragment);
        default:
            if (which > 7) return value::null();
    }
    TavunArray a = TavunArray::with_capacity(8);
    auto put = [&](const char* key, const std::optional<std::string>& s) {
        if (s) a.set(value::from_str(key), value::from_str(*s));
    };
    put("scheme", p.scheme);
    put("host", p.host);
    if (p.port) a.set(value::from_str("port"), value::integer(*p.port));
    put("user", p.user);
    put("pass", p.pass);
    put("path", p.path);
    put("query", p.query);
    put("fragment", p.fragment);
    return value::from_array(a);
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_urlencode(Pval s) { return str(stdlib_str::url_encode(value::string_arg(s), false)); }
TAVUN_API Pval tavun_fn_rawurlencode(Pval s) { return str(stdlib_str::url_encode(value::string_arg(s), true)); }
TAVUN_API Pval tavun_fn_urldecode(Pval s) { return str(stdlib_str::url_decode(value::string_arg(s), true)); }
TAVUN_API Pval tavun_fn_rawurldecode(Pval s) { return str(stdlib_str::url_decode(value::string_arg(s), false)); }

TAVUN_API Pval tavun_fn_parse_url(Pval url_value, Pval component) {
    return errors::boundary([&] { return parse_url_value(url_value, component); });
}

}  // extern "C"
