/*
 * Compares each side alone and never multiplies, so the check itself cannot overflow.
 */
#include "ui/mod/limits.h"

namespace tavun::ui {

std::optional<std::string> surface_size_refusal(std::string_view what, int64_t width, int64_t height) {
    // 16384 x 1 passes, 16385 x 1 is refused.
    if (width <= MAX_SURFACE_SIDE && height <= MAX_SURFACE_SIDE) return std::nullopt;
    const std::string side = std::to_string(MAX_SURFACE_SIDE);
    return std::string(what) + "(): size " + std::to_string(width) + " x " + std::to_string(height) +
           " is above the limit of " + side + " x " + side;
}

}  // namespace tavun::ui
