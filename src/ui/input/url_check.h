// ui/input/url_check: which URLs the toolkit hands to the system opener.
// The one check every "open" of a link goes through.
#pragma once

#include <string_view>

namespace tavun::ui::input {

// True for a URL whose scheme is http, https or mailto (ASCII letters in
// any case), with something after the scheme's colon, and without control
// characters (bytes below 0x20 and 0x7f). Everything else is refused: other
// schemes (file, javascript, custom handlers), a text starting with "-"
// (which an opener could read as an option) and the empty text.
bool openable_url(std::string_view url);

}  // namespace tavun::ui::input
