/*
 * Folds case and separators before matching, so "Ease-In_Out" is compared as "easeinout"; unknown
 * names fall through to the last return, EaseOut.
 */
#include "ui/anim/easing.h"

#include <string>

#include "support/ascii.h"

namespace tavun::ui::anim {

Easing parse_easing(std::string_view text) {
    std::string k;
    for (char c : text)
        if (c != '-' && c != '_') k += support::ascii_lower(c);
    if (k == "linear") return Easing::Linear;
    if (k == "in" || k == "easein") return Easing::EaseIn;
    if (k == "inout" || k == "easeinout") return Easing::EaseInOut;
    return Easing::EaseOut;
}

}  // namespace tavun::ui::anim
