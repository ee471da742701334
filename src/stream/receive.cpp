// stream/receive: what every live input shares: URL recognition and
// dispatch, the probe, the trace, the H.264 and PES helpers, the HTTP fetch
// of HLS, and the RTMP receiver (see receive.h).
#include "stream/receive.h"

#include <cstdio>

#include "httpc/client.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"
#include "stream/h264.h"
#include "stream/webrtc/rtc.h"
#include "stream/webrtc/whip.h"
#include "support/env.h"

namespace tavun::stream::receive {

using support::fail;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// The URL up to its first '?' or '#'.
std::string_view before_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

bool opus_head(const Bytes& b) { return b.size() >= 19 && std::string_view(reinterpret_cast<const char*>(b.data()), 8) == "OpusHead"; }

}  // namespace

// ---- URLs --------------------------------------------------------------------------

bool is_hls(std::string_view u) {
    return (starts(u, "http://") || starts(u, "https://")) && ends(before_query(u), ".m3u8");
}

bool is_whep(std::string_view u) {
    if (starts(u, "whep+http://") || starts(u, "whep+https://")) return true;
    if (!starts(u, "http://") && !starts(u, "https://")) return false;
    std::string_view path = before_query(u);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return ends(path, "/whep");
}

bool is_stream_url(std::string_view url) {
    const std::string u = lower(url);
    return starts(u, "rtmp://") || starts(u, "rtmps://") || starts(u, "srt://") || is_hls(u) || is_whep(u) ||
           starts(u, "rtc:");
}

support::TextResult<std::unique_ptr<Receive>> open(const std::string& url, Duration limit) {
    const std::string u = lower(url);
    std::unique_ptr<Receive> r;
    if (is_whep(u)) {
        auto whep = webrtc::whip::open_whep(url, limit);
        if (!whep) return fail(whep.error());
        r = whep.take();
    } else if (starts(u, "rtc:")) {
        auto rtc = webrtc::rtc::open_receiver(url, limit);
        if (!rtc) return fail(rtc.error());
        r = rtc.take();
    } else if (starts(u, "rtmp://") || starts(u, "rtmps://")) {
        auto rtmp = RtmpReceiver::open(url, limit);
        if (!rtmp) return fail(rtmp.error());
        r = rtmp.take();
    } else if (starts(u, "srt://")) {
        auto srt = SrtReceiver::open(url, limit);
        if (!srt) return fail(srt.error());
        r = srt.take();
    } else if (is_hls(u)) {
        auto hls = HlsReceiver::open(url, limit);
        if (!hls) return fail(hls.error());
        r = hls.take();
    } else {
        return fail("unsupported stream URL " + url +
                    " (rtmp://, rtmps://, srt://, an http(s) .m3u8 playlist, a WHEP .../whep endpoint or rtc:<id>)");
    }
    return std::unique_ptr<Receive>(new Traced(std::move(r)));
}

// ---- probe -------------------------------------------------------------------------

support::TextResult<Probe> probe(Receive& receiver, Duration limit) {
    const auto start = std::chrono::steady_clock::now();
    Probe p;
    std::optional<int64_t> first_video;
    while (std::chrono::steady_clock::now() - start < limit) {
        auto n = receiver.next();
        if (!n) return fail(n.error());
        if (!*n) break;
        Es e = std::move(**n);
        bool video_past = false;
        switch (e.kind) {
            case Es::VideoConfig: {
                p.video_config = e.data;
                const auto sets = mp4::avcc_parameter_sets(e.data);
                if (!sets.sps.empty())
                    if (auto size = mp4::sps_size(sets.sps[0])) {
                        p.width = size->first;
                        p.height = size->second;
                    }
                break;
            }
            case Es::AudioConfig:
                p.audio = e.audio;
                if (auto f = e.audio.format()) {
                    p.sample_rate = f->first;
                    p.channels = f->second;
                }
                break;
            case Es::Video:
                if (!first_video) first_video = e.dts;
                video_past = e.dts - *first_video > 1000;
                break;
            case Es::Audio: break;
        }
        p.packets.push_back(std::move(e));
        if (p.video_config && (p.audio || video_past)) return p;
        if (p.packets.size() > 5000) break;
    }
    if (!p.video_config && !p.audio) return fail("the stream carried no H.264 / AAC / Opus within the time limit");
    return p;
}

// ---- audio formats -----------------------------------------------------------------

std::optional<std::pair<uint32_t, uint16_t>> AudioFormat::format() const {
    if (kind == Aac) return mp4::asc_format(bytes);
    if (opus_head(bytes)) return std::make_pair(uint32_t(48000), uint16_t(bytes[9]));
    return std::nullopt;
}

support::TextResult<std::unique_ptr<codec::AudioDecoder>> AudioFormat::decoder() const {
    if (kind == Aac) return codec::aac_decoder(bytes);
    uint16_t channels = 2;
    if (opus_head(bytes)) channels = bytes[9] == 0 ? 1 : bytes[9] > 2 ? 2 : bytes[9];
    auto d = opus::Decoder::create(channels);
    if (!d) return fail(d.error());
    return std::unique_ptr<codec::AudioDecoder>(d.take());
}

std::string AudioFormat::debug() const {
    static const char* digits = "0123456789abcdef";
    std::string out = kind == Aac ? "Aac([" : "Opus([";
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i) out += ", ";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out + "])";
}

// ---- trace -------------------------------------------------------------------------

std::string trace_line(const Es& e) {
    const std::string n = std::to_string(e.data.size());
    switch (e.kind) {
        case Es::VideoConfig: return "rx: video config " + n + " bytes";
        case Es::AudioConfig: return "rx: audio config " + e.audio.debug();
        case Es::Video:
            return "rx: video dts " + std::to_string(e.dts) + " pts " + std::to_string(e.pts) + " key " +
                   (e.key ? "true " : "false ") + n + " bytes";
        case Es::Audio: return "rx: audio pts " + std::to_string(e.pts) + " " + n + " bytes";
    }
    return {};
}

Next Traced::next() {
    static const bool on = support::env_get("TAVUN_RX_TRACE").has_value();
    Next n = inner_->next();
    if (on && n && *n) std::fprintf(stderr, "%s\n", trace_line(**n).c_str());
    return n;
}

// ---- helpers -----------------------------------------------------------------------

AnnexB es_from_annexb(const uint8_t* data, size_t len) {
    const std::string_view in(reinterpret_cast<const char*>(data), len);
    AnnexB out;
    std::vector<Bytes> sps, pps;
    for (std::string_view u : h264::nal_units(in)) {
        const uint8_t t = h264::nal_type(u);
        if (t == 7) sps.emplace_back(u.begin(), u.end());
        if (t == 8) pps.emplace_back(u.begin(), u.end());
        if (t == 5) out.key = true;
    }
    if (!sps.empty() && !pps.empty()) out.config = mp4::avcc_record(sps, pps);
    out.avcc = h264::to_avcc(in);
    return out;
}

uint64_t pes_timestamp(const uint8_t* b) {
    return uint64_t((b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 | uint64_t(b[3]) << 7 |
           uint64_t(b[4] >> 1);
}

support::TextResult<std::string> http_get(const std::string& url, Duration limit) {
    httpc::Request req = httpc::Request::make("GET", url);
    req.user_agent = "Tavun";
    const uint64_t ms = uint64_t(limit.count() > 0 ? limit.count() : 0);
    req.timeout = httpc::Duration{ms / 1000, uint32_t(ms % 1000) * 1000000u};
    req.connect_timeout = req.timeout;
    req.follow = true;
    req.max_redirects = 20;
    req.verify = true;
    req.max_body = MAX_HLS_BODY;
    auto r = httpc::perform_native(req);
    if (!r) return fail("HLS: " + url + ": " + r.error().message);
    if (r->status >= 400) return fail("HLS: " + url + ": HTTP " + std::to_string(r->status));
    return std::move(r->body);
}

// ---- RTMP --------------------------------------------------------------------------

std::vector<Es> rtmp_media(uint8_t type, uint32_t timestamp, const Bytes& b) {
    std::vector<Es> out;
    if (type == 8 && b.size() >= 2 && (b[0] >> 4) == 10) {
        if (b[1] == 0) out.push_back(Es::audio_config({AudioFormat::Aac, Bytes(b.begin() + 2, b.end())}));
        if (b[1] == 1) out.push_back(Es::audio_frame(Bytes(b.begin() + 2, b.end()), timestamp));
    } else if (type == 9 && b.size() >= 5 && (b[0] & 15) == 7) {
        if (b[1] == 0) out.push_back(Es::video_config(Bytes(b.begin() + 5, b.end())));
        if (b[1] == 1) {
            int32_t cts = int32_t(uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | b[4]);
            if (cts & 0x800000) cts -= 0x1000000;
            out.push_back(Es::video(Bytes(b.begin() + 5, b.end()), int64_t(timestamp), int64_t(timestamp) + cts,
                                    (b[0] >> 4) == 1));
        }
    }
    return out;
}

support::TextResult<std::unique_ptr<RtmpReceiver>> RtmpReceiver::open(const std::string& url, Duration limit) {
    const int64_t ms = limit.count();
    auto rtmp = rtmp::Rtmp::play(url, ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms < 1 ? 1 : int(ms));
    if (!rtmp) return fail(rtmp.error());
    return std::make_unique<RtmpReceiver>(rtmp.take());
}

Next RtmpReceiver::next() {
    for (;;) {
        if (!pending_.empty()) {
            Es e = std::move(pending_.front());
            pending_.pop_front();
            return std::optional<Es>(std::move(e));
        }
        auto m = rtmp_->read_media();
        if (!m) return fail(m.error());
        if (!*m) return std::optional<Es>();
        for (Es& e : rtmp_media((*m)->type, (*m)->timestamp, (*m)->payload)) pending_.push_back(std::move(e));
    }
}

}  // namespace tavun::stream::receive
