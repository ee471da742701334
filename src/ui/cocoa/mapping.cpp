// The backend's fixed translations (see mapping.h).
#include "ui/cocoa/mapping.h"

#include <cmath>
#include <cstdio>

#include "value/utf8.h"

namespace tavun::ui::cocoa {

// Shift, Control or Command, and Option set separate bits, so they add up: Shift with Command
// gives 1 | 2 = 3, and all of them together give 7. Other flags are dropped.
uint32_t modifier_bits(uint64_t flags) {
    uint32_t m = 0;
    if (flags & ws::FLAG_SHIFT) m |= 1;
    // Control and Command share one bit, so holding both still gives 2.
    if (flags & (ws::FLAG_CONTROL | ws::FLAG_COMMAND)) m |= 2;
    if (flags & ws::FLAG_OPTION) m |= 4;
    return m;
}

namespace {
struct KeyRow {
    uint16_t code;
    const char* name;
};
// Codes 36 and 76 both map to "Enter", so a caller cannot tell the main key from the keypad's by
// name.
constexpr KeyRow KEY_TABLE[] = {
    {36, "Enter"},    {76, "Enter"},     {48, "Tab"},   {49, "Space"}, {51, "Backspace"}, {53, "Escape"},
    {117, "Delete"},  {115, "Home"},     {119, "End"},  {116, "PageUp"}, {121, "PageDown"}, {123, "Left"},
    {124, "Right"},   {125, "Down"},     {126, "Up"},   {122, "F1"},   {120, "F2"},       {99, "F3"},
    {118, "F4"},      {96, "F5"},        {97, "F6"},    {98, "F7"},    {100, "F8"},       {101, "F9"},
    {109, "F10"},     {103, "F11"},      {111, "F12"},
};
}  // namespace

// The table comes first because keys such as the arrows may carry no usable text. A code outside
// it, such as 0xFFFF, falls through to the character.
std::string key_name(uint16_t key_code, std::string_view chars_ignoring) {
    for (const KeyRow& r : KEY_TABLE)
        if (r.code == key_code) return r.name;
    if (chars_ignoring.empty()) return {};
    char c = chars_ignoring[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
    return {};
}

// "Space" is a name key_name can return, but it is not in this list, because it types text.
bool is_control_key_name(std::string_view name) {
    static constexpr std::string_view NAMES[] = {"Up",  "Down",  "Left",   "Right",  "Home",     "End",      "PageUp",
                                                 "PageDown", "Tab", "Enter", "Escape", "Delete", "Backspace"};
    for (std::string_view n : NAMES)
        if (n == name) return true;
    // At most two characters can follow the F, which also bounds the number parsed below.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int n = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        // The first-digit test refuses padded names: "F05" parses to 5 but is rejected, as is
        // "F13" for its range.
        return n >= 1 && n <= 12 && name[1] != '0';
    }
    return false;
}

ws::Cursor cursor_for_kind(std::string_view kind) {
    if (kind == "text") return ws::Cursor::IBeam;
    if (kind == "hand") return ws::Cursor::PointingHand;
    if (kind == "resize-we") return ws::Cursor::ResizeLeftRight;
    if (kind == "resize-ns") return ws::Cursor::ResizeUpDown;
    // An unknown or empty kind gets the arrow.
    return ws::Cursor::Arrow;
}

int32_t round_saturating(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // halves away from zero
    // Converting a double outside the int32_t range is undefined, so both ends are caught before
    // the cast, infinities included.
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

// One line step of 1 gives -48; a precise 2.5 gives -2.5, which rounds to -3.
int32_t wheel_delta(double delta, bool precise) { return round_saturating(-delta * (precise ? 1.0 : 48.0)); }

float clamp_scale(double factor) {
    float f = static_cast<float>(factor);
    // The test is negated because NaN fails any ordered comparison; a plain f < 0.5f would let it
    // through.
    if (!(f >= 0.5f)) return 0.5f;  // NaN too
    if (f > 4.0f) return 4.0f;
    return f;
}

std::string trace_quote(std::string_view text) {
    std::string out = "\"";
    const char* p = text.data();
    const char* end = p + text.size();
    uint32_t cp = 0;
    while (value::next_utf8_char(p, end, cp)) {
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            // Control characters (C0, DEL, C1) and what cannot be a
            // character (surrogates, beyond U+10FFFF, unassigned specials).
            if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF ||
                cp == 0xFFFE || cp == 0xFFFF || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF) {
                char buf[24];
                std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                out += buf;
            } else {
                value::utf8::append(out, cp);
            }
        }
    }
    out += '"';
    return out;
}

std::string app_name_from_path(std::string_view path) {
    size_t slash = path.find_last_of('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The stem: the name without its last extension; a leading dot starts
    // no extension (".hidden" keeps its name).
    size_t dot = file.find_last_of('.');
    // Just the last extension goes: "/opt/app.tar.gz" gives "app.tar".
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
    // An empty path, or one ending in a slash, leaves no stem.
    if (stem.empty()) return "Tavun";
    return value::utf8::lossy(stem);
}

uint64_t utf16_length(std::string_view utf8) {
    uint64_t n = 0;
    for (unsigned char b : utf8) {
        // Continuation bytes add nothing, so the count rests on lead bytes: F0 9F 98 80 counts 2
        // through its first byte, and C3 A9 counts 1.
        if ((b & 0xC0) == 0x80) continue;
        n += b >= 0xF0 ? 2 : 1;
    }
    return n;
}

}  // namespace tavun::ui::cocoa
