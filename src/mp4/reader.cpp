// The MP4 reader: top-level box scan over the file, the movie and fragment
// boxes read whole into memory, sample tables and fragments turned into one
// sorted sample list per track. Every field cut off inside a box reads as 0;
// every entry count is bounded by the bytes its box holds, and the samples
// that take no bytes of a table (constant sizes, trun records without
// fields) by the file's size over the whole file, so damaged counts cannot
// make the reader allocate more than the file could describe. Sample lists
// grow geometrically as fragments append to them, and a fragment finds its
// track and its defaults by the track id's keyed hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "mp4/box.h"
#include "mp4/mp4.h"
#include "support/env.h"
#include "support/saturating.h"
#include "support/work_count.h"
#include "value/keyed_hash.h"
#include "value/utf8.h"

namespace tavun::mp4 {

// A File owns its descriptor, so the one held here is closed before the other's is taken, and the
// source is left at -1 so that its destructor closes nothing. Without the self check, a self-move
// would close the descriptor and then keep its number.
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// Seeks, then reads until `len` bytes are in or the file ends. Reaching the end is no error, so
// the result may be shorter than asked, or empty. The seek moves the descriptor's position, which
// its duplicates share, so calls on one open file must not overlap.
Result<Bytes> read_at(const File& file, uint64_t offset, uint64_t len) {
    // An offset no seek can reach (a damaged table) fails as such a seek
    // does, without handing the system a negative offset.
    if (offset > uint64_t(INT64_MAX)) return fail(std::strerror(EINVAL));
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(std::strerror(errno));
    Bytes out;
    // The buffer grows with what arrives, so a length far beyond the file
    // does not allocate it all up front.
    out.resize(static_cast<size_t>(std::min<uint64_t>(len, uint64_t(1) << 24)));
    uint64_t got = 0;
    while (got < len) {
        // A read fills at most the space left in the buffer, so a full buffer is doubled first, up
        // to `len`: for 40 MiB it goes 16, 32, 40. Without this the read would ask for 0 bytes,
        // and the 0 it returned would pass for the end of the file.
        if (got == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(len, out.size() * 2)));
        ssize_t n = ::read(file.fd(), out.data() + got, out.size() - got);
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    out.resize(static_cast<size_t>(got));
    return out;
}

// Gives the bytes each sample can have to itself: its size, cut at the next sample's offset and at
// the end of the file. In a file of 1000 bytes, samples at 100 and 150 with sizes 80 and 40 hold
// 50 and 40. The result follows the order of `samples`, not of the offsets, and a sample starting
// at or past the end holds 0.
std::vector<uint32_t> held_sizes(const std::vector<Sample>& samples, uint64_t file_size) {
    std::vector<size_t> order(samples.size());
    for (size_t k = 0; k < order.size(); k++) order[k] = k;
    auto before = [&](size_t a, size_t b) { return samples[a].offset < samples[b].offset; };
    // The sort is stable because the order of samples sharing an offset decides who gets the
    // bytes: all but the last of them see a gap of 0.
    if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
    std::vector<uint32_t> held(samples.size(), 0);
    for (size_t k = 0; k < order.size(); k++) {
        const Sample& s = samples[order[k]];
        if (s.offset >= file_size) continue;
        const uint64_t end = k + 1 < order.size() ? std::min(samples[order[k + 1]].offset, file_size) : file_size;
        held[order[k]] = static_cast<uint32_t>(std::min<uint64_t>(s.size, end - s.offset));
    }
    return held;
}

// The environment is read once, whichever thread comes first, so a later change of the variable
// has no effect. Its presence counts, not its value.
bool trace_enabled() {
    static std::once_flag once;
    static bool on = false;
    std::call_once(once, [] { on = support::env_get("TAVUN_MP4_TRACE").has_value(); });
    return on;
}

std::string Codec::name() const {
    switch (kind) {
        case H264: return "h264";
        case Hevc: return "hevc";
        case Aac: return "aac";
        case Mp3: return "mp3";
        case Opus: return "opus";
        case Other: break;
    }
    // A codec without a kind of its own is named by its sample entry type, with ASCII capitals
    // lowered and other bytes kept.
    std::string s = type;
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Times are worked in 128 bits and saturate: tables and edit lists give
// 64-bit times and durations, and callers ask for any time.
uint64_t Track::duration_ms() const {
    // A non-zero edit list total wins over the sample tables. Otherwise the span runs from `start`
    // to the latest sample end: an end of 96000, a start of 1024 and a timescale of 48000 give
    // 94976 units, or 1978 ms. A start behind the last sample gives 0, and a timescale of 0 counts
    // as 1 so that the division is defined.
    if (edit_duration_ms && *edit_duration_ms != 0) return *edit_duration_ms;
    uint64_t end = 0;
    for (const Sample& s : samples) end = std::max(end, sat_add(s.dts, s.duration));
    const __int128 span = std::max<__int128>(static_cast<__int128>(end) - start, 0);
    return sat_u64(span * 1000 / std::max<uint32_t>(timescale, 1));
}

uint64_t Track::bitrate() const {
    uint64_t d = duration_ms();
    if (d == 0) return 0;
    uint64_t bytes = 0;
    for (const Sample& s : samples) bytes += s.size;
    // Bytes per millisecond become bits per second through 8 * 1000: 500000 bytes over 4000 ms
    // give 1000000.
    return sat_u64(static_cast<__int128>(bytes) * 8000 / d);
}

// Turns a time on the presentation's clock into one on the track's. With fewer than two edits that
// is a shift by `start`. Otherwise the edits are laid end to end until one covers `ms`: with edits
// of 2000 ms from media time 0 and 1000 ms from 90000 at a timescale of 30000, 2500 ms lies 500 ms
// into the second, giving 15000 + 90000 = 105000.
int64_t Track::media_time(uint64_t ms) const {
    const __int128 ts = timescale;
    if (edits.size() < 2) return sat_i64(static_cast<__int128>(ms) * ts / 1000 + start);
    uint64_t run = 0;
    for (const Edit& e : edits) {
        if (sat_add(run, e.duration_ms) > ms) return sat_i64(static_cast<__int128>(ms - run) * ts / 1000 + e.media_time);
        run = sat_add(run, e.duration_ms);
    }
    // A time at or past the end of all edits is held at the end of the last one.
    const Edit& last = edits.back();
    return sat_i64(static_cast<__int128>(last.duration_ms) * ts / 1000 + last.media_time);
}

uint64_t Mp4File::duration_ms() const {
    uint64_t d = 0;
    for (const Track& t : tracks) d = std::max(d, t.duration_ms());
    return d;
}

// The first sound track wins. The pointer leads into `tracks`, so it lasts only as long as that
// list stays unchanged.
const Track* Mp4File::audio() const {
    for (const Track& t : tracks)
        if (t.handler == "soun") return &t;
    return nullptr;
}

const Track* Mp4File::video() const {
    for (const Track& t : tracks)
        if (t.handler == "vide") return &t;
    return nullptr;
}

// Splits a run of sibling boxes without going into them. The payloads are views into the memory
// behind `v`, which must outlive them.
std::vector<Box> boxes(View v) {
    std::vector<Box> out;
    size_t pos = 0;
    while (v.size - pos >= 8) {
        uint64_t size = be32(v.data + pos);
        size_t header = 8;
        // A size of 0 means the box runs to the end of its parent, and 1 means a 64-bit size
        // follows the type, making the header 16 bytes.
        if (size == 0) {
            size = v.size - pos;
        } else if (size == 1) {
            if (v.size - pos < 16) break;
            size = be64(v.data + pos + 8);
            header = 16;
        }
        // A size below its own header would make the payload's length wrap, and a size of 0 would
        // keep `pos` in place, so the scan ends here with the boxes found so far. A size beyond
        // the end is cut to what is left, which keeps `pos` at or below `v.size` and the loop's
        // subtraction from wrapping.
        if (size < 8 || size < header) break;
        if (size > v.size - pos) size = v.size - pos;
        Box b;
        std::memcpy(b.type, v.data + pos + 4, 4);
        b.payload = View{v.data + pos + header, static_cast<size_t>(size) - header};
        out.push_back(b);
        pos += static_cast<size_t>(size);
    }
    return out;
}

// Looks at direct children only and takes the first match, so nested boxes are reached by one call
// per level.
std::optional<View> find_box(View v, const char* type) {
    for (const Box& b : boxes(v))
        if (b.is(type)) return b.payload;
    return std::nullopt;
}

namespace {

std::string type_text(const uint8_t* p, size_t n) {
    return value::utf8::lossy(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The sample defaults of one track for its fragments. A track without a trex starts from these
// zeros, and each tfhd may override them in a copy.
struct Trex {
    uint32_t duration = 0, size = 0, flags = 0;
};

// The state kept while one file is scanned: movie() fills the tracks and the trex defaults that
// fragment() then looks up, so a moof is of use only after the moov that describes its track.
// `out` is held by reference and must outlive the parser.
struct Parser {
    Parser(Mp4File& o, uint64_t file_size) : out(o), unclaimed(file_size) {}

    Mp4File& out;
    // The first trex of each track id, and the first track of each id
    // (tracks are indexed as fragments come to need them).
    std::unordered_map<uint32_t, Trex, KeyedHash> trex;
    // Indexes rather than pointers, since they stay good if `out.tracks` moves its elements as it
    // grows.
    std::unordered_map<uint32_t, size_t, KeyedHash> track_of_id;
    size_t tracks_indexed = 0;
    // File bytes not yet claimed by samples without bytes of their own.
    uint64_t unclaimed;

    void movie(View moov);
    void track(View trak, uint32_t movie_timescale);
    void sample_entry(Track& t, const Box& entry);
    void stbl(Track& t, View stbl);
    void fragment(View moof, uint64_t base0);
    void metadata(View meta);

    // A bound on samples that take no bytes of their own (constant sizes,
    // trun records without fields): a well-formed file holds their data, so
    // over the whole file such samples never take more bytes than it has
    // (an empty one counted as a byte), nor more than 2^24 per table of
    // empty samples. `claim` takes what the samples made used.
    uint64_t free_bound(uint64_t sample_size) const {
        if (sample_size == 0) return std::min<uint64_t>(unclaimed, uint64_t(1) << 24);
        return unclaimed / sample_size + 1;
    }
    // Of 1000000 unclaimed bytes, samples of 1000 get a bound of 1001. Claiming all of them uses
    // 1001000, so `unclaimed` stops at 0 and the next such table gets a bound of 1. The product is
    // taken in 128 bits because a wrapped one would claim too little.
    void claim(uint64_t samples, uint64_t sample_size) {
        const unsigned __int128 used = static_cast<unsigned __int128>(samples) * std::max<uint64_t>(sample_size, 1);
        unclaimed -= used < unclaimed ? static_cast<uint64_t>(used) : unclaimed;
    }
};

// Room for `more` samples at the end of the list: it grows at least
// twofold, so many small fragments move each sample a few times only.
void make_room(std::vector<Sample>& samples, uint64_t more) {
    if (samples.size() + more <= samples.capacity()) return;
    support::work::add(support::work::MP4_SAMPLE_COPIES, samples.size());
    samples.reserve(std::max<size_t>(samples.size() + static_cast<size_t>(more), 2 * samples.capacity()));
}

// Reads the edit list into `start`, `edits` and the total edit duration. Segment lengths are in
// the movie's timescale and become milliseconds (1200 at 600 is 2000 ms), while media times stay
// in the track's own. `movie_ts` must not be 0, which movie() sees to.
void parse_elst(Track& t, View p, uint32_t movie_ts) {
    if (p.size < 8) return;
    uint32_t version = p.data[0];
    size_t entry = version == 1 ? 20 : 12;
    uint64_t count = std::min<uint64_t>(p.u32(4), (p.size - 8) / entry);
    bool have_start = false;
    uint32_t ts = movie_ts;
    for (uint64_t i = 0; i < count; i++) {
        size_t at = 8 + static_cast<size_t>(i) * entry;
        uint64_t seg;
        int64_t media;
        if (version == 1) {
            seg = p.u64(at);
            media = static_cast<int64_t>(p.u64(at + 8));
        } else {
            seg = p.u32(at);
            media = static_cast<int32_t>(p.u32(at + 4));
        }
        // A negative media time marks an empty edit, which shows nothing of the track. It adds
        // neither to the start nor to the total.
        if (media < 0) continue;
        uint64_t ms = sat_u64(static_cast<__int128>(seg) * 1000 / ts);
        if (!have_start) {
            t.start = media;
            have_start = true;
        }
        t.edits.push_back(Edit{media, ms});
        // The total stays unset when every segment is 0, so that duration_ms() goes by the samples
        // instead.
        if (seg != 0) t.edit_duration_ms = sat_add(t.edit_duration_ms.value_or(0), ms);
    }
    // A lone edit without a duration tells where to start but not for how long. `start` already
    // holds that, so the list is emptied.
    if (t.edits.size() == 1 && t.edits[0].duration_ms == 0) t.edits.clear();
}

void Parser::movie(View moov) {
    uint32_t ts = 1000;
    // The timescale is looked up ahead of the loop because edit lists need it wherever mvhd stands
    // among the boxes. Version 1 has 64-bit creation and modification times, which moves the field
    // from 12 to 20. A stored 0 becomes 1, as parse_elst divides by it.
    if (auto mvhd = find_box(moov, "mvhd")) {
        uint32_t v = mvhd->size ? mvhd->data[0] : 0;
        uint32_t stored = v == 1 ? mvhd->u32(20) : mvhd->u32(12);
        ts = stored == 0 ? 1 : stored;
    }
    for (const Box& b : boxes(moov)) {
        if (b.is("meta")) {
            metadata(b.payload);
        } else if (b.is("mvex")) {
            for (const Box& x : boxes(b.payload)) {
                if (!x.is("trex")) continue;
                const View& p = x.payload;
                Trex d{p.u32(12), p.u32(16), p.u32(20)};
                trex.emplace(p.u32(4), d);
            }
        } else if (b.is("trak")) {
            track(b.payload, ts);
        } else if (b.is("udta")) {
            if (auto meta = find_box(b.payload, "meta")) metadata(*meta);
        }
    }
}

// Builds one track from its trak box. If a box needed to describe it is missing, no track is
// added, and fragments that carry its id are passed over later.
void Parser::track(View trak, uint32_t movie_ts) {
    auto tkhd = find_box(trak, "tkhd");
    auto mdia = find_box(trak, "mdia");
    if (!tkhd || !mdia) return;
    auto mdhd = find_box(*mdia, "mdhd");
    auto hdlr = find_box(*mdia, "hdlr");
    auto minf = find_box(*mdia, "minf");
    if (!mdhd || !hdlr || !minf) return;
    auto stbl = find_box(*minf, "stbl");
    if (!stbl) return;
    auto stsd = find_box(*stbl, "stsd");
    if (!stsd || stsd->size < 8) return;
    // The entries follow 8 bytes of version, flags and count. The count is not used: the boxes
    // present tell it, and only the first entry describes the track.
    std::vector<Box> entries = boxes(stsd->sub(8));
    if (entries.empty() || hdlr->size < 12) return;

    Track t;
    bool v1 = tkhd->size && tkhd->data[0] == 1;
    t.track_id = v1 ? tkhd->u32(20) : tkhd->u32(12);
    // These are the first two values of the display matrix, its cosine and sine for a plain
    // rotation. Just their signs are looked at: 0 and 65536 give 90 degrees, a negative first
    // value with 0 gives 180. A matrix that is no quarter turn counts as 0.
    int32_t a = static_cast<int32_t>(v1 ? tkhd->u32(52) : tkhd->u32(40));
    int32_t b = static_cast<int32_t>(v1 ? tkhd->u32(56) : tkhd->u32(44));
    if (a < 0) t.rotation = b == 0 ? 180 : 0;
    else if (a == 0) t.rotation = b > 0 ? 90 : b < 0 ? 270 : 0;
    t.timescale = (mdhd->size && mdhd->data[0] == 1) ? mdhd->u32(20) : mdhd->u32(12);
    t.handler = type_text(hdlr->data + 8, 4);
    t.codec.type = type_text(reinterpret_cast<const uint8_t*>(entries[0].type), 4);
    if (auto edts = find_box(trak, "edts"))
        if (auto elst = find_box(*edts, "elst")) parse_elst(t, *elst, movie_ts);
    sample_entry(t, entries[0]);
    // `this->` is needed because the local view `stbl` hides the method.
    this->stbl(t, *stbl);
    out.tracks.push_back(std::move(t));
}

// Reads the fixed fields of a picture or sound entry at their set places, then the child boxes
// behind them for the decoder configuration. An entry type in neither list leaves the track as it
// is.
void Parser::sample_entry(Track& t, const Box& e) {
    const View& p = e.payload;
    static const char* const VISUAL[] = {"avc1", "avc3", "hvc1", "hev1", "mp4v", "jpeg", "mjpa"};
    static const char* const AUDIO[] = {".mp3", "Opus", "ac-3", "ec-3", "alac", "fLaC", "lpcm", "mp4a", "sowt", "twos"};
    for (const char* v : VISUAL) {
        if (!e.is(v)) continue;
        if (p.size > 25) t.width = p.u16(24);
        t.height = p.u16(26);
        // The fixed part of a visual entry takes 78 bytes, and the configuration boxes follow it.
        View children = p.sub(78);
        if (auto avcc = find_box(children, "avcC")) {
            t.codec.kind = Codec::H264;
            t.codec.config.assign(avcc->data, avcc->data + avcc->size);
        } else if (auto hvcc = find_box(children, "hvcC")) {
            t.codec.kind = Codec::Hevc;
            t.codec.config.assign(hvcc->data, hvcc->data + hvcc->size);
        }
        return;
    }
    for (const char* au : AUDIO) {
        if (!e.is(au)) continue;
        if (p.size < 10) return;
        uint32_t version = p.u16(8);
        if (p.size > 17) t.channels = p.u16(16);
        // The rate is stored as 16.16 fixed point, so the shift keeps whole hertz: 0xAC440000
        // gives 44100.
        t.sample_rate = p.u32(24) >> 16;
        // QuickTime's version 1 adds 16 bytes to the 28 of the plain entry and version 2 adds 36.
        // The child boxes are found only from the right place.
        View children = p.sub(version == 1 ? 44 : version == 2 ? 64 : 28);
        if (e.is(".mp3")) {
            t.codec.kind = Codec::Mp3;
        } else if (e.is("mp4a")) {
            std::optional<View> esds = find_box(children, "esds");
            // QuickTime files may keep the esds one level down, in a wave box.
            if (!esds)
                if (auto wave = find_box(children, "wave")) esds = find_box(*wave, "esds");
            // The descriptor starts behind 4 bytes of version and flags. Its object type decides
            // the codec, as an mp4a entry may hold MP3 as well as AAC.
            if (esds && esds->size >= 4) {
                if (auto info = parse_esds(esds->data + 4, esds->size - 4)) {
                    uint8_t o = info->object_type;
                    if (o == 0x40 || o == 0x66 || o == 0x67 || o == 0x68) {
                        t.codec.kind = Codec::Aac;
                        t.codec.config = info->specific;
                        // The decoder's own configuration overrides the entry's rate and channels.
                        // A channel value of 0 there gives no count, so the entry's count stays.
                        if (auto f = asc_format(t.codec.config)) {
                            t.sample_rate = f->first;
                            if (f->second) t.channels = f->second;
                        }
                    } else if (o == 0x69 || o == 0x6B) {
                        t.codec.kind = Codec::Mp3;
                    }
                }
            }
        } else if (e.is("Opus")) {
            auto dops = find_box(children, "dOps");
            if (dops && dops->size >= 11) {
                t.codec.kind = Codec::Opus;
                t.codec.channels = dops->data[1];
                t.codec.pre_skip = dops->u16(2);
                t.channels = t.codec.channels;
                // Opus runs on a 48 kHz clock whatever rate the source had, so the entry's rate is
                // replaced.
                t.sample_rate = 48000;
            }
        }
        return;
    }
}

// Unpacks each table into a list with one value per sample, then joins them by index in step 7.
// Without a usable size table or any chunk offset table it returns early, and the track keeps no
// samples from here, though fragments may still add some.
void Parser::stbl(Track& t, View stbl) {
    // 1. sizes
    std::vector<uint32_t> sizes;
    uint64_t count = 0;
    std::optional<uint32_t> free_size;  // the constant size, when the table has no entries
    if (auto stsz = find_box(stbl, "stsz")) {
        if (stsz->size < 12) return;
        uint32_t fixed = stsz->u32(4);
        count = stsz->u32(8);
        if (fixed == 0) {
            count = std::min<uint64_t>(count, (stsz->size - 12) / 4);
            sizes.reserve(static_cast<size_t>(count));
            for (uint64_t i = 0; i < count; i++) sizes.push_back(stsz->u32(12 + 4 * static_cast<size_t>(i)));
        } else {
            // A constant size takes no table bytes, so its count cannot be checked against the box
            // and is held to what the file could contain.
            count = std::min<uint64_t>(count, free_bound(fixed));
            sizes.assign(static_cast<size_t>(count), fixed);
            free_size = fixed;
        }
    } else if (auto stz2 = find_box(stbl, "stz2")) {
        if (stz2->size < 12) return;
        uint32_t field = stz2->data[7];
        count = stz2->u32(8);
        size_t avail = stz2->size - 12;
        // Two 4-bit sizes share a byte, high half first: 0x5A gives 5, then 10. Any width other
        // than 4 or 8 is read as 16 bits, here and in the loop.
        uint64_t cap = field == 4 ? avail * 2 : field == 8 ? avail : avail / 2;
        count = std::min<uint64_t>(count, cap);
        sizes.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; i++) {
            size_t k = static_cast<size_t>(i);
            if (field == 4) {
                uint8_t b = stz2->data[12 + k / 2];
                sizes.push_back((k & 1) ? (b & 0x0F) : (b >> 4));
            } else if (field == 8) {
                sizes.push_back(stz2->data[12 + k]);
            } else {
                sizes.push_back(stz2->u16(12 + 2 * k));
            }
        }
    } else {
        return;
    }
    // 2. chunk offsets
    std::vector<uint64_t> chunks;
    // The 64-bit table wins when both are present. One too short for its count leaves no chunks,
    // and so no samples.
    if (auto co64 = find_box(stbl, "co64")) {
        if (co64->size >= 8) {
            uint64_t n = std::min<uint64_t>(co64->u32(4), (co64->size - 8) / 8);
            chunks.reserve(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; i++) chunks.push_back(co64->u64(8 + 8 * static_cast<size_t>(i)));
        }
    } else if (auto stco = find_box(stbl, "stco")) {
        if (stco->size >= 8) {
            uint64_t n = std::min<uint64_t>(stco->u32(4), (stco->size - 8) / 4);
            chunks.reserve(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; i++) chunks.push_back(stco->u32(8 + 4 * static_cast<size_t>(i)));
        }
    } else {
        return;
    }
    // 3. samples per chunk
    std::vector<std::pair<uint32_t, uint32_t>> stsc;
    if (auto b = find_box(stbl, "stsc"); b && b->size >= 8) {
        uint64_t n = std::min<uint64_t>(b->u32(4), (b->size - 8) / 12);
        for (uint64_t i = 0; i < n; i++) {
            size_t at = 8 + 12 * static_cast<size_t>(i);
            stsc.emplace_back(b->u32(at), b->u32(at + 4));
        }
    }
    std::vector<uint64_t> offsets;
    offsets.reserve(static_cast<size_t>(std::min<uint64_t>(count, sizes.size())));
    // The entry that applies to chunk n is the last one (in table order)
    // whose first chunk is not above n. As n grows that index only grows, so
    // one sweep over the entries ordered by first chunk finds it for all.
    std::vector<size_t> by_first(stsc.size());
    for (size_t k = 0; k < by_first.size(); k++) by_first[k] = k;
    std::stable_sort(by_first.begin(), by_first.end(),
                     [&](size_t x, size_t y) { return stsc[x].first < stsc[y].first; });
    size_t next_entry = 0;
    std::optional<size_t> applies;
    // With entries (first chunk 1, 3 samples) and (first chunk 3, 2 samples), chunks 1 and 2 take
    // 3 samples each and every later one takes 2. Chunks ahead of the first entry, or all of them
    // without a table, take 1. Both loops also stop at `count`, so a huge number per chunk costs
    // nothing.
    for (size_t c = 0; c < chunks.size() && offsets.size() < count; c++) {
        uint64_t n = c + 1;
        while (next_entry < by_first.size() && stsc[by_first[next_entry]].first <= n) {
            applies = std::max(applies.value_or(0), by_first[next_entry]);
            next_entry++;
        }
        uint64_t per = applies ? stsc[*applies].second : 1;
        uint64_t pos = chunks[c];
        for (uint64_t s = 0; s < per && offsets.size() < count; s++) {
            // Samples lie back to back in a chunk, so each one moves `pos` by its own size. The
            // sample just added has index `offsets.size() - 1`.
            offsets.push_back(pos);
            pos += sizes[offsets.size() - 1];
        }
    }
    // 4. durations
    std::vector<uint32_t> durations;
    durations.reserve(static_cast<size_t>(count));
    uint32_t last_delta = 1;
    if (auto b = find_box(stbl, "stts"); b && b->size >= 8) {
        uint64_t n = std::min<uint64_t>(b->u32(4), (b->size - 8) / 8);
        for (uint64_t i = 0; i < n && durations.size() < count; i++) {
            size_t at = 8 + 8 * static_cast<size_t>(i);
            uint32_t c = b->u32(at), d = b->u32(at + 4);
            // Samples beyond the table's runs repeat the last delta read, even that of a run of 0
            // samples, or take 1 when there is none. The list thus has `count` entries whatever
            // the table holds.
            last_delta = d;
            for (uint32_t k = 0; k < c && durations.size() < count; k++) durations.push_back(d);
        }
    }
    while (durations.size() < count) durations.push_back(last_delta);
    // 5. composition offsets
    std::vector<int64_t> comp(static_cast<size_t>(count), 0);
    if (auto b = find_box(stbl, "ctts"); b && b->size >= 8) {
        bool signed_offsets = b->data[0] == 1;
        uint64_t n = std::min<uint64_t>(b->u32(4), (b->size - 8) / 8);
        size_t i = 0;
        for (uint64_t e = 0; e < n && i < count; e++) {
            size_t at = 8 + 8 * static_cast<size_t>(e);
            uint32_t c = b->u32(at), raw = b->u32(at + 4);
            // Version 0 offsets are unsigned and version 1 offsets signed, so 0xFFFFFFFF is
            // 4294967295 in the first and -1 in the second.
            int64_t v = signed_offsets ? int64_t(int32_t(raw)) : int64_t(raw);
            for (uint32_t k = 0; k < c && i < count; k++) comp[i++] = v;
        }
    }
    // 6. sync samples
    std::optional<View> stss = find_box(stbl, "stss");
    std::vector<uint32_t> sync_numbers;
    if (stss && stss->size >= 8) {
        uint64_t n = std::min<uint64_t>(stss->u32(4), (stss->size - 8) / 4);
        for (uint64_t i = 0; i < n; i++) sync_numbers.push_back(stss->u32(8 + 4 * static_cast<size_t>(i)));
    }
    // 7. samples
    uint64_t total = std::min<uint64_t>(count, offsets.size());
    t.samples.reserve(static_cast<size_t>(total));
    uint64_t dts = 0;
    for (size_t i = 0; i < total; i++) {
        Sample s;
        s.offset = offsets[i];
        s.dts = dts;
        s.pts = sat_i64(static_cast<__int128>(static_cast<int64_t>(dts)) + comp[i]);
        s.size = sizes[i];
        s.duration = durations[i];
        // Without an stss every sample is a sync sample, while an empty one means none is. Its
        // numbers count from 1, and the search relies on their being in ascending order.
        if (!stss) s.sync = true;
        else s.sync = std::binary_search(sync_numbers.begin(), sync_numbers.end(), static_cast<uint32_t>(i + 1));
        t.samples.push_back(s);
        dts += s.duration;
    }
    // Claims what was made, not what the table announced, so an overstated count does not use up
    // the room of later tables.
    if (free_size) claim(total, *free_size);
    support::work::add(support::work::MP4_SAMPLES, total);
}

// Appends the samples of one moof to the tracks its traf boxes name. `base0` is the file position
// of the moof box itself, from which data offsets count unless the tfhd gives another base.
void Parser::fragment(View moof, uint64_t base0) {
    for (const Box& traf : boxes(moof)) {
        if (!traf.is("traf")) continue;
        auto tfhd = find_box(traf.payload, "tfhd");
        if (!tfhd) continue;
        uint32_t flags = tfhd->u32(0);
        uint32_t id = tfhd->u32(4);
        Trex d;
        if (auto x = trex.find(id); x != trex.end()) d = x->second;
        uint64_t base = base0;
        size_t at = 8;
        // The flags tell which optional fields are there, in this fixed order, so `at` must move
        // past each one present, even the sample description index that is not used. With flags
        // 0x12, the default size is read at 12.
        if (flags & 0x1) {
            base = tfhd->u64(8);
            at = 16;
        }
        if (flags & 0x2) at += 4;
        if (flags & 0x8) d.duration = tfhd->u32(at), at += 4;
        if (flags & 0x10) d.size = tfhd->u32(at), at += 4;
        if (flags & 0x20) d.flags = tfhd->u32(at), at += 4;
        uint64_t looked = 2;
        // Only tracks added since the last fragment are indexed, and emplace keeps the first track
        // of an id.
        for (; tracks_indexed < out.tracks.size(); tracks_indexed++, looked++)
            track_of_id.emplace(out.tracks[tracks_indexed].track_id, tracks_indexed);
        support::work::add(support::work::MP4_LOOKUPS, looked);
        auto found = track_of_id.find(id);
        if (found == track_of_id.end()) continue;
        Track* track = &out.tracks[found->second];
        uint64_t time;
        if (auto tfdt = find_box(traf.payload, "tfdt")) {
            bool v1 = tfdt->size && tfdt->data[0] == 1;
            time = v1 ? tfdt->u64(4) : tfdt->u32(4);
        } else {
            // Without a decode time the fragment goes on where the track's last added sample
            // ended.
            time = track->samples.empty() ? 0 : track->samples.back().dts + track->samples.back().duration;
        }
        uint64_t data_pos = base;
        for (const Box& run : boxes(traf.payload)) {
            if (!run.is("trun") || run.payload.size < 4) continue;
            const View& p = run.payload;
            uint32_t rflags = p.u32(0);
            bool v1 = (rflags >> 24) == 1;
            uint64_t count = p.u32(4);
            size_t pos = 8;
            if (rflags & 0x1) {
                // The offset is signed and counts from `base`. Runs without one go on where the
                // run before ended: base 5000, offset 200 and sizes 300 and 400 put samples at
                // 5200 and 5500, and the next run at 5900.
                data_pos = base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(p.u32(8))));
                pos = 12;
            }
            uint32_t first_flags = 0;
            bool has_first = rflags & 0x4;
            if (has_first) first_flags = p.u32(pos), pos += 4;
            if (count == 0) continue;
            size_t record = 4 * (((rflags & 0x100) != 0) + ((rflags & 0x200) != 0) + ((rflags & 0x400) != 0) +
                                 ((rflags & 0x800) != 0));
            uint64_t left = p.size > pos ? p.size - pos : 0;
            // The + 1 lets in a last record cut short by the end of the box, whose missing fields
            // read as 0.
            if (record) count = std::min<uint64_t>(count, left / record + 1);
            else count = std::min<uint64_t>(count, free_bound(d.size));
            if (!record) claim(count, d.size);
            make_room(track->samples, count);
            support::work::add(support::work::MP4_SAMPLES, count);
            for (uint64_t i = 0; i < count; i++) {
                // Each value starts from the defaults and is replaced by the record's own field if
                // the run has it. The first sample's special flags therefore give way to
                // per-sample flags.
                uint32_t dur = d.duration, size = d.size, fl = (i == 0 && has_first) ? first_flags : d.flags;
                int64_t comp = 0;
                if (rflags & 0x100) dur = p.u32(pos), pos += 4;
                if (rflags & 0x200) size = p.u32(pos), pos += 4;
                if (rflags & 0x400) fl = p.u32(pos), pos += 4;
                if (rflags & 0x800) {
                    uint32_t raw = p.u32(pos);
                    comp = v1 ? int64_t(int32_t(raw)) : int64_t(raw);
                    pos += 4;
                }
                Sample s;
                s.offset = data_pos;
                s.dts = time;
                s.pts = sat_i64(static_cast<__int128>(static_cast<int64_t>(time)) + comp);
                s.size = size;
                s.duration = dur;
                // This bit marks a sample that is not a sync sample, so flags of 0 make it one.
                s.sync = !(fl & 0x10000);
                track->samples.push_back(s);
                data_pos += size;
                time += dur;
            }
        }
    }
}

void Parser::metadata(View meta) {
    View m = meta;
    // An ISO meta box starts with 4 bytes of version and flags, a QuickTime one directly with its
    // children. A type "hdlr" at byte 4 shows the second form, and there nothing may be skipped.
    if (m.size > 7 && std::memcmp(m.data + 4, "hdlr", 4) != 0 && m.u32(0) == 0) m = m.sub(4);
    auto ilst = find_box(m, "ilst");
    if (!ilst) return;
    struct Item {
        const char* type;
        const char* key;
        bool number;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: the "A" of
    // "ART" would otherwise join the 0xA9.
    static const Item ITEMS[] = {
        {"\xA9nam", "title", false}, {"\xA9" "ART", "artist", false}, {"aART", "album_artist", false},
        {"\xA9" "alb", "album", false}, {"\xA9gen", "genre", false},  {"\xA9" "day", "date", false},
        {"trkn", "track", true},     {"disk", "disc", true},         {"\xA9wrt", "composer", false},
        {"\xA9" "cmt", "comment", false}, {"cprt", "copyright", false}, {"\xA9" "cpy", "copyright", false},
        {"desc", "description", false}, {"\xA9too", "encoder", false},
    };
    for (const Box& item : boxes(*ilst)) {
        auto data = find_box(item.payload, "data");
        if (!data || data->size < 8) continue;
        for (const Item& it : ITEMS) {
            if (!item.is(it.type)) continue;
            View v = data->sub(8);
            if (it.number) {
                // Number and total are 16-bit values behind 2 unused bytes: 3 and 12 give "3/12",
                // and a total of 0 leaves just "3".
                if (v.size < 6) break;
                uint32_t n = v.u16(2), m2 = v.u16(4);
                out.tags.emplace_back(it.key, m2 ? std::to_string(n) + "/" + std::to_string(m2) : std::to_string(n));
            } else {
                // Type 1 is UTF-8 text. Values of another type are left out.
                if (data->data[1] != 0 || data->data[2] != 0 || data->data[3] != 1) break;
                out.tags.emplace_back(it.key, type_text(v.data, v.size));
            }
            break;
        }
    }
}

// The top-level scan over a reader of the file's bytes.
using ReadFn = std::function<Result<Bytes>(uint64_t, uint64_t)>;

// Walks the top-level boxes by reading just their headers, and loads the payloads of ftyp, moov
// and moof. Media data is stepped over, so memory use follows the size of the tables.
Status parse(Parser& ps, uint64_t file_size, const ReadFn& read, const std::string& path) {
    const std::string no_moov = path + ": not an MP4 file (no moov box)";
    if (file_size < 8) return fail(no_moov);
    bool seen_moov = false;
    uint64_t pos = 0;
    for (;;) {
        Bytes h = TAVUN_TRY(read(pos, std::min<uint64_t>(16, file_size - pos)));
        if (h.size() < 8) return fail("truncated box");
        uint64_t size = be32(h.data());
        uint64_t header = 8;
        if (size == 0) {
            size = file_size - pos;
        } else if (size == 1 && h.size() == 16) {
            size = be64(h.data() + 8);
            header = 16;
        }
        // Unlike boxes(), the scan does not stop at an impossible size but moves on by 8 bytes, so
        // it still makes progress.
        if (size < 9) size = 8;
        uint64_t payload_len = size > header ? size - header : 0;
        uint64_t payload_pos = pos + header;
        // A payload cut by the end of the file is read as far as it goes.
        if (payload_pos > file_size) payload_len = 0;
        else payload_len = std::min(payload_len, file_size - payload_pos);
        if (std::memcmp(h.data() + 4, "ftyp", 4) == 0) {
            Bytes p = TAVUN_TRY(read(payload_pos, std::min<uint64_t>(payload_len, 64)));
            ps.out.brand = type_text(p.data(), std::min<size_t>(p.size(), 4));
        } else if (std::memcmp(h.data() + 4, "moov", 4) == 0) {
            Bytes p = TAVUN_TRY(read(payload_pos, payload_len));
            ps.movie(View{p.data(), p.size()});
            seen_moov = true;
        } else if (std::memcmp(h.data() + 4, "moof", 4) == 0) {
            Bytes p = TAVUN_TRY(read(payload_pos, payload_len));
            // The box's own start is passed, not its payload's, since data offsets count from
            // there.
            ps.fragment(View{p.data(), p.size()}, pos);
        }
        // A sum that wraps counts as the end of the file. The loop goes on only if `next` is ahead
        // and 8 bytes remain, so a whole short header fits and `file_size - pos` cannot wrap.
        uint64_t next = pos + size < pos ? file_size : std::min(pos + size, file_size);
        if (next <= pos || file_size - next < 8) break;
        pos = next;
    }
    if (!seen_moov) return fail(no_moov);
    // Sorting waits until the scan is over, because a fragment without a decode time continues
    // from the last sample added. Samples with equal times keep their file order.
    for (Track& t : ps.out.tracks)
        if (t.samples.size() > 1)
            std::stable_sort(t.samples.begin(), t.samples.end(),
                             [](const Sample& a, const Sample& b) { return a.dts < b.dts; });
    return ok();
}

}  // namespace

Result<Mp4File> Mp4File::open(const std::string& path) {
    // Through the place the sandbox walks (the callers judged the path): a
    // link swapped in after the check is never followed.
    std::optional<std::string> refused;
    int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (refused) return fail(std::move(*refused));
    if (fd < 0) return fail(path + ": " + std::strerror(errno));
    // Owned from here on, so each return below closes it.
    File first(fd);
    struct stat st {};
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The duplicate goes into the result, which outlives `first`. It refers to the same open file,
    // so it stays good once `first` is closed.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(std::strerror(errno));
    Mp4File f;
    f.file = File(dup);
    f.size = size;
    Parser ps(f, size);
    const File& handle = f.file;
    // A failing seek or read gives the system's text and a cut header
    // "truncated box", as they stand; only the missing movie box names the
    // file.
    Status st2 = parse(ps, size, [&](uint64_t off, uint64_t len) { return read_at(handle, off, len); }, path);
    if (!st2) return st2.take_error();
    return f;
}

// Parses bytes already in memory. No file is attached to the result, and its sample offsets count
// from `data`.
Result<Mp4File> parse_buffer(const uint8_t* data, size_t len, const std::string& name) {
    Mp4File f;
    f.size = len;
    Parser ps(f, len);
    Status st = parse(
        ps, len,
        [&](uint64_t off, uint64_t n) -> Result<Bytes> {
            // Answers as read_at does at the end of a file, with fewer bytes or none, so parse()
            // treats both sources alike.
            if (off >= len) return Bytes{};
            uint64_t take = std::min<uint64_t>(n, len - off);
            return Bytes(data + off, data + off + take);
        },
        name);
    if (!st) return st.take_error();
    return f;
}

}  // namespace tavun::mp4
