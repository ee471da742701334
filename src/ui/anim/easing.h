// ui/anim/easing: the easing curves of tweens by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavun::ui::anim {

enum class Easing : uint8_t { Linear = 0, EaseIn = 1, EaseOut = 2, EaseInOut = 3 };

// Lower-cased, "-" and "_" dropped: "linear"; "in"/"easein"; "inout"/
// "easeinout"; every other text (the empty one included) EaseOut.
Easing parse_easing(std::string_view text);

}  // namespace tavun::ui::anim
