// Exported URL builtins: urlencode, rawurlencode, urldecode, rawurldecode,
// parse_url (their rows: include/tavun/fn/url.def). Only parse_url's
// component argument can fail: it is read as an int parameter (a TypeError
// for "0x5", "abc", arrays ...).
#include "errors/errors.h"
#include "value/utf8.h"
#include "ops/arguments.h"
#include "value/convert.h"
#include "tavun.h"
#include "stdlib_str/url.h"

using namespace tavun;

namespace tavun::stdlib_str {

namespace {

Pval str(const std::string& s) { return value::from_str(s); }

Pval opt_str(const std::optional<std::string>& s) { return s ? value::from_str(*s) : value::null(); }

}  // namespace

// parse_url: the array of the present components, one component, or false.
// The component is read before the URL, as PHP does; a negative one asks for
// the array, one above 7 is refused (once the URL has parsed).
Pval parse_url_value(Pval url_value, Pval component) {
    const int64_t which = ops::int_param(component, {"parse_url", 2, "component"}, -1);
    // The text is read lossily, strings included, so every component is
    // valid UTF-8.
    std::string text = value::utf8::lossy(value::to_php_bytes(url_value).bytes());
    std::optional<UrlParts> parts = parse_url(text);
    if (!parts) return value::boolean(false);
    const UrlParts& p = *parts;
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
            if (which > 7)
                errors::throw_error("ValueError", "parse_url(): Argument #2 ($component) must be a valid URL component "
                                                  "identifier, " + std::to_string(which) + " given");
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

// The codecs accept every input and never raise; only an object's string
// form (its string conversion, script code) can, so a string skips the
// boundary.
template <class F>
Pval on_text(Pval v, F codec) {
    if (type_code(v) == TAVUN_T_STRING) return str(codec(value::string_bytes(v)));
    return errors::boundary([&] { return str(codec(value::string_arg(v))); });
}

}  // namespace tavun::stdlib_str

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/url.def"
#include "tavun/rows_end.h"

namespace s = tavun::stdlib_str;
TAVUN_API Pval tavun_fn_urlencode(Pval v) {
    return s::on_text(v, [](std::string_view t) { return s::url_encode(t, false); });
}
TAVUN_API Pval tavun_fn_rawurlencode(Pval v) {
    return s::on_text(v, [](std::string_view t) { return s::url_encode(t, true); });
}
TAVUN_API Pval tavun_fn_urldecode(Pval v) {
    return s::on_text(v, [](std::string_view t) { return s::url_decode(t, true); });
}
TAVUN_API Pval tavun_fn_rawurldecode(Pval v) {
    return s::on_text(v, [](std::string_view t) { return s::url_decode(t, false); });
}

}  // extern "C"
