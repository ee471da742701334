// libFuzzer target of the UI's style-value readers: colour text, the border
// shorthand, theme token names, alignment and easing words and the white
// space trim. None may crash; a colour text is read the same after trimming,
// an 8-digit hex form keeps its alpha, and the trim only ever shortens.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"
#include "ui/anim/easing.h"
#include "ui/mod/style.h"
#include "ui/text/trim.h"
#include "ui/theme/theme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::ui;
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view trimmed = text::trim_white_space(text);
    fuzz::check(trimmed.size() <= text.size());
    fuzz::check(trimmed.empty() || (trimmed.data() >= text.data() &&
                                    trimmed.data() + trimmed.size() <= text.data() + text.size()));
    fuzz::check(color_text(text) == color_text(trimmed));
    if (std::optional<uint32_t> c = color_text(text); c && trimmed.size() == 9 && trimmed[0] == '#')
        fuzz::check(*c == std::stoul(std::string(trimmed.substr(1)), nullptr, 16));
    Border b = parse_border(text);
    (void)b;
    if (std::optional<int> t = theme::token_index(text)) fuzz::check(*t >= 0 && *t < theme::TOKEN_COUNT);
    uint8_t a = Align::parse(text);
    fuzz::check(a <= Align::SPACE_EVENLY || a == Align::NONE);
    (void)anim::parse_easing(text);
    return 0;
}
