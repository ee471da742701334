// phone_support.h - what the phone layout's files share: the desktop
// support layer (property access by slot, calls by name, closures, the
// entry guard), the phone kits and the shell's palette.
#pragma once

#include <initializer_list>
#include <string_view>

#include "phone.h"
#include "std_lib.h"
#include "../desktop/support.h"
#include "ui.h"

namespace halvex::phone::detail {

using namespace tavun::std_lib;
using namespace halvex::desktop;
using halvex::desktop::detail::camera_photo_path;
using halvex::desktop::detail::guarded;
using halvex::desktop::detail::MAX_PICKED_IMAGES;
using halvex::desktop::detail::member;
using halvex::desktop::detail::split_args;
using halvex::desktop::detail::wcall;
using halvex::desktop::detail::widget;
using halvex::app::call_method;
using halvex::app::call_static;
using halvex::app::closure;
using halvex::app::get;
using halvex::app::put;
using tavun::compiled::call;

using halvex::desktop::detail::is_null;
// The type test runs first, so bytes() is read from strings alone. Nothing is converted: integer 5
// does not match "5", and null does not match "".
inline bool is_text(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
inline void add(Pval box, Pval w) { wcall(box, "add", {w}); }
inline Pval column(int64_t spacing) { return widget("Column", {integer(spacing), integer(0)}); }
inline Pval row(int64_t spacing) { return widget("Row", {integer(spacing), integer(0)}); }

// MobileUi::text(text, size, colour), MobileUi::muted(text, size),
// MobileUi::button(label, click, variant, id).
inline Pval m_text(Pval text, int64_t size = 14, const char* colour = nullptr) {
    // A missing colour is passed on as an absent argument, not as null or empty text. The test
    // also keeps str() from being handed a null pointer.
    return halvex::ui::mobile_text(text, integer(size), colour ? str(colour) : absent());
}
inline Pval m_muted(Pval text, int64_t size = 12) { return halvex::ui::mobile_muted(text, integer(size)); }
// An id left out reaches mobile_button as empty text, not as an absent argument, unlike the colour
// of m_text.
inline Pval m_button(Pval label, Pval click, const char* variant = "normal", const char* id = "") {
    return halvex::ui::mobile_button(label, click, str(variant), str(id));
}

// The phone palette.
constexpr const char* PAGE_BG = "#F5F6FA";
constexpr const char* SURFACE = "#FFFFFF";
constexpr const char* HAIRLINE = "#E2E7EF";
constexpr const char* ACCENT = "#465BD4";
constexpr const char* SOFT_ACCENT = "#EEF1FF";
constexpr const char* INK = "#20283B";
constexpr const char* MUTED = "#657086";
constexpr const char* INACTIVE = "#626D81";
constexpr const char* SWITCH_TRACK = "#E9ECF3";
// Eight hex digits where the other colours have six, so code that slices or parses the palette
// cannot assume one length.
constexpr const char* SCRIM = "#600F172A";

// The double backslashes are C++ escapes; the name itself holds single ones. page_back in
// shell.cpp keeps its own copy of this name, so the two must change together.
constexpr const char* MOBILE_BACK = "Halvex\\Client\\Controller\\MobileBack";

// These live in halvex::phone::detail. The account centre has separate functions called
// register_shell_callbacks and register_history_callbacks in halvex::mobile::detail, so the
// namespace decides which set is meant.
void register_shell_callbacks();
void register_auth_callbacks();
void register_library_callbacks();
void register_creation_callbacks();
void register_delivery_callbacks();
void register_history_callbacks();
void register_results_callbacks();
void register_conversation_callbacks();
void register_image_callbacks();

}  // namespace halvex::phone::detail
