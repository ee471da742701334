// ui/theme: the one colour palette every window of the process paints with.
//
// `Theme` is a plain record copied whole wherever it is read: 25 ARGB
// colours (alpha in the top byte) and the dark flag. Sixteen of the colours
// are theme tokens that styles may name ("@primary", "@surface-alt"); a
// style that names one keeps the token index and is resolved again after
// every theme change. The process starts with the light palette.
//
// Threads: the current theme sits behind one reader-writer lock, so any
// thread may read (`current`, a copy) or replace it (`set`). `set` releases
// the lock before it raises the generation, so a reader can see the new
// theme shortly before the new generation; renderers compare the generation
// on their next frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavun::ui::theme {

struct Theme {
    uint32_t background;
    uint32_t surface;
    uint32_t surface_alt;
    uint32_t text;
    uint32_t text_muted;
    uint32_t placeholder;
    uint32_t border;
    uint32_t primary;
    uint32_t primary_hover;
    uint32_t primary_pressed;
    uint32_t on_primary;
    uint32_t accent_soft;
    uint32_t danger;
    uint32_t success;
    uint32_t warning;
    uint32_t info;
    uint32_t focus_ring;
    uint32_t hover;
    uint32_t table_header;
    uint32_t table_stripe;
    uint32_t table_line;
    uint32_t shadow;
    uint32_t backdrop;
    uint32_t tooltip;
    uint32_t on_tooltip;
    bool dark;

    bool operator==(const Theme&) const = default;

    // A copy with the accent family recomputed from `primary`: primary,
    // primary_hover, primary_pressed, accent_soft and focus_ring (the soft
    // fill mixes 18 % of the accent over white, or over 0F172A when dark;
    // the focus ring 65 % over white). Single-precision arithmetic, every
    // channel rounded half away from zero and kept in 0..255, alpha FF.
    Theme with_primary(uint32_t primary) const;
};

Theme light();
Theme dark();

inline constexpr int TOKEN_COUNT = 16;
// The token names by index.
extern const std::string_view TOKEN_NAMES[TOKEN_COUNT];

Theme current();
void set(const Theme& t);
uint64_t generation();
// "light", "system" and "auto" pick the light palette, "dark" the dark one
// (ASCII case ignored, nothing trimmed); an accent set earlier (a primary
// that is neither built-in primary) carries over. False, and nothing
// changes, for any other name.
bool set_named(std::string_view name);
// Semantic colour names: primary, danger/error, success, warning, info,
// muted/secondary.
std::optional<uint32_t> named(std::string_view name);
// The token a name refers to: white space trimmed, leading "@" skipped,
// "-" and "_" dropped, then compared with the token names ignoring ASCII
// case; none for 16 bytes or more.
std::optional<int> token_index(std::string_view name);
// The colour of a token in `t` (index 15 and every index out of range give
// `hover`).
uint32_t token_colour(const Theme& t, int index);
uint32_t token_value(int index);
// Each of R, G, B times `factor`, rounded half away from zero, in 0..255;
// alpha FF.
uint32_t shade(uint32_t colour, float factor);
// The alpha scaled by `factor` clamped to 0..1; R, G, B unchanged.
uint32_t with_alpha(uint32_t colour, float factor);

}  // namespace tavun::ui::theme
