// stream/receive: the HLS receiver. The highest-bandwidth variant of a
// master playlist, the media playlist reloaded at a pace from its target
// duration, new segments in media-sequence order: MPEG-TS through the
// demuxer, fragmented MP4 (an EXT-X-MAP initialization section, fetched
// again whenever the map changes) parsed from memory with its samples
// sorted by time.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "httpc/client.h"
#include "mp4/mp4.h"
#include "stream/receive.h"
#include "value/utf8.h"

namespace tavun::stream::receive {

using support::fail;
using Clock = std::chrono::steady_clock;

namespace {

// `substr` clamps to the length of `s`, so a line shorter than the prefix compares unequal instead
// of being read past its end.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                          s.front() == '\v' || s.front() == '\f'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}

// Each line comes back trimmed, so CRLF playlists need no special handling. The `<=` lets a body
// that ends in a newline yield one last empty line, which the callers skip.
std::vector<std::string> lines_of(const std::string& body) {
    const std::string text = value::utf8::lossy(body);
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.emplace_back(trim(std::string_view(text).substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

// The pieces are views into `rest`, so the line they were cut from must outlive them. Even an
// empty input gives one (empty) piece.
std::vector<std::string_view> attributes(std::string_view rest) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        const size_t comma = rest.find(',', at);
        out.push_back(trim(rest.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
        if (comma == std::string_view::npos) return out;
        at = comma + 1;
    }
}

// An unsigned decimal ("+" allowed); 0 when it does not parse.
uint64_t unsigned_value(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const uint64_t next = v * 10 + uint64_t(c - '0');
        // Detects 64-bit overflow: a wrapped product no longer divides back to `v`. For
        // 18446744073709551616 the last digit wraps `next` to 0, 0 / 10 differs from
        // 1844674407370955161, and the result is 0.
        if (next / 10 != v) return 0;
        v = next;
    }
    return v;
}

}  // namespace

support::TextResult<std::unique_ptr<HlsReceiver>> HlsReceiver::open(const std::string& url, Duration limit) {
    const auto start = Clock::now();
    std::string body;
    for (;;) {
        auto r = http_get(url, limit);
        if (r) {
            body = r.take();
            break;
        }
        // A 404 is retried every 500 ms until `limit` has passed, so a playlist that appears a
        // little late still opens; any other error ends the attempt at once. The test depends on
        // `http_get` putting "HTTP 404" in its error text.
        if (std::string(r.error()).find("HTTP 404") != std::string::npos && Clock::now() - start < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        return fail(r.error());
    }
    const std::string_view head = trim(body);
    if (!starts(head, "#EXTM3U")) return fail("HLS: " + url + " is not a playlist");
    auto rx = std::make_unique<HlsReceiver>();
    rx->timeout_ = limit;
    rx->media_url_ = url;
    const auto lines = lines_of(body);
    std::optional<std::pair<uint64_t, std::string>> best;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!starts(lines[i], "#EXT-X-STREAM-INF:")) continue;
        uint64_t bandwidth = 0;
        // 18 is the length of the tag. Matching each attribute from its start keeps
        // AVERAGE-BANDWIDTH from being taken for BANDWIDTH.
        for (std::string_view a : attributes(std::string_view(lines[i]).substr(18)))
            if (starts(a, "BANDWIDTH=")) {
                bandwidth = unsigned_value(a.substr(10));
                break;
            }
        // The variant's URI is the next line that is neither blank nor a tag or comment.
        for (size_t j = i + 1; j < lines.size(); j++) {
            if (lines[j].empty() || lines[j][0] == '#') continue;
            // The strict comparison keeps the first of equal variants: with 800000, 2500000 and
            // 2500000 the second wins. `!best` lets a variant without a readable bandwidth (0) be
            // chosen when nothing better follows.
            if (!best || bandwidth > best->first) best = std::make_pair(bandwidth, lines[j]);
            break;
        }
    }
    // Without any variant the URL is itself the media playlist, and `media_url_` stays as set
    // above.
    if (best) rx->media_url_ = httpc::resolve(url, best->second);
    return rx;
}

// Half the target duration, held between 0.5 and 5 seconds: a target of 6 gives 3, 12 gives 5 and
// 0 gives 0.5, so an odd playlist value can neither spin the reload loop nor stall it.
double HlsReceiver::reload_interval() const { return std::min(5.0, std::max(0.5, target_ * 0.5)); }

support::TextResult<std::vector<Segment>> HlsReceiver::load_playlist() {
    auto r = http_get(media_url_, timeout_);
    if (!r) return fail(r.error());
    // Set only after a successful fetch; `next` measures its pause from here and also reads it as
    // "a playlist has been loaded".
    last_reload_ = Clock::now();
    std::vector<Segment> out;
    uint64_t seq = 0;
    std::optional<std::string> map;
    bool inf = false;
    for (const std::string& line : lines_of(*r)) {
        if (starts(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            // The number belongs to the first segment; each segment added below takes the current
            // value and advances it. Without the tag, counting starts at 0.
            seq = unsigned_value(trim(std::string_view(line).substr(22)));
        } else if (starts(line, "#EXT-X-TARGETDURATION:")) {
            const std::string v(trim(std::string_view(line).substr(22)));
            char* end = nullptr;
            const double d = v.empty() ? NAN : std::strtod(v.c_str(), &end);
            // The whole text must parse to a finite number, otherwise the target falls back to 2
            // seconds.
            target_ = (!v.empty() && end && *end == 0 && std::isfinite(d)) ? d : 2.0;
        } else if (starts(line, "#EXT-X-ENDLIST")) {
            ended_ = true;
        } else if (starts(line, "#EXT-X-MAP:")) {
            // A map holds for every segment after it until the next map tag. One without a URI
            // clears it, which sends the following segments to the MPEG-TS path in `next`.
            map.reset();
            for (std::string_view a : attributes(std::string_view(line).substr(11)))
                if (starts(a, "URI=")) {
                    std::string_view u = a.substr(4);
                    if (u.size() >= 2 && u.front() == '"' && u.back() == '"') u = u.substr(1, u.size() - 2);
                    map = httpc::resolve(media_url_, u);
                    break;
                }
        } else if (starts(line, "#EXTINF:")) {
            inf = true;
        } else if (!line.empty() && line[0] == '#') {
        } else if (!line.empty() && inf) {
            // A URI line counts only after an EXTINF, which is then used up, so stray lines
            // neither become segments nor shift the sequence numbers.
            out.push_back({httpc::resolve(media_url_, line), map, seq});
            seq++;
            inf = false;
        }
    }
    return out;
}

Next HlsReceiver::next() {
    for (;;) {
        if (!queue_.empty()) {
            Es e = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<Es>(std::move(e));
        }
        // Once the end tag has been seen, the playlist is read again to learn whether a segment at
        // or past `next_seq_` remains; if none does, the stream ends here.
        if (ended_ && next_seq_ && last_reload_) {
            auto segments = load_playlist();
            if (!segments) return fail(segments.error());
            const bool more = std::any_of(segments->begin(), segments->end(),
                                          [&](const Segment& s) { return s.seq >= *next_seq_; });
            if (!more) return std::optional<Es>();
        }
        // A live playlist is reloaded no sooner than one interval after the last load; time
        // already spent on downloads and by the caller counts towards it. An ended playlist is not
        // paced.
        if (last_reload_ && !ended_) {
            const auto interval = std::chrono::duration<double>(reload_interval());
            const auto since = Clock::now() - *last_reload_;
            if (since < interval)
                std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(interval - since));
        }
        auto segments = load_playlist();
        if (!segments) return fail(segments.error());
        uint64_t from = 0;
        if (next_seq_) {
            from = *next_seq_;
        } else if (!segments->empty()) {
            from = segments->front().seq;
            // A live stream starts at its last three segments: ten segments from 100 give 100 + 7,
            // so playback begins at 107. An ended playlist starts at its first segment.
            if (!ended_ && segments->size() > 3) from += segments->size() - 3;
        }
        bool taken = false;
        bool returned = false;
        for (const Segment& s : *segments) {
            if (s.seq < from) continue;
            auto body = http_get(s.uri, timeout_);
            if (!body) return fail(body.error());
            taken = true;
            if (!s.map) {
                // `feed` must come before `flush`, and their records are queued in that order, so
                // what the flush releases follows the rest of this segment and precedes the next
                // one.
                auto a = demux_.feed(reinterpret_cast<const uint8_t*>(body->data()), body->size());
                auto b = demux_.flush();
                for (Es& e : a) queue_.push_back(std::move(e));
                for (Es& e : b) queue_.push_back(std::move(e));
            } else if (auto e = fmp4(s, *body)) {
                return fail(*e);
            }
            // Advanced even when the segment produced no packets, so it is not fetched again. The
            // error returns above leave it alone, so another call to `next` would try the same
            // segment.
            next_seq_ = s.seq + 1;
            // Stops after the first segment that yields packets, so the queue is drained before
            // another is downloaded.
            if (!queue_.empty()) {
                returned = true;
                break;
            }
        }
        if (returned) continue;
        // Also ends an ended playlist that lists no segments at all, where `next_seq_` was never
        // set and the check at the top of the loop does not apply.
        if (ended_ && !taken) return std::optional<Es>();
    }
}

// `segment.map` must be set; `next` checks this before calling. Returns none on success, with the
// packets in `queue_`.
rtmp::Error HlsReceiver::fmp4(const Segment& segment, const std::string& body) {
    // The initialization section is fetched once per map: a playlist that
    // names another one gets the new section.
    if (!init_ || init_url_ != segment.map) {
        auto init = http_get(*segment.map, timeout_);
        if (!init) return std::string(init.error());
        init_ = init.take();
        init_url_ = segment.map;
    }
    if (init_->size() + body.size() > MAX_HLS_BODY) return "HLS: " + segment.uri + ": the segment is too large";
    // The parser gets one buffer holding the initialization section and then the segment, and the
    // sample offsets below index into that same buffer.
    std::string whole = *init_ + body;
    auto file = mp4::parse_buffer(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), segment.uri);
    if (!file) return std::string(file.error());
    struct Timed {
        int64_t key;
        Es es;
    };
    std::vector<Timed> timed;
    auto sample_bytes = [&](const mp4::Sample& s) -> std::optional<Bytes> {
        // Subtracting rather than adding offset and size keeps the check from wrapping. With 1000
        // bytes, offset 900 and size 200, only 100 remain, so the sample is rejected.
        if (s.offset > whole.size() || whole.size() - s.offset < s.size) return std::nullopt;
        return Bytes(whole.begin() + long(s.offset), whole.begin() + long(s.offset + s.size));
    };
    for (const mp4::Track& t : file->tracks) {
        if (t.handler != "vide") continue;
        if (t.codec.kind == mp4::Codec::H264) {
            // Configurations go straight to `queue_` while samples wait in `timed`, so a new
            // configuration precedes all media of its segment. An unchanged one is not repeated.
            if (video_config_ != t.codec.config) {
                queue_.push_back(Es::video_config(t.codec.config));
                video_config_ = t.codec.config;
            }
            const int64_t scale = t.timescale == 0 ? 1 : t.timescale;
            for (const mp4::Sample& s : t.samples) {
                auto data = sample_bytes(s);
                if (!data) return "HLS: " + segment.uri + ": a sample lies outside the segment";
                // Track units to milliseconds: 180000 at a timescale of 90000 becomes 2000.
                // Fractions are cut off.
                const int64_t dts = int64_t(s.dts) * 1000 / scale, pts = s.pts * 1000 / scale;
                timed.push_back({dts, Es::video(std::move(*data), dts, pts, s.sync)});
            }
        }
        // Only the first video track is considered, even when its codec is not H.264; the audio
        // loop treats its tracks the same way.
        break;
    }
    for (const mp4::Track& t : file->tracks) {
        if (t.handler != "soun") continue;
        if (t.codec.kind == mp4::Codec::Aac) {
            if (audio_config_ != t.codec.config) {
                queue_.push_back(Es::audio_config({AudioFormat::Aac, t.codec.config}));
                audio_config_ = t.codec.config;
            }
            const int64_t scale = t.timescale == 0 ? 1 : t.timescale;
            for (const mp4::Sample& s : t.samples) {
                auto data = sample_bytes(s);
                if (!data) return "HLS: " + segment.uri + ": a sample lies outside the segment";
                const int64_t pts = int64_t(s.dts) * 1000 / scale;
                timed.push_back({pts, Es::audio_frame(std::move(*data), pts)});
            }
        }
        break;
    }
    // Interleaves the two tracks: video at 0 and 33 with audio at 0 and 21 comes out as video 0,
    // audio 0, audio 21, video 33. The stable sort keeps video ahead of audio on a tie and equal
    // times within a track in order.
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.key < b.key; });
    for (Timed& t : timed) queue_.push_back(std::move(t.es));
    return std::nullopt;
}

}  // namespace tavun::stream::receive
