// Timeline renders: open, step, finish, the script thread's registry and
// the three built-ins.
#include "media_tools/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "gc/parked_call.h"
#include "image_codec/jpeg.h"
#include "media_remux/remux.h"
#include "media_tools/media_tools.h"
#include "media_tools/mix.h"
#include "media_tools/text_layer.h"
#include "sandbox/sandbox.h"
#include "support/script_local.h"
#include "support/write_all.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_tools {

namespace {

constexpr std::string_view PREFIX = "Timeline export: ";

// Puts PREFIX before a bare message. A text that already carries the prefix, such as the one from
// wav_refusal, goes to support::fail directly, or the prefix would appear twice.
support::TextError refuse(std::string_view message) { return support::fail(std::string(PREFIX) + std::string(message)); }

// With "%.15g" a whole number prints without trailing zeros, so 86400.0 reads "86400" in a
// refusal.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// The encoder's packets carry whole milliseconds (33 or 34 apart at
// 29.97 fps). The muxer gets each picture on the 90 kHz grid of the video
// track's frame duration instead, so that every sample lasts exactly that
// duration (3003 ticks at 29.97 fps). The frame index is recovered from the
// rounded millisecond stamp, which is exact for every rate up to 240; the
// microseconds are rounded up so that the muxer's truncation to 90 kHz
// lands on the tick itself.
uint64_t grid_us(uint64_t pts_ms, double fps) {
    // At 29.97 fps a stamp of 33 ms gives 0.989, so frame 1 and 3003 ticks. (3003000 + 89) / 90 is
    // 33367 us, and 33367 * 90 / 1000 truncates back to 3003; rounding down to 33366 would have
    // landed on 3002.
    const uint64_t frame = to_u64(std::round(double(pts_ms) * fps / 1000));
    const uint64_t ticks = frame * mp4::frame_duration_90k(fps);
    return (ticks * 1000 + 89) / 90;
}

// Rounds down to an even number and never below 2: 0 and 1 become 2, 101 becomes 100.
uint32_t even_side(uint32_t v) { return std::max<uint32_t>(v, 2) & ~1u; }

// Owns the open renders by handle. A render leaves the map when a step fails or when it is
// finished or cancelled, and `next` only grows, so a handle is not given out twice.
struct Registry {
    std::map<int64_t, std::unique_ptr<Renderer>> renders;
    int64_t next = 1;
};
// The script thread's (its fibers step and finish the renders it opened,
// and a render a fiber opened outlives the fiber).
const support::ScriptLocal<Registry> t_registry;
Registry& registry() { return *t_registry; }

// `bytes` is the size of the whole file, header included. The text is complete with its prefix,
// since it is returned from wav_file as well as from Renderer::open.
std::string wav_refusal(uint64_t bytes) {
    return std::string(PREFIX) + "the WAV file would take " + std::to_string(bytes) +
           " bytes, past the 4 GiB its 32-bit sizes can hold; export a shorter timeline";
}

}  // namespace

// The folder part is cut off first, so a dot in a folder name does not count: "a.b/clip" gives "".
// A leading dot is part of the name, so ".mp4" gives "" too, and "clip.MP4" gives "mp4". Only
// ASCII letters are lowered.
std::string output_extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

support::TextResult<std::string> wav_file(const std::vector<int16_t>& pcm, uint32_t rate, uint64_t limit) {
    // Two bytes for each sample value, with left and right counted separately. The limit is
    // checked before anything is reserved, and it also keeps the 32-bit casts of the sizes below
    // from wrapping under the default limit.
    const uint64_t d = 2 * uint64_t(pcm.size());
    if (44 + d > limit) return support::fail(wav_refusal(44 + d));
    std::string out;
    out.reserve(size_t(44 + d));
    // Bytes are pushed low first, because WAV fields are little-endian whatever the host's byte
    // order is.
    auto u16 = [&](uint32_t v) { out.push_back(char(v & 0xFF)), out.push_back(char(v >> 8 & 0xFF)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    out += "RIFF";
    // The RIFF size leaves out its own 8 leading bytes: the 44-byte header less 8, plus the data.
    // Four sample values make d = 8, a size field of 44 and a file of 52 bytes.
    u32(uint32_t(36 + d));
    out += "WAVEfmt ";
    // The format chunk: 16 bytes long, PCM, 2 channels, the rate, the bytes per second, 4 bytes
    // per stereo frame, 16 bits per sample. At 44100 Hz the bytes per second are 176400.
    u32(16), u16(1), u16(2), u32(rate), u32(uint32_t(uint64_t(rate) * 4)), u16(4), u16(16);
    out += "data";
    u32(uint32_t(d));
    for (int16_t s : pcm) u16(uint16_t(s));
    return out;
}

support::TextResult<std::unique_ptr<Renderer>> Renderer::open(const std::string& path, TimelineSpec spec) {
    // Written as a negation so that a NaN duration is refused along with zero and negative ones.
    if (!(spec.duration > 0)) return refuse("the timeline is empty");
    // The audio track is mixed whole before the first frame, so a timeline
    // with audio is bounded; one without has no such bound.
    if (!spec.audio.empty() && spec.duration > MAX_DURATION)
        return refuse("the timeline lasts " + number(spec.duration) + " s, longer than the " + number(MAX_DURATION) +
                      " s an export with audio may take");
    auto r = std::make_unique<Renderer>();
    // The sides are made even before the size check and before the text layers are laid out, so
    // the layers, the encoder and the muxer all work with the same final size.
    r->width = even_side(spec.width);
    r->height = even_side(spec.height);
    const std::string ext = output_extension(path);
    enum { MP4, M4A, AVI, WAV, OTHER } kind = OTHER;
    if (ext == "mp4" || ext == "m4v" || ext == "mov") kind = MP4;
    else if (ext == "m4a" || ext == "aac") kind = M4A;  // the same MP4 container whatever the extension
    else if (ext == "avi") kind = AVI;
    else if (ext == "wav") kind = WAV;
    // Only an output with pictures composes a canvas: ".wav" and ".m4a" take
    // any size, since nothing of it is made.
    if ((kind == MP4 || kind == AVI) && (r->width > MAX_CANVAS_SIDE || r->height > MAX_CANVAS_SIDE))
        return refuse("the canvas " + std::to_string(r->width) + "x" + std::to_string(r->height) +
                      " is larger than " + std::to_string(MAX_CANVAS_SIDE) + "x" + std::to_string(MAX_CANVAS_SIDE));
    // The rate ends up between 1 and 240, and NaN becomes 1. The later divisions by fps depend on
    // it being above zero, and grid_us on it being at most 240.
    r->fps = std::isnan(spec.fps) ? 1.0 : std::min(std::max(spec.fps, 1.0), 240.0);
    r->background = spec.background;

    for (const VSpec& layer : spec.video) {
        if (layer.text) {
            // Text is rasterised once here, against the final canvas size, and then shown like any
            // other still picture.
            auto img = std::make_shared<const image_codec::RgbaImage>(layout_text(*layer.text, r->width, r->height));
            r->clips.push_back(VClip::of(layer, ClipSource::still(std::move(img))));
            continue;
        }
        auto source = ClipSource::open(layer.path);
        if (!source) return refuse(source.error());
        source->read_ahead(READ_AHEAD_FRAMES);
        r->clips.push_back(VClip::of(layer, source.take()));
    }

    // Checked after the layers are opened, so a timeline with both an unreadable layer and an
    // unknown extension reports the layer.
    if (kind == OTHER) return refuse("unsupported output format \"." + ext + "\" (use .avi, .mp4, .m4a or .wav)");
    // A partial last frame counts as a whole one: 1.01 s at 30 fps is 30.3, so 31 frames.
    r->total_frames = to_u64(std::ceil(spec.duration * r->fps));
    const bool has_audio = !spec.audio.empty();
    if ((kind == WAV || kind == M4A) && !has_audio) return refuse("the timeline has no audio to export");

    // Encoders first, then the mix, and only then any file: a failure before
    // the output starts creates nothing.
    Mp4Output mp4;
    if (kind == MP4) {
        // The encoder is given a whole rate (29.97 becomes 30), while the muxer gets the exact
        // r->fps. The sample durations in the file therefore come from the muxer's rate and
        // grid_us.
        const double fr = std::max(std::round(r->fps), 1.0);
        const auto rate = uint32_t(fr);
        auto v = stream::video_encoder({r->width, r->height, rate, std::max<uint32_t>(spec.bitrate, 100000), 2 * rate});
        if (!v) return refuse(v.error());
        mp4.video_encoder = v.take();
    }
    if ((kind == MP4 || kind == M4A) && has_audio) {
        auto a = stream::aac_encoder(44100, 2, 160000);
        if (!a) return refuse(a.error());
        mp4.audio_encoder = a.take();
        // The encoder may settle on another rate than the 44100 asked for. The rate is taken over
        // before the mix, so that `pcm` is made at the rate the encoder expects; a reported 0
        // keeps the default.
        if (mp4.audio_encoder->sample_rate() != 0) r->sample_rate = mp4.audio_encoder->sample_rate();
    }
    if (kind == WAV) {
        // The size is worked out from the duration so that an oversized WAV is refused before the
        // whole mix is made. Ten seconds at 44100 Hz are 882000 values, or 1764044 bytes with the
        // header.
        const uint64_t samples = 2 * to_u64(std::ceil(spec.duration * r->sample_rate));
        if (44 + 2 * samples > RIFF_LIMIT) return support::fail(wav_refusal(44 + 2 * samples));
    }
    if (has_audio) {
        auto pcm = mix_audio(spec.audio, spec.duration, spec.loudness, r->sample_rate);
        if (!pcm) return refuse(pcm.error());
        r->pcm = pcm.take();
    }

    switch (kind) {
        case AVI: {
            auto w = AviWriter::create(path, r->width, r->height, has_audio, r->fps, spec.quality);
            if (!w) return w.take_error();
            r->output.emplace<AviWriter>(w.take());
            break;
        }
        // Only the path is kept here. The WAV is written whole from `pcm` in finish().
        case WAV: r->output.emplace<WavOutput>(WavOutput{path}); break;
        case OTHER: break;  // refused above
        case MP4:
        case M4A: {
            auto m = mp4::Mp4Muxer::create(path);
            if (!m) return refuse(m.error());
            mp4.muxer.emplace(m.take());
            // The encoders present decide the tracks: an audio-only output has no video encoder
            // and so gets no video track.
            if (mp4.video_encoder) mp4.muxer->add_video(r->width, r->height, r->fps);
            if (mp4.audio_encoder)
                mp4.muxer->add_aac(mp4.audio_encoder->sample_rate(), mp4.audio_encoder->channels(),
                                   mp4.audio_encoder->config());
            mp4.muxer->tags() = media_remux::tag_keys(spec.tags);
            r->output.emplace<Mp4Output>(std::move(mp4));
            break;
        }
    }
    return r;
}

// The output thread of a render and the frames waiting for it. The calling
// thread pushes composed frames in order; the output thread writes them in
// that order and hands their canvases back for reuse. After a failure it
// writes nothing more until the step has collected the failure.
struct FramePipeline {
    std::mutex m;
    std::condition_variable cv;
    // A frame's composed picture, or the NV12 bytes it was converted to
    // for an encoder that takes them.
    struct Job {
        uint64_t f;
        image_codec::RgbaImage canvas;
        std::vector<uint8_t> nv12;
    };
    // The queue, the spares, `error`, `written`, `stopped` and `busy` are shared by the two
    // threads and are touched with `m` held once the thread runs.
    std::deque<Job> frames;
    // Canvases and NV12 buffers that have been written come back here, so that the composing
    // thread can reuse their memory for later frames.
    std::vector<image_codec::RgbaImage> spare;
    std::vector<std::vector<uint8_t>> spare_nv12;
    std::optional<std::string> error;
    uint64_t written = 0;  // the frame after the last one written
    // `busy` covers the job that has left `frames` but is still being written. Without it an empty
    // queue would look like finished work.
    bool stopped = false, busy = false;
    std::thread thread;

    explicit FramePipeline(Renderer& r) {
        // Started in the constructor's body, when the queue and flags that run() reads are already
        // initialised.
        thread = std::thread([this, &r] { run(r); });
    }
    // Tells the thread to stop and waits for it. Jobs still queued are worked off first, because
    // run() returns only when the queue is empty.
    ~FramePipeline() {
        {
            std::lock_guard<std::mutex> lock(m);
            stopped = true;
        }
        cv.notify_all();
        thread.join();
    }

    void run(Renderer& r) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return stopped || !frames.empty(); });
            // The wait ends for a stop or for a job, so an empty queue here means a stop was asked
            // for.
            if (frames.empty()) return;
            Job job = std::move(frames.front());
            frames.pop_front();
            // Read under the lock. After a failure, later jobs are taken out but not written,
            // which keeps a gap out of the file and still lets the waiting step see the queue
            // drain.
            const bool skip = error.has_value();
            busy = true;
            // Encoding and writing run without the lock, so the calling thread can compose and
            // queue the next frame meanwhile.
            lock.unlock();
            std::optional<std::string> failed;
            if (!skip) {
                try {
                    Status done = r.write_frame(job.f, job.canvas, true, job.nv12.empty() ? nullptr : &job.nv12);
                    if (!done) failed = done.take_error();
                } catch (const std::exception& e) {
                    failed = std::string("Timeline export: ") + e.what();
                } catch (...) {
                    failed = std::string("Timeline export: the frame's output failed");
                }
            }
            lock.lock();
            busy = false;
            if (failed) error = std::move(failed);
            else if (!skip) written = job.f + 1;
            // At most PIPELINE_FRAMES + 1 buffers of each sort are kept, which bounds the memory
            // held between steps. An empty canvas, as NV12 jobs carry, is not worth keeping.
            if (!job.canvas.pixels.empty() && spare.size() < PIPELINE_FRAMES + 1) spare.push_back(std::move(job.canvas));
            if (!job.nv12.empty() && spare_nv12.size() < PIPELINE_FRAMES + 1) spare_nv12.push_back(std::move(job.nv12));
            cv.notify_all();
        }
    }

    // Holding the lock: until `until` holds, parked and without the lock
    // (what it waits for stays true until the caller acts).
    template <class F>
    void wait(std::unique_lock<std::mutex>& lock, F until) {
        if (until()) return;
        // The caller's lock is given up first because the parked call locks the same mutex, and a
        // std::mutex held twice by one thread would deadlock.
        lock.unlock();
        gc::allocation::parked_call([&] {
            std::unique_lock<std::mutex> inner(m);
            cv.wait(inner, until);
        });
        lock.lock();
    }
};

// Defined here, where FramePipeline is a complete type; the header only declares it, and
// destroying the unique_ptr to it needs the full definition.
Renderer::Renderer() = default;
Renderer::~Renderer() = default;

Status Renderer::write_frame(uint64_t f, const image_codec::RgbaImage& canvas, bool picture,
                             const std::vector<uint8_t>* nv12) {
    // Frame f owns the samples from a up to b, and b is computed just as a is for frame f + 1, so
    // slices join without gap or overlap. At 25 fps and 44100 Hz frame 0 takes samples 0 to 1764,
    // which are values 0 to 3528 of the interleaved `pcm`.
    const uint64_t a = to_u64(double(f) / fps * sample_rate), b = to_u64(double(f + 1) / fps * sample_rate);
    // Cut to the mix, so a frame that starts past its end gets an empty slice and writes no audio.
    const size_t from = size_t(std::min<uint64_t>(2 * a, pcm.size())), to = size_t(std::min<uint64_t>(2 * b, pcm.size()));
    if (auto* m = std::get_if<Mp4Output>(&output)) {
        const uint64_t ts = to_u64(std::round(double(f) * 1000 / fps));
        if (m->video_encoder && picture) {
            auto packets =
                nv12 ? m->video_encoder->encode_nv12(*nv12, ts, f == 0) : m->video_encoder->encode(canvas, ts, f == 0);
            if (!packets) return packets.take_error();
            // One call may yield no packet or several, so the time comes from the packet's own
            // stamp and not from f. What the encoder still holds is collected in finish().
            for (const auto& p : *packets)
                TAVUN_TRY(m->muxer->write_video_us(p.data.data(), p.data.size(), grid_us(p.pts_ms, fps), p.key));
        }
        if (to > from && m->audio_encoder) {
            const std::vector<int16_t> slice(pcm.begin() + ptrdiff_t(from), pcm.begin() + ptrdiff_t(to));
            // Counts what goes into the encoder, per channel. finish() turns the total into the
            // playing time of the audio.
            m->audio_frames += slice.size() / std::max<uint16_t>(m->audio_encoder->channels(), 1);
            auto packets = m->audio_encoder->encode(slice, a * 1000 / sample_rate);
            if (!packets) return packets.take_error();
            for (const auto& p : *packets) TAVUN_TRY(m->muxer->write_aac(p.data.data(), p.data.size()));
        }
    } else if (auto* avi = std::get_if<AviWriter>(&output)) {
        auto jpeg = image_codec::jpeg_enc::encode_jpeg(canvas, avi->quality());
        if (!jpeg) return jpeg.take_error();
        TAVUN_TRY(avi->write_frame(*jpeg));
        if (to > from && avi->has_audio()) TAVUN_TRY(avi->write_audio(pcm.data() + from, to - from));
    }
    // A WAV output matches neither branch: its frames only advance the counter.
    return std::monostate{};
}

support::TextResult<uint64_t> Renderer::step(uint64_t n) {
    // A request for 0 frames counts as 1, and the end stops at total_frames. Once all frames are
    // done, a further step writes nothing and returns the same number.
    const uint64_t end = std::min(next_frame + std::max<uint64_t>(n, 1), total_frames);
    const bool pictures = std::holds_alternative<AviWriter>(output) ||
                          (std::holds_alternative<Mp4Output>(output) && std::get<Mp4Output>(output).video_encoder);
    // A single frame has nothing to overlap with and runs on this thread. It may use `output`
    // directly even if a pipeline exists, since an overlapped step returns only when the output
    // thread is idle.
    if (overlap && pictures && end > next_frame + 1) return step_overlapped(end);
    image_codec::RgbaImage canvas;
    while (next_frame < end) {
        const uint64_t f = next_frame;
        const double t = double(f) / fps;
        if (pictures) {
            canvas.width = width, canvas.height = height;
            // Refills the whole canvas with the background, so nothing of the previous frame shows
            // through; the memory is reused.
            canvas.pixels.assign(size_t{width} * height, background);
            for (VClip& c : clips) TAVUN_TRY(draw_clip(canvas, c, t));
        }
        TAVUN_TRY(write_frame(f, canvas, pictures));
        // Advanced only after the write succeeded, so after a failure next_frame names the frame
        // that failed.
        ++next_frame;
    }
    return next_frame;
}

support::TextResult<uint64_t> Renderer::step_overlapped(uint64_t end) {
    // Made by the first overlapped step and kept for the later ones, so a render starts one output
    // thread at most.
    if (!pipeline_) pipeline_ = std::make_unique<FramePipeline>(*this);
    FramePipeline& p = *pipeline_;
    // An encoder that takes NV12 gets it converted here, beside its
    // previous frame's encoding.
    std::optional<codec::YuvMatrix> matrix;
    // step() comes here for an MP4 only when it has a video encoder, so the pointer is set. An
    // empty matrix means the encoder takes the RGBA canvas itself.
    if (auto* m = std::get_if<Mp4Output>(&output)) matrix = m->video_encoder->nv12_matrix();
    // With NV12 the canvas never leaves this thread and goes from frame to frame in `kept`.
    // Otherwise it moves into the job and a spare one is fetched.
    image_codec::RgbaImage kept;
    std::unique_lock<std::mutex> lock(p.m);
    // Set up front, so that a step which fails before any write leaves next_frame where it was.
    p.written = next_frame;
    std::optional<std::string> failed;
    for (uint64_t f = next_frame; f < end && !p.error; ++f) {
        image_codec::RgbaImage canvas = std::move(kept);
        if (canvas.pixels.empty() && !p.spare.empty()) {
            canvas = std::move(p.spare.back());
            p.spare.pop_back();
        }
        FramePipeline::Job job{f, {}, {}};
        if (matrix && !p.spare_nv12.empty()) {
            job.nv12 = std::move(p.spare_nv12.back());
            p.spare_nv12.pop_back();
        }
        // Composing is done unlocked; holding the lock here would stop the output thread from
        // taking or finishing a job.
        lock.unlock();
        canvas.width = width, canvas.height = height;
        canvas.pixels.assign(size_t{width} * height, background);
        const double t = double(f) / fps;
        // A C++ exception here (memory) fails the step like a failed frame,
        // after the frames already handed on are written.
        try {
            for (VClip& c : clips) {
                auto drawn = draw_clip(canvas, c, t);
                if (!drawn) {
                    failed = drawn.take_error();
                    break;
                }
            }
            if (!failed && matrix) stream::rgba_to_nv12_into(canvas, *matrix, job.nv12);
        } catch (const std::exception& e) {
            failed = std::string("Timeline export: ") + e.what();
        }
        if (matrix) kept = std::move(canvas);
        else job.canvas = std::move(canvas);
        lock.lock();
        // The frame that failed to compose is not queued, but those before it still are, and the
        // wait below lets them be written.
        if (failed) break;
        // Holds the queue at PIPELINE_FRAMES waiting frames. An error ends the wait as well; the
        // job pushed after it is then skipped by run().
        p.wait(lock, [&] { return p.frames.size() < PIPELINE_FRAMES || p.error.has_value(); });
        p.frames.push_back(std::move(job));
        p.cv.notify_all();
    }
    // Every frame pushed is written (or dropped after a failure) before
    // the step returns.
    p.wait(lock, [&] { return p.frames.empty() && !p.busy; });
    next_frame = p.written;
    // A write error is reported ahead of a composing failure, because it belongs to an earlier
    // frame. Clearing it lets the output thread write again in a later step.
    if (p.error) {
        std::string e = std::move(*p.error);
        p.error.reset();
        return support::fail(std::move(e));
    }
    if (failed) return support::fail(std::move(*failed));
    return next_frame;
}

Status Renderer::finish() {
    if (auto* avi = std::get_if<AviWriter>(&output)) return avi->finish();
    if (auto* wav = std::get_if<WavOutput>(&output)) {
        auto bytes = wav_file(pcm, sample_rate);
        if (!bytes) return bytes.take_error();
        // The ".part" file is written and renamed over the output in the
        // folder the sandbox walked, so both name the place it judged.
        sandbox::Place at = sandbox::place(wav->path, sandbox::Access::Write, sandbox::Final::Entry);
        if (at.refused()) return support::fail(*at.refused());
        if (at.error()) return support::fail(wav->path + ": " + std::strerror(at.error()));
        int e = 0;
        const int fd = at.open_beside(".part", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) e = errno;
        else {
            e = support::write_all(fd, bytes->data(), bytes->size());
            // A failed close can be the first sign that data was not stored, so it counts unless
            // an earlier error is already held. EINTR is not taken as a failure.
            if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
        }
        // Renamed only after a complete write and close, so the output's name never refers to a
        // half-written file.
        if (e == 0 && at.rename_beside(".part") != 0) e = errno;
        // The cause is already kept in `e`, so removing the partial file cannot overwrite it
        // through errno.
        if (e != 0) {
            (void)at.unlink_beside(".part");
            return support::fail(wav->path + ": " + std::strerror(e));
        }
        return std::monostate{};
    }
    Mp4Output& m = std::get<Mp4Output>(output);
    if (m.video_encoder) {
        // The packets still held by the encoder must reach the muxer before its finish(), or the
        // last pictures would be missing.
        auto packets = m.video_encoder->flush();
        if (!packets) return packets.take_error();
        for (const auto& p : *packets)
            TAVUN_TRY(m.muxer->write_video_us(p.data.data(), p.data.size(), grid_us(p.pts_ms, fps), p.key));
    }
    if (m.audio_encoder) {
        auto packets = m.audio_encoder->flush();
        if (!packets) return packets.take_error();
        for (const auto& p : *packets) TAVUN_TRY(m.muxer->write_aac(p.data.data(), p.data.size()));
        // The configuration is passed again after the flush, replacing the one given when the
        // track was added.
        m.muxer->set_aac_config(m.audio_encoder->config());
        const uint32_t rate = std::max<uint32_t>(m.audio_encoder->sample_rate(), 1);
        // The length is in milliseconds and comes from the samples fed in, not from the packets:
        // 441000 samples at 44100 Hz give 10000.
        m.muxer->set_edit(false, m.audio_encoder->delay(), m.audio_frames * 1000 / rate);
    }
    return m.muxer->finish();
}

size_t open_render_count() { return registry().renders.size(); }

namespace {

void ask_sandbox(const std::string& path, sandbox::Access mode) {
    if (auto refused = sandbox::check_access(path, mode)) throw_runtime(*refused);
}

}  // namespace

Pval render_open_value(Pval output, Pval options) {
    auto spec = parse_timeline(options);
    if (!spec) throw_runtime(spec.error());
    const std::string path = text_arg(output);
    // Asks for the output and for both working files beside it, before the renderer opens or
    // creates anything.
    for (const char* suffix : {"", ".part", ".mdat.tmp"}) ask_sandbox(path + suffix, sandbox::Access::Write);
    for (const VSpec& v : spec->video)
        if (!v.text) ask_sandbox(v.path, sandbox::Access::Read);
    for (const AudioClip& a : spec->audio) ask_sandbox(a.path, sandbox::Access::Read);
    auto r = Renderer::open(path, spec.take());
    if (!r) throw_runtime(r.error());
    Registry& reg = registry();
    // Numbered only after a successful open, so a refused export uses up no handle.
    const int64_t handle = reg.next++;
    const uint64_t frames = (*r)->total_frames;
    reg.renders.emplace(handle, r.take());
    check_collector();
    TavunArray a = TavunArray::with_capacity(2);
    a.set(value::from_str("handle"), value::integer(handle));
    a.set(value::from_str("frames"), value::integer(int64_t(std::min<uint64_t>(frames, INT64_MAX))));
    return value::from_array(a);
}

Pval render_step_value(Pval handle, Pval count) {
    const int64_t h = value::to_int(handle);
    const int64_t n = value::is_nullish(count) ? 1 : value::to_int(count);
    Registry& reg = registry();
    auto it = reg.renders.find(h);
    if (it == reg.renders.end()) throw_runtime("Timeline export: unknown render handle");
    // Small and negative counts become 1 before the cast; -5 converted to unsigned would otherwise
    // ask for nearly all frames there are.
    auto done = it->second->step(n < 2 ? 1 : uint64_t(n));
    // A failed step ends the render: it is erased, and later steps with this handle throw. The
    // message is taken out first, as the throw must come after the erase.
    if (!done) {
        std::string message = done.take_error();
        reg.renders.erase(it);
        throw_runtime(message);
    }
    return value::integer(int64_t(std::min<uint64_t>(*done, INT64_MAX)));
}

Pval render_finish_value(Pval handle, Pval cancel) {
    const int64_t h = value::to_int(handle);
    Registry& reg = registry();
    auto it = reg.renders.find(h);
    // An unknown handle gives false here, where a step throws, so finishing the same render a
    // second time just returns false.
    if (it == reg.renders.end()) return value::boolean(false);
    // Taken out of the registry before any work, so the handle is gone whether finishing succeeds,
    // fails or is cancelled.
    std::unique_ptr<Renderer> r = std::move(it->second);
    reg.renders.erase(it);
    // Cancelling skips finish(); the renderer is destroyed on return, and the output is abandoned.
    if (!value::is_nullish(cancel) && value::is_truthy(cancel)) return value::boolean(true);
    Status s = r->finish();
    // The renderer and its open output are destroyed before a possible throw; the status holds the
    // error text on its own.
    r.reset();
    if (!s) throw_runtime(s.error());
    return value::boolean(true);
}

}  // namespace tavun::media_tools
