// html_entity_decode and htmlspecialchars over arbitrary bytes: decoding
// gives valid UTF-8 from valid UTF-8 and copies other bytes as they are (an
// input without "&" comes back unchanged), htmlspecialchars gives valid UTF-8
// (the default flags substitute invalid input), and decoding what it wrote
// gives back its input with invalid sequences replaced.
#include <cstdint>
#include <string>

#include "common.h"
#include "stdlib_str/entity_utf8.h"
#include "value/pval.h"
#include "value/utf8.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Pval s = value::from_str(in);
    Pval decoded = tavun_fn_html_entity_decode(s, value::absent());
    if (value::utf8::is_valid(in)) fuzz::check(value::utf8::is_valid(value::string_bytes(decoded)));
    if (in.find('&') == std::string_view::npos) fuzz::check(value::string_bytes(decoded) == in);
    Pval escaped = tavun_fn_htmlspecialchars(s, value::absent(), value::absent(), value::absent());
    fuzz::check(value::utf8::is_valid(value::string_bytes(escaped)));
    Pval back = tavun_fn_html_entity_decode(escaped, value::absent());
    std::optional<std::string> repaired = stdlib_str::valid_utf8_for_entities(in, 8);
    fuzz::check(repaired && value::string_bytes(back) == *repaired);
    // Without double encoding the output still escapes every "<".
    Pval kept = tavun_fn_htmlspecialchars(s, value::integer(11), value::absent(), value::boolean(false));
    fuzz::check(value::string_bytes(kept).find('<') == std::string_view::npos);
    return 0;
}
