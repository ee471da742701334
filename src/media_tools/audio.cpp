// Whole-file audio decoding (WAVE through the device module's reader, PCM
// AVI, MP3, MP4 sound tracks), the RIFF walk and the peak envelope.
#include "media_tools/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

#include "codec/codec.h"
#include "device/wav.h"
#include "mp3/mp3.h"
#include "mp4/mp4.h"
#include "opus/opus_codec.h"
#include "storage/replace_file.h"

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
    int err = 0;
    if (std::optional<std::string> bytes = storage::read_whole_file(path, err)) return std::move(*bytes);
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

uint64_t to_u64(double v) {
    if (!(v > 0)) return 0;
    return v >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(v);
}


// The sound track of an MP4-family file decoded once, with the stretches
// of it that its edit list plays; nothing when the file does not open, has
// no sound track or a codec that is not decoded here (the caller then
// reports the format as unsupported).
std::optional<support::TextResult<EditedPcm>> decode_mp4_audio(const std::string& path) {
    auto opened = mp4::Mp4File::open(path);
    if (!opened) return std::nullopt;
    const mp4::Track* t = nullptr;
    for (const auto& tr : opened->tracks)
        if (tr.handler == "soun") {
            t = &tr;
            break;
        }
    if (!t) return std::nullopt;
    using R = support::TextResult<EditedPcm>;
    std::unique_ptr<codec::AudioDecoder> dec;
    if (t->codec.kind == mp4::Codec::Aac) {
        auto made = codec::aac_decoder(t->codec.config);
        if (!made) return R(support::fail(path + ": " + made.error()));
        dec = std::move(*made);
    } else if (t->codec.kind == mp4::Codec::Opus) {
        const uint16_t ch = std::clamp<uint16_t>(std::max<uint16_t>(t->codec.channels, 1), 1, 2);
        auto made = opus::Decoder::create(ch);
        if (!made) return R(support::fail(path + ": " + made.error()));
        dec = std::move(*made);
    } else if (t->codec.kind == mp4::Codec::Mp3) {
        dec = codec::mp3_decoder();
    } else {
        return std::nullopt;
    }
    EditedPcm out;
    Pcm& pcm = out.pcm;
    std::vector<int16_t>& all = pcm.samples;
    // Each sample reads the bytes it holds as its own (a table naming one
    // frame a million times, 8 bytes a repeat, reads it once; a size past
    // the end reads to the end), and what they hold bounds what they decode
    // to: frames of a byte or two would otherwise decode to thousands of
    // samples each.
    const std::vector<uint32_t> own = mp4::held_sizes(t->samples, opened->size);
    uint64_t held = 0;
    for (uint32_t n : own) held += n;
    // Per channel of what the decoder makes (one that names no count yet is
    // taken as mono; a channel layout past 8 buys no more).
    const uint64_t per_byte = MAX_DECODED_PER_BYTE * std::clamp<uint16_t>(dec->channels(), 1, 8);
    const uint64_t most = std::max(held > UINT64_MAX / per_byte ? UINT64_MAX : held * per_byte, MIN_DECODED_SAMPLES);
    out.most_played = std::max(most, MAX_FLAT_SAMPLES);
    auto too_many = [&] {
        return R(support::fail(path + ": the sound track decodes to more than " + std::to_string(most) +
                               " samples, more than its " + std::to_string(held) + " bytes of samples can hold"));
    };
    // An Opus packet states its duration in its first bytes (one that does
    // not is refused by the decoder), so what an Opus track decodes to is
    // known before any of it is decoded: a track past the bound is refused
    // before the memory is spent, and the samples go to a buffer of their
    // size. AAC and MP3 frames decode to at most 2,048 samples a channel,
    // whose smallest honest frames stay far within the bound; their
    // buffer grows only up to it.
    std::optional<uint64_t> expected;
    if (t->codec.kind == mp4::Codec::Opus) {
        uint64_t n = 0;
        for (size_t k = 0; k < t->samples.size(); k++) {
            if (own[k] == 0) continue;
            auto toc = mp4::read_at(opened->file, t->samples[k].offset, std::min<uint32_t>(own[k], 2));
            if (!toc) return R(support::fail(toc.error()));
            n += uint64_t(opus::packet_samples(toc->data(), toc->size()).value_or(0)) * dec->channels();
            if (n > most) return too_many();
        }
        expected = n;
    }
    if (expected) all.reserve(size_t(*expected));
    for (size_t k = 0; k < t->samples.size(); k++) {
        // A sample without bytes of its own holds no frame (the Opus
        // decoder would make 120 ms of concealment of one).
        if (own[k] == 0) continue;
        const mp4::Sample& smp = t->samples[k];
        auto bytes = mp4::read_at(opened->file, smp.offset, own[k]);
        // A sample that cannot be read fails with the reader's own text.
        if (!bytes) return R(support::fail(bytes.error()));
        auto decoded = dec->decode(bytes->data(), bytes->size());
        if (!decoded) return R(support::fail(path + ": " + decoded.error()));
        if (decoded->size() > most - all.size()) return too_many();
        if (decoded->size() > all.capacity() - all.size())
            all.reserve(size_t(std::min<uint64_t>(most, std::max<uint64_t>(all.size() + decoded->size(), all.capacity() * 2))));
        all.insert(all.end(), decoded->begin(), decoded->end());
    }
    pcm.channels = std::max<uint16_t>(dec->channels(), 1);
    pcm.sample_rate = dec->sample_rate() != 0 ? dec->sample_rate() : t->sample_rate;
    // A decoder that saw no frame has no rate of its own, and a sample entry
    // may declare 0: the edit list cannot be turned into frames, and every
    // consumer divides by the rate.
    if (pcm.sample_rate == 0) return R(support::fail(path + ": MP4: sample rate of 0 Hz"));
    const double timescale = std::max<uint32_t>(t->timescale, 1);
    struct Segment {
        int64_t start;
        std::optional<uint64_t> ms;
    };
    std::vector<Segment> segments;
    if (t->edits.size() < 2) {
        int64_t start = t->start;
        if (t->codec.kind == mp4::Codec::Opus && start == 0) start = t->codec.pre_skip;
        segments.push_back({start, t->edit_duration_ms});
    } else {
        for (const auto& e : t->edits) segments.push_back({e.media_time, e.duration_ms});
    }
    // Each edit refers to the samples it plays; an edit list that repeats
    // the audio costs a span per entry, never a copy.
    const size_t n = all.size();
    out.spans.reserve(segments.size());
    for (const auto& seg : segments) {
        const uint64_t frame = to_u64(double(seg.start) * pcm.sample_rate / timescale);
        const size_t first = frame > n / pcm.channels ? n : size_t(frame * pcm.channels);
        size_t last = n;
        if (seg.ms) {
            const uint64_t frames = *seg.ms > UINT64_MAX / pcm.sample_rate ? UINT64_MAX : *seg.ms * pcm.sample_rate / 1000;
            last = frames > (n - first) / pcm.channels ? n : first + size_t(frames * pcm.channels);
        }
        out.spans.push_back({first, last});
    }
    return R(std::move(out));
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
    if (b.size() > 11 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") {
        auto decoded = device::wav::decode(b);
        if (auto* err = std::get_if<std::string>(&decoded)) return support::fail(path + ": " + *err);
        auto& wav = std::get<device::wav::Pcm>(decoded);
        Pcm pcm;
        pcm.samples = std::move(wav.samples);
        pcm.sample_rate = wav.rate;
        pcm.channels = std::max<uint16_t>(wav.channels, 1);
        return whole(std::move(pcm));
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
        return whole(std::move(pcm));
    }
    // An MP4-family file goes to its track reader before the MP3 test: one
    // holding an MP3 track in a leading mdat (ffmpeg's ordinary layout)
    // would otherwise sniff as a raw MP3 stream and lose its edit list,
    // starting with the encoder's delay.
    const bool boxed = b.size() >= 8 && (b.substr(4, 4) == "ftyp" || b.substr(4, 4) == "moov" ||
                                         b.substr(4, 4) == "mdat" || b.substr(4, 4) == "free" ||
                                         b.substr(4, 4) == "wide");
    if (boxed)
        if (auto pcm = decode_mp4_audio(path)) return std::move(*pcm);
    if (mp3::sniff(reinterpret_cast<const uint8_t*>(b.data()), std::min<size_t>(b.size(), 4096)))
        if (auto mp3 = mp3::decode_file(reinterpret_cast<const uint8_t*>(b.data()), b.size())) {
            Pcm pcm;
            pcm.samples = std::move(mp3->samples);
            pcm.sample_rate = mp3->sample_rate;
            pcm.channels = std::max<uint16_t>(mp3->channels, 1);
            return whole(std::move(pcm));
        }
    return support::fail(path + std::string(UNSUPPORTED));
}

std::string out_of_memory(const std::string& path) { return path + ": out of memory decoding the audio"; }

}  // namespace

uint64_t EditedPcm::played() const {
    uint64_t n = 0;
    for (const Span& s : spans) n += s.last - s.first;
    return n;
}

support::TextResult<EditedPcm> decode_audio_edited(const std::string& path) {
    try {
        auto e = decode_edited(path);
        if (!e) return e;
        if (const uint64_t played = e->played(); played > e->pcm.samples.size() && played > e->most_played)
            return support::fail(path + ": the edit list plays " + std::to_string(played) + " samples (at most " +
                                 std::to_string(e->most_played) + ")");
        return e;
    } catch (const std::bad_alloc&) {
        return support::fail(out_of_memory(path));
    } catch (const std::length_error&) {
        return support::fail(out_of_memory(path));
    }
}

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
        const uint64_t played = e->played();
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

support::TextResult<std::vector<double>> waveform(const std::string& path, double points_per_second) {
    auto e = decode_audio_edited(path);
    if (!e) return support::fail(e.error());
    const Pcm& pcm = e->pcm;
    const double pps = std::isnan(points_per_second) ? 0.1 : std::max(points_per_second, 0.1);
    const double frames = std::round(pcm.sample_rate / pps);
    uint64_t per = frames >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(frames);
    per = std::max<uint64_t>(per, 1);
    const uint64_t c = std::max<uint16_t>(pcm.channels, 1);
    const uint64_t bucket = per > UINT64_MAX / c ? UINT64_MAX : per * c;
    const uint64_t played = e->played();
    const uint64_t points = played / bucket + (played % bucket != 0);
    if (points > MAX_WAVEFORM_POINTS)
        return support::fail(path + ": the waveform would have " + std::to_string(points) + " points (at most " +
                             std::to_string(MAX_WAVEFORM_POINTS) + ")");
    // Buckets run across the stretches the edit list plays, in order.
    std::vector<double> out;
    try {
        out.reserve(size_t(points));
    } catch (const std::bad_alloc&) {
        return support::fail(out_of_memory(path));
    }
    uint64_t filled = 0;
    int peak = 0;
    for (const Span& span : e->spans)
        for (size_t i = span.first; i < span.last;) {
            const size_t end = bucket - filled >= span.last - i ? span.last : i + size_t(bucket - filled);
            filled += end - i;
            for (; i < end; i++) peak = std::max(peak, std::abs(int(pcm.samples[i])));
            if (filled == bucket) {
                out.push_back(peak / 32768.0);
                filled = 0;
                peak = 0;
            }
        }
    if (filled != 0) out.push_back(peak / 32768.0);
    return out;
}

}  // namespace tavun::media_tools
