// The delivery notes' two-line fitting over arbitrary note bytes and
// widths, with measureText at a fixed 10 px a character: the result is
// always two strings and a bool, neither line holds a line feed, a line of
// more than one character fits the width, a line ends in no blank unless it
// is the second one shortened for the "…展开" reserve, and when text remains
// the second line leaves room for that reserve.
#include <cstdint>
#include <string_view>

#include "arena/arena.h"
#include "common.h"
#include "module/module.h"
#include "ui.h"
#include "value/pval.h"

// The UI's fixed text advance (ui/api/methods.h, which cannot be included
// beside the compiled-code layer: both define a TAVUN_TRY).
namespace tavun::ui::api::methods {
void set_fixed_text_advance(int px);
}

using namespace tavun;

namespace {

size_t characters(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Pval canvas = [] {
        // The widget classes come with the UI's module record.
        tavun::module::register_all();
        ui_set_headless(value::integer(1));
        ui::api::methods::set_fixed_text_advance(10);
        Pval size1 = value::integer(1);
        Pval args[] = {size1, size1};
        return tavun_new_builtin_object("Canvas", 6, args, 2);
    }();
    if (size < 2) return 0;
    fuzz::Input scope;
    const int64_t width = static_cast<int16_t>(data[0] | data[1] << 8);
    Pval text = value::from_str(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    Pval out = halvex::ui::delivery_preview(text, value::integer(width), value::integer(12), canvas);
    fuzz::check(type_code(out) == TAVUN_T_ARRAY && tavun_array_count(out) == 3);
    const Pval first = tavun_array_get_quiet(out, value::integer(0));
    const Pval second = tavun_array_get_quiet(out, value::integer(1));
    const Pval more = tavun_array_get_quiet(out, value::integer(2));
    fuzz::check(type_code(first) == TAVUN_T_STRING && type_code(second) == TAVUN_T_STRING);
    fuzz::check(type_code(more) == TAVUN_T_BOOL);
    const int64_t limit = width < 1 ? 1 : width;
    for (int k = 0; k < 2; k++) {
        const Pval line = k ? second : first;
        const std::string_view s = value::string_bytes(line);
        fuzz::check(s.find('\n') == std::string_view::npos);
        const bool shortened = k == 1 && more.payload;
        if (!s.empty() && !shortened) fuzz::check(std::string_view(" \t\n\r\v\0", 6).find(s.back()) == std::string_view::npos);
        const size_t n = characters(s);
        fuzz::check(n <= 1 || static_cast<int64_t>(n) * 10 <= limit);
    }
    if (more.payload) {
        const int64_t reserve = width - 30 - 8 < 1 ? 1 : width - 30 - 8;
        fuzz::check(static_cast<int64_t>(characters(value::string_bytes(second))) * 10 <= reserve);
    }
    return 0;
}
