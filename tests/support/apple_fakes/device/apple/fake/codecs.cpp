// Fake CoreVideo pixel buffers, CoreMedia block and sample buffers and
// format descriptions, VideoToolbox compression and decompression sessions
// and AudioToolbox converters, so that the stream codecs run end to end.
//
// The H.264 encoder writes valid Baseline streams of the simplest kind: SPS
// and PPS (CAVLC, picture order from frame_num), key frames of I_PCM
// macroblocks (the NV12 samples themselves) and other frames as one P slice
// of skipped macroblocks (a copy of the previous picture). The decoder reads
// exactly that subset back into BGRA pixel buffers and answers status
// -12909 (bad data) for anything else. The AAC encoder emits silent AAC-LC
// frames (one empty channel element per 1024 frames), the AAC decoder turns
// any frame into 1024 frames of silence. Scripted answers:
// "vt.refuse.{key}" (a status VTSessionSetProperty answers for that key),
// "vt.create_status", "vt.drop_frames" (the encoder delivers no sample),
// "at.new_status".
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "device/apple/fake/fakes.h"
#include "device/apple/media_types.h"

namespace tavun::device::apple::fake {
namespace {

using rt::id;
using Bytes = std::vector<uint8_t>;

using media::CMSampleTimingInfo;
using media::CMTime;

// Handles given to the caller are Objective-C objects with a C++ state, so retain and release
// manage them all. compression_encode turns a pixel buffer into a length-prefixed slice inside a
// sample buffer, and compression_complete passes the finished samples to the client's callback. A
// client can take the parameter sets and bytes out, rebuild a sample with format_from_sets,
// block_with_memory and sample_create_ready, and give it to decompression_decode, which calls back
// before it returns. Writer and parser must change together: the fields written by make_sps,
// make_idr and make_skip are read back in the same order by read_sps and decode_slice.
constexpr int32_t BAD_DATA = -12909;
// The two pixel formats pixel_buffer_create accepts: the encoder takes the first, with two planes,
// and the decoder puts out the second, with one.
constexpr uint32_t FOURCC_420V = 0x34323076, FOURCC_BGRA = 0x42475241;

// Handles cross the C interface as plain pointers; this gives back the object so that its state
// can be found or its reference released.
id object(const void* p) { return static_cast<id>(const_cast<void*>(p)); }

// ---- bit writing and reading ----

struct BitWriter {
    // Holds complete bytes only; up to seven pending bits wait in acc. Bytes may be appended here
    // directly only while bits is 0, as make_idr does after align_zero.
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    // Writes the low n bits of v, highest first: put(5, 3) writes 1, 0, 1. With n = 0 nothing is
    // written.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = acc << 1 | (v >> i & 1);
            if (++bits == 8) out.push_back(static_cast<uint8_t>(acc)), acc = 0, bits = 0;
        }
    }
    // Unsigned Exp-Golomb code: as many zeros as v + 1 has bits after its first, then v + 1
    // itself. For v = 5, x is 6 or binary 110, len is 2, and the bits written are 00110.
    void ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while (x >> (len + 1)) ++len;
        put(0, len);
        put(static_cast<uint32_t>(x), len + 1);
    }
    // Fills up the current byte: with three bits pending it writes five zeros, and with none
    // pending it writes nothing.
    void align_zero() {
        if (bits) put(0, 8 - bits);
    }
    // Ends an RBSP with a 1 bit and zeros to the byte boundary. If the writer is already aligned,
    // this adds a whole byte, 0x80. The last byte is therefore never zero, as a NAL unit requires.
    void trailing() {
        put(1, 1);
        align_zero();
    }
};

struct BitReader {
    // Borrowed bytes, which must outlive the reader; n counts bytes, while pos counts bits.
    const uint8_t* d;
    size_t n, pos = 0;  // in bits
    // Stays set once a read goes past the end or a code is too long. Such reads give 0, so a
    // parser can read several fields and check once, before it uses them.
    bool bad = false;
    uint32_t bit() {
        if (pos >= n * 8) {
            bad = true;
            return 0;
        }
        const uint32_t b = d[pos >> 3] >> (7 - (pos & 7)) & 1;
        ++pos;
        return b;
    }
    uint32_t get(int k) {
        uint32_t v = 0;
        while (k-- > 0) v = v << 1 | bit();
        return v;
    }
    // Reverses BitWriter's ue. For 00110 it counts two zeros, uses up the 1, reads the two bits 10
    // and returns 3 + 2 = 5. More than 31 leading zeros mark the reader bad and give 0, which also
    // keeps the shift in range.
    uint32_t ue() {
        int zeros = 0;
        while (!bad && bit() == 0)
            if (++zeros > 31) bad = true;
        if (bad) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + get(zeros));
    }
    // Moves up to the next byte boundary: position 13 becomes 16, and 16 stays.
    void align() { pos = (pos + 7) & ~size_t{7}; }
};

// A NAL unit: header byte, then the RBSP with emulation prevention.
Bytes nal(uint8_t header, const Bytes& rbsp) {
    Bytes out{header};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Two zeros followed by a byte of 3 or less would look like a start code or an escape, so
        // a 3 goes in between: 00 00 01 becomes 00 00 03 01. The count restarts after it, so 00 00
        // 00 becomes 00 00 03 00 with one zero already counted.
        if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Undoes the escaping in nal by dropping each 3 that follows two zeros. A genuine 00 00 03 was
// written as 00 00 03 03, so it comes back whole. Slices need this before parsing, because raw
// samples often contain runs of zeros.
Bytes unescape(const uint8_t* d, size_t n) {
    Bytes out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(d[i]);
        zeros = d[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Picture size in pixels and, in mbw and mbh, in macroblocks of 16 by 16.
struct Geometry {
    uint32_t width = 0, height = 0, mbw = 0, mbh = 0;
};

// Rounds up to whole macroblocks: 1920x1080 gives 120 by 68, which covers 1088 rows, and the SPS
// crops the extra eight.
Geometry geometry(uint32_t w, uint32_t h) { return {w, h, (w + 15) / 16, (h + 15) / 16}; }

Bytes make_sps(const Geometry& g) {
    BitWriter b;
    const uint32_t mbs = g.mbw * g.mbh;
    b.put(66, 8);                                           // profile_idc: Baseline
    b.put(0xC0, 8);                                         // constraint_set0 and set1
    // The level follows the picture area in macroblocks: 640x480 has 40 * 30 = 1200 and gets 31,
    // while 1920x1080 has 120 * 68 = 8160 and gets 40.
    b.put(mbs <= 1620 ? 31 : mbs <= 8192 ? 40 : 51, 8);     // level_idc
    b.ue(0);                                                // seq_parameter_set_id
    // Zero here means frame_num takes four bits, the width the slice writers and decode_slice use.
    // A change has to reach all of them.
    b.ue(0);                                                // log2_max_frame_num_minus4
    // With type 2 the slice headers carry no picture order fields, so make_idr and make_skip write
    // none.
    b.ue(2);                                                // pic_order_cnt_type
    b.ue(1);                                                // max_num_ref_frames
    b.put(0, 1);                                            // gaps_in_frame_num_value_allowed_flag
    b.ue(g.mbw - 1);
    b.ue(g.mbh - 1);
    b.put(1, 1);  // frame_mbs_only_flag
    b.put(1, 1);  // direct_8x8_inference_flag
    const bool crop = g.mbw * 16 != g.width || g.mbh * 16 != g.height;
    b.put(crop, 1);
    // Crop offsets count pairs of samples in 4:2:0 video: for 1080 rows the bottom offset is (1088
    // - 1080) / 2 = 4. Left and top stay 0, as the padding is at the right and bottom.
    if (crop) {
        b.ue(0);
        b.ue((g.mbw * 16 - g.width) / 2);
        b.ue(0);
        b.ue((g.mbh * 16 - g.height) / 2);
    }
    b.put(0, 1);  // vui_parameters_present_flag
    b.trailing();
    return nal(0x67, b.out);
}

// Takes no argument, as nothing in it depends on the picture. Both sets use id 0, and each slice
// header refers to that id.
Bytes make_pps() {
    BitWriter b;
    b.ue(0);       // pic_parameter_set_id
    b.ue(0);       // seq_parameter_set_id
    b.put(0, 1);   // entropy_coding_mode_flag: CAVLC
    b.put(0, 1);   // bottom_field_pic_order_in_frame_present_flag
    b.ue(0);       // num_slice_groups_minus1
    b.ue(0);       // num_ref_idx_l0_default_active_minus1
    b.ue(0);       // num_ref_idx_l1_default_active_minus1
    b.put(0, 1);   // weighted_pred_flag
    b.put(0, 2);   // weighted_bipred_idc
    b.ue(0);       // pic_init_qp_minus26 (se 0)
    b.ue(0);       // pic_init_qs_minus26 (se 0)
    b.ue(0);       // chroma_qp_index_offset (se 0)
    // Set so that each slice may carry disable_deblocking_filter_idc. With 0 here, a decoder would
    // not expect that field, and the bits after it would be misread.
    b.put(1, 1);   // deblocking_filter_control_present_flag
    b.put(0, 1);   // constrained_intra_pred_flag
    b.put(0, 1);   // redundant_pic_cnt_present_flag
    b.trailing();
    return nal(0x68, b.out);
}

// Sample of plane (x, y), the edge repeated past the picture.
uint8_t sample(const uint8_t* plane, size_t stride, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    // Clamps to the last row and column: with h = 1080, row 1087 reads row 1079. Width and height
    // must not be 0, or the subtraction wraps.
    return plane[size_t{std::min(y, h - 1)} * stride + std::min(x, w - 1)];
}

// An IDR slice of I_PCM macroblocks from NV12 planes.
Bytes make_idr(const Geometry& g, const uint8_t* y, size_t ys, const uint8_t* uv, size_t uvs, uint32_t idr_id) {
    BitWriter b;
    b.ue(0);       // first_mb_in_slice
    b.ue(7);       // slice_type: I, every slice
    b.ue(0);       // pic_parameter_set_id
    b.put(0, 4);   // frame_num
    // Two IDR pictures in a row must differ in this id, so compression_encode switches it between
    // 0 and 1.
    b.ue(idr_id);  // idr_pic_id
    b.put(0, 1);   // no_output_of_prior_pics_flag
    b.put(0, 1);   // long_term_reference_flag
    b.ue(0);       // slice_qp_delta (se 0)
    // Deblocking is off, so the decoded samples equal the ones put in.
    b.ue(1);       // disable_deblocking_filter_idc
    const uint32_t cw = g.width / 2, ch = g.height / 2;
    for (uint32_t my = 0; my < g.mbh; ++my)
        for (uint32_t mx = 0; mx < g.mbw; ++mx) {
            b.ue(25);  // mb_type I_PCM
            // Raw samples start on a byte boundary. The alignment also empties the writer's
            // pending bits, which is what allows the direct appends below.
            b.align_zero();
            for (uint32_t j = 0; j < 16; ++j)
                for (uint32_t i = 0; i < 16; ++i) b.out.push_back(sample(y, ys, g.width, g.height, mx * 16 + i, my * 16 + j));
            for (int c = 0; c < 2; ++c)
                for (uint32_t j = 0; j < 8; ++j)
                    for (uint32_t i = 0; i < 8; ++i) {
                        // Chroma has half the size in both directions; past the edge the last
                        // column or row is repeated, as for luma.
                        const uint32_t px = std::min(mx * 8 + i, cw - 1), py = std::min(my * 8 + j, ch - 1);
                        // NV12 stores the two chroma samples side by side, while I_PCM wants all
                        // 64 of one and then all 64 of the other. With the 256 luma bytes, each
                        // macroblock has 384 bytes, the count decode_slice relies on.
                        b.out.push_back(uv[size_t{py} * uvs + 2 * px + static_cast<size_t>(c)]);
                    }
        }
    b.trailing();
    return nal(0x65, b.out);
}

// A P slice whose macroblocks are all skipped.
Bytes make_skip(const Geometry& g, uint32_t frame_num) {
    BitWriter b;
    b.ue(0);                  // first_mb_in_slice
    b.ue(5);                  // slice_type: P, every slice
    b.ue(0);                  // pic_parameter_set_id
    // Wraps to the four bits the SPS declares, so 16 is written as 0.
    b.put(frame_num & 15, 4);
    b.put(0, 1);              // num_ref_idx_active_override_flag
    b.put(0, 1);              // ref_pic_list_modification_flag_l0
    b.put(0, 1);              // adaptive_ref_pic_marking_mode_flag
    b.ue(0);                  // slice_qp_delta
    b.ue(1);                  // disable_deblocking_filter_idc
    // One run covers every macroblock, so no macroblock data follows and the slice stays a few
    // bytes long at any picture size.
    b.ue(g.mbw * g.mbh);      // mb_skip_run: the whole picture
    b.trailing();
    return nal(0x41, b.out);
}

// ---- CoreVideo ----

struct PixelBuffer : State {
    uint32_t width = 0, height = 0, format = 0;
    // The first plane holds luma or BGRA, the second the interleaved chroma. The second stays
    // empty for BGRA, and plane_base then gives null for it.
    Bytes plane[2];
    size_t stride[2] = {0, 0};
};

PixelBuffer* pixels(const void* p) { return state<PixelBuffer>(object(p)); }

// Writes the handle only on success; the caller then owns one reference. The allocator and the
// attributes are ignored, and the memory starts zeroed.
int32_t pixel_buffer_create(const void*, size_t w, size_t h, uint32_t format, const void*, void** out) {
    record("CVPixelBufferCreate " + std::to_string(w) + "x" + std::to_string(h));
    if (number("cv.create_fails") || w == 0 || h == 0 || (format != FOURCC_420V && format != FOURCC_BGRA)) return -6661;
    auto* pb = new PixelBuffer;
    pb->width = static_cast<uint32_t>(w);
    pb->height = static_cast<uint32_t>(h);
    pb->format = format;
    // Rows padded to 64 bytes, as the platform pads them.
    if (format == FOURCC_420V) {
        // A width of 100 gives a stride of 128. Client code must therefore use the reported
        // stride, not the width, to step between rows.
        pb->stride[0] = pb->stride[1] = (w + 63) / 64 * 64;
        pb->plane[0].assign(pb->stride[0] * h, 0);
        // Half the rows, rounded up, so an odd height keeps a chroma row for its last line.
        pb->plane[1].assign(pb->stride[1] * ((h + 1) / 2), 0);
    } else {
        pb->stride[0] = (w * 4 + 63) / 64 * 64;
        pb->plane[0].assign(pb->stride[0] * h, 0);
    }
    *out = make("FakePixelBuffer", pb);
    return 0;
}
// Registered for both lock and unlock. The planes are ordinary memory that does not move, so there
// is nothing to do or count.
int32_t pixel_lock(void*, uint64_t) { return 0; }
// A plane index above 1, or a plane the format does not have, gives null.
void* plane_base(void* p, size_t i) {
    PixelBuffer* pb = pixels(p);
    return pb && i < 2 && !pb->plane[i].empty() ? pb->plane[i].data() : nullptr;
}
size_t plane_stride(void* p, size_t i) {
    PixelBuffer* pb = pixels(p);
    return pb && i < 2 ? pb->stride[i] : 0;
}
void* pixel_base(void* p) { return plane_base(p, 0); }
size_t pixel_stride(void* p) { return plane_stride(p, 0); }
size_t pixel_width(void* p) { return pixels(p) ? pixels(p)->width : 0; }
size_t pixel_height(void* p) { return pixels(p) ? pixels(p)->height : 0; }

// ---- CoreMedia ----

struct BlockBuffer : State {
    Bytes bytes;
};
struct FormatDescription : State {
    std::vector<Bytes> sets;  // SPS, PPS
};
struct SampleBuffer : State {
    // Each of these that is set is an owned reference, released with the sample.
    id block = nullptr, format = nullptr, attachments = nullptr, image = nullptr;
    CMTime pts{0, 0, 0, 0};
    ~SampleBuffer() override {
        for (id o : {block, format, attachments, image})
            if (o) rt::objc_release(o);
    }
};

SampleBuffer* sample_of(const void* p) { return state<SampleBuffer>(object(p)); }

void* sample_data(void* s) { return sample_of(s) ? sample_of(s)->block : nullptr; }
void* sample_image(void* s) { return sample_of(s) ? sample_of(s)->image : nullptr; }
void* sample_format(void* s) { return sample_of(s) ? sample_of(s)->format : nullptr; }
const void* sample_attachments(void* s, uint8_t) { return sample_of(s) ? sample_of(s)->attachments : nullptr; }
CMTime sample_pts(void* s) { return sample_of(s) ? sample_of(s)->pts : CMTime{0, 0, 0, 0}; }
size_t block_length(void* b) {
    BlockBuffer* bb = state<BlockBuffer>(object(b));
    return bb ? bb->bytes.size() : 0;
}
// The offset is checked first, so the subtraction cannot wrap; adding offset and length instead
// could overflow and let a bad range through. A request for zero bytes succeeds without touching
// dest.
int32_t block_copy(void* b, size_t offset, size_t length, void* dest) {
    BlockBuffer* bb = state<BlockBuffer>(object(b));
    if (!bb || offset > bb->bytes.size() || length > bb->bytes.size() - offset) return -12772;
    if (length) std::memcpy(dest, bb->bytes.data() + offset, length);
    return 0;
}
// Copies the bytes from offset up to offset + data_length, so the caller may change or free its
// memory afterwards. The allocator arguments are ignored, and nothing here frees that memory.
int32_t block_with_memory(const void*, void* memory, size_t block_length, const void*, const void*, size_t offset,
                          size_t data_length, uint32_t, void** out) {
    record("CMBlockBufferCreateWithMemoryBlock " + std::to_string(data_length));
    if (!memory || offset > block_length || data_length > block_length - offset) return -12772;
    auto* bb = new BlockBuffer;
    bb->bytes.assign(static_cast<uint8_t*>(memory) + offset, static_cast<uint8_t*>(memory) + offset + data_length);
    *out = make("FakeBlockBuffer", bb);
    return 0;
}
// Supports exactly one sample per buffer and ignores the size table. The block and the format are
// retained, so the caller can release its own references afterwards. Without timing the
// presentation time stays all zero.
int32_t sample_create_ready(const void*, void* block, void* format, long count, long timings,
                            const CMSampleTimingInfo* timing, long, const size_t*, void** out) {
    record("CMSampleBufferCreateReady " + std::to_string(count));
    if (!block || count != 1) return -12730;
    auto* sb = new SampleBuffer;
    sb->block = rt::objc_retain(static_cast<id>(block));
    sb->format = format ? rt::objc_retain(static_cast<id>(format)) : nullptr;
    if (timings > 0 && timing) sb->pts = timing->pts;
    *out = make("FakeSampleBuffer", sb);
    return 0;
}
// Every output pointer is optional. The count and the prefix length are filled in before the index
// is checked, so they can be read even with an index out of range. The set pointer refers to
// memory inside the description and is valid only while that lives.
int32_t format_parameter_set(void* f, size_t index, const uint8_t** ptr, size_t* size, size_t* count,
                             int* header_length) {
    FormatDescription* fd = state<FormatDescription>(object(f));
    if (!fd) return -12710;
    if (count) *count = fd->sets.size();
    if (header_length) *header_length = 4;
    if (index >= fd->sets.size()) return -12710;
    if (ptr) *ptr = fd->sets[index].data();
    if (size) *size = fd->sets[index].size();
    return 0;
}
int32_t format_from_sets(const void*, size_t count, const uint8_t* const* ptrs, const size_t* sizes, int nal_length,
                         void** out) {
    record("CMVideoFormatDescriptionCreateFromH264ParameterSets " + std::to_string(count) + " " +
           std::to_string(nal_length));
    // Needs at least an SPS and a PPS, and accepts only the four-byte length prefix, the one
    // decompression_decode can parse.
    if (count < 2 || nal_length != 4) return -12710;
    auto* fd = new FormatDescription;
    for (size_t i = 0; i < count; ++i) fd->sets.emplace_back(ptrs[i], ptrs[i] + sizes[i]);
    // The first set must be an SPS: the low five bits of its header are the type, and 0x67 & 0x1F
    // is 7. read_sps relies on the set not being empty.
    if (fd->sets[0].empty() || (fd->sets[0][0] & 0x1F) != 7) {
        delete fd;
        return -12710;
    }
    *out = make("FakeFormatDescription", fd);
    return 0;
}

// ---- VideoToolbox: compression ----

id not_sync_key, force_key_key, profile_baseline, pixel_format_key;
id property_keys[6];  // constants of the process, like the other keys

// The fake CoreFoundation's kCFBooleanTrue.
id cf_true() {
    // The symbol is the address of a variable that holds the object, hence the dereference. The
    // value is looked up on first use and then kept, so CoreFoundation must be installed by then.
    static id value = *static_cast<const id*>(
        lookup(open("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", 0), "kCFBooleanTrue"));
    return value;
}

using media::EncodeOutput;
struct Compression : State {
    Geometry g;
    EncodeOutput callback = nullptr;
    void* refcon = nullptr;
    // A gop of 0 means no periodic key frames. since_key counts the frames since the last key
    // frame, with that frame included; frame_num is the number the next P slice will carry.
    uint32_t gop = 0, since_key = 0, frame_num = 0, idr_id = 0;
    bool started = false;
    std::vector<id> done;  // sample buffers waiting for their callback
    ~Compression() override {
        for (id s : done) rt::objc_release(s);
    }
};

// A scripted status comes before all checks. The callback and its refcon are only stored here;
// compression_complete makes the calls.
int32_t compression_create(const void*, int32_t w, int32_t h, uint32_t codec, const void*, const void*, const void*,
                           EncodeOutput callback, void* refcon, void** out) {
    record("VTCompressionSessionCreate " + std::to_string(w) + "x" + std::to_string(h));
    if (const int64_t s = number("vt.create_status")) return static_cast<int32_t>(s);
    if (codec != 0x61766331 || w <= 0 || h <= 0) return -12902;
    auto* c = new Compression;
    c->g = geometry(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    c->callback = callback;
    c->refcon = refcon;
    *out = make("FakeCompressionSession", c);
    return 0;
}

// Every key is recorded and accepted unless the script refuses it by its short name, as in
// "vt.refuse.RealTime". Only the key frame interval changes what the encoder does.
int32_t session_set_property(void* session, const void* key, const void* value) {
    const std::string name = string_of(object(key));
    record("VTSessionSetProperty " + name);
    if (const int64_t s = number("vt.refuse." + name)) return static_cast<int32_t>(s);
    if (Compression* c = state<Compression>(object(session)))
        if (name == "MaxKeyFrameInterval")
            c->gop = static_cast<uint32_t>(send<long long>(object(value), "longLongValue"));
    return 0;
}

int32_t compression_prepare(void*) { return 0; }

int32_t compression_encode(void* session, void* image, CMTime pts, CMTime, const void* properties, void*,
                           uint32_t* info) {
    Compression* c = state<Compression>(object(session));
    PixelBuffer* pb = pixels(image);
    if (info) *info = 0;
    // The picture must match the session's size and be in the two-plane format, because make_idr
    // reads both planes by the session's geometry.
    if (!c || !pb || pb->format != FOURCC_420V || pb->width != c->g.width || pb->height != c->g.height) return -12902;
    // The first frame is a key frame, then one comes every gop frames. With a gop of 3, the key
    // frame sets since_key to 1, two delta frames raise it to 3, and the fourth frame is a key
    // frame again.
    bool key = !c->started || (c->gop && c->since_key >= c->gop);
    if (properties && object(properties) != nullptr) {
        // Compares object identity, so the option counts only if it holds the kCFBooleanTrue
        // object itself, not another true number.
        if (send<id>(object(properties), "objectForKey:", force_key_key) == cf_true()) key = true;
    }
    record(std::string("VTCompressionSessionEncodeFrame ") + (key ? "key" : "delta"));
    // Reports success but queues no sample. It leaves before started is set, so if the first
    // frames are dropped, the first one delivered is still a key frame.
    if (number("vt.drop_frames")) return 0;
    c->started = true;
    Bytes slice;
    if (key) {
        slice = make_idr(c->g, pb->plane[0].data(), pb->stride[0], pb->plane[1].data(), pb->stride[1], c->idr_id);
        c->idr_id = (c->idr_id + 1) & 1;
        c->since_key = 1;
        c->frame_num = 1;
    } else {
        // The key frame used number 0 and left 1 here, so P slices count 1, 2, 3 and so on;
        // make_skip wraps the number.
        slice = make_skip(c->g, c->frame_num++);
        ++c->since_key;
    }
    auto* bb = new BlockBuffer;
    const uint32_t n = static_cast<uint32_t>(slice.size());
    // Samples carry a four-byte length, highest byte first, in place of a start code. A slice of
    // 300 bytes gets the prefix 00 00 01 2C.
    bb->bytes.resize(4 + slice.size());
    for (int k = 0; k < 4; ++k) bb->bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(n >> (24 - 8 * k));
    std::copy(slice.begin(), slice.end(), bb->bytes.begin() + 4);
    auto* fd = new FormatDescription;
    // Each sample gets the parameter sets, delta frames too, so a client can take them from any
    // sample.
    fd->sets = {make_sps(c->g), make_pps()};
    auto* sb = new SampleBuffer;
    // The references from make pass to the sample buffer, whose destructor releases them.
    sb->block = make("FakeBlockBuffer", bb);
    sb->format = make("FakeFormatDescription", fd);
    sb->pts = pts;
    // Only delta frames get attachments: an array of one dictionary with NotSync set to true. A
    // key frame has none, and a client must read the missing array as a sync frame.
    if (!key) {
        void* pool = rt::objc_autoreleasePoolPush();
        id yes = cf_true();
        id dict = send<id>(as_id(rt::objc_getClass("NSDictionary")), "dictionaryWithObjects:forKeys:count:", &yes,
                           &not_sync_key, 1ul);
        // The array is autoreleased and the pool ends on the next line, so the sample needs its
        // own reference.
        sb->attachments = rt::objc_retain(ns_array({dict}));
        rt::objc_autoreleasePoolPop(pool);
    }
    // The callback is not run here. Samples wait until compression_complete, so a client that
    // never completes its frames gets no output.
    c->done.push_back(make("FakeSampleBuffer", sb));
    return 0;
}

int32_t compression_complete(void* session, CMTime) {
    Compression* c = state<Compression>(object(session));
    if (!c) return -12903;
    std::vector<id> ready;
    // Taking the list out first lets a callback encode or complete again without disturbing this
    // loop; such frames wait for the next call.
    ready.swap(c->done);
    for (id s : ready) {
        // The sample is released right after the callback, so a client that keeps it must retain
        // it. The time limit is ignored and all waiting samples are delivered in order.
        c->callback(c->refcon, nullptr, 0, 0, s);
        rt::objc_release(s);
    }
    return 0;
}

// Also registered for decompression sessions, so both leave the same record line. It frees
// nothing; the session lives until its last reference is released.
void compression_invalidate(void* session) { record(std::string("VTCompressionSessionInvalidate") + (session ? "" : " null")); }

// ---- VideoToolbox: decompression ----

using OutputRecord = media::DecodeOutputRecord;
struct Decompression : State {
    Geometry g;
    OutputRecord out{nullptr, nullptr};
    Bytes y, uv;  // the reference picture, NV12 without padding
    // False until a key frame has been decoded; before that, decode_slice refuses P slices because
    // there is no picture to repeat.
    bool have_reference = false;
};

// The picture size of an SPS this encoder wrote.
bool read_sps(const Bytes& sps, Geometry& g) {
    // Skips the NAL header byte, so the set must not be empty.
    const Bytes r = unescape(sps.data() + 1, sps.size() - 1);
    BitReader b{r.data(), r.size()};
    if (b.get(8) != 66) return false;
    // Passes over the constraint flags and the level, eight bits each.
    b.get(16);
    b.ue();
    b.ue();
    if (b.ue() != 2) return false;
    b.ue();
    b.get(1);
    const uint32_t mbw = b.ue() + 1, mbh = b.ue() + 1;
    // The two size limits are tested before the product, so the multiplication cannot wrap. They
    // also bound the memory a session allocates for its reference picture.
    if (b.get(1) != 1 || b.bad || mbw > 512 || mbh > 512 || mbw * mbh > 36864) return false;
    b.get(1);
    uint32_t crop_r = 0, crop_b = 0;
    if (b.get(1)) {
        b.ue();
        crop_r = b.ue();
        b.ue();
        crop_b = b.ue();
    }
    // The crop must leave at least one column and one row, or the sizes computed next would wrap.
    if (b.bad || crop_r * 2 >= mbw * 16 || crop_b * 2 >= mbh * 16) return false;
    // Reverses make_sps: 120 by 68 macroblocks with a bottom crop of 4 give 1920 by 1088 - 8 =
    // 1080.
    g = {mbw * 16 - crop_r * 2, mbh * 16 - crop_b * 2, mbw, mbh};
    return true;
}

int32_t decompression_create(const void*, void* format, const void*, const void* attributes, const void* callback,
                             void** out) {
    const auto* output = static_cast<const OutputRecord*>(callback);
    record(std::string("VTDecompressionSessionCreate") + (attributes ? " attributes" : ""));
    FormatDescription* fd = state<FormatDescription>(object(format));
    auto* d = new Decompression;
    // read_sps also fills in the geometry, so it has to succeed before the planes are sized.
    if (!fd || fd->sets.empty() || !output || !read_sps(fd->sets[0], d->g)) {
        delete d;
        return -12911;
    }
    // The callback record is copied, so the caller's may live on its stack.
    d->out = *output;
    // Luma 16 with chroma 128 is black in video range.
    d->y.assign(size_t{d->g.width} * d->g.height, 16);
    d->uv.assign(size_t{d->g.width} * (d->g.height / 2), 128);
    *out = make("FakeDecompressionSession", d);
    return 0;
}

// Decodes one slice NAL unit (header byte included) into the reference.
bool decode_slice(Decompression& d, const uint8_t* unit, size_t n) {
    const uint8_t type = unit[0] & 0x1F;
    const Bytes r = unescape(unit + 1, n - 1);
    BitReader b{r.data(), r.size()};
    // The slice must start at macroblock 0, since a picture is a single slice here.
    if (b.ue() != 0) return false;
    const uint32_t slice_type = b.ue();
    b.ue();
    b.get(4);
    const Geometry& g = d.g;
    if (type == 5) {
        if (slice_type != 7 && slice_type != 2) return false;
        // Steps over the IDR id, two flags, the QP change and the deblocking setting, in the order
        // make_idr wrote them.
        b.ue();
        b.get(2);
        b.ue();
        b.ue();
        const uint32_t cw = g.width / 2, ch = g.height / 2;
        for (uint32_t my = 0; my < g.mbh; ++my)
            for (uint32_t mx = 0; mx < g.mbw; ++mx) {
                if (b.ue() != 25 || b.bad) return false;
                b.align();
                const size_t at = b.pos / 8;
                // All 384 bytes of the macroblock must be present before any is read, so a cut-off
                // slice fails here and does not read past the end.
                if (at + 384 > r.size()) return false;
                const uint8_t* s = r.data() + at;
                for (uint32_t j = 0; j < 16; ++j)
                    for (uint32_t i = 0; i < 16; ++i) {
                        const uint32_t x = mx * 16 + i, y = my * 16 + j;
                        // Drops the samples that were repeated past the right and bottom edges.
                        // The reference has no padding, so its stride is the width.
                        if (x < g.width && y < g.height) d.y[size_t{y} * g.width + x] = s[j * 16 + i];
                    }
                for (uint32_t c = 0; c < 2; ++c)
                    for (uint32_t j = 0; j < 8; ++j)
                        for (uint32_t i = 0; i < 8; ++i) {
                            const uint32_t x = mx * 8 + i, y = my * 8 + j;
                            // The chroma blocks start at 256 and 320 within the macroblock and are
                            // interleaved back into NV12.
                            if (x < cw && y < ch) d.uv[size_t{y} * g.width + 2 * x + c] = s[256 + c * 64 + j * 8 + i];
                        }
                // The reader did not move while the samples were copied, so step over them to the
                // next macroblock type.
                b.pos += 384 * 8;
            }
        d.have_reference = true;
        return true;
    }
    if (type == 1) {
        if ((slice_type != 5 && slice_type != 0) || !d.have_reference) return false;
        b.get(3);
        b.ue();
        b.ue();
        // Accepts only a skip run over the whole picture. The reference stays as it is, and so the
        // previous picture is put out again.
        return b.ue() == g.mbw * g.mbh && !b.bad;
    }
    return false;
}

// Walks the length-prefixed units and decodes their slices into the reference, then puts out one
// picture for the whole sample. Broken framing, or a sample without a slice, comes back as the
// return status with no callback; a slice that cannot be decoded is reported through the callback,
// and the call returns 0. A client has to handle both ways.
int32_t decompression_decode(void* session, void* sample, uint32_t, void* frame_refcon, uint32_t* info) {
    Decompression* d = state<Decompression>(object(session));
    SampleBuffer* sb = sample_of(sample);
    if (info) *info = 0;
    if (!d || !sb) return -12903;
    BlockBuffer* bb = state<BlockBuffer>(sb->block);
    if (!bb) return BAD_DATA;
    const Bytes& data = bb->bytes;
    bool decoded = false;
    for (size_t o = 0; o + 4 <= data.size();) {
        const size_t len = size_t{data[o]} << 24 | size_t{data[o + 1]} << 16 | size_t{data[o + 2]} << 8 | data[o + 3];
        // The loop condition guarantees the four prefix bytes, so the subtraction cannot wrap. A
        // zero length is refused because the type byte is read next.
        if (len == 0 || len > data.size() - o - 4) return BAD_DATA;
        const uint8_t* unit = data.data() + o + 4;
        const uint8_t type = unit[0] & 0x1F;
        // Units of other types, such as parameter sets within the stream, are stepped over.
        if (type == 5 || type == 1) {
            if (!decode_slice(*d, unit, len)) {
                d->out.callback(d->out.refcon, frame_refcon, BAD_DATA, 0, nullptr, sb->pts, CMTime{0, 0, 0, 0});
                return 0;
            }
            decoded = true;
        }
        o += 4 + len;
    }
    if (!decoded) return BAD_DATA;
    void* buffer = nullptr;
    pixel_buffer_create(nullptr, d->g.width, d->g.height, FOURCC_BGRA, nullptr, &buffer);
    PixelBuffer* out = pixels(buffer);
    const image_codec::RgbaImage rgba =
        codec::nv12_to_rgba(d->g.width, d->g.height, {d->y.data(), d->y.size(), d->g.width},
                            {d->uv.data(), d->uv.size(), d->g.width}, false);
    // Copies row by row because the output rows are padded: a width of 100 has 400 bytes of pixels
    // in a stride of 448.
    for (uint32_t y = 0; y < d->g.height; ++y)
        std::memcpy(out->plane[0].data() + y * out->stride[0], rgba.pixels.data() + size_t{y} * d->g.width,
                    size_t{d->g.width} * 4);
    d->out.callback(d->out.refcon, frame_refcon, 0, 0, buffer, sb->pts, CMTime{0, 0, 0, 0});
    // Drops the creation reference; the callback must retain the buffer to keep it.
    rt::objc_release(static_cast<id>(buffer));
    return 0;
}

// Decoding calls back before it returns, so there is never anything left to wait for or to finish.
int32_t decompression_wait(void*) { return 0; }
int32_t decompression_finish(void*) { return 0; }

// ---- AudioToolbox ----

using media::Asbd;
using media::AudioBufferList;
using media::InputProc;
using media::PacketDescription;

struct Converter : State {
    Asbd from{}, to{};
    // Chosen once in converter_new. converter_fill follows it to pull either PCM frames or one AAC
    // packet.
    bool encoder = false;
    uint32_t bitrate = 0;
    uint64_t frames_in = 0;  // input frames not yet turned into a packet
};

constexpr uint32_t FOURCC_LPCM = 0x6C70636D, FOURCC_AAC = 0x61616320, NO_DATA = 0x6E6F6461;

int32_t converter_new(const Asbd* from, const Asbd* to, void** out) {
    record("AudioConverterNew " + std::to_string(static_cast<uint32_t>(from->rate)) + " " +
           std::to_string(from->channels));
    if (const int64_t s = number("at.new_status")) return static_cast<int32_t>(s);
    auto* c = new Converter;
    c->from = *from;
    c->to = *to;
    c->encoder = from->format == FOURCC_LPCM && to->format == FOURCC_AAC;
    const bool decoder = from->format == FOURCC_AAC && to->format == FOURCC_LPCM;
    // One side must be PCM and the other AAC, with one or two channels on each. That limit is what
    // silent_frame and the single output buffer are built for.
    if ((!c->encoder && !decoder) || from->channels == 0 || from->channels > 2 || to->channels == 0 || to->channels > 2) {
        delete c;
        return 0x666D743F;  // 'fmt?'
    }
    *out = make("FakeAudioConverter", c);
    return 0;
}
int32_t converter_set(void* conv, uint32_t property, uint32_t size, const void* data) {
    Converter* c = state<Converter>(object(conv));
    if (!c) return -50;
    if (property == 0x62726174 && size == 4) c->bitrate = *static_cast<const uint32_t*>(data);
    record("AudioConverterSetProperty " + std::to_string(property) + " " + std::to_string(size));
    return 0;
}
// Only the priming information is known, and only for an encoder: 2112 leading frames and 0
// trailing ones, as two 32-bit numbers. The caller's buffer needs at least 8 bytes, and size is
// set to what was written.
int32_t converter_get(void* conv, uint32_t property, uint32_t* size, void* data) {
    Converter* c = state<Converter>(object(conv));
    if (!c || !size) return -50;
    if (property == 0x7072696D && *size >= 8 && c->encoder) {  // 'prim'
        const uint32_t prime[2] = {2112, 0};
        std::memcpy(data, prime, 8);
        *size = 8;
        return 0;
    }
    return 0x70726F70;  // 'prop'
}

// Mono takes four bytes, any other count the seven of a channel pair; converter_new admits no more
// than two channels.
Bytes silent_frame(uint32_t channels) {
    // SCE or CPE of empty long-window channel streams (max_sfb 0), then END.
    if (channels == 1) return {0x00, 0x00, 0x00, 0x07};
    return {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E};
}

// Makes at most one packet per call when encoding and one decoded packet's worth when decoding,
// however much is asked for. The count is set to 0 first, so an early return reports no output.
int32_t converter_fill(void* conv, InputProc input, void* user, uint32_t* packets, AudioBufferList* out,
                       PacketDescription* descriptions) {
    Converter* c = state<Converter>(object(conv));
    if (!c || !packets || !out || out->count < 1) return -50;
    const uint32_t wanted = *packets;
    *packets = 0;
    int32_t last = 0;
    if (c->encoder) {
        // Pull input until one packet's worth (1024 frames) arrived.
        while (c->frames_in < 1024) {
            uint32_t n = 1024;
            AudioBufferList in{1, {{c->from.channels, 0, nullptr}}};
            // The callback says in n how many frames it supplies. Only that number is used; the
            // samples are not read, since the output is silence.
            last = input(const_cast<void*>(conv), &n, &in, nullptr, user);
            if (last != 0 || n == 0) break;
            // Surplus frames carry over. With 480 frames per callback, the sum goes 480, 960,
            // 1440; one packet leaves 416, and the next call starts from there.
            c->frames_in += n;
        }
        // Too little input is not an error: frames stay counted for the next call, and NO_DATA
        // becomes status 0 with no packets. Any other status from the callback is passed on.
        if (c->frames_in < 1024 || wanted == 0) return last == static_cast<int32_t>(NO_DATA) ? 0 : last;
        c->frames_in -= 1024;
        const Bytes frame = silent_frame(c->to.channels);
        if (out->buffers[0].size < frame.size()) return -50;
        std::memcpy(out->buffers[0].data, frame.data(), frame.size());
        out->buffers[0].size = static_cast<uint32_t>(frame.size());
        // The single packet starts at offset 0, and its size is the frame's length in bytes.
        if (descriptions) descriptions[0] = {0, 0, static_cast<uint32_t>(frame.size())};
        *packets = 1;
        return 0;
    }
    // Decoder: every input packet becomes 1024 frames of silence.
    uint32_t n = 1;
    AudioBufferList in{1, {{0, 0, nullptr}}};
    PacketDescription* desc = nullptr;
    last = input(const_cast<void*>(conv), &n, &in, &desc, user);
    // At the end of input the decoder passes the callback's status on as it is, NO_DATA included,
    // where the encoder turns that into 0.
    if (last != 0 || n == 0) {
        out->buffers[0].size = 0;
        return last;
    }
    // One packet never gives more than 1024 frames; if fewer are wanted, only those are written
    // and the rest of the packet is not kept.
    const uint32_t frames = std::min<uint32_t>(wanted, 1024);
    // Two bytes per sample, channels in one buffer: 1024 stereo frames take 4096 bytes.
    const size_t bytes = size_t{frames} * c->to.channels * 2;
    if (out->buffers[0].size < bytes) return -50;
    std::memset(out->buffers[0].data, 0, bytes);
    out->buffers[0].size = static_cast<uint32_t>(bytes);
    *packets = frames;
    return 0;
}
int32_t converter_dispose(void* conv) {
    record("AudioConverterDispose");
    // Releases the reference converter_new gave to the caller.
    rt::objc_release(object(conv));
    return 0;
}

void add_fn(Symbols& s, const char* name, const void* f) { s.add(name, f); }
template <class F>
void add(Symbols& s, const char* name, F* f) {
    // Taking the function by its own type lets one helper register any signature; the type is lost
    // here, so the name must belong to a function with the same parameters.
    add_fn(s, name, reinterpret_cast<const void*>(f));
}

id constant(const char* text) { return rt::objc_retain(ns_string(text)); }  // lives for the process

}  // namespace

// The classes come first because make needs them by name. capture.cpp can later wrap
// CMSampleBufferGetImageBuffer, and samples from here then reach sample_image through it.
void add_media_buffers(Symbols& s) {
    make_class(s, "FakeBlockBuffer", "NSObject", {});
    make_class(s, "FakeFormatDescription", "NSObject", {});
    make_class(s, "FakeSampleBuffer", "NSObject", {});
    add(s, "CMSampleBufferGetDataBuffer", sample_data);
    add(s, "CMSampleBufferGetImageBuffer", sample_image);
    add(s, "CMSampleBufferGetFormatDescription", sample_format);
    add(s, "CMSampleBufferGetSampleAttachmentsArray", sample_attachments);
    add(s, "CMSampleBufferGetPresentationTimeStamp", sample_pts);
    add(s, "CMSampleBufferCreateReady", sample_create_ready);
    add(s, "CMBlockBufferGetDataLength", block_length);
    add(s, "CMBlockBufferCopyDataBytes", block_copy);
    add(s, "CMBlockBufferCreateWithMemoryBlock", block_with_memory);
    add(s, "CMVideoFormatDescriptionGetH264ParameterSetAtIndex", format_parameter_set);
    add(s, "CMVideoFormatDescriptionCreateFromH264ParameterSets", format_from_sets);
    not_sync_key = constant("NotSync");
    s.add("kCMSampleAttachmentKey_NotSync", &not_sync_key);
}

// Registers the plane functions and the whole-buffer ones, which work on plane 0 and so suit BGRA
// buffers.
void add_pixel_buffers(Symbols& s) {
    make_class(s, "FakePixelBuffer", "NSObject", {});
    add(s, "CVPixelBufferCreate", pixel_buffer_create);
    add(s, "CVPixelBufferLockBaseAddress", pixel_lock);
    add(s, "CVPixelBufferUnlockBaseAddress", pixel_lock);
    add(s, "CVPixelBufferGetBaseAddressOfPlane", plane_base);
    add(s, "CVPixelBufferGetBytesPerRowOfPlane", plane_stride);
    add(s, "CVPixelBufferGetBaseAddress", pixel_base);
    add(s, "CVPixelBufferGetBytesPerRow", pixel_stride);
    add(s, "CVPixelBufferGetWidth", pixel_width);
    add(s, "CVPixelBufferGetHeight", pixel_height);
    pixel_format_key = constant("PixelFormatType");
    s.add("kCVPixelBufferPixelFormatTypeKey", &pixel_format_key);
}

void install_videotoolbox(Symbols& s) {
    make_class(s, "FakeCompressionSession", "NSObject", {});
    make_class(s, "FakeDecompressionSession", "NSObject", {});
    add(s, "VTCompressionSessionCreate", compression_create);
    add(s, "VTSessionSetProperty", session_set_property);
    add(s, "VTCompressionSessionPrepareToEncodeFrames", compression_prepare);
    add(s, "VTCompressionSessionEncodeFrame", compression_encode);
    add(s, "VTCompressionSessionCompleteFrames", compression_complete);
    add(s, "VTCompressionSessionInvalidate", compression_invalidate);
    add(s, "VTDecompressionSessionCreate", decompression_create);
    add(s, "VTDecompressionSessionDecodeFrame", decompression_decode);
    add(s, "VTDecompressionSessionWaitForAsynchronousFrames", decompression_wait);
    add(s, "VTDecompressionSessionFinishDelayedFrames", decompression_finish);
    // Shares the compression function, which only records.
    add(s, "VTDecompressionSessionInvalidate", compression_invalidate);
    // Property keys name themselves without their prefix.
    static const char* const KEYS[][2] = {
        {"kVTCompressionPropertyKey_RealTime", "RealTime"},
        {"kVTCompressionPropertyKey_AllowFrameReordering", "AllowFrameReordering"},
        {"kVTCompressionPropertyKey_ProfileLevel", "ProfileLevel"},
        {"kVTCompressionPropertyKey_AverageBitRate", "AverageBitRate"},
        {"kVTCompressionPropertyKey_MaxKeyFrameInterval", "MaxKeyFrameInterval"},
        {"kVTCompressionPropertyKey_ExpectedFrameRate", "ExpectedFrameRate"},
    };
    // Each key needs a slot in property_keys to hold its string, so the two arrays must grow
    // together.
    static_assert(std::size(KEYS) == std::size(property_keys));
    for (size_t i = 0; i < std::size(KEYS); ++i) {
        property_keys[i] = constant(KEYS[i][1]);
        // Registers the slot's address, which stays valid because the array is global. The short
        // string in it is the name session_set_property records and compares.
        s.add(KEYS[i][0], &property_keys[i]);
    }
    profile_baseline = constant("H264_Baseline_AutoLevel");
    s.add("kVTProfileLevel_H264_Baseline_AutoLevel", &profile_baseline);
    force_key_key = constant("ForceKeyFrame");
    s.add("kVTEncodeFrameOptionKey_ForceKeyFrame", &force_key_key);
}

// All converter calls work on objects of the one class made here, for both directions.
void install_audiotoolbox(Symbols& s) {
    make_class(s, "FakeAudioConverter", "NSObject", {});
    add(s, "AudioConverterNew", converter_new);
    add(s, "AudioConverterSetProperty", converter_set);
    add(s, "AudioConverterGetProperty", converter_get);
    add(s, "AudioConverterFillComplexBuffer", converter_fill);
    add(s, "AudioConverterDispose", converter_dispose);
}

}  // namespace tavun::device::apple::fake
