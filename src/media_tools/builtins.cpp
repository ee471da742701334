// The media tools' built-ins (include/tavun/fn/media_tools.def): the peak
// envelope and the loudness of a file's audio, the media probe and the
// frame grab.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "image_codec/codec.h"
#include "image_codec/jpeg.h"
#include "media_tools/probe.h"
#include "value/convert.h"

#include "loudness/loudness.h"
#include "media_tools/audio.h"
#include "media_tools/builtins.h"
#include "media_tools/media_tools.h"
#include "sandbox/sandbox.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/write_all.h"

namespace tavun::media_tools {

namespace {

// Throws unless the sandbox lets the path be read. The built-ins here call it before they open,
// probe or decode anything, and then work with the string it returns.
std::string readable_path(Pval v) {
    std::string path = text_arg(v);
    if (auto refused = sandbox::check_access(path, sandbox::Access::Read)) throw_runtime(*refused);
    return path;
}

// Rounds to two decimals, half away from zero: -23.456 becomes -23.46. An infinity or NaN becomes
// null, so a script gets no number for a level that has none.
Pval rounded_or_null(double v) {
    if (!std::isfinite(v)) return value::null();
    return value::floating(std::round(v * 100) / 100);
}

}  // namespace

Pval waveform_value(Pval path, Pval points_per_second) {
    std::string p = readable_path(path);
    auto w = waveform(p, float_arg(points_per_second, 50.0));
    if (!w) throw_runtime(w.error());
    // Runs after the last failure that can throw and before the result's first array is made, here
    // and in the other built-ins below, so no half-filled array exists at this point.
    check_collector();
    TavunArray a = TavunArray::with_capacity(w->size());
    for (double v : *w) a.push(value::floating(v));
    return value::from_array(a);
}

// Feeds the meter piece by piece through play_audio, so the decoded track need not be laid out in
// one buffer first.
Pval loudness_value(Pval path) {
    std::string p = readable_path(path);
    // Measured along the edited timeline as it is decoded.
    struct Measuring final : PcmSink {
        // Empty until begin, because the meter can only be built from the stream's format. add
        // uses it unchecked and relies on begin having come first.
        std::optional<loudness::Meter> meter;
        void begin(PcmFormat f, std::optional<uint64_t>) override { meter.emplace(f.sample_rate, f.channels); }
        void add(const int16_t* s, size_t n) override { meter->add(s, n); }
    } measuring;
    auto played = play_audio(p, measuring);
    if (!played) throw_runtime(played.error());
    // Reached only after play_audio has succeeded: begin has then filled the meter, and the result
    // covers the whole timeline and not a part cut off by an error.
    const auto m = measuring.meter->result();
    check_collector();
    TavunArray a = TavunArray::with_capacity(2);
    a.set(value::from_str("integrated"), rounded_or_null(m.integrated));
    a.set(value::from_str("peak"), rounded_or_null(m.peak));
    return value::from_array(a);
}

Pval info_value(Pval path) {
    std::string p = readable_path(path);
    auto info = media_info(p);
    if (!info) throw_runtime(info.error());
    struct stat st {};
    // A failed stat does not fail the probe, which has already succeeded; the size is then given
    // as 0.
    const int64_t size = ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    const MediaInfo& m = *info;
    // Values the probe could not find become null, which a script can tell from a real 0 or an
    // empty text.
    auto opt_int = [](const std::optional<uint64_t>& v) { return v ? value::integer(int64_t(*v)) : value::null(); };
    auto opt_str = [](const std::optional<std::string>& v) { return v ? value::from_str(*v) : value::null(); };
    check_collector();
    TavunArray tags = TavunArray::with_capacity(m.tags.size());
    for (const auto& [k, v] : m.tags) tags.set(value::from_str(k), value::from_str(v));
    TavunArray a = TavunArray::with_capacity(16);
    a.set(value::from_str("format"), value::from_str(m.format));
    a.set(value::from_str("size"), value::integer(size));
    // Whole milliseconds become seconds: 1500 gives 1.5.
    a.set(value::from_str("duration"), value::floating(double(m.duration_ms) / 1000));
    a.set(value::from_str("width"), value::integer(m.width));
    a.set(value::from_str("height"), value::integer(m.height));
    a.set(value::from_str("fps"), value::floating(m.fps));
    a.set(value::from_str("frames"), opt_int(m.frames));
    a.set(value::from_str("has_video"), value::boolean(m.has_video));
    a.set(value::from_str("has_audio"), value::boolean(m.has_audio));
    a.set(value::from_str("sample_rate"), value::integer(m.sample_rate));
    a.set(value::from_str("channels"), value::integer(m.channels));
    a.set(value::from_str("video_codec"), opt_str(m.video_codec));
    a.set(value::from_str("audio_codec"), opt_str(m.audio_codec));
    a.set(value::from_str("bitrate"), opt_int(m.bitrate));
    a.set(value::from_str("rotation"), value::integer(m.rotation));
    a.set(value::from_str("tags"), value::from_array(tags));
    return value::from_array(a);
}

// Both paths are checked before the frame is decoded, so a refused output costs no work.
Pval frame_value(Pval path, Pval time, Pval output, Pval width, Pval height) {
    const std::string out = text_arg(output);
    const std::string p = readable_path(path);
    if (auto refused = sandbox::check_access(out, sandbox::Access::Write)) throw_runtime(*refused);
    const double t = float_arg(time, 0.0);
    const auto w = uint32_t(uint64_t(value::nonneg_int_arg(width)));
    const auto h = uint32_t(uint64_t(value::nonneg_int_arg(height)));
    auto img = frame_at(p, w, h, t);
    if (!img) throw_runtime(img.error());
    std::string low = out;
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The comparison ignores ASCII case, so "Shot.JPG" is a JPEG; a name with another ending gets
    // PNG data. The length tests keep the subtraction from wrapping on short names.
    const bool jpeg = (low.size() >= 4 && low.compare(low.size() - 4, 4, ".jpg") == 0) ||
                      (low.size() >= 5 && low.compare(low.size() - 5, 5, ".jpeg") == 0);
    // Encoded in full before the output is opened, since O_TRUNC empties an existing file: a
    // failed encoding leaves it as it was.
    auto bytes = jpeg ? image_codec::jpeg_enc::encode_jpeg(*img, 90) : image_codec::encode_png(*img);
    if (!bytes) throw_runtime(out + ": " + bytes.error());
    // Written through the place the sandbox walked: a link swapped in after
    // the check is never followed.
    int fd;
    {
        std::optional<std::string> refused;
        fd = sandbox::open_path(out, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
        // A sandbox refusal has its own text and goes first; errno is used only when opening
        // itself failed.
        if (refused) throw_runtime(*refused);
    }
    if (fd < 0) throw_runtime(out + ": " + std::strerror(errno));
    // The descriptor has no owner that would close it, so it is closed before the throw as well.
    // What was written up to the failure stays in the file.
    if (const int e = support::write_all(fd, bytes->data(), bytes->size())) {
        ::close(fd);
        throw_runtime(out + ": " + std::strerror(e));
    }
    ::close(fd);
    check_collector();
    TavunArray a = TavunArray::with_capacity(2);
    // The size of the picture that was written, which need not equal the requested width and
    // height.
    a.push(value::integer(img->width));
    a.push(value::integer(img->height));
    return value::from_array(a);
}

}  // namespace tavun::media_tools
