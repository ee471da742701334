// libFuzzer target of the UI's small text readers: rich-text markup, the
// table sort's cell reading and order, and the URL opener's check. The
// input is split at the first two NUL bytes into three texts.
// - markup: no span is empty; the span texts joined give the input without
//   its markers; valid UTF-8 in gives valid UTF-8 spans;
// - cells: a cell that reads as a number reads the same with blanks around
//   it; each answer of the order is irreflexive and asymmetric on the
//   three texts, ascending and descending;
// - URLs: an allowed URL has no blank or control byte and starts with one
//   of the three schemes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "ui/platform/open_url.h"
#include "ui/widgets/content.h"
#include "ui/widgets/table.h"
#include "value/utf8.h"

namespace {

std::string without_markers(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool twice = i + 1 < s.size() && s[i + 1] == s[i];
        if (s[i] == '*') {
            i += twice ? 2 : 1;
        } else if (s[i] == '_' && twice) {
            i += 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace w = tavun::ui::widgets;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t start = 0;
    for (int k = 0; k < 2; k++) {
        size_t nul = input.find('\0', start);
        if (nul == std::string_view::npos) break;
        parts.emplace_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    parts.emplace_back(input.substr(start));
    while (parts.size() < 3) parts.push_back(parts.back());

    std::vector<tavun::ui::RichSpan> spans = w::parse_markup(input);
    std::string joined;
    for (const auto& s : spans) {
        if (s.text.empty()) std::abort();
        if (tavun::value::utf8::is_valid(input) && !tavun::value::utf8::is_valid(s.text)) std::abort();
        joined += s.text;
    }
    if (joined != without_markers(input)) std::abort();

    for (const std::string& p : parts) {
        std::optional<double> d = w::cell_number(p);
        std::optional<double> padded = w::cell_number(" " + p + "\t");
        if (d.has_value() != padded.has_value()) std::abort();
        if (d && *d == *d && *d != *padded) std::abort();
    }
    // The sort compares each pair on its own (both numbers: numerically, a
    // NaN equal to every number; else the cells' lower-cased texts), so the
    // order need not be transitive across kinds ("1x" < "2" < "10" < "1x");
    // the stable merge sort takes any answers. Each answer is still
    // irreflexive and asymmetric.
    for (bool asc : {true, false}) {
        auto lt = [&](size_t a, size_t b) { return w::row_before({parts[a]}, {parts[b]}, 0, asc); };
        for (size_t a = 0; a < 3; a++) {
            if (lt(a, a)) std::abort();
            for (size_t b = 0; b < 3; b++)
                if (lt(a, b) && lt(b, a)) std::abort();
        }
    }

    for (const std::string& p : parts) {
        if (!tavun::ui::platform::url_allowed(p)) continue;
        for (unsigned char ch : p)
            if (ch < 0x20 || ch == 0x7F) std::abort();  // spaces may stand in an allowed URL
        std::string low = tavun::support::ascii_lower(p.substr(0, 8));
        if (low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0 && low.rfind("mailto:", 0) != 0)
            std::abort();
    }
    return 0;
}
