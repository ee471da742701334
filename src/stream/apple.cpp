// The platform H.264 and AAC encoders and decoders over the loader's
// frameworks.
#include "stream/apple.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "device/apple/loader.h"
#include "device/apple/media_types.h"
#include "mp4/mp4.h"
#include "stream/ffmpeg.h"
#include "stream/h264.h"

namespace tavun::stream {

namespace apple {

namespace {

namespace ax = device::apple;
using support::fail;

using ax::media::CMSampleTimingInfo;
using ax::media::CMTime;
// The flags field is 0, so the valid bit is clear and CoreMedia reads this as "no time". It stands
// for an unknown duration or decode time, and passed to VTCompressionSessionCompleteFrames it
// means every pending frame.
constexpr CMTime INVALID_TIME{0, 0, 0, 0};

// Resolves `symbol` of `fw` into `slot`; the error names both, behind the
// component's prefix.
template <class F>
std::optional<std::string> bind(F& slot, const char* fw, const char* symbol, const char* prefix) {
    auto f = ax::framework_fn(fw, symbol);
    if (!f) return std::string(prefix) + f.error();
    // The cast gives a raw address the signature declared for the slot. Nothing compares the two,
    // so a wrong declaration in the tables below shows only when the function is called.
    slot = reinterpret_cast<F>(*f);
    return std::nullopt;
}

// Gives the message for the first framework that does not load, or nullopt when they all do. Run
// before the symbols are bound, it names the framework itself and not some symbol in it.
std::optional<std::string> need(std::initializer_list<const char*> names, const char* prefix) {
    for (const char* n : names)
        if (!ax::framework(n)) return std::string(prefix) + n + " is not available";
    return std::nullopt;
}

// The slot's name doubles as the symbol's name, so a table member must be spelled exactly like the
// exported function. The macro needs a local named `api` and returns from the enclosing function
// on the first failure.
#define BIND(slot, fw, prefix)                                           \
    if (auto e = bind(api.slot, fw, #slot, prefix)) return fail(*e)

// ---- H.264 encoder ----

struct VtApi {
    ax::CfApi cf;
    int32_t (*VTCompressionSessionCreate)(const void*, int32_t, int32_t, uint32_t, const void*, const void*, const void*,
                                          void (*)(void*, void*, int32_t, uint32_t, void*), void*, void**);
    int32_t (*VTSessionSetProperty)(void*, const void*, const void*);
    int32_t (*VTCompressionSessionPrepareToEncodeFrames)(void*);
    int32_t (*VTCompressionSessionEncodeFrame)(void*, void*, CMTime, CMTime, const void*, void*, uint32_t*);
    int32_t (*VTCompressionSessionCompleteFrames)(void*, CMTime);
    void (*VTCompressionSessionInvalidate)(void*);
    int32_t (*CVPixelBufferCreate)(const void*, size_t, size_t, uint32_t, const void*, void**);
    int32_t (*CVPixelBufferLockBaseAddress)(void*, uint64_t);
    int32_t (*CVPixelBufferUnlockBaseAddress)(void*, uint64_t);
    void* (*CVPixelBufferGetBaseAddressOfPlane)(void*, size_t);
    size_t (*CVPixelBufferGetBytesPerRowOfPlane)(void*, size_t);
    void* (*CMSampleBufferGetDataBuffer)(void*);
    const void* (*CMSampleBufferGetSampleAttachmentsArray)(void*, uint8_t);
    void* (*CMSampleBufferGetFormatDescription)(void*);
    CMTime (*CMSampleBufferGetPresentationTimeStamp)(void*);
    size_t (*CMBlockBufferGetDataLength)(void*);
    int32_t (*CMBlockBufferCopyDataBytes)(void*, size_t, size_t, void*);
    int32_t (*CMVideoFormatDescriptionGetH264ParameterSetAtIndex)(void*, size_t, const uint8_t**, size_t*, size_t*, int*);
    // The two keys are data, not functions, so vt_api fetches them with require_const and not
    // through BIND.
    const void* kCMSampleAttachmentKey_NotSync;
    const void* kVTEncodeFrameOptionKey_ForceKeyFrame;
};

// Meeting point of the VideoToolbox callback and VtH264. The session holds its raw address, so it
// lives on the heap and must outlast the session. Packets and the error have a lock each, because
// the callback may run on a thread of the framework's own.
struct EncoderOutput {
    VtApi api;
    std::mutex lock;
    std::vector<VideoPacket> packets;
    std::mutex error_lock;
    std::optional<std::string> error;
};

void append_start_code(std::vector<uint8_t>& out) { out.insert(out.end(), {0, 0, 0, 1}); }

}  // namespace

// Turns one encoded sample into an Annex B packet: parameter sets first on a key frame, then each
// NAL unit behind a start code. It cannot return a failure to encode(), so it leaves the status
// text in `error`, where a later failure replaces an earlier one.
void vt_output(void* refcon, void*, int32_t status, uint32_t, void* sample) {
    auto* out = static_cast<EncoderOutput*>(refcon);
    const VtApi& api = out->api;
    if (status != 0) {
        std::lock_guard<std::mutex> g(out->error_lock);
        out->error = "H.264 encoder: VideoToolbox status " + std::to_string(status);
        return;
    }
    // VideoToolbox may report success without a sample when it drops a frame; no packet is queued
    // then.
    if (!sample) return;
    // A sample counts as a key frame unless its attachments say otherwise: no array, an empty
    // array or a missing NotSync entry all leave this true.
    bool key = true;
    if (const void* attachments = api.CMSampleBufferGetSampleAttachmentsArray(sample, 0))
        if (api.cf.CFArrayGetCount(attachments) > 0) {
            const void* first = api.cf.CFArrayGetValueAtIndex(attachments, 0);
            if (api.cf.CFDictionaryGetValue(first, api.kCMSampleAttachmentKey_NotSync) == api.cf.kCFBooleanTrue)
                key = false;
        }
    VideoPacket packet;
    packet.key = key;
    // VideoToolbox keeps SPS and PPS in the format description, not in the sample data. Repeating
    // them before every key frame lets a decoder start at any of them.
    if (key) {
        void* format = api.CMSampleBufferGetFormatDescription(sample);
        size_t count = 0;
        // With null outputs the call only reports how many sets there are. If it leaves the count
        // at 0, the loop below adds nothing.
        api.CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count, nullptr);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = nullptr;
            size_t n = 0;
            // The pointer borrows memory of the format description, so the bytes are copied at
            // once. A set that cannot be read is skipped and the others are still written.
            if (api.CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &p, &n, nullptr, nullptr) != 0 || !p)
                continue;
            append_start_code(packet.data);
            packet.data.insert(packet.data.end(), p, p + n);
        }
    }
    void* block = api.CMSampleBufferGetDataBuffer(sample);
    const size_t length = block ? api.CMBlockBufferGetDataLength(block) : 0;
    // A block buffer need not be contiguous, so its bytes are gathered into one vector before they
    // are parsed.
    std::vector<uint8_t> avcc(length);
    if (!block || api.CMBlockBufferCopyDataBytes(block, 0, length, avcc.data()) != 0) return;
    // Each NAL unit comes behind a four-byte big-endian length, which is replaced by a start code.
    // For 00 00 00 02 65 88 00 00 00 01 41 the first turn has n = 2 and end = 6, the second n = 1
    // and end = 11, giving 00 00 00 01 65 88 00 00 00 01 41.
    for (size_t o = 0; o + 4 <= length;) {
        const size_t n = size_t{avcc[o]} << 24 | size_t{avcc[o + 1]} << 16 | size_t{avcc[o + 2]} << 8 | avcc[o + 3];
        // A length that runs past the data is cut to what is left, which also ends the loop.
        const size_t end = std::min(o + 4 + n, length);
        append_start_code(packet.data);
        packet.data.insert(packet.data.end(), avcc.begin() + static_cast<std::ptrdiff_t>(o + 4),
                           avcc.begin() + static_cast<std::ptrdiff_t>(end));
        o = end;
    }
    // Rescales to whole milliseconds, rounding down: 3003 at a timescale of 90000 gives 33. The
    // product is formed in 128 bits so that a large value cannot overflow, and a negative time
    // becomes 0.
    const CMTime t = api.CMSampleBufferGetPresentationTimeStamp(sample);
    if (t.timescale >= 1)
        packet.pts_ms = static_cast<uint64_t>(static_cast<unsigned __int128>(std::max<int64_t>(t.value, 0)) * 1000 /
                                              static_cast<uint32_t>(t.timescale));
    std::lock_guard<std::mutex> g(out->lock);
    out->packets.push_back(std::move(packet));
}

namespace {

// Owns the compression session and the output record its callback writes to. Each encode() waits
// for its own frame, so packets are handed back by the call that submitted the picture.
class VtH264 final : public VideoEncoder {
public:
    VtH264(std::unique_ptr<EncoderOutput> out, void* session, VideoSettings s)
        : out_(std::move(out)), session_(session), settings_(s) {}
    ~VtH264() override {
        const VtApi& api = out_->api;
        // Pending callbacks still write to out_, so they are waited out before the session is
        // invalidated and released. out_ itself is freed only after this body, as members are
        // destroyed last.
        api.VTCompressionSessionCompleteFrames(session_, INVALID_TIME);
        api.VTCompressionSessionInvalidate(session_);
        api.cf.CFRelease(session_);
    }

    // Copies the picture into a new pixel buffer, submits it, waits for it, and then collects what
    // vt_output stored: an error if there is one, otherwise the packets.
    support::TextResult<std::vector<VideoPacket>> encode(const image_codec::RgbaImage& picture, uint64_t pts_ms,
                                                          bool force_key) override {
        const VtApi& api = out_->api;
        const std::vector<uint8_t> nv12 = rgba_to_nv12(picture);
        const uint32_t w = settings_.width, h = settings_.height;
        void* buffer = nullptr;
        if (api.CVPixelBufferCreate(nullptr, w, h, 0x34323076, nullptr, &buffer) != 0 || !buffer)
            return fail("H.264 encoder: CVPixelBufferCreate failed");
        api.CVPixelBufferLockBaseAddress(buffer, 0);
        auto* y = static_cast<uint8_t*>(api.CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        auto* uv = static_cast<uint8_t*>(api.CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        // The framework may pad its rows, so the stride can be larger than the width and rows are
        // copied one by one. For 640x480 the source holds 307200 luma bytes, then 240 rows of 640
        // interleaved chroma bytes, 460800 in all; the size check keeps both loops inside it.
        const size_t ys = api.CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        const size_t uvs = api.CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        if (y && uv && nv12.size() >= size_t{w} * h * 3 / 2) {
            for (uint32_t r = 0; r < h; ++r) std::memcpy(y + r * ys, nv12.data() + size_t{r} * w, w);
            for (uint32_t r = 0; r < h / 2; ++r) std::memcpy(uv + r * uvs, nv12.data() + size_t{w} * h + size_t{r} * w, w);
        }
        api.CVPixelBufferUnlockBaseAddress(buffer, 0);
        // Null means no options for this frame; a dictionary is built only when a key frame is
        // asked for.
        const void* props = nullptr;
        if (force_key) {
            const void* k = api.kVTEncodeFrameOptionKey_ForceKeyFrame;
            const void* v = api.cf.kCFBooleanTrue;
            props = api.cf.CFDictionaryCreate(nullptr, &k, &v, 1, api.cf.kCFTypeDictionaryKeyCallBacks,
                                              api.cf.kCFTypeDictionaryValueCallBacks);
        }
        // A timescale of 1000 makes the value plain milliseconds, and the flag 1 marks the time as
        // valid.
        const CMTime pts{static_cast<int64_t>(pts_ms), 1000, 1, 0};
        const int32_t status = api.VTCompressionSessionEncodeFrame(session_, buffer, pts, INVALID_TIME, props, nullptr, nullptr);
        // The references held here are dropped before the status is looked at, so the failure path
        // releases them too. The session retains what it still needs.
        if (props) api.cf.CFRelease(props);
        api.cf.CFRelease(buffer);
        if (status != 0) return fail("H.264 encoder: VTCompressionSessionEncodeFrame failed (" + std::to_string(status) + ")");
        // Blocks until every frame up to this time has gone through vt_output. Without it the
        // packet could arrive after this call has already collected its results.
        api.VTCompressionSessionCompleteFrames(session_, pts);
        {
            // An error is reported once: it is moved out and cleared, so the next call does not
            // fail for it again.
            std::lock_guard<std::mutex> g(out_->error_lock);
            if (out_->error) {
                std::string e = std::move(*out_->error);
                out_->error.reset();
                return fail(std::move(e));
            }
        }
        std::vector<VideoPacket> done;
        std::lock_guard<std::mutex> g(out_->lock);
        done.swap(out_->packets);
        return done;
    }
    std::string name() const override { return "videotoolbox-h264"; }
    // Nothing is left to drain, because each encode() has already waited for its frame and taken
    // the packets.
    support::TextResult<std::vector<VideoPacket>> flush() override { return std::vector<VideoPacket>{}; }

private:
    std::unique_ptr<EncoderOutput> out_;
    void* session_;
    VideoSettings settings_;
};

// Fills the table or fails at the first thing missing, so a table that is returned has every slot
// set and callers need no null checks.
support::TextResult<VtApi> vt_api() {
    constexpr const char* P = "H.264 encoder: ";
    if (auto e = need({"CoreFoundation", "CoreVideo", "CoreMedia", "VideoToolbox"}, P)) return fail(*e);
    VtApi api{};
    auto cf = ax::cf_api();
    if (!cf) return fail(P + cf.error());
    api.cf = *cf;
    BIND(VTCompressionSessionCreate, "VideoToolbox", P);
    BIND(VTSessionSetProperty, "VideoToolbox", P);
    BIND(VTCompressionSessionPrepareToEncodeFrames, "VideoToolbox", P);
    BIND(VTCompressionSessionEncodeFrame, "VideoToolbox", P);
    BIND(VTCompressionSessionCompleteFrames, "VideoToolbox", P);
    BIND(VTCompressionSessionInvalidate, "VideoToolbox", P);
    BIND(CVPixelBufferCreate, "CoreVideo", P);
    BIND(CVPixelBufferLockBaseAddress, "CoreVideo", P);
    BIND(CVPixelBufferUnlockBaseAddress, "CoreVideo", P);
    BIND(CVPixelBufferGetBaseAddressOfPlane, "CoreVideo", P);
    BIND(CVPixelBufferGetBytesPerRowOfPlane, "CoreVideo", P);
    BIND(CMSampleBufferGetDataBuffer, "CoreMedia", P);
    BIND(CMSampleBufferGetSampleAttachmentsArray, "CoreMedia", P);
    BIND(CMSampleBufferGetFormatDescription, "CoreMedia", P);
    BIND(CMSampleBufferGetPresentationTimeStamp, "CoreMedia", P);
    BIND(CMBlockBufferGetDataLength, "CoreMedia", P);
    BIND(CMBlockBufferCopyDataBytes, "CoreMedia", P);
    BIND(CMVideoFormatDescriptionGetH264ParameterSetAtIndex, "CoreMedia", P);
    auto not_sync = ax::require_const("CoreMedia", "kCMSampleAttachmentKey_NotSync");
    if (!not_sync) return fail(P + not_sync.error());
    api.kCMSampleAttachmentKey_NotSync = *not_sync;
    auto force = ax::require_const("VideoToolbox", "kVTEncodeFrameOptionKey_ForceKeyFrame");
    if (!force) return fail(P + force.error());
    api.kVTEncodeFrameOptionKey_ForceKeyFrame = *force;
    return api;
}

}  // namespace

// Sets one session property by the name of its VideoToolbox constant. Returns nullopt on success,
// otherwise a message for a constant that cannot be found or a value the session refuses.
std::optional<std::string> vt_set_property(int32_t (*setter)(void*, const void*, const void*), void* session,
                                           const char* key, const void* value) {
    auto k = ax::require_const("VideoToolbox", key);
    if (!k) return std::string(k.error());
    const int32_t status = setter(session, *k, value);
    if (status != 0) return "H.264 encoder: " + std::string(key) + " refused (" + std::to_string(status) + ")";
    return std::nullopt;
}

}  // namespace apple

support::TextResult<std::unique_ptr<VideoEncoder>> video_encoder(const VideoSettings& s) {
    using support::fail;
    // The chroma planes have half the width and height, so an odd size has no whole chroma row or
    // column: 641x480 is refused, 640x480 passes.
    if (s.width == 0 || s.height == 0 || s.width % 2 || s.height % 2)
        return fail("video size " + std::to_string(s.width) + "x" + std::to_string(s.height) + " must be even and not empty");
    // Without the platform's video framework, the FFmpeg encoder.
    if (!device::apple::framework("VideoToolbox")) return ffmpeg::h264_encoder(s);
    auto api = apple::vt_api();
    if (!api) return fail(api.error());
    // Made before the session, which takes its address as the callback's context. Moving the
    // unique_ptr into VtH264 later does not move the record, so that address stays good.
    auto out = std::make_unique<apple::EncoderOutput>();
    out->api = *api;
    const apple::VtApi& a = out->api;
    void* session = nullptr;
    const int32_t status = a.VTCompressionSessionCreate(nullptr, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height),
                                                        0x61766331, nullptr, nullptr, nullptr, apple::vt_output, out.get(),
                                                        &session);
    if (status != 0 || !session)
        return fail("H.264 encoder: VTCompressionSessionCreate failed (" + std::to_string(status) + ")");
    // Each call creates a CFNumber that the caller must release, hence the `owned` mark in the
    // rows below.
    auto number = [&](uint32_t v) {
        const int32_t n = static_cast<int32_t>(v);
        return a.cf.CFNumberCreate(nullptr, 3, &n);  // kCFNumberSInt32Type
    };
    auto profile = device::apple::require_const("VideoToolbox", "kVTProfileLevel_H264_Baseline_AutoLevel");
    struct Row {
        const char* key;
        const void* value;
        bool owned;
    };
    // With frame reordering off, packets leave in presentation order, so one timestamp per packet
    // is enough. A gop of 0 is raised to 1, which makes every frame a key frame.
    const Row rows[] = {
        {"kVTCompressionPropertyKey_RealTime", a.cf.kCFBooleanTrue, false},
        {"kVTCompressionPropertyKey_AllowFrameReordering", a.cf.kCFBooleanFalse, false},
        {"kVTCompressionPropertyKey_ProfileLevel", profile ? *profile : nullptr, false},
        {"kVTCompressionPropertyKey_AverageBitRate", number(s.bitrate), true},
        {"kVTCompressionPropertyKey_MaxKeyFrameInterval", number(std::max(s.gop, 1u)), true},
        {"kVTCompressionPropertyKey_ExpectedFrameRate", number(s.fps), true},
    };
    std::optional<std::string> refused;
    if (!profile) refused = std::string(profile.error());
    // The loop goes on after a refusal, because the remaining numbers still have to be released;
    // only the setting is skipped. CFRelease must not be given null, hence the check on the value.
    for (const Row& r : rows) {
        if (!refused) refused = apple::vt_set_property(a.VTSessionSetProperty, session, r.key, r.value);
        if (r.owned && r.value) a.cf.CFRelease(r.value);
    }
    // No VtH264 owns the session yet, so it is torn down by hand in the order its destructor uses.
    // `out` is freed on return, after the session can no longer call back.
    if (refused) {
        a.VTCompressionSessionCompleteFrames(session, apple::INVALID_TIME);
        a.VTCompressionSessionInvalidate(session);
        a.cf.CFRelease(session);
        return fail(*refused);
    }
    // Lets the session allocate what it needs now and not during the first frame.
    a.VTCompressionSessionPrepareToEncodeFrames(session);
    return std::unique_ptr<VideoEncoder>(new apple::VtH264(std::move(out), session, s));
}

namespace apple {

namespace {

// ---- AudioToolbox ----

using device::apple::media::Asbd;
using device::apple::media::AudioBufferList;
using device::apple::media::InputProc;
using device::apple::media::PacketDescription;

// A status of this code's own, returned by the input callbacks together with zero packets. The
// converter takes it as "no more for now" and passes it through to the caller; a status of 0 with
// zero packets would mean the end of the stream and stop later calls.
constexpr int32_t NO_DATA = 0x6E6F6461;  // "noda"

struct AtApi {
    int32_t (*AudioConverterNew)(const Asbd*, const Asbd*, void**);
    int32_t (*AudioConverterSetProperty)(void*, uint32_t, uint32_t, const void*);
    int32_t (*AudioConverterFillComplexBuffer)(void*, InputProc, void*, uint32_t*, AudioBufferList*, PacketDescription*);
    int32_t (*AudioConverterDispose)(void*);
    // Stays null in the decoder's table, so only AtAac's side may call it.
    int32_t (*AudioConverterGetProperty)(void*, uint32_t, uint32_t*, void*);
};

// The decoder reads no converter property, so only the encoder needs
// AudioConverterGetProperty.
support::TextResult<AtApi> at_api(const char* prefix, bool get_property = true) {
    if (!ax::framework("AudioToolbox")) return fail(std::string(prefix) + "AudioToolbox is not available");
    AtApi api{};
    BIND(AudioConverterNew, "AudioToolbox", "");
    BIND(AudioConverterSetProperty, "AudioToolbox", "");
    BIND(AudioConverterFillComplexBuffer, "AudioToolbox", "");
    BIND(AudioConverterDispose, "AudioToolbox", "");
    if (get_property) BIND(AudioConverterGetProperty, "AudioToolbox", "");
    return api;
}

// One packet's worth of PCM lent to the converter. `data` is borrowed and must stay put until the
// fill call returns; `count` is in samples over all channels, not per channel.
struct Chunk {
    const int16_t* data;
    size_t count;
    uint16_t channels;
    bool supplied;
};

}  // namespace

// The converter calls this when it wants input. The first call hands over the whole chunk, and any
// further call during the same fill gets NO_DATA, so the same audio is not fed twice.
int32_t aac_input(void*, uint32_t* packets, AudioBufferList* io, PacketDescription**, void* user) {
    auto* c = static_cast<Chunk*>(user);
    if (c->supplied || c->count == 0) {
        *packets = 0;
        return NO_DATA;
    }
    c->supplied = true;
    *packets = static_cast<uint32_t>(c->count / c->channels);
    io->count = 1;
    // A stereo chunk of 2048 samples is announced as 1024 packets, one per sample pair, and 4096
    // bytes. The const_cast is there only because the buffer type is shared with output; the
    // converter reads input without writing to it.
    io->buffers[0] = {c->channels, static_cast<uint32_t>(c->count * 2), const_cast<int16_t*>(c->data)};
    return 0;
}

// Start of packet n in milliseconds, at 1024 samples per channel in each. At 44100 Hz packet 5
// starts at 5120000 / 44100 = 116 ms, where five steps of a rounded 23 ms would give 115. A rate
// of 0 returns `first`, avoiding the division.
uint64_t aac_packet_time(uint64_t first, uint64_t n, uint32_t rate) {
    if (rate == 0) return first;
    return first + static_cast<uint64_t>(static_cast<unsigned __int128>(n) * 1024 * 1000 / rate);
}

namespace {

// Accepts PCM in pieces of any length and cuts it into AAC packets. What does not fill a packet
// waits in pending_ for the next call.
class AtAac final : public AudioEncoder {
public:
    AtAac(AtApi api, void* conv, uint32_t rate, uint16_t channels, uint32_t priming)
        : api_(api), conv_(conv), rate_(rate), priming_(priming), channels_(channels) {}
    ~AtAac() override { api_.AudioConverterDispose(conv_); }

    support::TextResult<std::vector<AudioPacket>> encode(const std::vector<int16_t>& pcm, uint64_t pts_ms) override {
        // Only the first call's time is used; later stamps are counted from it, so the pts_ms of
        // later calls has no effect.
        if (!started_) {
            started_ = true;
            first_pts_ = pts_ms;
        }
        pending_.insert(pending_.end(), pcm.begin(), pcm.end());
        std::vector<AudioPacket> out;
        const size_t chunk = size_t{channels_} * 1024;
        size_t at = 0;
        while (pending_.size() - at >= chunk) {
            // The chunk points into pending_, so nothing may be erased or added there while the
            // converter can read it. `at` therefore only marks what is used, and one erase after
            // the loop removes it.
            Chunk c{pending_.data() + at, chunk, channels_, false};
            at += chunk;
            std::vector<uint8_t> buffer(8192, 0);
            AudioBufferList list{1, {{channels_, 8192, buffer.data()}}};
            uint32_t packets = 1;
            PacketDescription desc{};
            const int32_t status = api_.AudioConverterFillComplexBuffer(conv_, aac_input, &c, &packets, &list, &desc);
            if (status != 0 && status != NO_DATA) {
                // The failing chunk is removed along with those before it, so the next call
                // continues with the audio after it.
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
                return fail("AAC encoder: AudioConverterFillComplexBuffer failed (" + std::to_string(status) + ")");
            }
            // The packet description gives the exact size; when it is 0 the buffer's byte count is
            // used. The cap keeps the copy inside the 8192 bytes allocated above.
            const uint32_t size = std::min<uint32_t>(desc.size ? desc.size : list.buffers[0].size, 8192);
            // The converter can take in a chunk and give no packet yet. made_ then stays as it is,
            // so the first packet that does come out is stamped with first_pts_.
            if (packets == 1 && size > 0) {
                // Stamped from the count of packets made, so the stamps
                // keep to the audio (a fixed step of whole milliseconds
                // would fall behind).
                out.push_back(AudioPacket{std::vector<uint8_t>(buffer.begin(), buffer.begin() + size),
                                          aac_packet_time(first_pts_, made_, rate_)});
                ++made_;
            }
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    }
    uint8_t codec_kind() const override { return uint8_t(AudioCodec::Aac); }
    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }
    std::vector<uint8_t> config() const override { return aac_config(rate_, channels_); }
    // Pushes the audio still inside the converter out by encoding silence after it. With priming
    // 2112 and stereo the total is 2048 * (2 + 2) = 8192 samples; if 500 are pending, 7692 zeros
    // are added and four whole chunks are encoded. The time 0 is ignored, since started_ is
    // already set.
    support::TextResult<std::vector<AudioPacket>> flush() override {
        if (!started_) return std::vector<AudioPacket>{};
        const size_t total = size_t{channels_} * 1024 * (priming_ / 1024 + 2);
        const size_t pad = total > pending_.size() ? total - pending_.size() : 0;
        return encode(std::vector<int16_t>(pad, 0), 0);
    }
    uint32_t delay() const override { return priming_; }

private:
    AtApi api_;
    void* conv_;
    bool started_ = false;
    // made_ counts the packets given out, not the chunks put in, and is the only thing that
    // advances the stamps.
    uint64_t first_pts_ = 0, made_ = 0;
    std::vector<int16_t> pending_;
    uint32_t rate_, priming_;
    uint16_t channels_;
};

}  // namespace

}  // namespace apple

support::TextResult<std::unique_ptr<AudioEncoder>> aac_encoder(uint32_t rate, uint16_t channels, uint32_t bitrate) {
    using support::fail;
    if (!device::apple::framework("AudioToolbox")) return ffmpeg::aac_encoder(rate, channels, bitrate);
    auto api = apple::at_api("AAC encoder: ");
    if (!api) return fail(api.error());
    // Input is interleaved 16-bit PCM where a packet is a single frame, so both byte sizes are 2 *
    // channels: 4 for stereo.
    const apple::Asbd from{double(rate), 0x6C70636D, 0x0C, 2u * channels, 1, 2u * channels, channels, 16, 0};
    // The 1024 frames per packet must agree with the chunk size in AtAac::encode. The byte sizes
    // are 0 because compressed packets vary in length.
    const apple::Asbd to{double(rate), 0x61616320, 2, 0, 1024, 0, channels, 0, 0};
    void* conv = nullptr;
    const int32_t status = api->AudioConverterNew(&from, &to, &conv);
    if (status != 0 || !conv) return fail("AAC encoder: AudioConverterNew failed (" + std::to_string(status) + ")");
    // The status is not looked at, so if the rate is refused the encoder still starts, at the
    // converter's own rate.
    api->AudioConverterSetProperty(conv, 0x62726174, 4, &bitrate);  // 'brat'
    uint32_t prime[2] = {0, 0};
    uint32_t size = 8;
    // Only the first of the two words is kept. If the property cannot be read the priming is 0,
    // and flush() then fills up to two packets.
    const uint32_t priming = api->AudioConverterGetProperty(conv, 0x7072696D, &size, prime) == 0 ? prime[0] : 0;
    return std::unique_ptr<AudioEncoder>(new apple::AtAac(*api, conv, rate, channels, priming));
}

namespace apple {

namespace {

// ---- H.264 decoder ----

struct VtDecApi {
    ax::CfApi cf;
    int32_t (*CMVideoFormatDescriptionCreateFromH264ParameterSets)(const void*, size_t, const uint8_t* const*,
                                                                   const size_t*, int, void**);
    int32_t (*CMBlockBufferCreateWithMemoryBlock)(const void*, void*, size_t, const void*, const void*, size_t, size_t,
                                                  uint32_t, void**);
    int32_t (*CMSampleBufferCreateReady)(const void*, void*, void*, long, long, const CMSampleTimingInfo*, long,
                                         const size_t*, void**);
    int32_t (*VTDecompressionSessionCreate)(const void*, void*, const void*, const void*, const void*, void**);
    int32_t (*VTDecompressionSessionDecodeFrame)(void*, void*, uint32_t, void*, uint32_t*);
    int32_t (*VTDecompressionSessionWaitForAsynchronousFrames)(void*);
    int32_t (*VTDecompressionSessionFinishDelayedFrames)(void*);
    void (*VTDecompressionSessionInvalidate)(void*);
    int32_t (*CVPixelBufferLockBaseAddress)(void*, uint64_t);
    int32_t (*CVPixelBufferUnlockBaseAddress)(void*, uint64_t);
    void* (*CVPixelBufferGetBaseAddress)(void*);
    size_t (*CVPixelBufferGetBytesPerRow)(void*);
    size_t (*CVPixelBufferGetWidth)(void*);
    size_t (*CVPixelBufferGetHeight)(void*);
    const void* kCFAllocatorNull;
    const void* kCVPixelBufferPixelFormatTypeKey;
};

// Counterpart of EncoderOutput for decoding: the session's callback fills it and VtDecoder::take
// empties it, so it too must keep its address and outlast the session.
struct DecoderOutput {
    VtDecApi api;
    std::mutex lock;
    std::vector<codec::Picture> pictures;
    std::mutex error_lock;
    std::optional<std::string> error;
};

}  // namespace

// Copies one decoded image out as RGBA, since the pixel buffer belongs to the framework and may be
// reused after the callback returns. Failures are left in `error` for take().
void vt_decode_output(void* refcon, void*, int32_t status, uint32_t, void* image, CMTime pts, CMTime) {
    auto* out = static_cast<DecoderOutput*>(refcon);
    const VtDecApi& api = out->api;
    if (status != 0) {
        std::lock_guard<std::mutex> g(out->error_lock);
        out->error = "H.264 decoder: VideoToolbox status " + std::to_string(status);
        return;
    }
    if (!image) return;
    // The base address may be read only while the buffer is locked, and the unlock below must be
    // given the same flags.
    api.CVPixelBufferLockBaseAddress(image, 1);
    const size_t w = api.CVPixelBufferGetWidth(image), h = api.CVPixelBufferGetHeight(image);
    const size_t stride = api.CVPixelBufferGetBytesPerRow(image);
    const auto* base = static_cast<const uint8_t*>(api.CVPixelBufferGetBaseAddress(image));
    if (base) {
        codec::Picture p;
        p.image = codec::bgra_to_rgba(static_cast<uint32_t>(w), static_cast<uint32_t>(h), base, stride * h, stride);
        // Rescales to microseconds: 3003 at a timescale of 90000 gives 33366. Negative times are
        // kept here, and a timescale that is not positive gives 0.
        p.pts = pts.timescale > 0 ? static_cast<int64_t>(static_cast<__int128>(pts.value) * 1000000 / pts.timescale) : 0;
        std::lock_guard<std::mutex> g(out->lock);
        out->pictures.push_back(std::move(p));
    }
    api.CVPixelBufferUnlockBaseAddress(image, 1);
}

namespace {

class VtDecoder final : public codec::VideoDecoder {
public:
    VtDecoder(std::unique_ptr<DecoderOutput> out, void* format, void* session)
        : out_(std::move(out)), format_(format), session_(session) {}
    ~VtDecoder() override {
        const VtDecApi& api = out_->api;
        // Callbacks write to out_, so they are waited for before the session goes. The format is
        // released last, after the session that was made from it.
        api.VTDecompressionSessionWaitForAsynchronousFrames(session_);
        api.VTDecompressionSessionInvalidate(session_);
        api.cf.CFRelease(session_);
        api.cf.CFRelease(format_);
    }
    support::TextResult<std::vector<codec::Picture>> decode(const uint8_t* data, size_t len, int64_t pts_us) override {
        const VtDecApi& api = out_->api;
        // The session expects NAL units behind lengths, not start codes. Input without any NAL
        // unit to pass on yields no pictures and is not an error.
        std::vector<uint8_t> avcc = h264::to_avcc(std::string_view(reinterpret_cast<const char*>(data), len));
        if (avcc.empty()) return std::vector<codec::Picture>{};
        void* block = nullptr;
        // The block only borrows avcc: kCFAllocatorNull as its allocator makes freeing the block
        // leave the vector's memory alone. avcc must therefore live until decoding has finished.
        int32_t s = api.CMBlockBufferCreateWithMemoryBlock(nullptr, avcc.data(), avcc.size(), api.kCFAllocatorNull, nullptr,
                                                           0, avcc.size(), 0, &block);
        if (s != 0 || !block) return fail("H.264 decoder: CMBlockBufferCreateWithMemoryBlock failed (" + std::to_string(s) + ")");
        // Only the presentation time is set, in microseconds; it comes back in vt_decode_output
        // and decides the order in take().
        const CMSampleTimingInfo timing{INVALID_TIME, CMTime{pts_us, 1000000, 1, 0}, INVALID_TIME};
        const size_t size = avcc.size();
        void* sample = nullptr;
        s = api.CMSampleBufferCreateReady(nullptr, block, format_, 1, 1, &timing, 1, &size, &sample);
        // The sample holds its own reference to the block, so this one is dropped at once, whether
        // or not the sample was created.
        api.cf.CFRelease(block);
        if (s != 0 || !sample) return fail("H.264 decoder: CMSampleBufferCreateReady failed (" + std::to_string(s) + ")");
        s = api.VTDecompressionSessionDecodeFrame(session_, sample, 8, nullptr, nullptr);
        // Waited for even when the decode call failed, so that no work still reads avcc when this
        // function returns.
        api.VTDecompressionSessionWaitForAsynchronousFrames(session_);
        api.cf.CFRelease(sample);
        if (s != 0) return fail("H.264 decoder: VTDecompressionSessionDecodeFrame failed (" + std::to_string(s) + ")");
        return take();
    }
    support::TextResult<std::vector<codec::Picture>> flush() override {
        // Makes the decoder give out the pictures it holds back for reordering; the wait then lets
        // their callbacks finish before take() collects them.
        out_->api.VTDecompressionSessionFinishDelayedFrames(session_);
        out_->api.VTDecompressionSessionWaitForAsynchronousFrames(session_);
        return take();
    }
    std::string name() const override { return "videotoolbox-h264"; }

private:
    support::TextResult<std::vector<codec::Picture>> take() {
        {
            std::lock_guard<std::mutex> g(out_->error_lock);
            if (out_->error) {
                std::string e = std::move(*out_->error);
                out_->error.reset();
                return fail(std::move(e));
            }
        }
        std::vector<codec::Picture> pictures;
        {
            std::lock_guard<std::mutex> g(out_->lock);
            pictures.swap(out_->pictures);
        }
        // Pictures can arrive in decoding order, so they are put in order of time, with equal
        // times left as they came. This orders one batch only, not pictures from separate calls.
        std::stable_sort(pictures.begin(), pictures.end(),
                         [](const codec::Picture& a, const codec::Picture& b) { return a.pts < b.pts; });
        return pictures;
    }
    std::unique_ptr<DecoderOutput> out_;
    void* format_;
    void* session_;
};

}  // namespace

support::TextResult<std::unique_ptr<codec::VideoDecoder>> h264_decoder(const std::vector<uint8_t>& sps,
                                                                      const std::vector<uint8_t>& pps) {
    constexpr const char* P = "H.264 decoder: ";
    if (sps.empty() || pps.empty()) return fail("H.264 decoder: the stream has no SPS / PPS");
    // The session decodes by the opening parameter sets alone.
    if (std::string why = h264::picture_budget(h264::view(sps)); !why.empty()) return fail(why);
    if (auto e = need({"CoreFoundation", "CoreVideo", "CoreMedia", "VideoToolbox"}, P)) return fail(*e);
    auto out = std::make_unique<DecoderOutput>();
    // A reference into the shared record, so BIND fills the very table the callback will read.
    VtDecApi& api = out->api;
    auto cf = ax::cf_api();
    if (!cf) return fail(P + cf.error());
    api.cf = *cf;
    // Resolved in a fixed order, so that the first missing one is named.
    BIND(CMVideoFormatDescriptionCreateFromH264ParameterSets, "CoreMedia", P);
    BIND(VTDecompressionSessionCreate, "VideoToolbox", P);
    BIND(VTDecompressionSessionDecodeFrame, "VideoToolbox", P);
    BIND(VTDecompressionSessionFinishDelayedFrames, "VideoToolbox", P);
    BIND(VTDecompressionSessionWaitForAsynchronousFrames, "VideoToolbox", P);
    BIND(VTDecompressionSessionInvalidate, "VideoToolbox", P);
    BIND(CMBlockBufferCreateWithMemoryBlock, "CoreMedia", P);
    BIND(CMSampleBufferCreateReady, "CoreMedia", P);
    BIND(CVPixelBufferLockBaseAddress, "CoreVideo", P);
    BIND(CVPixelBufferUnlockBaseAddress, "CoreVideo", P);
    BIND(CVPixelBufferGetBaseAddress, "CoreVideo", P);
    BIND(CVPixelBufferGetBytesPerRow, "CoreVideo", P);
    BIND(CVPixelBufferGetWidth, "CoreVideo", P);
    BIND(CVPixelBufferGetHeight, "CoreVideo", P);
    auto null_allocator = ax::require_const("CoreFoundation", "kCFAllocatorNull");
    if (!null_allocator) return fail(P + null_allocator.error());
    api.kCFAllocatorNull = *null_allocator;
    auto format_key = ax::require_const("CoreVideo", "kCVPixelBufferPixelFormatTypeKey");
    if (!format_key) return fail(P + format_key.error());
    api.kCVPixelBufferPixelFormatTypeKey = *format_key;
    const uint8_t* sets[2] = {sps.data(), pps.data()};
    const size_t sizes[2] = {sps.size(), pps.size()};
    void* format = nullptr;
    // SPS goes first, then PPS. The 4 is the size of the length before each NAL unit and must
    // match what h264::to_avcc writes for VtDecoder::decode.
    int32_t s = api.CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &format);
    if (s != 0 || !format) return fail("H.264 decoder: the parameter sets were refused (" + std::to_string(s) + ")");
    // The pixel layout asked of the session; vt_decode_output converts from BGRA, so the two have
    // to change together.
    const int32_t bgra = 0x42475241;
    const void* number = api.cf.CFNumberCreate(nullptr, 3, &bgra);
    const void* key = api.kCVPixelBufferPixelFormatTypeKey;
    const void* attributes = api.cf.CFDictionaryCreate(nullptr, &key, &number, 1, api.cf.kCFTypeDictionaryKeyCallBacks,
                                                       api.cf.kCFTypeDictionaryValueCallBacks);
    // The dictionary was made with the CFType callbacks and retains the number, so the local
    // reference can go.
    api.cf.CFRelease(number);
    ax::media::DecodeOutputRecord record{vt_decode_output, out.get()};
    void* session = nullptr;
    s = api.VTDecompressionSessionCreate(nullptr, format, nullptr, attributes, &record, &session);
    api.cf.CFRelease(attributes);
    // No VtDecoder exists yet to release the format, so it is done here.
    if (s != 0 || !session) {
        api.cf.CFRelease(format);
        return fail("H.264 decoder: VTDecompressionSessionCreate failed (" + std::to_string(s) + ")");
    }
    return std::unique_ptr<codec::VideoDecoder>(new VtDecoder(std::move(out), format, session));
}

// ---- AAC decoder ----

namespace {

// One AAC packet on its way into the converter. The description sits beside the bytes because the
// callback hands out a pointer to it, which must stay valid until the fill call returns.
struct Frame {
    std::vector<uint8_t> bytes;
    bool supplied;
    PacketDescription desc;
};

}  // namespace

// Gives the converter the single packet once, then answers NO_DATA, as aac_input does for PCM.
int32_t aac_decode_input(void*, uint32_t* packets, AudioBufferList* io, PacketDescription** desc, void* user) {
    auto* f = static_cast<Frame*>(user);
    if (f->supplied || f->bytes.empty()) {
        *packets = 0;
        return NO_DATA;
    }
    f->supplied = true;
    *packets = 1;
    io->count = 1;
    io->buffers[0] = {0, static_cast<uint32_t>(f->bytes.size()), f->bytes.data()};
    // The converter passes null when it wants no description. Otherwise it needs one, because AAC
    // packets vary in size: it names offset 0 and the full byte count.
    if (desc) {
        f->desc = {0, 0, static_cast<uint32_t>(f->bytes.size())};
        *desc = &f->desc;
    }
    return 0;
}

namespace {

class AtDecoder final : public codec::AudioDecoder {
public:
    AtDecoder(AtApi api, void* conv, uint32_t rate, uint16_t channels)
        : api_(api), conv_(conv), rate_(rate), channels_(channels) {}
    ~AtDecoder() override { api_.AudioConverterDispose(conv_); }
    // Feeds one packet and pulls PCM until the converter has no more to give. An empty packet goes
    // straight to NO_DATA, which is not an error.
    support::TextResult<std::vector<int16_t>> decode(const uint8_t* data, size_t len) override {
        Frame f{std::vector<uint8_t>(data, data + len), false, {}};
        std::vector<int16_t> out;
        while (true) {
            // Room for 2048 frames of 16-bit samples, 8192 bytes for stereo. It matches the 2048
            // packets asked for below, as one PCM packet is one frame.
            std::vector<uint8_t> buffer(size_t{channels_} * 4096, 0);
            AudioBufferList list{1, {{channels_, static_cast<uint32_t>(buffer.size()), buffer.data()}}};
            uint32_t packets = 2048;
            const int32_t s = api_.AudioConverterFillComplexBuffer(conv_, aac_decode_input, &f, &packets, &list, nullptr);
            if (s != 0 && s != NO_DATA)
                return fail("AAC decoder: AudioConverterFillComplexBuffer failed (" + std::to_string(s) + ")");
            // Bytes become samples by halving: 1024 stereo frames are 4096 bytes, so n = 2048.
            // Samples delivered together with NO_DATA are real output and are kept before the loop
            // ends.
            const size_t n = std::min<size_t>(list.buffers[0].size / 2, size_t{channels_} * 2048);
            const auto* samples = reinterpret_cast<const int16_t*>(buffer.data());
            out.insert(out.end(), samples, samples + n);
            if (n == 0 || packets == 0 || s == NO_DATA) break;
        }
        return out;
    }
    uint32_t sample_rate() const override { return rate_; }
    uint16_t channels() const override { return channels_; }

private:
    AtApi api_;
    void* conv_;
    uint32_t rate_;
    uint16_t channels_;
};

}  // namespace

support::TextResult<std::unique_ptr<codec::AudioDecoder>> aac_decoder(const std::vector<uint8_t>& asc) {
    auto api = at_api("AAC decoder: ", false);
    if (!api) return fail(api.error());
    // Holds the rate and channel count read from the configuration, or nothing when it cannot be
    // read.
    const auto format = mp4::asc_format(asc);
    const uint32_t rate = format ? format->first : 44100;
    // An unreadable configuration means 44100 Hz stereo; a readable one that
    // names no channel layout (channel configuration 0) means one channel.
    const uint16_t channels = !format ? 2 : format->second ? format->second : 1;
    const Asbd from{double(rate), 0x61616320, 0, 0, 1024, 0, channels, 0, 0};
    const Asbd to{double(rate), 0x6C70636D, 0x0C, 2u * channels, 1, 2u * channels, channels, 16, 0};
    void* conv = nullptr;
    const int32_t s = api->AudioConverterNew(&from, &to, &conv);
    if (s != 0 || !conv) return fail("AAC decoder: AudioConverterNew failed (" + std::to_string(s) + ")");
    // The converter takes its setup as an ES descriptor around the configuration, not as the bare
    // bytes. It is set before the decoder is handed out, so it is in place for the first packet.
    const std::vector<uint8_t> cookie = mp4::es_descriptor(asc);
    api->AudioConverterSetProperty(conv, 0x646D6763, static_cast<uint32_t>(cookie.size()), cookie.data());  // 'dmgc'
    return std::unique_ptr<codec::AudioDecoder>(new AtDecoder(*api, conv, rate, channels));
}

}  // namespace apple

}  // namespace tavun::stream
