// Whole-file audio decoding (WAVE through the device module's reader, PCM
// AVI, MP3, MP4 sound tracks), the RIFF walk and the peak envelope.
#include "media_tools/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "codec/codec.h"
#include "device/wav.h"
#include "mp3/mp3.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/work_count.h"

namespace tavun::media_tools {

namespace {

uint16_t le16(std::string_view b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

size_t sat_add(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

constexpr std::string_view UNSUPPORTED =
    ": unsupported audio format (this platform decodes WAV, PCM AVI, MP3, and MP4 with AAC, Opus or MP3 audio)";

}  // namespace

support::TextResult<std::string> read_whole_file(const std::string& path) {
    // Through the place the sandbox walked (the built-ins judged the path):
    // a link swapped in after the check is never followed.
    std::optional<std::string> refused;
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (refused) return support::fail(std::move(*refused));
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        if (std::optional<std::string> bytes = storage::read_whole_fd(fd, err)) return std::move(*bytes);
    return support::fail(path + ": " + std::strerror(err));
}

void walk_riff(std::string_view bytes, size_t from, size_t to, const RiffVisitor& visit) {
    struct Level {
        size_t pos, to;
    };
    std::vector<Level> levels{{from, std::min(to, bytes.size())}};
    while (!levels.empty()) {
        Level& l = levels.back();
        if (l.pos > l.to || l.to - l.pos < 8) {
            levels.pop_back();
            continue;
        }
        const size_t pos = l.pos;
        const std::string_view id = bytes.substr(pos, 4);
        const size_t size = le32(bytes, pos + 4);
        const size_t end = std::min(sat_add(pos + 8, size), l.to);
        l.pos = sat_add(sat_add(pos + 8, size), size & 1);
        if (id == "LIST" && end >= pos + 12) {
            visit(bytes.substr(pos + 8, 4), {}, true);
            levels.push_back({pos + 12, end});
        } else {
            visit(id, bytes.substr(pos + 8, end - (pos + 8)), false);
        }
    }
}

std::optional<AviAudio> avi_audio_stream(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "AVI ") return std::nullopt;
    int counter = -1;
    bool pending = false;
    std::optional<AviAudio> chosen;
    walk_riff(b, 12, b.size(), [&](std::string_view id, std::string_view p, bool is_list) {
        if (is_list) {
            if (id == "strl") counter++;
            return;
        }
        if (id == "strh") {
            pending = p.size() >= 4 && !chosen && p.substr(0, 4) == "auds";
            return;
        }
        if (id != "strf" || !pending) return;
        pending = false;
        if (p.size() < 2) return;
        const uint16_t tag = le16(p, 0);
        const uint16_t channels = p.size() >= 4 ? le16(p, 2) : 0;
        const uint32_t rate = p.size() >= 8 ? le32(p, 4) : 0;
        const bool sixteen = p.size() >= 16 && le16(p, 14) == 16;
        const bool pcm = (tag == 1 && sixteen) || (tag == 0xFFFE && p.size() >= 26 && sixteen && le16(p, 24) == 1);
        if (pcm && channels != 0 && rate != 0) chosen = AviAudio{counter, rate, channels};
    });
    return chosen;
}

namespace {

// A stretch [first, last) of a decoded track's samples.
struct Span {
    uint64_t first = 0, last = 0;
};

// A file's audio decoded once, with the timeline its MP4 edit list plays
// as stretches of those samples in play order (one stretch for every other
// format): an edit list that repeats the audio costs a span per entry,
// never a copy of the samples.
struct EditedPcm {
    Pcm pcm;
    std::vector<Span> spans;
};

uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    return v >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(v);
}


// An MP4-family file's sound track made ready to decode: the bytes each of
// its samples holds as its own, the most samples its codec may make of
// them and, for Opus, what they decode to.
struct SoundTrack {
    mp4::Mp4File file;
    size_t track = 0;
    std::vector<uint32_t> own;
    // The samples with bytes of their own, which the decoder is given (one
    // without holds no frame: the Opus decoder would make 120 ms of
    // concealment of it), and, once known, where each one's decoded
    // samples start, the track's length last: an Opus track's from its
    // packets' durations, another's from its first decoding.
    std::vector<size_t> packets;
    std::vector<uint64_t> starts;
    uint64_t most = 0;         // samples the codec may make of the track
    uint64_t most_played = 0;  // samples a timeline repeating them may play
    std::optional<uint64_t> expected;
    const mp4::Track& t() const { return file.tracks[track]; }
};

// Reads samples' bytes in file order through a window of the file, one
// read a window rather than a seek and a read a sample (a track of
// one-byte packets would cost two system calls a byte); a sample larger
// than half the window is read on its own. Shorter at the end of the
// file, as mp4::read_at is.
class SampleReader {
public:
    explicit SampleReader(const mp4::File& file) : file_(file) {}
    support::TextResult<std::pair<const uint8_t*, size_t>> read(uint64_t offset, uint32_t len) {
        if (len > WINDOW / 2) {
            auto alone = mp4::read_at(file_, offset, len);
            if (!alone) return support::fail(alone.error());
            alone_ = alone.take();
            return std::pair<const uint8_t*, size_t>(alone_.data(), alone_.size());
        }
        const bool inside = read_ && offset >= at_ && offset - at_ <= window_.size() &&
                            (window_.size() - (offset - at_) >= len || window_.size() < WINDOW);
        if (!inside) {
            auto read = mp4::read_at(file_, offset, WINDOW);
            if (!read) return support::fail(read.error());
            window_ = read.take();
            at_ = offset;
            read_ = true;
        }
        const size_t from = size_t(offset - at_);
        return std::pair<const uint8_t*, size_t>(window_.data() + from, std::min<size_t>(len, window_.size() - from));
    }

private:
    static constexpr uint64_t WINDOW = 1 << 16;
    const mp4::File& file_;
    uint64_t at_ = 0;
    bool read_ = false;
    mp4::Bytes window_, alone_;
};

using DecoderResult = support::TextResult<std::unique_ptr<codec::AudioDecoder>>;

// A new decoder for the track, in the state before its first frame.
DecoderResult new_decoder(const std::string& path, const mp4::Track& t) {
    if (t.codec.kind == mp4::Codec::Aac) {
        auto made = codec::aac_decoder(t.codec.config);
        if (!made) return support::fail(path + ": " + made.error());
        return std::move(*made);
    }
    if (t.codec.kind == mp4::Codec::Opus) {
        const uint16_t ch = std::clamp<uint16_t>(std::max<uint16_t>(t.codec.channels, 1), 1, 2);
        auto made = opus::Decoder::create(ch);
        if (!made) return support::fail(path + ": " + made.error());
        return std::unique_ptr<codec::AudioDecoder>(std::move(*made));
    }
    return codec::mp3_decoder();
}

// What one sample of `own` bytes may decode to, a channel: an AAC frame
// 2,048 samples (1,024 doubled by SBR); an MP3 sample as many frames of
// 1,152 as its bytes may hold (the smallest frame takes 24).
uint64_t codec_most(mp4::Codec::Kind kind, uint32_t own) {
    if (kind == mp4::Codec::Aac) return 2048;
    return uint64_t{1152} * (own / 24 + 1);
}

std::string over_budget(const std::string& path) {
    return path + ": the sound track decodes to more than " + std::to_string(MAX_DECODED_BYTES / 2) + " samples (" +
           std::to_string(MAX_DECODED_BYTES) + " bytes), the most one buffer holds";
}

// The first sound track of an MP4-family file and its first decoder;
// nothing when the file does not open, has no sound track or a codec that
// is not decoded here (the caller then reports the format as unsupported).
using Opened = support::TextResult<std::pair<SoundTrack, std::unique_ptr<codec::AudioDecoder>>>;
std::optional<Opened> open_sound_track(const std::string& path) {
    auto opened = mp4::Mp4File::open(path);
    if (!opened) return std::nullopt;
    SoundTrack s;
    s.file = std::move(*opened);
    const auto sound = std::find_if(s.file.tracks.begin(), s.file.tracks.end(),
                                    [](const mp4::Track& tr) { return tr.handler == "soun"; });
    if (sound == s.file.tracks.end()) return std::nullopt;
    s.track = size_t(sound - s.file.tracks.begin());
    const mp4::Track& t = s.t();
    if (t.codec.kind != mp4::Codec::Aac && t.codec.kind != mp4::Codec::Opus && t.codec.kind != mp4::Codec::Mp3)
        return std::nullopt;
    auto dec = new_decoder(path, t);
    if (!dec) return Opened(support::fail(dec.error()));
    // Each sample reads the bytes it holds as its own (a table naming one
    // frame a million times, 8 bytes a repeat, reads it once; a size past
    // the end reads to the end).
    s.own = mp4::held_sizes(t.samples, s.file.size);
    // What the codec may make of them bounds what a timeline that repeats
    // the track may play: a sample decodes to no more than its codec's
    // longest frame or packet, so that bound grows with the file. An Opus
    // packet states its duration in its first bytes (one that does not is
    // refused by the decoder), at most 120 ms, a one-byte packet included:
    // what an Opus track decodes to is known before any of it is decoded.
    // (Per channel of what the decoder makes; one that names no count yet
    // is taken as mono, a channel layout past 8 buys no more.)
    const uint64_t channels = std::clamp<uint16_t>((*dec)->channels(), 1, 8);
    support::work::add(support::work::AUDIO_TRACK_STEPS, t.samples.size());
    SampleReader reader(s.file.file);
    for (size_t k = 0; k < t.samples.size(); k++) {
        if (s.own[k] == 0) continue;
        s.packets.push_back(k);
        if (t.codec.kind != mp4::Codec::Opus) {
            s.most += codec_most(t.codec.kind, s.own[k]) * channels;
            continue;
        }
        auto toc = reader.read(t.samples[k].offset, std::min<uint32_t>(s.own[k], 2));
        if (!toc) return Opened(support::fail(toc.error()));
        s.starts.push_back(s.most);
        s.most += uint64_t(opus::packet_samples(toc->first, toc->second).value_or(0)) * channels;
    }
    if (t.codec.kind == mp4::Codec::Opus) s.expected = s.most, s.starts.push_back(s.most);
    s.most_played = std::max(s.most, MAX_FLAT_SAMPLES);
    return Opened(std::make_pair(std::move(s), dec.take()));
}

// Decodes the track's packets in order from packet `from` with `dec`,
// handing each one's index and samples (none, for a packet the decoder
// made nothing of) to `take` until it returns false.
support::TextResult<std::monostate> decode_packets(const std::string& path, const SoundTrack& s,
                                                   codec::AudioDecoder& dec, size_t from,
                                                   const std::function<bool(size_t, const std::vector<int16_t>&)>& take) {
    const mp4::Track& t = s.t();
    size_t j = from;
    std::optional<std::string> failed;
    SampleReader reader(s.file.file);
    for (; j < s.packets.size(); j++) {
        const size_t k = s.packets[j];
        auto bytes = reader.read(t.samples[k].offset, s.own[k]);
        // A sample that cannot be read fails with the reader's own text.
        if (!bytes) {
            failed = bytes.error();
            break;
        }
        auto decoded = dec.decode(bytes->first, bytes->second);
        if (!decoded) {
            failed = path + ": " + decoded.error();
            break;
        }
        if (!take(j, *decoded)) break;
    }
    support::work::add(support::work::AUDIO_TRACK_STEPS, j - from);
    if (failed) return support::fail(*failed);
    return std::monostate{};
}

// The rate and channels of what `dec` decodes: the rate its frames have,
// else the sample entry's. A decoder that saw no frame has no rate of its
// own, and a sample entry may declare 0: the edit list cannot be turned
// into frames, and every consumer divides by the rate.
support::TextResult<PcmFormat> track_format(const std::string& path, const mp4::Track& t,
                                            const codec::AudioDecoder& dec) {
    PcmFormat f;
    f.channels = std::max<uint16_t>(dec.channels(), 1);
    f.sample_rate = dec.sample_rate() != 0 ? dec.sample_rate() : t.sample_rate;
    if (f.sample_rate == 0) return support::fail(path + ": MP4: sample rate of 0 Hz");
    return f;
}

uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t sat_add64(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The stretches of the decoded samples the track's edit list plays, in
// play order, before they are cut at the end of the samples: one for fewer
// than two edits (from the track's start, for Opus its pre-skip when that
// is 0), else one per edit.
std::vector<Span> track_spans(const mp4::Track& t, PcmFormat f) {
    const double timescale = std::max<uint32_t>(t.timescale, 1);
    struct Segment {
        int64_t start;
        std::optional<uint64_t> ms;
    };
    std::vector<Segment> segments;
    if (t.edits.size() < 2) {
        int64_t start = t.start;
        if (t.codec.kind == mp4::Codec::Opus && start == 0) start = t.codec.pre_skip;
        segments.push_back({start, t.edit_duration_ms});
    } else {
        for (const auto& e : t.edits) segments.push_back({e.media_time, e.duration_ms});
    }
    std::vector<Span> spans;
    spans.reserve(segments.size());
    for (const auto& seg : segments) {
        const uint64_t frame = to_u64(double(seg.start) * f.sample_rate / timescale);
        const uint64_t first = sat_mul(frame, f.channels);
        uint64_t last = UINT64_MAX;
        if (seg.ms) last = sat_add64(first, sat_mul(sat_mul(*seg.ms, f.sample_rate) / 1000, f.channels));
        spans.push_back({first, last});
    }
    return spans;
}

void cut_spans(std::vector<Span>& spans, uint64_t n) {
    for (Span& s : spans) s.first = std::min(s.first, n), s.last = std::min(s.last, n);
}

uint64_t played_by(const std::vector<Span>& spans) {
    uint64_t n = 0;
    for (const Span& s : spans) n += s.last > s.first ? s.last - s.first : 0;
    return n;
}

std::string plays_too_many(const std::string& path, uint64_t played, uint64_t most) {
    return path + ": the edit list plays " + std::to_string(played) + " samples (at most " + std::to_string(most) + ")";
}

// The sound track of an MP4-family file decoded once, with the stretches
// of it that its edit list plays.
std::optional<support::TextResult<EditedPcm>> decode_mp4_audio(const std::string& path) {
    auto opened = open_sound_track(path);
    if (!opened) return std::nullopt;
    using R = support::TextResult<EditedPcm>;
    if (!*opened) return R(support::fail(opened->error()));
    // (Named references: the decoding callback captures them.)
    SoundTrack& s = opened->value().first;
    std::unique_ptr<codec::AudioDecoder>& dec = opened->value().second;
    EditedPcm out;
    std::vector<int16_t>& all = out.pcm.samples;
    // The samples are held in one buffer of at most MAX_DECODED_BYTES,
    // checked before it is reserved: an Opus track's in one of their size,
    // known from its packets before they are decoded; the others' growing
    // as they come.
    constexpr uint64_t most = MAX_DECODED_BYTES / sizeof(int16_t);
    if (s.expected) {
        if (*s.expected > most) return R(support::fail(over_budget(path)));
        all.reserve(size_t(*s.expected));
    }
    // The format is the decoder's once it has decoded a frame, as when the
    // audio is played as it is decoded.
    std::optional<support::TextResult<PcmFormat>> format;
    bool over = false;
    auto decoded = decode_packets(path, s, *dec, 0, [&](size_t, const std::vector<int16_t>& piece) {
        if (piece.empty()) return true;
        if (!format) format = track_format(path, s.t(), *dec);
        if (piece.size() > most - all.size()) return over = true, false;
        if (piece.size() > all.capacity() - all.size())
            all.reserve(size_t(std::min<uint64_t>(most, std::max<uint64_t>(all.size() + piece.size(), all.capacity() * 2))));
        all.insert(all.end(), piece.begin(), piece.end());
        return true;
    });
    if (!decoded) return R(support::fail(decoded.error()));
    if (over) return R(support::fail(over_budget(path)));
    if (!format) format = track_format(path, s.t(), *dec);
    if (!*format) return R(support::fail(format->error()));
    out.pcm.sample_rate = (*format)->sample_rate;
    out.pcm.channels = (*format)->channels;
    // Each edit refers to the samples it plays; an edit list that repeats
    // the audio costs a span per entry, never a copy.
    out.spans = track_spans(s.t(), **format);
    cut_spans(out.spans, all.size());
    return R(std::move(out));
}

// The packet whose decoded samples hold sample `at`, where they start
// being known: a search over those starts.
size_t packet_at(const SoundTrack& s, uint64_t at) {
    const auto last = s.starts.end() - 1;
    const size_t j = size_t(std::upper_bound(s.starts.begin(), last, at) - s.starts.begin());
    support::work::add(support::work::AUDIO_TRACK_STEPS, uint64_t(std::bit_width(s.starts.size())));
    return j == 0 ? 0 : j - 1;
}

// Where decoding starts for the samples of packet `j`: the codec's
// pre-roll before it, decoded for the decoder's state and not played.
// Opus 80 ms, within which its decoder converges (at most 32 packets);
// AAC one frame, whose overlap completes the next; MP3 one frame and the
// 511 bytes before it that its bit reservoir may reach back to.
size_t preroll_from(const SoundTrack& s, size_t j, uint16_t channels) {
    size_t from = j;
    if (s.t().codec.kind == mp4::Codec::Opus) {
        const uint64_t want = uint64_t{3840} * channels;
        while (from > 0 && j - from < 32 && s.starts[j] - s.starts[from] < want) from--;
    } else if (from > 0) {
        from--;
        uint64_t bytes = 0;
        if (s.t().codec.kind == mp4::Codec::Mp3)
            while (from > 0 && j - from < 512 && bytes < 511) bytes += s.own[s.packets[--from]];
    }
    support::work::add(support::work::AUDIO_TRACK_STEPS, j - from);
    return from;
}

// The sound track of an MP4-family file played along its edit list into
// `sink` as it is decoded, one frame's samples held at a time. An edit
// that starts before where the decoding has come to, or further on than
// the pre-roll before its packet, is decoded from that pre-roll with a new
// decoder (a decoder's state follows the frames before it): its packet is
// found by a search over where the packets' samples start, which an Opus
// track's durations tell and another's first decoding, on to the end,
// learns. What the edits play is bounded as what a repeating timeline
// plays: by what the track's samples may decode to and at least
// MAX_FLAT_SAMPLES, so a file's edits cost in proportion to it.
std::optional<support::TextResult<PcmFormat>> play_mp4_audio(const std::string& path, PcmSink& sink) {
    auto opened = open_sound_track(path);
    if (!opened) return std::nullopt;
    using R = support::TextResult<PcmFormat>;
    if (!*opened) return R(support::fail(opened->error()));
    SoundTrack& s = opened->value().first;
    std::unique_ptr<codec::AudioDecoder>& dec = opened->value().second;
    std::optional<PcmFormat> format;
    std::vector<Span> spans;
    std::optional<uint64_t> total;  // the samples the track decodes to, once known
    std::string error;
    // The track's length cuts the edits; the first time it is known, what
    // they play is checked against the bound.
    auto known = [&](uint64_t n) {
        const bool first = !total;
        total = n;
        cut_spans(spans, n);
        if (const uint64_t played = played_by(spans); first && played > n && played > s.most_played)
            return error = plays_too_many(path, played, s.most_played), false;
        return true;
    };
    // The format is the decoder's once it has decoded a frame; the edits
    // turn into samples with it.
    auto begin = [&] {
        auto f = track_format(path, s.t(), *dec);
        if (!f) return error = f.error(), false;
        format = *f;
        spans = track_spans(s.t(), *format);
        // An Opus track's length is known before it is decoded.
        if (s.expected && !known(*s.expected)) return false;
        sink.begin(*format, total ? std::optional<uint64_t>(played_by(spans)) : std::nullopt);
        return true;
    };
    size_t next = 0;        // the first span not played yet
    bool draining = false;  // decoding on to the end only to learn the track's length
    size_t from = 0, target = 0;  // the packet a pass starts decoding at, and the first it plays
    for (bool first_pass = true;; first_pass = false) {
        // A pass before where the packets start is known decodes from the
        // track's start and learns it.
        const bool learning = s.starts.empty();
        std::vector<uint64_t> starts;
        uint64_t at = 0;                  // where the next samples decoded come in the track
        size_t looked_ahead = SIZE_MAX;  // the span found not worth a search yet
        // Where the samples this pass decoded so far end (a seek's target
        // packet starts it).
        uint64_t pass_end = learning ? 0 : s.starts[target];
        // Whether the pass goes on after packet `j`'s samples.
        auto play = [&](size_t j, const std::vector<int16_t>& piece) {
            if (learning)
                starts.push_back(at);
            else
                at = s.starts[j];
            if (j < target || piece.empty()) return true;
            const uint64_t first = at, to = at + piece.size();
            at = to;
            const uint64_t reached = std::exchange(pass_end, to);
            if (!format && !begin()) return false;
            if (draining) return true;
            for (; next < spans.size(); next++) {
                Span& sp = spans[next];
                if (sp.first >= sp.last) continue;
                // Back before this frame: sought, first on to the end when
                // the track's length is still to learn. (After a seek, a
                // decoder that made fewer samples of a frame than its
                // first decoding leaves a gap, which is stepped over.)
                if (sp.first < first && (first_pass || sp.first < reached)) return draining = !total;
                sp.first = std::max(sp.first, first);
                if (sp.first >= sp.last) continue;
                if (sp.first >= to) {
                    // Further on than the pre-roll before its packet, after
                    // an edit that went back: sought. The first pass
                    // decodes on, no more than the track once, and so
                    // plays what the laid-out timeline holds.
                    if (learning || first_pass || looked_ahead == next) return true;
                    looked_ahead = next;
                    return preroll_from(s, packet_at(s, sp.first), format->channels) <= j + 1;
                }
                const uint64_t end = std::min(sp.last, to);
                sink.add(piece.data() + (sp.first - first), size_t(end - sp.first));
                sp.first = end;
                if (sp.first < sp.last) return true;
            }
            return false;
        };
        const size_t next_before = next;
        const uint64_t first_before = next < spans.size() ? spans[next].first : 0;
        bool whole = true;  // the pass decoded on to the track's end
        auto decoded = decode_packets(path, s, *dec, from, [&](size_t j, const std::vector<int16_t>& piece) {
            return whole = play(j, piece);
        });
        if (!decoded) return R(support::fail(decoded.error()));
        if (!error.empty()) return R(support::fail(error));
        // No frame decoded anything: every edit plays nothing.
        if (!format && !begin()) return R(support::fail(error));
        if (whole && learning) {
            starts.push_back(at);
            s.starts = std::move(starts);
        }
        if (whole && !total && !known(at)) return R(support::fail(error));
        draining = false;
        // A pass after a seek that played nothing of its edit (its decoder
        // made fewer samples than its first decoding, up to the end) ends
        // that edit, so every pass moves on.
        if (!first_pass && next == next_before && next < spans.size() && spans[next].first == first_before)
            spans[next].first = spans[next].last;
        while (next < spans.size() && spans[next].first >= spans[next].last) next++;
        if (next == spans.size() || s.starts.size() != s.packets.size() + 1) break;
        target = packet_at(s, spans[next].first);
        from = preroll_from(s, target, format->channels);
        // An Opus decoder is reset in place, a quarter of the cost of a
        // new one, which edits that go back pay each time.
        if (auto* opus = dynamic_cast<opus::Decoder*>(dec.get()); opus && opus->reset()) continue;
        auto renewed = new_decoder(path, s.t());
        if (!renewed) return R(support::fail(renewed.error()));
        dec = renewed.take();
    }
    return R(*format);
}

// The audio of a WAVE file or of a PCM AVI file's first 16-bit audio
// stream, decoded whole; nothing for another kind of file.
std::optional<support::TextResult<Pcm>> decode_riff(const std::string& path, std::string_view b) {
    if (b.size() > 11 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") {
        auto decoded = device::wav::decode(b);
        if (auto* err = std::get_if<std::string>(&decoded)) return support::fail(path + ": " + *err);
        auto& wav = std::get<device::wav::Pcm>(decoded);
        Pcm pcm;
        pcm.samples = std::move(wav.samples);
        pcm.sample_rate = wav.rate;
        pcm.channels = std::max<uint16_t>(wav.channels, 1);
        return pcm;
    }
    if (auto avi = avi_audio_stream(b)) {
        std::string want = std::to_string(avi->stream);
        if (want.size() < 2) want.insert(0, 2 - want.size(), '0');
        want += "wb";
        Pcm pcm;
        pcm.sample_rate = avi->sample_rate;
        pcm.channels = avi->channels;
        walk_riff(b, 12, b.size(), [&](std::string_view id, std::string_view p, bool is_list) {
            if (is_list || id != want) return;
            for (size_t i = 0; i + 1 < p.size(); i += 2) pcm.samples.push_back(int16_t(le16(p, i)));
        });
        return pcm;
    }
    return std::nullopt;
}

// An MP4-family file goes to its track reader before the MP3 test: one
// holding an MP3 track in a leading mdat (ffmpeg's ordinary layout) would
// otherwise sniff as a raw MP3 stream and lose its edit list, starting
// with the encoder's delay.
bool boxed(std::string_view b) {
    return b.size() >= 8 && (b.substr(4, 4) == "ftyp" || b.substr(4, 4) == "moov" || b.substr(4, 4) == "mdat" ||
                             b.substr(4, 4) == "free" || b.substr(4, 4) == "wide");
}

std::optional<Pcm> decode_mp3(std::string_view b) {
    if (!mp3::sniff(reinterpret_cast<const uint8_t*>(b.data()), std::min<size_t>(b.size(), 4096))) return std::nullopt;
    auto mp3 = mp3::decode_file(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    if (!mp3) return std::nullopt;
    Pcm pcm;
    pcm.samples = std::move(mp3->samples);
    pcm.sample_rate = mp3->sample_rate;
    pcm.channels = std::max<uint16_t>(mp3->channels, 1);
    return pcm;
}

support::TextResult<EditedPcm> decode_edited(const std::string& path) {
    auto read = read_whole_file(path);
    if (!read) return support::fail(read.error());
    std::string_view b = *read;
    auto whole = [](Pcm pcm) {
        EditedPcm e;
        e.spans.push_back({0, pcm.samples.size()});
        e.pcm = std::move(pcm);
        return e;
    };
    if (auto riff = decode_riff(path, b)) {
        if (!*riff) return support::fail(riff->error());
        return whole(riff->take());
    }
    if (boxed(b))
        if (auto pcm = decode_mp4_audio(path)) return std::move(*pcm);
    if (auto mp3 = decode_mp3(b)) return whole(std::move(*mp3));
    return support::fail(path + std::string(UNSUPPORTED));
}

support::TextResult<PcmFormat> play(const std::string& path, PcmSink& sink) {
    auto read = read_whole_file(path);
    if (!read) return support::fail(read.error());
    std::string_view b = *read;
    auto whole = [&](const Pcm& pcm) {
        const PcmFormat f{pcm.sample_rate, pcm.channels};
        sink.begin(f, pcm.samples.size());
        sink.add(pcm.samples.data(), pcm.samples.size());
        return f;
    };
    if (auto riff = decode_riff(path, b)) {
        if (!*riff) return support::fail(riff->error());
        // The file's bytes are not held beside what they decoded to.
        std::string().swap(*read);
        return whole(**riff);
    }
    if (boxed(b))
        if (auto played = play_mp4_audio(path, sink)) return std::move(*played);
    if (auto mp3 = decode_mp3(b)) return whole(*mp3);
    return support::fail(path + std::string(UNSUPPORTED));
}

std::string out_of_memory(const std::string& path) { return path + ": out of memory decoding the audio"; }

}  // namespace

support::TextResult<Pcm> decode_audio(const std::string& path) {
    try {
        auto e = decode_edited(path);
        if (!e) return support::fail(e.error());
        std::vector<int16_t>& all = e->pcm.samples;
        if (e->spans.size() == 1) {
            // One stretch: cut in place.
            const Span s = e->spans[0];
            all.erase(all.begin() + long(s.last), all.end());
            all.erase(all.begin(), all.begin() + long(s.first));
            return std::move(e->pcm);
        }
        const uint64_t played = played_by(e->spans);
        if (played > all.size() && played > MAX_FLAT_SAMPLES)
            return support::fail(path + ": the edit list plays " + std::to_string(played) + " samples (at most " +
                                 std::to_string(MAX_FLAT_SAMPLES) + " in one buffer)");
        std::vector<int16_t> flat;
        flat.reserve(size_t(played));
        for (const Span& s : e->spans) flat.insert(flat.end(), all.begin() + long(s.first), all.begin() + long(s.last));
        e->pcm.samples = std::move(flat);
        return std::move(e->pcm);
    } catch (const std::bad_alloc&) {
        return support::fail(out_of_memory(path));
    } catch (const std::length_error&) {
        return support::fail(out_of_memory(path));
    }
}

support::TextResult<PcmFormat> play_audio(const std::string& path, PcmSink& sink) {
    try {
        return play(path, sink);
    } catch (const std::bad_alloc&) {
        return support::fail(out_of_memory(path));
    } catch (const std::length_error&) {
        return support::fail(out_of_memory(path));
    }
}

namespace {

// The peak envelope, bucket by bucket as the samples come.
class Envelope final : public PcmSink {
public:
    explicit Envelope(double points_per_second)
        : pps_(std::isnan(points_per_second) ? 0.1 : std::max(points_per_second, 0.1)) {}
    void begin(PcmFormat f, std::optional<uint64_t> samples) override {
        const double frames = std::round(f.sample_rate / pps_);
        uint64_t per = frames >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(frames);
        per = std::max<uint64_t>(per, 1);
        const uint64_t c = std::max<uint16_t>(f.channels, 1);
        bucket_ = per > UINT64_MAX / c ? UINT64_MAX : per * c;
        // The points in one allocation when their number is known.
        if (samples) points.reserve(size_t(*samples / bucket_ + (*samples % bucket_ != 0)));
    }
    void add(const int16_t* s, size_t n) override {
        for (size_t i = 0; i < n;) {
            const size_t end = bucket_ - filled_ >= n - i ? n : i + size_t(bucket_ - filled_);
            filled_ += end - i;
            for (; i < end; i++) peak_ = std::max(peak_, std::abs(int(s[i])));
            if (filled_ == bucket_) {
                points.push_back(peak_ / 32768.0);
                filled_ = 0;
                peak_ = 0;
            }
        }
    }
    void finish() {
        if (filled_ != 0) points.push_back(peak_ / 32768.0);
    }
    std::vector<double> points;

private:
    double pps_;
    uint64_t bucket_ = 1, filled_ = 0;
    int peak_ = 0;
};

}  // namespace

support::TextResult<std::vector<double>> waveform(const std::string& path, double points_per_second) {
    Envelope e(points_per_second);
    auto played = play_audio(path, e);
    if (!played) return support::fail(played.error());
    try {
        e.finish();
    } catch (const std::bad_alloc&) {
        return support::fail(out_of_memory(path));
    }
    return std::move(e.points);
}

}  // namespace tavun::media_tools
