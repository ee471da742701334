// font::font_ct fontconfig: the distribution's font choice, read through
// libfontconfig opened at run time (nothing is linked; without the library
// every answer is none).
#pragma once

#include <optional>
#include <string>

namespace tavun::font::font_ct {

struct Match {
    std::string file;
    int index = 0;  // the face within a collection
};

// The file fontconfig picks for a pattern in its own syntax
// ("sans-serif", "sans-serif:lang=zh-cn"); none without the library or a
// match.
std::optional<Match> fontconfig_match(const std::string& pattern);

}  // namespace tavun::font::font_ct
