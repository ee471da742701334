// Stream-copy trim and concat of MP4 files, and the media_remux built-in.
#include "media_remux/remux.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "media_tools/media_tools.h"
#include "sandbox/sandbox.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_remux {

using mp4::fail;
using mp4::Mp4File;
using mp4::Mp4Muxer;
using mp4::Status;
using mp4::Track;

namespace {

// The shortest round-trip decimal form without exponent.
std::string number_text(double d) {
    // 400 bytes hold any double in fixed form: the largest have 309 digits before the point, and
    // the smallest need a little over 320 characters after it. That is why the result's error code
    // is not looked at.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Rounds half away from zero and saturates, because casting a double outside the int64_t range is
// undefined. The upper literal is stored as 2^63, one more than INT64_MAX, so the test must be >=
// for 2^63 itself to be caught. NaN gives 0.
int64_t round_i64(double d) {
    if (std::isnan(d)) return 0;
    double r = std::round(d);
    if (r >= 9223372036854775807.0) return INT64_MAX;
    if (r <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(r);
}

// A track that is absent passes, so files with only video or only audio are accepted. The path
// goes into the message because concat checks several inputs.
Status codec_check(const Mp4File& f, const std::string& path) {
    if (const Track* v = f.video(); v && v->codec.kind != mp4::Codec::H264)
        return fail(path + ": video codec " + v->codec.name() + " cannot be remuxed (H.264 only)");
    if (const Track* a = f.audio(); a && a->codec.kind != mp4::Codec::Aac)
        return fail(path + ": audio codec " + a->codec.name() + " cannot be remuxed (AAC only)");
    return mp4::ok();
}

void set_up(Mp4Muxer& m, const Mp4File& f) {
    if (const Track* v = f.video(); v && v->codec.kind == mp4::Codec::H264)
        m.add_video_avcc(v->codec.config, v->width, v->height, v->timescale);
    if (const Track* a = f.audio(); a && a->codec.kind == mp4::Codec::Aac)
        m.add_aac(a->sample_rate, a->channels, a->codec.config);
}

// Copies the selected samples. A sample the file cannot give whole (its
// table points past the end of the file) fails the copy: writing the short
// or empty bytes would make a file that claims pictures it does not hold.
// So does one whose bytes run into another sample's (mp4::held_sizes): a
// table naming one range many times would otherwise copy it each time, an
// output far larger than the file.
Status copy(Mp4Muxer& m, const Mp4File& f, const std::string& path, const Track& t, bool video, const Selection& s) {
    // Computed from the track's whole sample table, not just the selection, and once before the
    // loop, so held[i] uses the same index as t.samples[i].
    const std::vector<uint32_t> held = mp4::held_sizes(t.samples, f.size);
    for (size_t i = s.first; i < s.first + s.count; i++) {
        const mp4::Sample& x = t.samples[i];
        const std::string which = path + ": sample " + std::to_string(i + 1) + " of the " + (video ? "video" : "audio");
        // The offset is tested first so that the subtraction cannot wrap, and offset + size is
        // never formed since it could overflow. With a file of 1000 bytes, a sample of 20 bytes at
        // 990 fails, as 20 > 10.
        const bool within = x.offset <= f.size && x.size <= f.size - x.offset;
        if (within && held[i] < x.size)
            return fail(which + " track runs into the bytes of another (" + std::to_string(x.size) +
                        " bytes at offset " + std::to_string(x.offset) + "): the file is damaged");
        // A sample outside the file is not read at all. It gets empty bytes and so reaches the
        // length check below, which also catches a read that came back short.
        auto read = within ? f.read(x) : mp4::Result<mp4::Bytes>(mp4::Bytes{});
        if (!read) return fail(read.error());
        mp4::Bytes bytes = read.take();
        if (bytes.size() < x.size)
            return fail(which + " track lies past the end of the file (" + std::to_string(x.size) + " bytes at offset " +
                        std::to_string(x.offset) + ", the file has " + std::to_string(f.size) +
                        " bytes): the file is cut short or damaged");
        // The composition offset pts - dts may be negative. Going through unsigned types keeps its
        // low 32 bits, so dts 3000 with pts 2000 is passed on as -1000.
        Status st = video ? m.write_video_sample(bytes.data(), bytes.size(), x.duration,
                                                 static_cast<int32_t>(static_cast<uint32_t>(
                                                     static_cast<uint64_t>(x.pts - static_cast<int64_t>(x.dts)))),
                                                 x.sync)
                          : m.write_audio_sample(bytes.data(), bytes.size(), x.duration);
        if (!st) return st;
    }
    return mp4::ok();
}

}  // namespace

// Audio example with frames of 1024 ticks at 0, 1024, 2048 and 3072, cut to [2500, 3000): the last
// frame at or before 2500 is index 2, so copying starts at index 1, count is 2, and offset is 2500
// - 1024 = 1476.
Selection select_samples(const Track& t, bool video, int64_t a, int64_t b) {
    Selection s;
    if (t.samples.empty()) return s;
    const auto& v = t.samples;
    std::optional<size_t> f;
    if (video) {
        // Takes the last key frame in decode order shown at or before the cut, since later
        // pictures cannot be decoded without it. The scan doesn't stop early because pts need not
        // rise in decode order.
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].sync && v[i].pts <= a) f = i;
    } else {
        std::optional<size_t> last;
        for (size_t i = 0; i < v.size(); i++)
            if (static_cast<int64_t>(v[i].dts) <= a) last = i;
        // Starts one frame early because AAC frames overlap: the decoder needs the preceding frame
        // to rebuild the one at the cut. The offset hides the extra frame again.
        if (last && *last > 0) f = *last - 1;
    }
    s.first = f.value_or(0);
    // Both times are tested because of reordered pictures. With dts 0, 1, 2, 3, pts 1, 4, 2, 3 and
    // b = 3, the second sample is shown after the cut but still copied, as the third may refer to
    // it; the fourth ends the run.
    size_t i = s.first;
    while (i < v.size() && (v[i].pts < b || static_cast<int64_t>(v[i].dts) < b)) i++;
    s.count = i - s.first;
    // Measured from the first sample's decode time, since the copy passes on durations and not
    // absolute times. A cut before the first sample gives 0.
    int64_t off = a - static_cast<int64_t>(v[s.first].dts);
    s.offset = off < 0 ? 0 : off;
    return s;
}

std::vector<std::pair<std::string, std::string>> tag_keys(const mp4::Tags& tags) {
    // Some literals are split after \xA9 because a hex escape swallows every hex digit that
    // follows, such as the A of ART or the d of day. Keys match exactly, and those not listed are
    // dropped.
    static const std::pair<const char*, const char*> TABLE[] = {
        {"title", "\xA9nam"},   {"artist", "\xA9" "ART"},  {"album", "\xA9" "alb"}, {"genre", "\xA9gen"},
        {"date", "\xA9" "day"}, {"comment", "\xA9" "cmt"}, {"encoder", "\xA9too"},  {"composer", "\xA9wrt"},
        {"copyright", "cprt"},  {"description", "desc"},   {"album_artist", "aART"},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : tags)
        for (const auto& [key, type] : TABLE)
            if (k == key) {
                out.emplace_back(type, v);
                break;
            }
    return out;
}

Status trim(const std::string& input, const std::string& output, double start, std::optional<double> end) {
    Mp4File f = TAVUN_TRY(Mp4File::open(input));
    TAVUN_TRY(codec_check(f, input));
    double total = static_cast<double>(f.duration_ms()) / 1000.0;
    double s = std::clamp(start, 0.0, total);
    double e = end ? *end : total;
    if (!std::isnan(e)) e = std::clamp(e, s, total);
    // NaN is tested by name because s >= e is false for it. For a 10 s file, -2..15 becomes 0..10,
    // while a start of 12 becomes 10..10 and fails here, before the output is created.
    if (std::isnan(s) || std::isnan(e) || s >= e)
        return fail("Remux: empty range " + number_text(s) + ".." + number_text(e) + " s");
    Mp4Muxer m = TAVUN_TRY(Mp4Muxer::create(output));
    set_up(m, f);
    double dms = std::round((e - s) * 1000.0);
    // The literal is stored as 2^64, so the >= test keeps the cast within range.
    uint64_t d = dms <= 0 ? 0 : dms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(dms);
    for (bool video : {true, false}) {
        const Track* t = video ? f.video() : f.audio();
        if (!t) continue;
        // Seconds become track ticks counted from the track's own start: at timescale 90000 with
        // start 3000, 1.5 s is 138000.
        int64_t a = t->start + round_i64(s * t->timescale);
        int64_t b = t->start + round_i64(e * t->timescale);
        Selection sel = select_samples(*t, video, a, b);
        TAVUN_TRY(copy(m, f, input, *t, video, sel));
        // The offset is in track ticks but the length in milliseconds. Both tracks get the same
        // length, however many samples each needed.
        m.set_edit(video, static_cast<uint64_t>(sel.offset), d);
    }
    m.tags() = tag_keys(f.tags);
    return m.finish();
}

Status concat(const std::vector<std::string>& inputs, const std::string& output) {
    if (inputs.empty()) return fail("Remux: no input files");
    std::vector<Mp4File> files;
    // All inputs are opened and compared before the output is created, so a mismatch in the last
    // one writes nothing.
    for (const std::string& p : inputs) {
        Mp4File f = TAVUN_TRY(Mp4File::open(p));
        TAVUN_TRY(codec_check(f, p));
        files.push_back(std::move(f));
    }
    // Taken only once the vector has stopped growing, as a reallocation would leave the reference
    // dangling.
    const Mp4File& first = files[0];
    for (size_t i = 1; i < files.size(); i++) {
        const Mp4File& g = files[i];
        bool same = true;
        const Track* fv = first.video();
        const Track* gv = g.video();
        // The output is set up from the first file alone, so every later file must have the same
        // tracks and decode with the same parameters.
        if (gv) {
            same = fv && fv->codec.kind == mp4::Codec::H264 && gv->codec.kind == mp4::Codec::H264;
            if (same) {
                mp4::ParameterSets x = mp4::avcc_parameter_sets(fv->codec.config);
                mp4::ParameterSets y = mp4::avcc_parameter_sets(gv->codec.config);
                same = x.sps == y.sps && x.pps == y.pps;
            }
        } else {
            same = !fv;
        }
        const Track* fa = first.audio();
        const Track* ga = g.audio();
        if (same) {
            if (ga) same = fa && fa->codec.kind == mp4::Codec::Aac && ga->codec.kind == mp4::Codec::Aac &&
                           fa->codec.config == ga->codec.config;
            else same = !fa;
        }
        if (!same)
            return fail("Remux: " + inputs[i] + " is encoded differently from " + inputs[0] +
                        " (concat needs the same codec settings; re-encode with Timeline instead)");
        // Durations are copied as raw ticks, so another timescale would change the speed: 1000
        // ticks last 1/30 s at 30000 but 1/25 s at 25000.
        if ((fv && gv && fv->timescale != gv->timescale) || (fa && ga && fa->timescale != ga->timescale))
            return fail("Remux: " + inputs[i] + " uses another timescale than " + inputs[0]);
    }
    Mp4Muxer m = TAVUN_TRY(Mp4Muxer::create(output));
    set_up(m, first);
    for (bool video : {true, false}) {
        std::vector<mp4::MuxEdit> edits;
        for (size_t k = 0; k < files.size(); k++) {
            const Mp4File& f = files[k];
            const Track* t = video ? f.video() : f.audio();
            if (!t) continue;
            uint64_t l = t->duration_ms();
            // Read before the copy, while the track still ends where this file's samples will
            // begin; the edit then starts at that point plus the selection's offset.
            uint64_t p = m.track_end(video);
            int64_t a = t->start;
            // Multiplying before dividing keeps the fraction: 30000 * 2500 ms / 1000 is 75000
            // ticks, where dividing first would give 60000.
            int64_t b = a + static_cast<int64_t>(static_cast<uint64_t>(t->timescale) * l / 1000);
            Selection sel = select_samples(*t, video, a, b);
            TAVUN_TRY(copy(m, f, inputs[k], *t, video, sel));
            edits.push_back(mp4::MuxEdit{p + static_cast<uint64_t>(sel.offset), l});
        }
        m.set_edits(video, std::move(edits));
    }
    return m.finish();
}

Pval remux_value(Pval operation, Pval inputs, Pval output, Pval start, Pval end) {
    std::string op = media_tools::text_arg(operation);
    if (op != "trim" && op != "concat") media_tools::throw_runtime("Remux: unknown operation " + op);
    std::vector<std::string> paths;
    if (type_code(inputs) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(inputs);
        for (uint64_t i = 0; a && i < a->count(); i++) paths.push_back(value::to_string_lossy(a->entries.ptr[i].value));
    } else {
        paths.push_back(media_tools::text_arg(inputs));
    }
    std::string out = media_tools::text_arg(output);
    // Every input is read and the output (with its spool and temporary file
    // beside it) written only where the workspace allows.
    for (size_t i = 0; i < paths.size() && (op == "concat" || i == 0); i++)
        if (auto refused = sandbox::check_access(paths[i], sandbox::Access::Read)) media_tools::throw_runtime(*refused);
    for (const char* suffix : {"", ".part", ".mdat.tmp"})
        if (auto refused = sandbox::check_access(out + suffix, sandbox::Access::Write))
            media_tools::throw_runtime(*refused);
    Status st = mp4::ok();
    if (op == "trim") {
        double s = media_tools::float_arg(start, 0.0);
        std::optional<double> e;
        // A null end stays empty, which trim takes as the end of the file.
        if (!value::is_nullish(end)) e = value::to_float(end);
        st = trim(paths.empty() ? std::string() : paths[0], out, s, e);
    } else {
        st = concat(paths, out);
    }
    // Failures travel as Status up to here and become an exception only now, so the built-in
    // returns true or throws.
    if (!st) media_tools::throw_runtime(st.error());
    return value::boolean(true);
}

}  // namespace tavun::media_remux
