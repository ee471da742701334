// media_remux: cutting and joining MP4-family files without re-encoding.
// `trim` copies a time range of one file, `concat` appends files with
// identical codec settings; both copy H.264 and AAC samples unchanged through
// `mp4::Mp4Muxer` and make the cuts exact with edit lists (a copy starts on
// a key frame). `tag_keys` maps metadata keys to MP4 item types. The
// built-in media_remux (include/tavun/fn/media_remux.def) exposes trim and
// concat.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mp4/mp4.h"
#include "tavun.h"

namespace tavun::media_remux {

mp4::Status trim(const std::string& input, const std::string& output, double start, std::optional<double> end);
mp4::Status concat(const std::vector<std::string>& inputs, const std::string& output);
std::vector<std::pair<std::string, std::string>> tag_keys(const mp4::Tags& tags);

// Which samples of a track a cut at media times [a, b) copies, and how far
// the cut lies behind the first of them.
struct Selection {
    size_t first = 0;
    size_t count = 0;
    int64_t offset = 0;
};
Selection select_samples(const mp4::Track& track, bool video, int64_t a, int64_t b);

// The built-in: media_remux(operation, inputs, output, start, end).
Pval remux_value(Pval operation, Pval inputs, Pval output, Pval start, Pval end);

}  // namespace tavun::media_remux
