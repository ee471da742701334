/*
 * Keeps one palette for the whole process and derives colours from it. Readers copy the palette
 * under a shared lock; a replacement takes the lock exclusively and then raises a counter that
 * tells users of the old colours to resolve them again. Style names are turned into a token index
 * once, and the index is looked up in whichever palette is current later. Derived colours go
 * through the same rounding and packing helpers, so equal inputs give equal pixels.
 */
#include "ui/theme/theme.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "support/ascii.h"
#include "ui/text/trim.h"

namespace tavun::ui::theme {

// The position of a name is its token index and must match the cases of token_colour; reordering
// one without the other silently changes colours.
const std::string_view TOKEN_NAMES[TOKEN_COUNT] = {
    "background", "surface", "surfaceAlt", "text",    "textMuted", "placeholder", "border", "primary",
    "primaryHover", "onPrimary", "accentSoft", "danger", "success",   "warning",     "info",   "hover",
};

Theme light() {
    // The values are assigned by position, so they must follow the field order of Theme, here and
    // in dark(). The built-in primaries are repeated in set_named and have to change together with
    // these.
    return Theme{0xFFF8FAFC, 0xFFFFFFFF, 0xFFF1F5F9, 0xFF1E293B, 0xFF64748B, 0xFF94A3B8, 0xFFCBD5E1,
                 0xFF2563EB, 0xFF1D4ED8, 0xFF1E40AF, 0xFFFFFFFF, 0xFFDBEAFE, 0xFFDC2626, 0xFF16A34A,
                 0xFFD97706, 0xFF0284C7, 0xFF60A5FA, 0x140F172A, 0xFFF8F9FA, 0xFFF8F9FA, 0xFFDEE2E6,
                 0x300F172A, 0x660F172A, 0xFF1E293B, 0xFFF8FAFC, false};
}

Theme dark() {
    return Theme{0xFF0F172A, 0xFF1E293B, 0xFF273449, 0xFFE2E8F0, 0xFF94A3B8, 0xFF64748B, 0xFF334155,
                 0xFF3B82F6, 0xFF60A5FA, 0xFF2563EB, 0xFFFFFFFF, 0xFF1E3A8A, 0xFFF87171, 0xFF4ADE80,
                 0xFFFBBF24, 0xFF38BDF8, 0xFF93C5FD, 0x1FFFFFFF, 0xFF1E293B, 0xFF172033, 0xFF334155,
                 0x66000000, 0x99000000, 0xFFE2E8F0, 0xFF0F172A, true};
}

namespace {

struct State {
    std::shared_mutex lock;
    Theme theme = light();
    std::atomic<uint64_t> generation{0};
};
// Never destroyed: other threads may read the theme during process exit.
State& state() {
    static auto* s = new State;
    return *s;
}

// A channel result: rounded half away from zero, kept in 0..255.
uint32_t channel(float v) {
    float r = std::round(v);
    // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
    // be undefined.
    if (!(r > 0.0f)) return 0;
    if (r > 255.0f) return 255;
    return static_cast<uint32_t>(r);
}

// Each channel must already lie in 0..255, or its upper bits would spill into the neighbouring
// one.
uint32_t opaque(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | r << 16 | g << 8 | b; }

}  // namespace

// Works on a copy, so the colours outside the accent family stay. With the light factors, 2563EB
// gives a hover of 2157CF: 37, 99 and 235 times 0.88 round to 33, 87 and 207.
Theme Theme::with_primary(uint32_t colour) const {
    Theme t = *this;
    float r = static_cast<float>((colour >> 16) & 0xFF);
    float g = static_cast<float>((colour >> 8) & 0xFF);
    float b = static_cast<float>(colour & 0xFF);
    float hover = dark ? 1.15f : 0.88f;
    float pressed = dark ? 0.90f : 0.76f;
    t.primary = colour | 0xFF000000u;
    t.primary_hover = opaque(channel(r * hover), channel(g * hover), channel(b * hover));
    t.primary_pressed = opaque(channel(r * pressed), channel(g * pressed), channel(b * pressed));
    // The added constants are the other 82 % of the mix: 0.82 * 255 = 209.1 for white, and 0.82
    // times 15, 23 and 42 for the dark base.
    if (dark)
        t.accent_soft = opaque(channel(r * 0.18f + 12.3f), channel(g * 0.18f + 18.86f), channel(b * 0.18f + 34.44f));
    else
        t.accent_soft = opaque(channel(r * 0.18f + 209.1f), channel(g * 0.18f + 209.1f), channel(b * 0.18f + 209.1f));
    t.focus_ring = opaque(channel(r * 0.65f + 89.25f), channel(g * 0.65f + 89.25f), channel(b * 0.65f + 89.25f));
    return t;
}

Theme current() {
    std::shared_lock<std::shared_mutex> g(state().lock);
    // The copy is made while the lock is still held, so a caller never sees a half-replaced
    // palette.
    return state().theme;
}

void set(const Theme& t) {
    {
        std::unique_lock<std::shared_mutex> g(state().lock);
        state().theme = t;
    }
    // Pairs with the acquire load in generation(): a thread that sees the new number and then
    // calls current() gets this theme or a later one.
    state().generation.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t generation() { return state().generation.load(std::memory_order_acquire); }

bool set_named(std::string_view name) {
    std::string key = support::ascii_lower(name);
    Theme picked;
    if (key == "light" || key == "system" || key == "auto")
        picked = light();
    else if (key == "dark")
        picked = dark();
    else
        return false;
    uint32_t accent = current().primary;
    // Both built-in primaries are tested because the current theme may be either palette. Going
    // from plain light to dark therefore gives plain dark, while a custom accent is worked into
    // the new palette with its factors.
    if (accent != 0xFF3B82F6 && accent != 0xFF2563EB) picked = picked.with_primary(accent);
    set(picked);
    return true;
}

std::optional<uint32_t> named(std::string_view name) {
    std::string key = support::ascii_lower(name);
    Theme t = current();
    if (key == "primary") return t.primary;
    if (key == "danger" || key == "error") return t.danger;
    if (key == "success") return t.success;
    if (key == "warning") return t.warning;
    if (key == "info") return t.info;
    if (key == "muted" || key == "secondary") return t.text_muted;
    return std::nullopt;
}

// For example " @surface-alt " becomes "surfacealt" and matches "surfaceAlt", index 2.
std::optional<int> token_index(std::string_view name) {
    std::string_view s = text::trim_white_space(name);
    while (!s.empty() && s.front() == '@') s.remove_prefix(1);
    std::string key;
    for (char c : s)
        if (c != '-' && c != '_') key += c;
    if (key.size() >= 16) return std::nullopt;
    for (int i = 0; i < TOKEN_COUNT; i++)
        if (support::ascii_iequals(key, TOKEN_NAMES[i])) return i;
    return std::nullopt;
}

uint32_t token_colour(const Theme& t, int index) {
    switch (index) {
        case 0: return t.background;
        case 1: return t.surface;
        case 2: return t.surface_alt;
        case 3: return t.text;
        case 4: return t.text_muted;
        case 5: return t.placeholder;
        case 6: return t.border;
        case 7: return t.primary;
        case 8: return t.primary_hover;
        case 9: return t.on_primary;
        case 10: return t.accent_soft;
        case 11: return t.danger;
        case 12: return t.success;
        case 13: return t.warning;
        case 14: return t.info;
        default: return t.hover;
    }
}

// Copies the current theme on each call. To resolve several tokens against one palette, take
// current() once and use token_colour.
uint32_t token_value(int index) { return token_colour(current(), index); }

// Factors above 1 lighten until a channel saturates: 200 * 1.5 = 300 becomes 255. The input's
// alpha is ignored.
uint32_t shade(uint32_t colour, float factor) {
    float r = static_cast<float>((colour >> 16) & 0xFF);
    float g = static_cast<float>((colour >> 8) & 0xFF);
    float b = static_cast<float>(colour & 0xFF);
    return opaque(channel(r * factor), channel(g * factor), channel(b * factor));
}

uint32_t with_alpha(uint32_t colour, float factor) {
    // NaN is tested first because it fails both range comparisons and would otherwise pass
    // through. An alpha of 0x80 at factor 0.5 becomes 0x40.
    float f = std::isnan(factor) ? 0.0f : factor < 0.0f ? 0.0f : factor > 1.0f ? 1.0f : factor;
    uint32_t a = channel(f * static_cast<float>(colour >> 24));
    return (colour & 0x00FFFFFFu) | a << 24;
}

}  // namespace tavun::ui::theme
