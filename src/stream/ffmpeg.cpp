// The FFmpeg codecs (see ffmpeg.h). Only functions are declared here, with
// prototypes of our own; the structures FFmpeg hands out are opaque except
// for a few fields of AVFrame, AVBufferRef, AVPacket and AVCodecParameters
// that no function reaches. Those fields sit at the start of their
// structures, which FFmpeg only extends at the end within a major version;
// their offsets are pinned to the majors opened here (the sonames), checked
// again against the version functions and against the defaults a fresh
// structure holds. Everything a codec context is told goes through the
// AVOptions API, but for the H.264 decoder's picture allocator and the
// pointer it finds its decoder by (the allocator is no option), written at
// pinned offsets where a fresh context holds libavcodec's own allocator and
// no pointer.
#include "stream/ffmpeg.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <atomic>
#include <string_view>

#include "mp4/mp4.h"
#include "stream/apple.h"
#include "stream/h264.h"
#include "support/processors.h"

namespace tavun::stream::ffmpeg {

namespace {

using support::fail;

// AVChannelLayout (libavutil 57.24 and later): public, its layout part of
// the API.
struct ChannelLayout {
    int order;
    int nb_channels;
    uint64_t mask;
    void* opaque;
};

// Field offsets: AVFrame and AVBufferRef of libavutil 57, AVPacket,
// AVCodecParameters and AVCodecContext of libavcodec 59. Of the context only
// the user's pointer and the picture allocator are reached, checked against
// a fresh context's (none, and avcodec_default_get_buffer2).
namespace frame_at {
constexpr size_t DATA = 0, LINESIZE = 64, EXTENDED_DATA = 96, WIDTH = 104, HEIGHT = 108, NB_SAMPLES = 112,
                 FORMAT = 116, PICT_TYPE = 124, SAR = 128, PTS = 136, PKT_DTS = 144, SAMPLE_RATE = 208, BUF = 224,
                 COLOR_RANGE = 320, COLOR_PRIMARIES = 324, COLOR_TRC = 328, COLORSPACE = 332, BEST_EFFORT = 344,
                 CH_LAYOUT = 448;
constexpr size_t BUFFERS = 8;  // AV_NUM_DATA_POINTERS: the entries of data, linesize and buf
}
namespace buffer_at {
constexpr size_t DATA = 8, SIZE = 16;
}
namespace context_at {
constexpr size_t OPAQUE = 48, GET_BUFFER2 = 408;
}
namespace packet_at {
constexpr size_t PTS = 8, DTS = 16, DATA = 24, SIZE = 32, FLAGS = 40;
}
namespace params_at {
constexpr size_t EXTRADATA = 16, EXTRADATA_SIZE = 24, FORMAT = 28;
}

constexpr int64_t NO_PTS = INT64_MIN;
constexpr int AVERROR_EAGAIN = -EAGAIN;
constexpr int AVERROR_ENOMEM = -ENOMEM;
constexpr int AVERROR_EOF = -0x20464F45;  // FFERRTAG('E','O','F',' ')
constexpr int SEARCH_CHILDREN = 1;        // AV_OPT_SEARCH_CHILDREN
constexpr int SWS_BICUBIC = 4;
constexpr int LOG_ERROR = 16;
constexpr int PICTURE_I = 1;  // AV_PICTURE_TYPE_I
constexpr int PACKET_KEY = 1;  // AV_PKT_FLAG_KEY
// AV_INPUT_BUFFER_PADDING_SIZE: the zeroed bytes every buffer handed to a
// decoder carries past its end (the bitstream readers read ahead).
constexpr size_t INPUT_PADDING = 64;
// The largest picture a decoder is let allocate (max_pixels).
constexpr int64_t MAX_PIXELS = int64_t{1} << 28;

std::atomic<int> g_decoder_threads{0};
std::atomic<uint64_t> g_picture_memory{PICTURE_MEMORY};
constexpr int RANGE_FULL = 2;  // AVCOL_RANGE_JPEG
constexpr int UNSPECIFIED = 2;  // AVCOL_PRI_, AVCOL_TRC_, AVCOL_SPC_UNSPECIFIED

template <class T>
T& field(void* object, size_t offset) {
    return *reinterpret_cast<T*>(static_cast<uint8_t*>(object) + offset);
}

struct Api {
    // libavutil
    unsigned (*avutil_version)();
    int (*av_opt_set)(void*, const char*, const char*, int);
    int (*av_opt_set_int)(void*, const char*, int64_t, int);
    int (*av_opt_get_int)(void*, const char*, int, int64_t*);
    int (*av_opt_set_chlayout)(void*, const char*, const ChannelLayout*, int);
    void (*av_channel_layout_default)(ChannelLayout*, int);
    int (*av_channel_layout_copy)(ChannelLayout*, const ChannelLayout*);
    void (*av_channel_layout_uninit)(ChannelLayout*);
    void* (*av_frame_alloc)();
    void (*av_frame_free)(void**);
    void (*av_frame_unref)(void*);
    void* (*av_buffer_create)(uint8_t*, size_t, void (*)(void*, uint8_t*), void*, int);
    int (*av_frame_get_buffer)(void*, int);
    int (*av_frame_make_writable)(void*);
    int (*av_get_pix_fmt)(const char*);
    int (*av_get_sample_fmt)(const char*);
    void* (*av_mallocz)(size_t);
    int (*av_strerror)(int, char*, size_t);
    void (*av_log_set_level)(int);
    // libavcodec
    unsigned (*avcodec_version)();
    const void* (*avcodec_find_encoder_by_name)(const char*);
    const void* (*avcodec_find_decoder_by_name)(const char*);
    void* (*avcodec_alloc_context3)(const void*);
    void (*avcodec_free_context)(void**);
    int (*avcodec_open2)(void*, const void*, void**);
    int (*avcodec_send_frame)(void*, const void*);
    int (*avcodec_receive_packet)(void*, void*);
    int (*avcodec_send_packet)(void*, const void*);
    int (*avcodec_receive_frame)(void*, void*);
    void (*avcodec_flush_buffers)(void*);
    int (*avcodec_default_get_buffer2)(void*, void*, int);
    void* (*av_packet_alloc)();
    void (*av_packet_free)(void**);
    void (*av_packet_unref)(void*);
    int (*av_new_packet)(void*, int);
    void* (*avcodec_parameters_alloc)();
    void (*avcodec_parameters_free)(void**);
    int (*avcodec_parameters_from_context)(void*, const void*);
    int (*avcodec_parameters_to_context)(void*, const void*);
    // libswscale
    unsigned (*swscale_version)();
    void* (*sws_getCachedContext)(void*, int, int, int, int, int, int, int, void*, void*, const double*);
    int (*sws_scale)(void*, const uint8_t* const*, const int*, int, int, uint8_t* const*, const int*);
    void (*sws_freeContext)(void*);
    int (*sws_setColorspaceDetails)(void*, const int*, int, const int*, int, int, int, int);
    const int* (*sws_getCoefficients)(int);
    // Formats by name.
    int nv12 = -1, bgra = -1, fltp = -1, flt = -1, s16 = -1, s16p = -1;
    // The 8-bit planar YUV formats with their chroma subsampling (log2) and
    // whether they are the full-range ("JPEG") variants.
    struct Planar {
        int format;
        unsigned shift_x, shift_y;
        bool full;
    };
    Planar planar[6] = {};
};

constexpr const char* AVUTIL = "libavutil.so.57";
constexpr const char* AVCODEC = "libavcodec.so.59";
constexpr const char* SWSCALE = "libswscale.so.6";

// The checks that pin the offsets above: the version majors (and the minor
// that brought AVFrame's channel layout), then the defaults of a fresh
// frame and packet read at those offsets.
std::string check(const Api& a) {
    const unsigned util = a.avutil_version(), codec = a.avcodec_version(), scale = a.swscale_version();
    if (util >> 16 != 57 || (util >> 8 & 0xFF) < 24) return std::string(AVUTIL) + " is an unsupported version";
    if (codec >> 16 != 59) return std::string(AVCODEC) + " is an unsupported version";
    if (scale >> 16 != 6) return std::string(SWSCALE) + " is an unsupported version";
    void* f = a.av_frame_alloc();
    if (!f) return "av_frame_alloc failed";
    const bool frame_ok = field<int>(f, frame_at::FORMAT) == -1 && field<int64_t>(f, frame_at::PTS) == NO_PTS &&
                          field<int64_t>(f, frame_at::PKT_DTS) == NO_PTS && field<int>(f, frame_at::SAR + 4) == 1 &&
                          field<int64_t>(f, frame_at::BEST_EFFORT) == NO_PTS && field<int>(f, frame_at::WIDTH) == 0 &&
                          field<int>(f, frame_at::COLOR_RANGE) == 0 &&
                          field<int>(f, frame_at::COLOR_PRIMARIES) == UNSPECIFIED &&
                          field<int>(f, frame_at::COLOR_TRC) == UNSPECIFIED &&
                          field<int>(f, frame_at::COLORSPACE) == UNSPECIFIED;
    a.av_frame_free(&f);
    void* p = a.av_packet_alloc();
    if (!p) return "av_packet_alloc failed";
    const bool packet_ok = a.av_new_packet(p, 17) == 0 && field<int>(p, packet_at::SIZE) == 17 &&
                           field<uint8_t*>(p, packet_at::DATA) != nullptr && field<int64_t>(p, packet_at::PTS) == NO_PTS &&
                           field<int64_t>(p, packet_at::DTS) == NO_PTS;
    a.av_packet_free(&p);
    if (!frame_ok || !packet_ok) return "FFmpeg's frame or packet layout is not the one this build knows";
    return {};
}

struct Loaded {
    Api api{};
    std::string error;  // empty when loaded
};

const Loaded& loaded() {
    static const Loaded* l = [] {
        auto* out = new Loaded;  // kept for the process, like the libraries
        Api& a = out->api;
        void* util = dlopen(AVUTIL, RTLD_NOW | RTLD_LOCAL);
        void* codec = util ? dlopen(AVCODEC, RTLD_NOW | RTLD_LOCAL) : nullptr;
        void* scale = codec ? dlopen(SWSCALE, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!util || !codec || !scale) {
            out->error = std::string(!util ? AVUTIL : !codec ? AVCODEC : SWSCALE) + " is not available";
            return out;
        }
        bool ok = true;
        auto bind = [&](auto& slot, void* lib, const char* lib_name, const char* name) {
            void* f = dlsym(lib, name);
            if (!f && ok) {
                out->error = std::string(lib_name) + " lacks " + name;
                ok = false;
            }
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
        };
#define U(n) bind(a.n, util, AVUTIL, #n)
#define C(n) bind(a.n, codec, AVCODEC, #n)
#define S(n) bind(a.n, scale, SWSCALE, #n)
        U(avutil_version); U(av_opt_set); U(av_opt_set_int); U(av_opt_get_int); U(av_opt_set_chlayout);
        U(av_channel_layout_default); U(av_channel_layout_copy); U(av_channel_layout_uninit); U(av_frame_alloc);
        U(av_frame_free); U(av_frame_get_buffer); U(av_frame_make_writable); U(av_get_pix_fmt); U(av_get_sample_fmt);
        U(av_mallocz); U(av_strerror); U(av_log_set_level); U(av_frame_unref); U(av_buffer_create);
        C(avcodec_version); C(avcodec_find_encoder_by_name); C(avcodec_find_decoder_by_name);
        C(avcodec_alloc_context3); C(avcodec_free_context); C(avcodec_open2); C(avcodec_send_frame);
        C(avcodec_receive_packet); C(avcodec_send_packet); C(avcodec_receive_frame); C(avcodec_flush_buffers);
        C(avcodec_default_get_buffer2);
        C(av_packet_alloc); C(av_packet_free); C(av_packet_unref); C(av_new_packet); C(avcodec_parameters_alloc);
        C(avcodec_parameters_free); C(avcodec_parameters_from_context); C(avcodec_parameters_to_context);
        S(swscale_version); S(sws_getCachedContext); S(sws_scale); S(sws_freeContext); S(sws_setColorspaceDetails);
        S(sws_getCoefficients);
#undef U
#undef C
#undef S
        if (!ok) return out;
        out->error = check(a);
        if (!out->error.empty()) return out;
        a.nv12 = a.av_get_pix_fmt("nv12");
        a.bgra = a.av_get_pix_fmt("bgra");
        a.fltp = a.av_get_sample_fmt("fltp");
        a.flt = a.av_get_sample_fmt("flt");
        a.s16 = a.av_get_sample_fmt("s16");
        a.s16p = a.av_get_sample_fmt("s16p");
        const std::pair<const char*, Api::Planar> planar[6] = {
            {"yuv420p", {0, 1, 1, false}}, {"yuvj420p", {0, 1, 1, true}}, {"yuv422p", {0, 1, 0, false}},
            {"yuvj422p", {0, 1, 0, true}}, {"yuv444p", {0, 0, 0, false}}, {"yuvj444p", {0, 0, 0, true}}};
        bool formats = true;
        for (size_t i = 0; i < 6; ++i) {
            a.planar[i] = planar[i].second;
            a.planar[i].format = a.av_get_pix_fmt(planar[i].first);
            formats = formats && a.planar[i].format >= 0;
        }
        if (!formats || a.nv12 < 0 || a.bgra < 0 || a.fltp < 0 || a.flt < 0 || a.s16 < 0 || a.s16p < 0)
            out->error = std::string(AVUTIL) + " does not know the pixel and sample formats used here";
        // The libraries' own log goes to the standard error; only errors.
        a.av_log_set_level(LOG_ERROR);
        return out;
    }();
    return *l;
}

support::TextResult<const Api*> api(const char* prefix) {
    const Loaded& l = loaded();
    if (!l.error.empty()) return fail(prefix + l.error);
    return &l.api;
}

std::string err_text(const Api& a, int code) {
    char buf[128] = {};
    if (a.av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

// Owners of FFmpeg objects.
struct Context {
    const Api* a;
    void* p = nullptr;
    ~Context() {
        if (p) a->avcodec_free_context(&p);
    }
};
struct Frame {
    const Api* a;
    void* p;
    explicit Frame(const Api* api) : a(api), p(api->av_frame_alloc()) {}
    ~Frame() {
        if (p) a->av_frame_free(&p);
    }
};
struct Packet {
    const Api* a;
    void* p;
    explicit Packet(const Api* api) : a(api), p(api->av_packet_alloc()) {}
    ~Packet() {
        if (p) a->av_packet_free(&p);
    }
};

// A codec context for the named codec with the options applied, or the
// error text behind `prefix`.
support::TextResult<std::unique_ptr<Context>> open_context(const Api& a, const char* prefix, const char* codec_name,
                                                           bool encoder, auto&& configure) {
    const void* codec = encoder ? a.avcodec_find_encoder_by_name(codec_name) : a.avcodec_find_decoder_by_name(codec_name);
    if (!codec)
        return fail(std::string(prefix) + AVCODEC + " has no " + codec_name + (encoder ? " encoder" : " decoder"));
    auto ctx = std::make_unique<Context>(Context{&a});
    ctx->p = a.avcodec_alloc_context3(codec);
    if (!ctx->p) return fail(std::string(prefix) + "avcodec_alloc_context3 failed");
    if (std::string why = configure(ctx->p); !why.empty()) return fail(prefix + why);
    const int opened = a.avcodec_open2(ctx->p, codec, nullptr);
    if (opened < 0) return fail(std::string(prefix) + codec_name + " refused its settings (" + err_text(a, opened) + ")");
    return ctx;
}

// The option set, or the text naming it.
std::string set(const Api& a, void* ctx, const char* name, const std::string& value) {
    const int r = a.av_opt_set(ctx, name, value.c_str(), SEARCH_CHILDREN);
    return r < 0 ? std::string("option ") + name + "=" + value + " refused (" + err_text(a, r) + ")" : std::string();
}

// Writes the fields of the context that no option reaches (the sample
// format, the decoder configuration) through a parameters record: copied
// from the context, changed, copied back.
std::string patch_parameters(const Api& a, void* ctx, int format, const std::vector<uint8_t>* extradata) {
    void* par = a.avcodec_parameters_alloc();
    if (!par) return "avcodec_parameters_alloc failed";
    std::string why;
    if (a.avcodec_parameters_from_context(par, ctx) < 0) why = "avcodec_parameters_from_context failed";
    if (why.empty() && format >= 0) field<int>(par, params_at::FORMAT) = format;
    if (why.empty() && extradata && !extradata->empty()) {
        // The record owns its configuration and frees it with itself.
        auto* bytes = static_cast<uint8_t*>(a.av_mallocz(extradata->size() + INPUT_PADDING));
        if (!bytes) why = "av_mallocz failed";
        else {
            std::memcpy(bytes, extradata->data(), extradata->size());
            // A record copied from a fresh context holds no configuration.
            field<uint8_t*>(par, params_at::EXTRADATA) = bytes;
            field<int>(par, params_at::EXTRADATA_SIZE) = static_cast<int>(extradata->size());
        }
    }
    if (why.empty() && a.avcodec_parameters_to_context(ctx, par) < 0) why = "avcodec_parameters_to_context failed";
    a.avcodec_parameters_free(&par);
    return why;
}

// Access units with 4-byte start codes throughout.
std::vector<uint8_t> long_start_codes(const uint8_t* data, size_t len) {
    std::vector<uint8_t> out;
    out.reserve(len + 16);
    for (std::string_view unit : h264::nal_units(std::string_view(reinterpret_cast<const char*>(data), len))) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// ---- H.264 encoder ----

class FfH264 final : public VideoEncoder {
public:
    FfH264(const Api& a, std::unique_ptr<Context> ctx, const VideoSettings& s)
        : a_(a), ctx_(std::move(ctx)), s_(s), frame_(&a) {}

    support::TextResult<std::vector<VideoPacket>> encode(const image_codec::RgbaImage& picture, uint64_t pts_ms,
                                                         bool force_key) override {
        if (picture.width != s_.width || picture.height != s_.height)
            return fail("H.264 encoder: a " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                        " picture for a " + std::to_string(s_.width) + "x" + std::to_string(s_.height) + " encoder");
        return encode_nv12(rgba_to_nv12(picture, codec::default_matrix(s_.width, s_.height)), pts_ms, force_key);
    }
    std::optional<codec::YuvMatrix> nv12_matrix() const override { return codec::default_matrix(s_.width, s_.height); }
    support::TextResult<std::vector<VideoPacket>> encode_nv12(const std::vector<uint8_t>& nv12, uint64_t pts_ms,
                                                              bool force_key) override {
        if (nv12.size() != size_t{s_.width} * s_.height * 3 / 2)
            return fail("H.264 encoder: " + std::to_string(nv12.size()) + " bytes of NV12 for a " +
                        std::to_string(s_.width) + "x" + std::to_string(s_.height) + " encoder");
        // One picture buffer for the encoder's life: a fresh one per picture
        // cost the system's page faults of 3 MiB at 1080p each time. The
        // encoder has let go of the last picture when its call returned, so
        // making it writable copies nothing.
        Frame& f = frame_;
        if (!f.p) return fail("H.264 encoder: av_frame_alloc failed");
        if (!buffered_) {
            field<int>(f.p, frame_at::WIDTH) = static_cast<int>(s_.width);
            field<int>(f.p, frame_at::HEIGHT) = static_cast<int>(s_.height);
            field<int>(f.p, frame_at::FORMAT) = a_.nv12;
            if (int r = a_.av_frame_get_buffer(f.p, 0); r < 0) return fail("H.264 encoder: " + err_text(a_, r));
            buffered_ = true;
        } else if (int r = a_.av_frame_make_writable(f.p); r < 0) {
            return fail("H.264 encoder: " + err_text(a_, r));
        }
        uint8_t** planes = &field<uint8_t*>(f.p, frame_at::DATA);
        int* strides = &field<int>(f.p, frame_at::LINESIZE);
        const size_t w = s_.width, h = s_.height;
        for (size_t y = 0; y < h; ++y) std::memcpy(planes[0] + y * size_t(strides[0]), nv12.data() + y * w, w);
        for (size_t y = 0; y < h / 2; ++y)
            std::memcpy(planes[1] + y * size_t(strides[1]), nv12.data() + w * h + y * w, w);
        // Frames are counted in the time base 1/fps, so that the rate
        // control sees the real frame rate; the stamps given come back
        // through the count.
        const int64_t n = next_++;
        field<int64_t>(f.p, frame_at::PTS) = n;
        field<int>(f.p, frame_at::PICT_TYPE) = force_key ? PICTURE_I : 0;
        stamps_[n] = pts_ms;
        if (int r = a_.avcodec_send_frame(ctx_->p, f.p); r < 0) return fail("H.264 encoder: " + err_text(a_, r));
        return drain();
    }
    std::string name() const override { return "libx264-h264"; }
    support::TextResult<std::vector<VideoPacket>> flush() override {
        if (flushed_) return std::vector<VideoPacket>{};
        flushed_ = true;
        if (int r = a_.avcodec_send_frame(ctx_->p, nullptr); r < 0) return fail("H.264 encoder: " + err_text(a_, r));
        return drain();
    }

private:
    support::TextResult<std::vector<VideoPacket>> drain() {
        std::vector<VideoPacket> out;
        Packet p(&a_);
        if (!p.p) return fail("H.264 encoder: av_packet_alloc failed");
        for (;;) {
            const int r = a_.avcodec_receive_packet(ctx_->p, p.p);
            if (r == AVERROR_EAGAIN || r == AVERROR_EOF) break;
            if (r < 0) return fail("H.264 encoder: " + err_text(a_, r));
            const int64_t n = field<int64_t>(p.p, packet_at::PTS);
            auto stamp = stamps_.find(n);
            VideoPacket v;
            v.data = long_start_codes(field<uint8_t*>(p.p, packet_at::DATA),
                                      static_cast<size_t>(std::max(field<int>(p.p, packet_at::SIZE), 0)));
            v.pts_ms = stamp == stamps_.end() ? 0 : stamp->second;
            v.key = (field<int>(p.p, packet_at::FLAGS) & PACKET_KEY) != 0;
            if (stamp != stamps_.end()) stamps_.erase(stamps_.begin(), std::next(stamp));
            a_.av_packet_unref(p.p);
            if (!v.data.empty()) out.push_back(std::move(v));
        }
        return out;
    }

    const Api& a_;
    std::unique_ptr<Context> ctx_;
    VideoSettings s_;
    int64_t next_ = 0;
    std::map<int64_t, uint64_t> stamps_;
    bool flushed_ = false;
    Frame frame_;
    bool buffered_ = false;
};

// ---- AAC encoder ----

class FfAac final : public AudioEncoder {
public:
    FfAac(const Api& a, std::unique_ptr<Context> ctx, uint32_t rate, uint16_t channels)
        : a_(a), ctx_(std::move(ctx)), rate_(rate), channels_(channels) {
        a_.av_channel_layout_default(&layout_, channels);
    }
    ~FfAac() override { a_.av_channel_layout_uninit(&layout_); }

    support::TextResult<std::vector<AudioPacket>> encode(const std::vector<int16_t>& pcm, uint64_t pts_ms) override {
        if (!started_) {
            started_ = true;
            first_pts_ = pts_ms;
        }
        pending_.insert(pending_.end(), pcm.begin(), pcm.end());
        std::vector<AudioPacket> out;
        const size_t chunk = size_t{channels_} * 1024;
        size_t at = 0;
        std::string error;
        while (error.empty() && pending_.size() - at >= chunk) {
            error = send(pending_.data() + at, 1024);
            at += chunk;
            if (error.empty()) error = drain(out);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        if (!error.empty()) return fail(error);
        return out;
    }
    uint8_t codec_kind() const override { return uint8_t(AudioCodec::Aac); }
    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }
    std::vector<uint8_t> config() const override { return aac_config(rate_, channels_); }
    // The pending samples completed with silence, then the encoder drained.
    support::TextResult<std::vector<AudioPacket>> flush() override {
        if (!started_ || flushed_) return std::vector<AudioPacket>{};
        std::vector<AudioPacket> out;
        const size_t chunk = size_t{channels_} * 1024;
        if (!pending_.empty()) {
            auto done = encode(std::vector<int16_t>(chunk - pending_.size() % chunk, 0), 0);
            if (!done) return fail(done.error());
            out = std::move(*done);
        }
        flushed_ = true;
        if (int r = a_.avcodec_send_frame(ctx_->p, nullptr); r < 0) return fail("AAC encoder: " + err_text(a_, r));
        if (std::string e = drain(out); !e.empty()) return fail(e);
        return out;
    }
    uint32_t delay() const override { return AAC_PRIMING; }

private:
    std::string send(const int16_t* samples, int frames) {
        if (flushed_) return "AAC encoder: the encoder was flushed";
        Frame f(&a_);
        if (!f.p) return "AAC encoder: av_frame_alloc failed";
        field<int>(f.p, frame_at::NB_SAMPLES) = frames;
        field<int>(f.p, frame_at::FORMAT) = a_.fltp;
        field<int>(f.p, frame_at::SAMPLE_RATE) = static_cast<int>(rate_);
        if (a_.av_channel_layout_copy(&field<ChannelLayout>(f.p, frame_at::CH_LAYOUT), &layout_) < 0)
            return "AAC encoder: av_channel_layout_copy failed";
        if (int r = a_.av_frame_get_buffer(f.p, 0); r < 0) return "AAC encoder: " + err_text(a_, r);
        uint8_t** planes = field<uint8_t**>(f.p, frame_at::EXTENDED_DATA);
        for (uint16_t c = 0; c < channels_; ++c) {
            auto* plane = reinterpret_cast<float*>(planes[c]);
            for (int i = 0; i < frames; ++i) plane[i] = samples[size_t(i) * channels_ + c] / 32768.0f;
        }
        field<int64_t>(f.p, frame_at::PTS) = sent_;
        sent_ += frames;
        if (int r = a_.avcodec_send_frame(ctx_->p, f.p); r < 0) return "AAC encoder: " + err_text(a_, r);
        return {};
    }
    std::string drain(std::vector<AudioPacket>& out) {
        Packet p(&a_);
        if (!p.p) return "AAC encoder: av_packet_alloc failed";
        for (;;) {
            const int r = a_.avcodec_receive_packet(ctx_->p, p.p);
            if (r == AVERROR_EAGAIN || r == AVERROR_EOF) return {};
            if (r < 0) return "AAC encoder: " + err_text(a_, r);
            const auto* data = field<uint8_t*>(p.p, packet_at::DATA);
            const int size = field<int>(p.p, packet_at::SIZE);
            if (size > 0) {
                out.push_back(AudioPacket{std::vector<uint8_t>(data, data + size), apple::aac_packet_time(first_pts_, made_, rate_)});
                ++made_;
            }
            a_.av_packet_unref(p.p);
        }
    }

    const Api& a_;
    std::unique_ptr<Context> ctx_;
    uint32_t rate_;
    uint16_t channels_;
    ChannelLayout layout_{};
    bool started_ = false, flushed_ = false;
    uint64_t first_pts_ = 0, made_ = 0;
    int64_t sent_ = 0;
    std::vector<int16_t> pending_;
};

// ---- decoders ----

// An SPS (with its NAL header byte) as libavcodec reads it, for the checks
// that hold it before libavcodec sees it: libavcodec reads the High
// profiles' fields ahead of the picture size (chroma format, bit depths,
// scaling lists) for profile 144 too, and not for profiles 134, 135 and 139,
// where mp4::sps_layout does the reverse. The copy's profile byte is one
// both read alike (100, 66), so that mp4::sps_layout finds the size
// libavcodec will.
std::string libavcodec_reading(std::string_view sps) {
    std::string out(sps);
    if (out.size() >= 2) {
        const uint8_t profile = uint8_t(out[1]);
        if (profile == 144) out[1] = char(100);
        else if (profile == 134 || profile == 135 || profile == 139) out[1] = char(66);
    }
    return out;
}

// Whether libavcodec reads the SPS as far as its picture size.
bool reads_to_its_size(std::string_view sps) {
    const std::string r = libavcodec_reading(sps);
    return mp4::sps_layout(reinterpret_cast<const uint8_t*>(r.data()), r.size()).has_value();
}

// The picture buffers one H.264 decoder holds, counted as libavcodec asks
// for them: its allocator (get_buffer2) goes through `counted_picture`,
// which takes a picture from libavcodec's own allocator and tags it with a
// buffer of no bytes whose release, when the last reference to the picture
// goes, gives its bytes back. That counts every picture wherever libavcodec
// keeps it (reference and reorder lists, pictures of an older size kept for
// output across a size change, the one being decoded), whatever parameter
// set opened it. A picture that would take the count past the limit is
// refused. libavcodec's pools keep a picture's buffers for the next one of
// its size, never more than the pictures of that size held at once, and
// drop them when the size changes: what the buffers hold stays within the
// limit, plus the one refused picture the pool keeps.
struct PictureMemory {
    const Api* a;
    uint64_t limit;
    std::atomic<uint64_t> held{0};
    // Since the decoder last looked: the size of the last picture refused
    // for the limit (0 x 0: none), and whether a picture's buffers were not
    // where the offsets above place them (it is refused too).
    // Frame threads allocate their pictures on their own threads.
    std::atomic<int> refused_w{0}, refused_h{0};
    std::atomic<bool> misplaced{false};
};

struct PictureTag {
    PictureMemory* memory;
    uint64_t bytes;
};

void release_picture(void* opaque, uint8_t*) {
    auto* tag = static_cast<PictureTag*>(opaque);
    tag->memory->held.fetch_sub(tag->bytes);
    delete tag;
}

int counted_picture(void* ctx, void* frame, int flags) {
    auto* m = static_cast<PictureMemory*>(field<void*>(ctx, context_at::OPAQUE));
    const Api& a = *m->a;
    const int r = a.avcodec_default_get_buffer2(ctx, frame, flags);
    if (r < 0) return r;
    void** bufs = &field<void*>(frame, frame_at::BUF);
    uint64_t bytes = 0;
    size_t free_slot = frame_at::BUFFERS;
    for (size_t i = 0; i < frame_at::BUFFERS; ++i) {
        if (bufs[i]) bytes += field<size_t>(bufs[i], buffer_at::SIZE);
        else if (free_slot == frame_at::BUFFERS) free_slot = i;
    }
    // The first plane lies in the first buffer (the offsets read right).
    const uint8_t* plane = field<uint8_t*>(frame, frame_at::DATA);
    const uint8_t* first = bufs[0] ? field<uint8_t*>(bufs[0], buffer_at::DATA) : nullptr;
    const bool placed = first && plane >= first && plane < first + field<size_t>(bufs[0], buffer_at::SIZE);
    const bool within = m->held.load() + bytes <= m->limit;
    // Called from libavcodec: nothing may throw through it.
    PictureTag* tag = nullptr;
    void* ref = nullptr;
    if (placed && free_slot < frame_at::BUFFERS && within) {
        tag = new (std::nothrow) PictureTag{m, bytes};
        if (tag) ref = a.av_buffer_create(reinterpret_cast<uint8_t*>(tag), 0, release_picture, tag, 0);
    }
    if (!ref) {
        delete tag;
        if (!placed || free_slot == frame_at::BUFFERS) m->misplaced = true;
        else if (!within)
            m->refused_w = std::max(field<int>(frame, frame_at::WIDTH), 1),
            m->refused_h = std::max(field<int>(frame, frame_at::HEIGHT), 1);
        a.av_frame_unref(frame);
        return AVERROR_ENOMEM;
    }
    m->held.fetch_add(bytes);
    bufs[free_slot] = ref;
    return 0;
}

class FfH264Decoder final : public codec::VideoDecoder {
public:
    // `ctx` has been checked to hold libavcodec's own allocator.
    FfH264Decoder(const Api& a, std::unique_ptr<Context> ctx, std::vector<uint8_t> headers, uint64_t picture_memory,
                  uint32_t extra_pictures)
        : a_(a), memory_{&a, picture_memory}, ctx_(std::move(ctx)), headers_(std::move(headers)),
          extra_pictures_(extra_pictures) {
        field<void*>(ctx_->p, context_at::OPAQUE) = &memory_;
        field<int (*)(void*, void*, int)>(ctx_->p, context_at::GET_BUFFER2) = counted_picture;
    }
    ~FfH264Decoder() override {
        if (sws_) a_.sws_freeContext(sws_);
    }

    support::TextResult<std::vector<codec::Picture>> decode(const uint8_t* data, size_t len, int64_t pts_us) override {
        // A parameter set in band is held to the picture budget before the
        // decoder sees it, as the opening one was. One cut short before its
        // picture size is left out: libavcodec takes such a set on a last
        // try, reading its size from the bytes that follow it in the packet
        // (the next units), so no budget holds for the pictures it opens.
        bool cut = false;
        for (std::string_view u : h264::nal_units(std::string_view(reinterpret_cast<const char*>(data), len)))
            if (h264::nal_type(u) == 7) {
                if (std::string why = h264::picture_budget(libavcodec_reading(u), extra_pictures_); !why.empty())
                    return fail(why);
                cut = cut || !reads_to_its_size(u);
            }
        std::vector<uint8_t> unit;
        if (!headers_sent_) {
            // The parameter sets go in band before the first access unit.
            unit = headers_;
            headers_sent_ = true;
        }
        if (!cut) unit.insert(unit.end(), data, data + len);
        else
            for (std::string_view u : h264::nal_units(std::string_view(reinterpret_cast<const char*>(data), len)))
                if (h264::nal_type(u) != 7 || reads_to_its_size(u)) {
                    unit.insert(unit.end(), {0, 0, 0, 1});
                    unit.insert(unit.end(), u.begin(), u.end());
                }
        if (len == 0 || unit.empty()) return std::vector<codec::Picture>{};
        Packet p(&a_);
        if (!p.p || a_.av_new_packet(p.p, static_cast<int>(unit.size())) < 0)
            return fail("H.264 decoder: av_new_packet failed");
        std::memcpy(field<uint8_t*>(p.p, packet_at::DATA), unit.data(), unit.size());
        field<int64_t>(p.p, packet_at::PTS) = pts_us;
        memory_.refused_w = memory_.refused_h = 0, memory_.misplaced = false;
        const int r = a_.avcodec_send_packet(ctx_->p, p.p);
        std::vector<codec::Picture> out;
        std::string error = drain(out);
        if (memory_.misplaced) return fail("H.264 decoder: FFmpeg's frame layout is not the one this build knows");
        if (memory_.refused_w)
            return fail("H.264 decoder: a " + std::to_string(memory_.refused_w) + "x" +
                        std::to_string(memory_.refused_h) + " picture would take the pictures held past " +
                        std::to_string(memory_.limit >> 20) + " MiB");
        if (r < 0 && r != AVERROR_EAGAIN) return fail("H.264 decoder: " + err_text(a_, r));
        if (!error.empty()) return fail(error);
        return sorted(std::move(out));
    }
    support::TextResult<std::vector<codec::Picture>> flush() override {
        std::vector<codec::Picture> out;
        const int r = a_.avcodec_send_packet(ctx_->p, nullptr);
        std::string error = r < 0 && r != AVERROR_EOF ? "H.264 decoder: " + err_text(a_, r) : drain(out);
        a_.avcodec_flush_buffers(ctx_->p);  // ready for more after the end
        if (!error.empty()) return fail(error);
        return sorted(std::move(out));
    }
    std::string name() const override { return "libavcodec-h264"; }
    void skip_picture(int64_t pts_us) override {
        // Bounded: a caller that never gets a picture back (its sample did
        // not decode) cannot grow the set past a decoder's reorder window.
        if (skipped_.size() >= 64) skipped_.erase(skipped_.begin());
        skipped_.insert(pts_us);
    }

private:
    static std::vector<codec::Picture> sorted(std::vector<codec::Picture> v) {
        std::stable_sort(v.begin(), v.end(), [](const codec::Picture& x, const codec::Picture& y) { return x.pts < y.pts; });
        return v;
    }
    std::string drain(std::vector<codec::Picture>& out) {
        Frame f(&a_);
        if (!f.p) return "H.264 decoder: av_frame_alloc failed";
        for (;;) {
            const int r = a_.avcodec_receive_frame(ctx_->p, f.p);
            if (r == AVERROR_EAGAIN || r == AVERROR_EOF) return {};
            if (r < 0) return "H.264 decoder: " + err_text(a_, r);
            const int w = field<int>(f.p, frame_at::WIDTH), h = field<int>(f.p, frame_at::HEIGHT);
            const int format = field<int>(f.p, frame_at::FORMAT);
            if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > (1u << 28))
                return "H.264 decoder: unsupported picture size " + std::to_string(w) + "x" + std::to_string(h);
            int64_t pts = field<int64_t>(f.p, frame_at::PTS);
            if (pts == NO_PTS) pts = field<int64_t>(f.p, frame_at::BEST_EFFORT);
            if (pts == NO_PTS) pts = 0;
            if (auto skip = skipped_.find(pts); skip != skipped_.end()) {
                skipped_.erase(skip);
                out.push_back(codec::Picture{image_codec::RgbaImage{}, pts});
                continue;
            }
            image_codec::RgbaImage img = to_rgba(f.p, w, h, format);
            if (img.pixels.empty()) return "H.264 decoder: no conversion from pixel format " + std::to_string(format);
            out.push_back(codec::Picture{std::move(img), pts});
        }
    }

    // The picture in RGB with the colour its frame states (codec's rule for
    // the matrix, untagged pictures by their size, and the range), converted
    // by swscale: its vector code does codec's integer conversion's work in a
    // fraction of the time. Empty when there is no conversion.
    image_codec::RgbaImage to_rgba(void* f, int w, int h, int format) {
        bool full_range = field<int>(f, frame_at::COLOR_RANGE) == RANGE_FULL;
        for (const Api::Planar& p : a_.planar) full_range = full_range || (p.format == format && p.full);
        const uint32_t uw = uint32_t(w), uh = uint32_t(h);
        const codec::YuvColour colour = codec::yuv_colour(field<int>(f, frame_at::COLORSPACE), full_range, uw, uh);
        uint8_t* const* data = &field<uint8_t*>(f, frame_at::DATA);
        const int* lines = &field<int>(f, frame_at::LINESIZE);
        // One context per format and size, made here and told its colour
        // whenever it is new or the colour changes. swscale's cached
        // context is not kept: for the full-range ("JPEG") formats it makes
        // a new context on every call (the one it made holds the format it
        // converted to), which often lands at the address just freed, so a
        // new context went untold and converted with BT.601's defaults.
        if (!sws_ || format != sws_format_ || w != sws_w_ || h != sws_h_) {
            if (sws_) a_.sws_freeContext(sws_);
            sws_ = a_.sws_getCachedContext(nullptr, w, h, format, w, h, a_.bgra, SWS_BICUBIC, nullptr, nullptr, nullptr);
            told_ = false;
            if (!sws_) return {};
            sws_format_ = format, sws_w_ = w, sws_h_ = h;
        }
        if (!told_ || colour != told_colour_) {
            const int* table = a_.sws_getCoefficients(codec::matrix_code(colour.matrix));
            // The RGB side is full range; brightness 0, contrast and
            // saturation 1.
            a_.sws_setColorspaceDetails(sws_, table, colour.full_range ? 1 : 0, table, 1, 0, 1 << 16, 1 << 16);
            told_ = true, told_colour_ = colour;
        }
        // A picture's pixels are 0xAARRGGBB words, B, G, R, A in memory:
        // swscale writes BGRA straight into them, with no buffer and copy
        // between. It writes opaque alpha for a source without alpha;
        // the first picture of each format is checked, and should one
        // not be opaque every picture is made so.
        //
        // swscale's vector converters write whole groups of 8 pixels and
        // round a row's width down to them only while a row's stride
        // allows: a width that is not a multiple of 16 goes through a
        // scratch picture whose rows have room for a whole group more (and
        // one row more at the end), copied row by row; written in place,
        // the last row's group ran past the end of the pixels into the
        // allocator's next chunk.
        image_codec::RgbaImage img;
        img.width = uw, img.height = uh;
        img.pixels.resize(size_t(w) * size_t(h));
        const bool direct = w % 16 == 0;
        const size_t row = direct ? size_t(w) * 4 : (size_t(w) + 32) * 4;
        if (!direct) scratch_.resize(row * (size_t(h) + 1));
        uint8_t* dst[4] = {direct ? reinterpret_cast<uint8_t*>(img.pixels.data()) : scratch_.data(), nullptr, nullptr,
                           nullptr};
        const int dst_stride[4] = {int(row), 0, 0, 0};
        a_.sws_scale(sws_, data, lines, 0, h, dst, dst_stride);
        if (!direct)
            for (size_t y = 0; y < size_t(h); ++y)
                std::memcpy(img.pixels.data() + y * size_t(w), scratch_.data() + y * row, size_t(w) * 4);
        if (format != checked_format_) {
            checked_format_ = format;
            opaque_ = std::all_of(img.pixels.begin(), img.pixels.end(), [](uint32_t p) { return p >> 24 == 0xFF; });
        }
        if (!opaque_)
            for (uint32_t& p : img.pixels) p |= 0xFF000000u;
        return img;
    }

    const Api& a_;
    // Before the context, which releases its pictures when freed.
    PictureMemory memory_;
    std::unique_ptr<Context> ctx_;
    std::vector<uint8_t> headers_;
    bool headers_sent_ = false;
    uint32_t extra_pictures_ = 0;  // frame threads' pictures beside the budget's own
    std::set<int64_t> skipped_;     // times whose pictures are handed up without pixels
    void* sws_ = nullptr;
    std::vector<uint8_t> scratch_;  // rows of room for pictures of odd widths
    // What the conversion context was last told.
    int sws_format_ = -1, sws_w_ = 0, sws_h_ = 0;
    bool told_ = false;
    codec::YuvColour told_colour_;
    int checked_format_ = -1;  // the source format whose alpha was checked
    bool opaque_ = false;
};

class FfAacDecoder final : public codec::AudioDecoder {
public:
    FfAacDecoder(const Api& a, std::unique_ptr<Context> ctx, uint32_t rate, uint16_t channels)
        : a_(a), ctx_(std::move(ctx)), rate_(rate), channels_(channels) {}

    support::TextResult<std::vector<int16_t>> decode(const uint8_t* data, size_t len) override {
        std::vector<int16_t> out;
        if (len == 0) return out;
        Packet p(&a_);
        if (!p.p || a_.av_new_packet(p.p, static_cast<int>(len)) < 0) return fail("AAC decoder: av_new_packet failed");
        std::memcpy(field<uint8_t*>(p.p, packet_at::DATA), data, len);
        const int r = a_.avcodec_send_packet(ctx_->p, p.p);
        if (r < 0 && r != AVERROR_EAGAIN) return fail("AAC decoder: " + err_text(a_, r));
        Frame f(&a_);
        if (!f.p) return fail("AAC decoder: av_frame_alloc failed");
        for (;;) {
            const int got = a_.avcodec_receive_frame(ctx_->p, f.p);
            if (got == AVERROR_EAGAIN || got == AVERROR_EOF) break;
            if (got < 0) return fail("AAC decoder: " + err_text(a_, got));
            if (std::string e = append(f.p, out); !e.empty()) return fail(e);
        }
        return out;
    }
    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }

private:
    std::string append(void* f, std::vector<int16_t>& out) {
        const int frames = field<int>(f, frame_at::NB_SAMPLES), format = field<int>(f, frame_at::FORMAT);
        const int ch = field<ChannelLayout>(f, frame_at::CH_LAYOUT).nb_channels;
        if (frames < 0 || ch <= 0 || ch > 64) return "AAC decoder: a frame without channels";
        if (field<int>(f, frame_at::SAMPLE_RATE) > 0) rate_ = static_cast<uint32_t>(field<int>(f, frame_at::SAMPLE_RATE));
        // The first frame fixes the channels of the output: a stream whose
        // layout changes later (parametric stereo found on, a new channel
        // configuration) keeps its interleaving, each output channel taking
        // the frame's channel of its number or its last one.
        if (!fixed_) channels_ = static_cast<uint16_t>(ch), fixed_ = true;
        const size_t out_ch = channels_;
        uint8_t** planes = field<uint8_t**>(f, frame_at::EXTENDED_DATA);
        const size_t base = out.size();
        out.resize(base + size_t(frames) * out_ch);
        auto from_float = [](float x) {
            const float v = std::nearbyint(x * 32768.0f);
            return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        };
        for (size_t o = 0; o < out_ch; ++o) {
            const int c = int(std::min(o, size_t(ch) - 1));
            for (int i = 0; i < frames; ++i) {
                int16_t s;
                if (format == a_.fltp) s = from_float(reinterpret_cast<const float*>(planes[c])[i]);
                else if (format == a_.flt) s = from_float(reinterpret_cast<const float*>(planes[0])[i * ch + c]);
                else if (format == a_.s16p) s = reinterpret_cast<const int16_t*>(planes[c])[i];
                else if (format == a_.s16) s = reinterpret_cast<const int16_t*>(planes[0])[i * ch + c];
                else return "AAC decoder: unsupported sample format " + std::to_string(format);
                out[base + size_t(i) * out_ch + o] = s;
            }
        }
        return {};
    }

    const Api& a_;
    std::unique_ptr<Context> ctx_;
    uint32_t rate_;
    uint16_t channels_;
    bool fixed_ = false;  // channels_ set by the first frame
};

}  // namespace

support::TextResult<bool> available() {
    const Loaded& l = loaded();
    if (!l.error.empty()) return fail(l.error);
    return true;
}

support::TextResult<std::unique_ptr<VideoEncoder>> h264_encoder(const VideoSettings& s) {
    constexpr const char* PREFIX = "H.264 encoder: ";
    auto a = api(PREFIX);
    if (!a) return fail(a.error());
    const Api& api = **a;
    const uint32_t fps = std::max(s.fps, 1u);
    auto ctx = open_context(api, PREFIX, "libx264", true, [&](void* c) {
        for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"video_size", std::to_string(s.width) + "x" + std::to_string(s.height)},
                 {"pixel_format", "nv12"},
                 {"time_base", "1/" + std::to_string(fps)},
                 {"b", std::to_string(s.bitrate)},
                 {"g", std::to_string(std::max(s.gop, 1u))},
                 {"bf", "0"},
                 // x264's own settings: real time (no look-ahead, so each
                 // picture's access unit comes out of its own call), the
                 // baseline profile, forced key frames as IDR pictures.
                 {"preset", "veryfast"},
                 {"tune", "zerolatency"},
                 {"profile", "baseline"},
                 {"forced-idr", "1"},
                 // The matrix the pictures are converted with (the one
                 // players take for an untagged picture of this size),
                 // stated in the stream with the sRGB primaries and transfer
                 // of the pictures and the limited range.
                 {"colorspace", codec::default_matrix(s.width, s.height) == codec::YuvMatrix::Bt709 ? "bt709"
                                                                                                   : "smpte170m"},
                 {"color_primaries", "bt709"},
                 {"color_trc", "bt709"},
                 {"color_range", "tv"}})
            if (std::string why = set(api, c, name, value); !why.empty()) return why;
        return std::string();
    });
    if (!ctx) return fail(ctx.error());
    return std::unique_ptr<VideoEncoder>(new FfH264(api, std::move(*ctx), s));
}

support::TextResult<std::unique_ptr<AudioEncoder>> aac_encoder(uint32_t rate, uint16_t channels, uint32_t bitrate) {
    constexpr const char* PREFIX = "AAC encoder: ";
    auto a = api(PREFIX);
    if (!a) return fail(a.error());
    const Api& api = **a;
    if (rate == 0 || channels == 0 || channels > 8)
        return fail(std::string(PREFIX) + std::to_string(rate) + " Hz with " + std::to_string(channels) +
                    " channels is not supported");
    auto ctx = open_context(api, PREFIX, "aac", true, [&](void* c) {
        ChannelLayout layout{};
        api.av_channel_layout_default(&layout, channels);
        const int r = api.av_opt_set_chlayout(c, "ch_layout", &layout, SEARCH_CHILDREN);
        api.av_channel_layout_uninit(&layout);
        if (r < 0) return "option ch_layout refused (" + err_text(api, r) + ")";
        for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"ar", std::to_string(rate)}, {"b", std::to_string(bitrate)}, {"time_base", "1/" + std::to_string(rate)}})
            if (std::string why = set(api, c, name, value); !why.empty()) return why;
        return patch_parameters(api, c, api.fltp, nullptr);
    });
    if (!ctx) return fail(ctx.error());
    return std::unique_ptr<AudioEncoder>(new FfAac(api, std::move(*ctx), rate, channels));
}

support::TextResult<std::unique_ptr<codec::VideoDecoder>> h264_decoder(const std::vector<uint8_t>& sps,
                                                                      const std::vector<uint8_t>& pps,
                                                                      codec::DecodeUse use) {
    constexpr const char* PREFIX = "H.264 decoder: ";
    if (sps.empty() || pps.empty()) return fail("H.264 decoder: the stream has no SPS / PPS");
    auto a = api(PREFIX);
    if (!a) return fail(a.error());
    const Api& api = **a;
    const std::string read = libavcodec_reading(h264::view(sps));
    if (std::string why = h264::picture_budget(read); !why.empty()) return fail(why);
    // A live stream decodes on slice threads only: frame threads would hold
    // its pictures back. A file read ahead decodes a picture a thread, as
    // many threads as the processors it may run on (libavcodec's own count:
    // one more, at most 16), each picture in flight within the budget, and
    // their pictures together within a quarter of the decoder's picture
    // memory.
    const int chosen = g_decoder_threads.load();
    const uint64_t memory = g_picture_memory.load();
    uint32_t frame_threads = 1;
    if (use == codec::DecodeUse::File && chosen != 1) {
        const uint64_t wanted = chosen > 1 ? uint64_t(chosen) : std::min<uint64_t>(support::usable_processors() + 1, 16);
        frame_threads = h264::frame_threads_within_budget(read, uint32_t(wanted));
        if (auto size = mp4::sps_size(std::vector<uint8_t>(read.begin(), read.end()))) {
            const uint64_t picture = uint64_t(size->first) * size->second * 3 / 2 + 1;
            frame_threads = uint32_t(std::clamp<uint64_t>(memory / 4 / picture, 1, frame_threads));
        }
    }
    auto ctx = open_context(api, PREFIX, "h264", false, [&](void* c) {
        std::string why = frame_threads > 1 ? set(api, c, "thread_type", "frame")
                                            : set(api, c, "thread_type", "slice");
        if (why.empty())
            why = set(api, c, "threads",
                      std::to_string(frame_threads > 1 ? int(frame_threads) : std::max(chosen, 0)));
        return why.empty() ? set(api, c, "max_pixels", std::to_string(MAX_PIXELS)) : why;
    });
    if (!ctx) return fail(ctx.error());
    if (field<void*>((*ctx)->p, context_at::OPAQUE) != nullptr ||
        field<void*>((*ctx)->p, context_at::GET_BUFFER2) != reinterpret_cast<void*>(api.avcodec_default_get_buffer2))
        return fail(std::string(PREFIX) + "FFmpeg's codec context layout is not the one this build knows");
    std::vector<uint8_t> headers;
    // An SPS cut short before its picture size is left out, as one in band
    // is (see FfH264Decoder::decode).
    const bool cut = !reads_to_its_size(h264::view(sps));
    for (const std::vector<uint8_t>* set : {&sps, &pps}) {
        if (cut && set == &sps) continue;
        headers.insert(headers.end(), {0, 0, 0, 1});
        headers.insert(headers.end(), set->begin(), set->end());
    }
    return std::unique_ptr<codec::VideoDecoder>(
        new FfH264Decoder(api, std::move(*ctx), std::move(headers), memory, frame_threads - 1));
}

void set_decoder_threads(int threads) { g_decoder_threads.store(std::max(threads, 0)); }

void set_picture_memory(uint64_t bytes) { g_picture_memory.store(bytes ? bytes : PICTURE_MEMORY); }
uint64_t picture_memory() { return g_picture_memory.load(); }

std::vector<std::pair<std::string, int64_t>> declared_layout() {
    using namespace frame_at;
    std::vector<std::pair<std::string, int64_t>> out = {
        {"AVFrame.data", DATA}, {"AVFrame.linesize", LINESIZE}, {"AVFrame.extended_data", EXTENDED_DATA},
        {"AVFrame.width", WIDTH}, {"AVFrame.height", HEIGHT}, {"AVFrame.nb_samples", NB_SAMPLES},
        {"AVFrame.format", FORMAT}, {"AVFrame.pict_type", PICT_TYPE}, {"AVFrame.sample_aspect_ratio", SAR},
        {"AVFrame.pts", PTS}, {"AVFrame.pkt_dts", PKT_DTS}, {"AVFrame.sample_rate", SAMPLE_RATE},
        {"AVFrame.best_effort_timestamp", BEST_EFFORT}, {"AVFrame.ch_layout", CH_LAYOUT}, {"AVFrame.buf", BUF},
        {"AV_NUM_DATA_POINTERS", int64_t(BUFFERS)}, {"AVBufferRef.data", buffer_at::DATA},
        {"AVBufferRef.size", buffer_at::SIZE}, {"AVCodecContext.opaque", context_at::OPAQUE},
        {"AVCodecContext.get_buffer2", context_at::GET_BUFFER2},
        {"AVPacket.pts", packet_at::PTS}, {"AVPacket.dts", packet_at::DTS}, {"AVPacket.data", packet_at::DATA},
        {"AVPacket.size", packet_at::SIZE}, {"AVPacket.flags", packet_at::FLAGS},
        {"AVCodecParameters.extradata", params_at::EXTRADATA},
        {"AVCodecParameters.extradata_size", params_at::EXTRADATA_SIZE},
        {"AVCodecParameters.format", params_at::FORMAT},
        {"AVChannelLayout.size", int64_t(sizeof(ChannelLayout))},
        {"AVChannelLayout.order", int64_t(offsetof(ChannelLayout, order))},
        {"AVChannelLayout.nb_channels", int64_t(offsetof(ChannelLayout, nb_channels))},
        {"AVChannelLayout.u", int64_t(offsetof(ChannelLayout, mask))},
        {"AVChannelLayout.opaque", int64_t(offsetof(ChannelLayout, opaque))},
        {"AV_NOPTS_VALUE", NO_PTS}, {"AVERROR(EAGAIN)", AVERROR_EAGAIN},
        {"AVERROR(ENOMEM)", AVERROR_ENOMEM}, {"AVERROR_EOF", AVERROR_EOF},
        {"AV_OPT_SEARCH_CHILDREN", SEARCH_CHILDREN}, {"SWS_BICUBIC", SWS_BICUBIC}, {"AV_LOG_ERROR", LOG_ERROR},
        {"AV_PICTURE_TYPE_I", PICTURE_I}, {"AV_PKT_FLAG_KEY", PACKET_KEY},
        {"AV_INPUT_BUFFER_PADDING_SIZE", int64_t(INPUT_PADDING)},
        {"LIBAVUTIL_VERSION_MAJOR", 57}, {"LIBAVCODEC_VERSION_MAJOR", 59}, {"LIBSWSCALE_VERSION_MAJOR", 6}};
    return out;
}

support::TextResult<std::unique_ptr<codec::AudioDecoder>> aac_decoder(const std::vector<uint8_t>& asc) {
    constexpr const char* PREFIX = "AAC decoder: ";
    auto a = api(PREFIX);
    if (!a) return fail(a.error());
    const Api& api = **a;
    uint32_t rate = 44100;
    uint16_t channels = 2;
    if (auto f = mp4::asc_format(asc)) {
        rate = f->first;
        channels = f->second ? f->second : 1;
    }
    // Without a readable configuration the decoder is told the default
    // one, 44100 Hz stereo AAC-LC.
    std::vector<uint8_t> config = mp4::asc_format(asc) ? asc : aac_config(rate, channels);
    auto ctx = open_context(api, PREFIX, "aac", false, [&](void* c) { return patch_parameters(api, c, -1, &config); });
    if (!ctx) return fail(ctx.error());
    return std::unique_ptr<codec::AudioDecoder>(new FfAacDecoder(api, std::move(*ctx), rate, channels));
}

}  // namespace tavun::stream::ffmpeg
