// The multibyte text functions over arbitrary bytes with offsets and lengths
// from the input's first bytes: the case maps give valid UTF-8, mb_substr and
// mb_strcut a byte range of their input, positions stay inside the text, and
// the pieces of mb_str_split (as many as mb_strlen counts, one character
// each) join to the input.
#include <cstdint>
#include <cstring>
#include <string>

#include "common.h"
#include "mbstring/mbstring.h"
#include "value/array.h"
#include "value/pval.h"
#include "value/utf8.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size < 4) return 0;
    int64_t a = static_cast<int8_t>(data[0]), b = static_cast<int8_t>(data[1]);
    int64_t mode = data[2] % 10;
    std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
    Pval s = value::from_str(text);
    std::string form = mbstring::text_of(s);
    int64_t n = value::int_of(tavun_mb_strlen(s, value::absent()));
    Pval chars = tavun_mb_str_split(s, value::integer(1));
    fuzz::check(static_cast<int64_t>(value::array_block(chars) ? value::array_block(chars)->entries.len : 0) == n);
    Pval sub = tavun_mb_substr(s, value::integer(a), value::integer(b));
    fuzz::check(text.find(value::string_bytes(sub)) != std::string_view::npos);
    for (Pval r : {tavun_mb_strtolower(s), tavun_mb_strtoupper(s)})
        fuzz::check(value::utf8::is_valid(value::string_bytes(r)));
    if (mode <= 7) {
        const Pval converted = tavun_fn_mb_convert_case(s, value::integer(mode));
        fuzz::check(value::utf8::is_valid(value::string_bytes(converted)));
    }
    Pval cut = tavun_fn_mb_strcut(s, value::integer(a), value::integer(b));
    fuzz::check(text.find(value::string_bytes(cut)) != std::string_view::npos);
    // mb_strpos refuses an offset outside the text; its positions count the
    // text form's code points.
    Pval needle = value::from_str(form.substr(0, static_cast<size_t>(data[2] % 4)));
    int64_t m = static_cast<int64_t>(mbstring::code_points(form).size());
    int64_t off = m == 0 ? 0 : a % (m + 1);
    Pval pos = tavun_mb_strpos(s, needle, value::integer(off));
    if (type_code(pos) == TAVUN_T_INT) fuzz::check(value::int_of(pos) >= 0 && value::int_of(pos) <= m);
    // mb_str_split refuses a length below 1.
    Pval parts = tavun_mb_str_split(s, value::integer(b < 1 ? 1 - b : b));
    std::string joined;
    for (const Entry& e : value::array_block(parts)->entries) joined += value::string_bytes(e.value);
    fuzz::check(joined == text);
    return 0;
}
