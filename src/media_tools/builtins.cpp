// The media tools' built-ins (include/tavun/fn/media_tools.def): the peak
// envelope and the loudness of a file's audio.
#include <cmath>

#include "loudness/loudness.h"
#include "media_tools/audio.h"
#include "media_tools/builtins.h"
#include "media_tools/media_tools.h"
#include "sandbox/sandbox.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::media_tools {

namespace {

std::string readable_path(Pval v) {
    std::string path = text_arg(v);
    if (auto refused = sandbox::check_access(path, sandbox::Access::Read)) throw_runtime(*refused);
    return path;
}

Pval rounded_or_null(double v) {
    if (!std::isfinite(v)) return value::null();
    return value::floating(std::round(v * 100) / 100);
}

}  // namespace

Pval waveform_value(Pval path, Pval points_per_second) {
    std::string p = readable_path(path);
    auto w = waveform(p, float_arg(points_per_second, 50.0));
    if (!w) throw_runtime(w.error());
    check_collector();
    TavunArray a = TavunArray::with_capacity(w->size());
    for (double v : *w) a.push(value::floating(v));
    return value::from_array(a);
}

Pval loudness_value(Pval path) {
    std::string p = readable_path(path);
    auto pcm = decode_audio(p);
    if (!pcm) throw_runtime(pcm.error());
    const auto m = loudness::measure(pcm->samples.data(), pcm->samples.size(), pcm->sample_rate, pcm->channels);
    check_collector();
    TavunArray a = TavunArray::with_capacity(2);
    a.set(value::from_str("integrated"), rounded_or_null(m.integrated));
    a.set(value::from_str("peak"), rounded_or_null(m.peak));
    return value::from_array(a);
}

}  // namespace tavun::media_tools
