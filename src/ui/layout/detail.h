// ui/layout internals shared by measuring, arranging and the overlay boxes:
// saturating whole-pixel arithmetic and the fixed/minimum/maximum rule.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ui/layout/layout.h"

namespace tavun::ui::layout::detail {

inline int32_t sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Float to whole pixels: truncation toward zero, NaN 0, saturating.
inline int32_t trunc_f(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline int32_t pad_h(const WidgetStyle& s) { return sat(int64_t{s.padding[1]} + s.padding[3]); }
inline int32_t pad_v(const WidgetStyle& s) { return sat(int64_t{s.padding[0]} + s.padding[2]); }

// Fixed replaces, minimum raises, maximum lowers, then raised to 0.
inline Size constrain(const WidgetStyle& s, Size in) {
    auto one = [](int32_t v, const std::optional<int32_t>& fixed, const std::optional<int32_t>& lo,
                  const std::optional<int32_t>& hi) {
        if (fixed) v = *fixed;
        if (lo) v = std::max(v, *lo);
        if (hi) v = std::min(v, *hi);
        return std::max(v, 0);
    };
    return Size{one(in.width, s.width, s.min_width, s.max_width), one(in.height, s.height, s.min_height, s.max_height)};
}

// The flex weight of a child of a Column (vertical) or Row: 0 with a fixed
// size along the axis, else its own `flex`, else the default of its kind.
float flex_weight(const WidgetNode& n, bool vertical, bool row_stretch);

// `free` shared among the weights above 0 in order: each its proportion
// (truncated), the last of them the rest; each share raised to 0, and 0 for
// the others.
std::vector<int32_t> flex_shares(const std::vector<float>& weights, int32_t free);

}  // namespace tavun::ui::layout::detail

namespace tavun::ui::layout::detail {

// Starts a new pass of the measure cache when the outermost of nested
// scopes opens; the answers of earlier passes are never read again. Layout
// passes and outermost measure calls open one.
class PassScope {
public:
    PassScope();
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
};

}  // namespace tavun::ui::layout::detail
