// The Layer III frame decoder: side information, the bit reservoir, scale
// factors, Huffman decoding with requantisation, and the granule stage
// (stereo processing, short-block reordering, antialiasing, the inverse
// transforms with overlap-add, frequency inversion and the polyphase
// synthesis) down to 16-bit samples. All signal arithmetic is single
// precision.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "mp3/mp3.h"
#include "mp3/tables.h"

namespace tavun::mp3 {

namespace detail {

// Most significant bit first; bits past the end read as 0.
struct BitReader {
    // The reader only borrows these bytes, so the buffer must outlive it.
    const uint8_t* data;
    size_t bytes;
    size_t pos = 0;  // in bits
    BitReader(const uint8_t* d, size_t n) : data(d), bytes(n) {}
    // Builds a 32-bit window from the byte holding pos, so k may be at most 25: up to 7 bits of
    // the window lie before pos. Zero is answered first because a shift by 32 is undefined. With
    // pos = 3, k = 5 and a first byte of 0xAB (10101011), three bits fall off the top and 01011 =
    // 11 comes back.
    uint32_t peek(unsigned k) const {
        if (k == 0) return 0;
        uint32_t w = 0;
        const size_t at = pos >> 3;
        for (size_t i = 0; i < 4; ++i) w = w << 8 | (at + i < bytes ? data[at + i] : 0);
        return (w << (pos & 7)) >> (32 - k);
    }
    // pos may run past the end; the callers compare it with their limits afterwards instead of
    // testing each read.
    uint32_t get(unsigned k) {
        const uint32_t v = peek(k);
        pos += k;
        return v;
    }
};

// One channel's side information for one granule of 576 lines. It is filled by read_side_info and
// read by all the later steps.
struct Granule {
    unsigned part2_3_length = 0, big_values = 0, global_gain = 0, scalefac_compress = 0;
    unsigned block_type = 0, mixed = 0;
    unsigned table_select[3] = {0, 0, 0};
    // A count c covers c + 1 table entries, and 255 marks a region without an end of its own.
    unsigned region_count[3] = {0, 0, 0};
    unsigned subblock_gain[3] = {0, 0, 0};
    unsigned preflag = 0, scalefac_scale = 0, count1_table = 0, scfsi = 0;
    unsigned kind = tables::LONG_TABLE;
    // Numbers of scale factor entries. A short band counts as three entries, one for each window,
    // so 13 short bands make 39.
    unsigned n_long_sfb = 22, n_short_sfb = 0;
};

// Everything one frame needs besides the decoder state.
struct Frame {
    // Points at the decoder's own header_ copy, so it holds only while that frame is being
    // decoded.
    const uint8_t* header;
    unsigned channels;
    unsigned granules;
    bool mpeg1;
    // Row of the band tables, derived from version and sample rate in decode_layer3.
    unsigned row;
    uint32_t rate;
    Granule gr[2][2] = {};
    unsigned main_data_begin = 0;
    // Scale factors and intensity positions of the current granule, and the
    // previous granule's (copied where scfsi says so).
    int scf[2][40] = {};
    // Intensity positions share the bits of the scale factors; 255 marks a position that selects
    // no intensity stereo.
    uint8_t ist[2][40] = {};
    // The linear gain of each entry, multiplied into every line of that entry by decode_spectrum.
    float factor[2][40] = {};
    float lines[2][576] = {};
};

}  // namespace detail

using detail::BitReader;
using detail::Frame;
using detail::Granule;

namespace {

constexpr double PI = 3.14159265358979323846;

bool is_mpeg1(const uint8_t* h) { return h[1] & 0x08; }
unsigned layer_of(const uint8_t* h) { return (h[1] >> 1) & 3; }

// y times 2^(-q/4), in steps of at most 120 quarter powers.
float ldexp_q2(float y, int q) {
    // The fractions already hold 2^-30, so that the whole powers can come from an integer shift.
    // For q = 6, c & 3 = 2 gives 2^-30.5 and 2^30 >> 1 gives 2^29, together 2^-1.5. The cap of 120
    // keeps that shift within 30. A q of zero or less returns y unchanged.
    static const float FRACTION[4] = {static_cast<float>(std::exp2(-30.0)), static_cast<float>(std::exp2(-30.25)),
                                      static_cast<float>(std::exp2(-30.5)), static_cast<float>(std::exp2(-30.75))};
    while (q > 0) {
        const int c = std::min(q, 120);
        y *= FRACTION[c & 3] * static_cast<float>((1 << 30) >> (c >> 2));
        q -= c;
    }
    return y;
}

// The power v^(4/3). Up to 128 it is read from the table; above that v is scaled to 64 times a
// table index, and a second-order series corrects the remainder. The factor m undoes the scaling:
// 64^(4/3) = 256, or 16 when v was first multiplied by 8.
float pow43(uint32_t v) {
    const float* t = tables::pow43() + 16;
    if (v <= 128) return t[v];
    int m, u;
    if (v < 1024) m = 16, u = static_cast<int>(8 * v);
    else m = 256, u = static_cast<int>(v);
    // Rounds to the nearer table index so that f stays small. For v = 300, u = 2400 is 37.5 * 64;
    // bit 32 is set, so index 38 is used with f = -32 / 2432.
    const int s = (u & 32) ? 64 : 0;
    const float f = static_cast<float>((u & 63) - s) / static_cast<float>((u & ~63) + s);
    return t[(u + s) >> 6] * (1.f + f * (4.f / 3 + f * (2.f / 9))) * static_cast<float>(m);
}

// The windows of the inverse transform, single precision: normal, start,
// short (12 points) and stop.
struct Transforms {
    float normal[36], start[36], stop[36], short_win[12];
    float cos36[36][18];
    float cos12[12][6];
    float matrix[32][32];
    float window[512];
    float cs[8], ca[8];
    Transforms() {
        for (int i = 0; i < 36; ++i) normal[i] = static_cast<float>(std::sin(PI / 36 * (i + 0.5)));
        // The start window joins a long block to a short one: long rise, flat top, short fall,
        // then zeros. The stop window below is its mirror image. These shapes must match the short
        // window's slopes, or the overlapped halves would not cancel their aliasing.
        for (int i = 0; i < 36; ++i) {
            double s;
            if (i < 18) s = std::sin(PI / 36 * (i + 0.5));
            else if (i < 24) s = 1;
            else if (i < 30) s = std::sin(PI / 12 * (i - 18 + 0.5));
            else s = 0;
            start[i] = static_cast<float>(s);
            double t;
            if (i < 6) t = 0;
            else if (i < 12) t = std::sin(PI / 12 * (i - 6 + 0.5));
            else if (i < 18) t = 1;
            else t = std::sin(PI / 36 * (i + 0.5));
            stop[i] = static_cast<float>(t);
        }
        for (int i = 0; i < 12; ++i) short_win[i] = static_cast<float>(std::sin(PI / 12 * (i + 0.5)));
        // Row i holds the cosines of output i, so each output of the inverse transform is one dot
        // product with the 18 input lines.
        for (int i = 0; i < 36; ++i)
            for (int k = 0; k < 18; ++k) cos36[i][k] = static_cast<float>(std::cos(PI / 72 * (2 * i + 1 + 18) * (2 * k + 1)));
        for (int i = 0; i < 12; ++i)
            for (int k = 0; k < 6; ++k) cos12[i][k] = static_cast<float>(std::cos(PI / 24 * (2 * i + 1 + 6) * (2 * k + 1)));
        for (int a = 0; a < 32; ++a)
            for (int k = 0; k < 32; ++k) matrix[a][k] = static_cast<float>(std::cos(a * (2 * k + 1) * PI / 64));
        for (unsigned i = 0; i < 512; ++i) window[i] = static_cast<float>(tables::window(i));
        const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
        // Butterfly coefficients with cs^2 + ca^2 = 1, so each butterfly is a rotation that keeps
        // the energy. ca is stored without its sign; granule_stage puts the sign into its
        // additions and subtractions.
        for (int i = 0; i < 8; ++i) {
            const float ci = static_cast<float>(c[i]);
            const double r = std::sqrt(1 + double(ci) * ci);
            cs[i] = static_cast<float>(1 / r);
            ca[i] = static_cast<float>(std::fabs(double(ci)) / r);
        }
    }
};

const Transforms& transforms() {
    // Built on first use and constant from then on; the language makes the initialisation of a
    // local static thread-safe, so decoders can share the tables.
    static const Transforms t;
    return t;
}

}  // namespace

// Forgets everything carried from frame to frame: overlap halves, synthesis history, reservoir and
// the last header. The zero in header_[0] also makes the next decode_frame search for a frame.
void Mp3Decoder::reset() {
    std::memset(overlap_, 0, sizeof overlap_);
    std::memset(synth_, 0, sizeof synth_);
    synth_offset_[0] = synth_offset_[1] = 0;
    reservoir_len_ = 0;
    std::memset(reservoir_, 0, sizeof reservoir_);
    free_format_bytes_ = 0;
    std::memset(header_, 0, sizeof header_);
}

// Decodes at most one frame from the front of d. The result says how many bytes to skip, including
// any before the frame, and its pcm is empty when the frame gave no sound.
Mp3Decoder::Output Mp3Decoder::decode_frame(const uint8_t* d, size_t n) {
    size_t offset = 0, fs = 0;
    bool quick = false;
    // The quick path keeps the decoder state. It needs a header that agrees with the last one, and
    // a frame that either fills the input exactly or is followed by another agreeing header;
    // otherwise this could be a chance match inside other data.
    if (n > 4 && header_[0] == 0xFF && header_compatible(header_, d)) {
        fs = frame_bytes(d, free_format_bytes_) + padding(d);
        quick = fs == n || (fs != 0 && n >= fs + 4 && header_compatible(d, d + fs));
    }
    if (!quick) {
        // The stream is treated as broken here, so old overlap and reservoir bytes must not leak
        // into the new one. The reset comes before the search because it also clears
        // free_format_bytes_, which find_frame is given.
        reset();
        auto [o, len] = find_frame(d, n, free_format_bytes_);
        // Without a frame the whole input counts as consumed, so a caller that loops does not meet
        // the same bytes again.
        if (len == 0) return {n, {}};
        offset = o;
        fs = len;
    }
    const uint8_t* h = d + offset;
    std::memcpy(header_, h, 4);
    channels_ = mp3::channels(h);
    sample_rate_ = mp3::sample_rate(h);
    const size_t consumed = offset + fs;
    // The layer field holds 1 for Layer III. Frames of other layers are stepped over without
    // samples.
    if (layer_of(h) != 1) return {consumed, {}};
    if (fs < 4) {
        header_[0] = 0;
        return {consumed, {}};
    }
    const uint8_t* body = h + 4;
    const size_t body_len = fs - 4;
    std::vector<int16_t> pcm;
    // Clearing the sync byte makes the next call take the search path, and so reset the decoder
    // after bad side information.
    if (!decode_layer3(body, body_len, pcm)) header_[0] = 0;
    return {consumed, std::move(pcm)};
}

bool Mp3Decoder::decode_layer3(const uint8_t* body, size_t body_len, std::vector<int16_t>& pcm) {
    Frame f;
    f.header = header_;
    f.channels = channels_;
    f.mpeg1 = is_mpeg1(header_);
    f.granules = f.mpeg1 ? 2 : 1;
    f.rate = sample_rate_;
    {
        const unsigned idx = (header_[2] >> 2) & 3;
        // Nine version and rate pairs map to eight rows, the first two sharing row 0. MPEG-1 with
        // rate index 0 gives r = 6 and so row 5.
        unsigned r = idx + (f.mpeg1 ? 6 : (header_[1] & 0x10) ? 3 : 0);
        f.row = r ? r - 1 : 0;
    }
    BitReader br(body, body_len);
    // A clear protection bit means that a 16-bit checksum follows the header; it is skipped, not
    // compared.
    if (!(header_[1] & 1)) br.pos += 16;
    if (!read_side_info(br, body_len, f)) return false;
    // The side information ends on a byte boundary. For MPEG-1 stereo it takes 9 + 3 + 8 bits and
    // four blocks of 59, which is 256 bits or 32 bytes; a checksum adds two bytes.
    const size_t side_bytes = br.pos / 8;

    // The main data: the reservoir's tail, then this frame's bytes.
    const size_t have = std::min<size_t>(reservoir_len_, f.main_data_begin);
    // have is at most 511, since main_data_begin has no more than 9 bits, so the subtraction
    // cannot wrap. The inner test guards the other one when the side information fills the body.
    const size_t from_frame = std::min<size_t>(body_len > side_bytes ? body_len - side_bytes : 0, 2815 - have);
    std::vector<uint8_t> main(have + from_frame + 8, 0);
    // main_data_begin counts back from the reservoir's end. With 400 bytes kept and a value of
    // 150, the copy starts at byte 250 and takes 150.
    const size_t res_start = reservoir_len_ > f.main_data_begin ? reservoir_len_ - f.main_data_begin : 0;
    std::memcpy(main.data(), reservoir_ + res_start, have);
    std::memcpy(main.data() + have, body + side_bytes, from_frame);
    const size_t main_len = have + from_frame;

    size_t last_end = 0;
    bool decoded = false;
    // After a start or a reset, a frame may refer to bytes that are not in the reservoir. It then
    // yields no samples, but its own bytes are still saved below and true is returned, so the
    // following frames can decode without another reset.
    if (reservoir_len_ >= f.main_data_begin) {
        pcm.assign(size_t{576} * f.granules * f.channels, 0);
        BitReader md(main.data(), main_len);
        for (unsigned g = 0; g < f.granules; ++g) {
            for (unsigned ch = 0; ch < f.channels; ++ch) {
                // The end is fixed before the scale factors are read, because part2_3_length
                // covers them as well as the Huffman data. Moving to it afterwards skips stuffing
                // bits and undoes any overrun, so the next channel starts in the right place.
                const size_t end = md.pos + f.gr[g][ch].part2_3_length;
                read_scale_factors(md, f, g, ch);
                decode_spectrum(md, end, f, g, ch);
                md.pos = end;
            }
            // Runs only after both channels have their spectrum, because stereo processing mixes
            // the two.
            granule_stage(f, g, pcm.data() + size_t{g} * 576 * f.channels);
            decoded = true;
        }
        last_end = md.pos;
    }
    // Save the reservoir from this frame's main data.
    const size_t p = decoded ? (last_end + 7) / 8 : 0;
    if (main_len > p) {
        const size_t r = main_len - p;
        // 511 bytes is the farthest back that a 9-bit main_data_begin can point. Only the newest
        // bytes are kept, because later frames count from the end.
        const size_t keep = std::min<size_t>(r, 511);
        std::memmove(reservoir_, main.data() + main_len - keep, keep);
        reservoir_len_ = keep;
    } else {
        reservoir_len_ = 0;
    }
    return true;
}

// Reads the fields in stream order and returns false for values that cannot be decoded. Both
// granules are checked before any main data is touched.
bool Mp3Decoder::read_side_info(BitReader& br, size_t body_len, Frame& f) {
    const unsigned nch = f.channels;
    unsigned scfsi[2] = {0, 0};
    if (f.mpeg1) {
        f.main_data_begin = br.get(9);
        br.get(nch == 1 ? 5 : 3);
        for (unsigned ch = 0; ch < nch; ++ch) scfsi[ch] = br.get(4);
    } else {
        f.main_data_begin = br.get(8);
        br.get(nch == 1 ? 1 : 2);
    }
    uint64_t total = 0;
    for (unsigned g = 0; g < f.granules; ++g)
        for (unsigned ch = 0; ch < nch; ++ch) {
            Granule& gi = f.gr[g][ch];
            gi.part2_3_length = br.get(12);
            total += gi.part2_3_length;
            gi.big_values = br.get(9);
            // Each big value is a pair of lines, so 288 pairs fill all 576; a larger count would
            // write past the spectrum.
            if (gi.big_values > 288) return false;
            gi.global_gain = br.get(8);
            gi.scalefac_compress = br.get(f.mpeg1 ? 4 : 9);
            if (br.get(1)) {
                gi.block_type = br.get(2);
                // Window switching with block type 0 is a reserved combination.
                if (gi.block_type == 0) return false;
                gi.mixed = br.get(1);
                gi.table_select[0] = br.get(5);
                gi.table_select[1] = br.get(5);
                gi.table_select[2] = 0;
                for (unsigned& s : gi.subblock_gain) s = br.get(3);
                // Switched blocks do not send region sizes. Region 0 gets 8 entries, or 9 for pure
                // short blocks (three bands of three windows), and region 1 takes all the rest.
                gi.region_count[0] = 7;
                gi.region_count[1] = 255;
                gi.region_count[2] = 255;
                if (gi.block_type == 2) {
                    // Short blocks share no scale factors. Clearing the channel's flags in granule
                    // 0 also keeps granule 1 from reusing values laid out for short windows.
                    scfsi[ch] = 0;
                    if (gi.mixed) {
                        gi.kind = tables::MIXED_TABLE;
                        gi.n_long_sfb = f.mpeg1 ? 8 : 6;
                        gi.n_short_sfb = 30;
                    } else {
                        gi.kind = tables::SHORT_TABLE;
                        gi.region_count[0] = 8;
                        gi.n_long_sfb = 0;
                        gi.n_short_sfb = 39;
                    }
                } else {
                    gi.kind = tables::LONG_TABLE;
                    gi.n_long_sfb = 22;
                    gi.n_short_sfb = 0;
                }
            } else {
                gi.block_type = 0;
                gi.mixed = 0;
                for (unsigned& t : gi.table_select) t = br.get(5);
                gi.region_count[0] = br.get(4);
                gi.region_count[1] = br.get(3);
                gi.region_count[2] = 255;
                gi.kind = tables::LONG_TABLE;
                gi.n_long_sfb = 22;
                gi.n_short_sfb = 0;
            }
            // The MPEG-2 formats send no preflag bit; it follows from the range of
            // scalefac_compress, the same range that selects partition 2 in read_scale_factors.
            gi.preflag = f.mpeg1 ? br.get(1) : (gi.scalefac_compress >= 500 ? 1 : 0);
            gi.scalefac_scale = br.get(1);
            gi.count1_table = br.get(1);
            gi.scfsi = (f.mpeg1 && g == 1) ? scfsi[ch] : 0;
        }
    if (br.pos > body_len * 8) return false;
    // The granules together may not claim more bits than this body plus the bytes borrowed from
    // the reservoir.
    if (br.pos + total > 8 * (uint64_t(body_len) + f.main_data_begin)) return false;
    return true;
}

// Finds the bit width and length of four groups of scale factors, reads them, then turns each into
// a linear gain. It must run before decode_spectrum, which needs both the gains and the bit
// position left here.
void Mp3Decoder::read_scale_factors(BitReader& br, Frame& f, unsigned g, unsigned ch) {
    Granule& gi = f.gr[g][ch];
    unsigned widths[4] = {0, 0, 0, 0};
    unsigned counts[4] = {0, 0, 0, 0};
    if (f.mpeg1) {
        static const uint8_t SLEN[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {3, 0}, {1, 1}, {1, 2}, {1, 3},
                                            {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}, {4, 2}, {4, 3}};
        const unsigned s1 = SLEN[gi.scalefac_compress & 15][0], s2 = SLEN[gi.scalefac_compress & 15][1];
        widths[0] = widths[1] = s1;
        widths[2] = widths[3] = s2;
        static const uint8_t COUNTS[3][4] = {{6, 5, 5, 5}, {9, 9, 6, 12}, {8, 9, 6, 12}};
        for (int k = 0; k < 4; ++k) counts[k] = COUNTS[gi.kind][k];
    } else {
        static const uint8_t NR[6][3][4] = {
            {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},     {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
            {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
            {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},   {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};
        unsigned part;
        const unsigned sfc = gi.scalefac_compress;
        // The right channel under intensity stereo has its own partitions. The low bit of
        // scalefac_compress is dropped here and used later as the step size of the positions. A
        // halved value of 100 gives the widths 2, 4 and 4, as 2 * 36 + 4 * 6 + 4 = 100.
        if (ch == 1 && (f.header[3] & 0x10)) {
            const unsigned is = sfc >> 1;
            if (is < 180) {
                widths[0] = is / 36, widths[1] = (is % 36) / 6, widths[2] = is % 6, part = 3;
            } else if (is < 244) {
                const unsigned v = is - 180;
                widths[0] = (v & 63) >> 4, widths[1] = (v & 15) >> 2, widths[2] = v & 3, part = 4;
            } else {
                const unsigned v = is - 244;
                widths[0] = v / 3, widths[1] = v % 3, part = 5;
            }
        } else if (sfc < 400) {
            // Mixed-radix fields: sfc = 215 has the high part 13 and the low part 7, which gives
            // the widths 2, 3, 1 and 3.
            widths[0] = (sfc >> 4) / 5, widths[1] = (sfc >> 4) % 5, widths[2] = (sfc & 15) >> 2, widths[3] = sfc & 3;
            part = 0;
        } else if (sfc < 500) {
            const unsigned v = sfc - 400;
            widths[0] = (v >> 2) / 5, widths[1] = (v >> 2) % 5, widths[2] = v & 3, part = 1;
        } else {
            const unsigned v = sfc - 500;
            widths[0] = v / 3, widths[1] = v % 3, part = 2;
        }
        const unsigned kind = gi.kind == tables::LONG_TABLE ? 0 : gi.kind == tables::SHORT_TABLE ? 1 : 2;
        for (int k = 0; k < 4; ++k) counts[k] = NR[part][kind][k];
    }
    int* scf = f.scf[ch];
    uint8_t* ist = f.ist[ch];
    // The previous granule's values stay in place where scfsi copies them.
    unsigned i = 0;
    for (int group = 0; group < 4; ++group) {
        const unsigned count = counts[group];
        if (count == 0) break;
        // The first group has the highest bit. Skipping is enough to copy, because f.scf and f.ist
        // live through both granules of the frame.
        if (gi.scfsi & (8u >> group)) {
            i += count;  // copied from the previous granule of this channel
            continue;
        }
        const unsigned w = widths[group];
        for (unsigned k = 0; k < count && i < 40; ++k, ++i) {
            if (w == 0) {
                scf[i] = 0;
                ist[i] = 0;
                continue;
            }
            const unsigned v = br.get(w);
            scf[i] = static_cast<int>(v);
            // In the MPEG-2 formats a position of all ones is not a valid one: w = 3 and v = 7
            // store 255, which fails the max_pos test in granule_stage.
            ist[i] = (!f.mpeg1 && v == (1u << w) - 1) ? 255 : static_cast<uint8_t>(v);
        }
    }
    // The topmost band has no scale factor in the stream: 21 are coded for 22 long entries, and 36
    // for 39 short ones. Zeros fill the one or three entries left, so that no stale value is used.
    for (unsigned k = 0; k < 3 && i + k < 40; ++k) {
        scf[i + k] = 0;
        ist[i + k] = 0;
    }
    // Factors of each entry, from the scale factors with the window gains
    // or the pre-emphasis added.
    static const uint8_t PRETAB[10] = {1, 1, 1, 1, 2, 2, 3, 3, 3, 2};
    const unsigned n = gi.n_long_sfb + gi.n_short_sfb;
    // Gains are counted in quarter powers of two, downwards. A global gain of 210 leaves 48 of
    // them, and 2048 / 2^12 = 0.5. Mid/side frames take two more, a factor of 1/sqrt(2), so the
    // later sums and differences need no scaling.
    const int base = ((f.header[3] & 0xE0) == 0x60 ? 260 : 258) - static_cast<int>(gi.global_gain);
    const float gain = ldexp_q2(2048.f, base);
    for (unsigned e = 0; e < n && e < 40; ++e) {
        int s = scf[e];
        if (e >= gi.n_long_sfb) {
            const unsigned w = (e - gi.n_long_sfb) % 3;
            // One step of subblock gain is worth 8 quarter powers, a factor of 1/4, for either
            // scalefac_scale: the shift here and the one applied to s below add up to 3.
            s += static_cast<int>(gi.subblock_gain[w]) << (2 - gi.scalefac_scale);
        } else if (gi.preflag && gi.n_short_sfb == 0 && e >= 11 && e <= 20) {
            s += PRETAB[e - 11];
        }
        f.factor[ch][e] = ldexp_q2(gain, s << (gi.scalefac_scale + 1));
    }
}

// Fills all 576 lines of one channel: first the big-value pairs in up to three regions, each with
// its own code table, then quadruples of values 0 or 1 until the granule's bits or lines run out.
// Lines not reached stay zero.
void Mp3Decoder::decode_spectrum(BitReader& br, size_t end, Frame& f, unsigned g, unsigned ch) {
    const Granule& gi = f.gr[g][ch];
    float* out = f.lines[ch];
    std::fill(out, out + 576, 0.f);
    const std::vector<uint8_t>& widths = tables::bands(f.row, gi.kind).widths;
    const float* factor = f.factor[ch];
    int pairs = static_cast<int>(gi.big_values);
    size_t entry = 0, line = 0;
    float current = 0;
    int left = 0;  // pairs left in the entry the big values stopped in
    for (unsigned r = 0; r < 3 && pairs > 0; ++r) {
        const unsigned tab = gi.table_select[r];
        const tables::Lookup* lut = tables::pair_table(tab);
        const unsigned linbits = tables::LINBITS[tab];
        for (unsigned k = 0; (gi.region_count[r] == 255 || k <= gi.region_count[r]) && pairs > 0; ++k) {
            // A missing or zero width ends the band list, and with it the big values, whatever
            // count the stream claimed.
            const unsigned w = entry < widths.size() ? widths[entry] : 0;
            if (w == 0) {
                pairs = 0;
                break;
            }
            const int np = static_cast<int>(w / 2);
            const int todo = std::min(pairs, np);
            // The index is capped because the factor array has 40 entries.
            current = factor[std::min<size_t>(entry, 39)];
            ++entry;
            for (int p = 0; p < todo; ++p, line += 2) {
                unsigned x = 0, y = 0;
                // A table without codes stands for pairs of zeros and takes no bits.
                if (lut) {
                    unsigned level = 8;
                    uint32_t e = lut->entries[br.peek(8)];
                    // Codes longer than 8 bits continue in subtables. Each step consumes the bits
                    // of the level just used, then peeks as many as the next level needs; the leaf
                    // says how many of the last bits belong to the code.
                    while (!tables::Lookup::is_leaf(e)) {
                        br.pos += level;
                        level = tables::Lookup::width(e);
                        e = lut->entries[tables::Lookup::at(e) + br.peek(level)];
                    }
                    br.pos += tables::Lookup::bits(e);
                    const uint16_t v = tables::Lookup::value(e);
                    x = v & 15;
                    y = v >> 4;
                }
                unsigned vals[2] = {x, y};
                for (int q = 0; q < 2; ++q) {
                    unsigned v = vals[q];
                    // The stream order is fixed: extra bits, then sign, for x before y. A value of
                    // 15 is an escape only in tables with linbits, and a zero has no sign bit.
                    if (linbits && v == 15) v += br.get(linbits);
                    if (v) {
                        const bool neg = br.get(1);
                        const float m = pow43(v) * current;
                        out[line + q] = neg ? -m : m;
                    }
                }
            }
            pairs -= np;
            // If 3 pairs remain in an entry of 5, pairs becomes -2 and left 2. The quadruples then
            // go on with the same factor for two more pairs before they load the next entry.
            if (pairs <= 0) left = -pairs;
        }
    }
    // Count-1 quadruples.
    int np = left + 1;
    const tables::Lookup& quad = tables::quad_table_a();
    while (line + 4 <= 576) {
        unsigned vwxy;
        if (gi.count1_table) {
            // The second table is a plain 4-bit code with inverted bits: 1111 stands for four
            // zeros.
            vwxy = ~br.get(4) & 15;
        } else {
            uint32_t e = quad.entries[br.peek(8)];
            br.pos += tables::Lookup::bits(e);
            vwxy = tables::Lookup::value(e);
        }
        // The code just read crossed the granule's end, so it is not part of the data; its values
        // are dropped before any sign bit is read.
        if (br.pos > end) break;
        bool stop = false;
        for (int half = 0; half < 2 && !stop; ++half) {
            // A quadruple can straddle two entries, so the factor is checked for each half. The
            // pair that loads an entry counts as its first.
            if (--np == 0) {
                const unsigned w = entry < widths.size() ? widths[entry] : 0;
                np = static_cast<int>(w / 2);
                if (np == 0) {
                    stop = true;
                    break;
                }
                current = factor[std::min<size_t>(entry, 39)];
                ++entry;
            }
            for (int q = 0; q < 2; ++q) {
                const unsigned flag = 8u >> (half * 2 + q);
                if (vwxy & flag) out[line + half * 2 + q] = br.get(1) ? -current : current;
            }
        }
        if (stop) break;
        line += 4;
    }
}

// Takes both spectra to 576 samples per channel. The order is fixed: stereo needs the lines in
// stream order, reordering has to precede the short transforms, and the synthesis needs the
// subband samples of the whole granule. overlap_ and synth_ carry state into the next granule.
void Mp3Decoder::granule_stage(Frame& f, unsigned g, int16_t* pcm) {
    const Transforms& t = transforms();
    const uint8_t* h = f.header;
    // Stereo.
    if (f.channels == 2) {
        float* l = f.lines[0];
        float* r = f.lines[1];
        if (h[3] & 0x10) {
            const Granule& g0 = f.gr[g][0];
            const std::vector<uint8_t>& sfb = tables::bands(f.row, g0.kind).widths;
            const int n = static_cast<int>(g0.n_long_sfb + g0.n_short_sfb);
            // Last band with a non-zero right line, one slot per window. Intensity stereo applies
            // only above it, where the right channel carries no lines of its own. Long bands use
            // one common limit.
            int maxb[3] = {-1, -1, -1};
            size_t line = 0;
            for (int i = 0; i < n && sfb[i]; ++i) {
                for (unsigned k = 0; k < sfb[i]; k += 2)
                    if (r[line + k] != 0 || r[line + k + 1] != 0) {
                        maxb[i % 3] = i;
                        break;
                    }
                line += sfb[i];
            }
            if (g0.n_long_sfb) maxb[0] = maxb[1] = maxb[2] = std::max({maxb[0], maxb[1], maxb[2]});
            uint8_t* ist = f.ist[1];
            const int b = g0.n_short_sfb ? 3 : 1;
            for (int w = 0; w < b; ++w) {
                // The top band has no coded position, so it inherits that of the band below for
                // the same window: entry 21 from 20 in long blocks, 36 to 38 from 33 to 35 in
                // short ones. If the right channel still has lines there, a position with equal
                // gains is used.
                const int top = n - b + w, prev = top - b;
                if (top < 0 || top >= 40) continue;
                ist[top] = maxb[w] >= prev ? (f.mpeg1 ? 3 : 0) : (prev >= 0 ? ist[prev] : 0);
            }
            static const float PAN[7][2] = {{0, 1},
                                            {0.21132487f, 0.78867513f},
                                            {0.36602540f, 0.63397460f},
                                            {0.5f, 0.5f},
                                            {0.63397460f, 0.36602540f},
                                            {0.78867513f, 0.21132487f},
                                            {1, 0}};
            const unsigned max_pos = f.mpeg1 ? 7 : 64;
            const unsigned shift = f.gr[g][1].scalefac_compress & 1;
            line = 0;
            for (int i = 0; sfb[i] && line < 576; ++i) {
                const unsigned w = sfb[i];
                const unsigned pos = i < 40 ? ist[i] : 255;
                if (i > maxb[i % 3] && pos < max_pos) {
                    // Undoes the 1/sqrt(2) that the mid/side gain took in read_scale_factors,
                    // because intensity bands are not summed.
                    const float s = (h[3] & 0x20) ? 1.41421356f : 1.f;
                    float kl, kr;
                    if (f.mpeg1) {
                        kl = PAN[pos][0];
                        kr = PAN[pos][1];
                    } else {
                        kl = 1;
                        // Only one side is attenuated, the left for odd positions. Position 3 with
                        // shift 0 gives two quarter powers, so left 0.707 and right 1; with shift
                        // 1 the left gain is 0.5.
                        kr = ldexp_q2(1.f, static_cast<int>(((pos + 1) >> 1) << shift));
                        if (pos & 1) std::swap(kl, kr);
                    }
                    kl *= s;
                    kr *= s;
                    for (unsigned k = 0; k < w && line + k < 576; ++k) {
                        // Right is written first because it is made from the left line that the
                        // next statement overwrites.
                        r[line + k] = l[line + k] * kr;
                        l[line + k] = l[line + k] * kl;
                    }
                } else if (h[3] & 0x20) {
                    for (unsigned k = 0; k < w && line + k < 576; ++k) {
                        const float a = l[line + k], c = r[line + k];
                        l[line + k] = a + c;
                        r[line + k] = a - c;
                    }
                }
                line += w;
            }
        } else if ((h[3] & 0xE0) == 0x60) {
            for (int i = 0; i < 576; ++i) {
                const float a = l[i], c = r[i];
                l[i] = a + c;
                r[i] = a - c;
            }
        }
    }
    float samples[2][32][18];
    for (unsigned ch = 0; ch < f.channels; ++ch) {
        const Granule& gi = f.gr[g][ch];
        float* x = f.lines[ch];
        // Number of lowest subbands that keep the normal long window in a mixed block.
        const unsigned n_long = gi.mixed ? (f.rate == 8000 ? 4 : 2) : 0;
        if (gi.n_short_sfb) {
            // Reorder short windows line by line, staying within the granule.
            const std::vector<uint8_t>& sfb = tables::bands(f.row, gi.kind).widths;
            float tmp[576];
            size_t src = 18 * n_long, dst = 0;
            const size_t room = 576 - 18 * n_long;
            for (size_t i = gi.n_long_sfb; i < sfb.size() && sfb[i] && src + 3 * sfb[i] <= 576 && dst + 3 * sfb[i] <= room;
                 i += 3) {
                const unsigned w = sfb[i];
                for (unsigned k = 0; k < w; ++k) {
                    // The stream holds each band as three runs, one per window. Interleaving puts
                    // line k of window w at 3 * k + w, which is how the short transform below
                    // picks its inputs.
                    tmp[dst++] = x[src + k];
                    tmp[dst++] = x[src + w + k];
                    tmp[dst++] = x[src + 2 * w + k];
                }
                src += 3 * w;
            }
            std::memcpy(x + 18 * n_long, tmp, dst * sizeof(float));
        }
        // Antialiasing belongs to borders between long subbands only: 31 in a long block, one when
        // two subbands are long, and none (-1) in a pure short block.
        const int aa = gi.n_short_sfb ? static_cast<int>(n_long) - 1 : 31;
        for (int sb = 0; sb < aa; ++sb)
            for (int i = 0; i < 8; ++i) {
                float& u = x[18 * (sb + 1) + i];
                float& d = x[18 * sb + 17 - i];
                // Both old values are kept, since each result needs the pair as it was before the
                // butterfly.
                const float uu = u, dd = d;
                u = uu * t.cs[i] - dd * t.ca[i];
                d = dd * t.cs[i] + uu * t.ca[i];
            }
        for (unsigned sb = 0; sb < 32; ++sb) {
            const float* in = x + 18 * sb;
            float z[36];
            if (sb >= n_long && gi.block_type == 2) {
                std::fill(z, z + 36, 0.f);
                for (int w = 0; w < 3; ++w)
                    for (int i = 0; i < 12; ++i) {
                        float acc = 0;
                        for (int k = 0; k < 6; ++k) acc += in[3 * k + w] * t.cos12[i][k];
                        // The three 12-point windows start at 6, 12 and 18 and overlap by half, so
                        // z is filled from 6 to 29 and stays zero at both ends.
                        z[6 + 6 * w + i] += acc * t.short_win[i];
                    }
            } else {
                const float* win = t.normal;
                if (sb >= n_long && gi.block_type == 1) win = t.start;
                if (sb >= n_long && gi.block_type == 3) win = t.stop;
                // The transform's outputs are symmetric: x[17 - i] = -x[i]
                // (i < 9) and x[53 - i] = x[i] (18 <= i < 27).
                float x36[36];
                // Computes only outputs 0 to 8 and 18 to 26; the jump from 8 to 18 skips the half
                // that the symmetry supplies.
                for (int i = 0; i < 27; i = (i == 8 ? 18 : i + 1)) {
                    float acc = 0;
                    for (int k = 0; k < 18; ++k) acc += in[k] * t.cos36[i][k];
                    x36[i] = acc;
                }
                for (int i = 0; i < 9; ++i) x36[17 - i] = -x36[i];
                for (int i = 18; i < 27; ++i) x36[53 - i] = x36[i];
                for (int i = 0; i < 36; ++i) z[i] = x36[i] * win[i];
            }
            float* ov = overlap_[ch][sb];
            for (int i = 0; i < 18; ++i) {
                // The first half is added to the saved second half of the previous block, and the
                // new second half is saved for the next granule. Skipping a granule would break
                // this cancellation.
                float v = z[i] + ov[i];
                // Odd subbands come out of the filter bank with their spectrum reversed; negating
                // every other sample turns it round.
                if ((sb & 1) && (i & 1)) v = -v;
                samples[ch][sb][i] = v;
                ov[i] = z[18 + i];
            }
        }
    }
    // Polyphase synthesis.
    for (unsigned ch = 0; ch < f.channels; ++ch) {
        float* v = synth_[ch];
        for (int slot = 0; slot < 18; ++slot) {
            unsigned& off = synth_offset_[ch];
            // The history is a ring of 16 blocks of 64 values, with the newest at off. Stepping
            // back by 64 overwrites the oldest block. off stays a multiple of 64, so the writes at
            // off + i need no mask, while the reads below do.
            off = (off + 1024 - 64) & 1023;
            // V[i] = sum over k of cos((16 + i)(2k + 1) pi / 64) S[k], from the
            // 32 sums D[a] with cos(a (2k + 1) pi / 64): cos of (64 - a) and of
            // (64 + a) are both -cos of a, and D[32] is 0.
            float dct[33];
            for (int a = 0; a < 32; ++a) {
                float acc = 0;
                for (int k = 0; k < 32; ++k) acc += t.matrix[a][k] * samples[ch][k][slot];
                dct[a] = acc;
            }
            dct[32] = 0;
            for (int i = 0; i < 64; ++i) {
                const int m = 16 + i;
                v[off + i] = m <= 32 ? dct[m] : m < 64 ? -dct[64 - m] : -dct[m - 64];
            }
            // Each output sample sums 16 windowed history values, two from every 128 entries of
            // the ring.
            for (int j = 0; j < 32; ++j) {
                float acc = 0;
                for (int i = 0; i < 8; ++i) {
                    acc += v[(off + 128 * i + j) & 1023] * t.window[64 * i + j];
                    acc += v[(off + 128 * i + 96 + j) & 1023] * t.window[64 * i + 32 + j];
                }
                int16_t s;
                // The limits are tested before the conversion so that the rounded value fits 16
                // bits: just above -32767.5, adding 0.5 truncates to at least -32767, and the step
                // down gives at least -32768.
                if (acc >= 32766.5f) s = 32767;
                else if (acc <= -32767.5f) s = -32768;
                else {
                    int iv = static_cast<int>(acc + 0.5f);
                    if (iv < 0) iv -= 1;
                    s = static_cast<int16_t>(iv);
                }
                // Samples are interleaved by channel: slot 2, j = 5 of the right stereo channel
                // lands at (64 + 5) * 2 + 1 = 139.
                pcm[(32 * slot + j) * f.channels + ch] = s;
            }
        }
    }
}

// Decodes a whole file with the frame list from scan, or returns nullopt when scan finds nothing
// to describe.
std::optional<Mp3Pcm> decode_file(const uint8_t* data, size_t n) {
    std::optional<Mp3Info> info = scan(data, n);
    if (!info) return std::nullopt;
    Mp3Pcm out;
    out.sample_rate = info->sample_rate;
    out.channels = info->channels;
    auto decoder = std::make_unique<Mp3Decoder>();
    std::vector<int16_t> all;
    for (const auto& [offset, length] : info->frames) {
        // One decoder takes the frames in order, because each may need the reservoir, overlap and
        // synthesis history left by the one before.
        Mp3Decoder::Output o = decoder->decode_frame(data + offset, length);
        all.insert(all.end(), o.pcm.begin(), o.pcm.end());
    }
    const uint64_t k = std::max<uint16_t>(info->channels, 1);
    // Trims the encoder's lead-in and tail. Delay and samples count per channel, so both are
    // multiplied by k; the clamps keep the range inside the samples that were really decoded.
    if (info->delay || info->padding) {
        const uint64_t from = std::min<uint64_t>(uint64_t{info->delay} * k, all.size());
        const uint64_t count = std::min<uint64_t>(info->samples * k, all.size() - from);
        out.samples.assign(all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(from + count));
    } else {
        out.samples = std::move(all);
    }
    return out;
}

// Decodes as many frames as the packet holds. State is kept between calls, so the packets of one
// stream should arrive in order.
std::vector<int16_t> Mp3Decoder::decode_packet(const uint8_t* data, size_t len) {
    std::vector<int16_t> out;
    size_t at = 0;
    while (len - at > 4) {
        Output o = decode_frame(data + at, len - at);
        // A result of zero would loop forever, and one beyond the remaining bytes would make len -
        // at wrap round.
        if (o.consumed == 0 || o.consumed > len - at) break;
        out.insert(out.end(), o.pcm.begin(), o.pcm.end());
        at += o.consumed;
    }
    return out;
}


}  // namespace tavun::mp3
