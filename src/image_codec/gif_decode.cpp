// The GIF decoder: one pass over the block headers lists the frames; each
// frame is then LZW-decoded and composed onto the canvas on demand, with the
// previous frame's disposal applied first.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "image_codec/gif.h"

namespace tavun::image_codec::gif {
namespace {

// Each byte goes through uint8_t first, because a plain char may be signed and a byte such as 0x90
// would then turn negative. The bytes 2C 01 give 0x2C + (0x01 << 8) = 300. The caller must have
// checked that at + 1 lies inside the view.
uint32_t le16(std::string_view b, size_t at) {
    return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8;
}
uint8_t byte(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

// Skips a sub-block chain from `pos`; false when a size byte or block runs
// past the end. `pos` ends after the zero-size terminator.
bool skip_sub_blocks(std::string_view b, size_t& pos) {
    while (true) {
        if (pos >= b.size()) return false;
        size_t n = byte(b, pos);
        ++pos;
        if (n == 0) return true;
        // Written as a subtraction because pos is at most b.size() here, so neither side can wrap.
        // For 02 AA BB 00, pos goes from 0 to 1, 3 and 4.
        if (b.size() - pos < n) return false;
        pos += n;
    }
}

// LZW codes, least significant bit first, into at most `limit` indices (the
// last string may add a few more). Returns false for a corrupt stream.
bool lzw_decode(std::string_view data, int min_size, size_t limit, std::vector<uint8_t>& out) {
    // The code tables, kept per thread on the heap (in thread-local storage
    // they would take 16 KiB of every thread's stack).
    struct LzwTables {
        // 4096 is the number of 12-bit codes. An entry is its predecessor's code plus one last
        // byte; first holds the string's first byte, so it need not be found by walking the chain.
        uint16_t prefix[4096];
        uint8_t suffix[4096], first[4096];
    };
    thread_local std::unique_ptr<LzwTables> tables;
    // Entries from earlier calls stay in the tables. They are not read, because a code above free
    // is rejected and a string's chain leads only to smaller codes.
    if (!tables) tables = std::make_unique<LzwTables>();
    uint16_t* const prefix = tables->prefix;
    uint8_t* const suffix = tables->suffix;
    uint8_t* const first = tables->first;
    uint8_t scratch[4096];
    const uint32_t clear = 1u << min_size, end = clear + 1;
    for (uint32_t i = 0; i < clear; ++i) {
        prefix[i] = 0;
        suffix[i] = first[i] = static_cast<uint8_t>(i);
    }
    uint32_t free = clear + 2, width = min_size + 1;
    int32_t prev = -1;
    uint64_t acc = 0;
    uint32_t bits = 0;
    size_t pos = 0;
    while (out.size() < limit) {
        // Fewer than 12 bits are held before a byte is added, so acc uses at most 19 of its 64
        // bits.
        while (bits < width && pos < data.size()) {
            acc |= uint64_t{static_cast<uint8_t>(data[pos++])} << bits;
            bits += 8;
        }
        // Running out counts as success: the caller gets the indices decoded so far and draws the
        // part of the frame they cover.
        if (bits < width) break;  // the data ran out
        uint32_t code = static_cast<uint32_t>(acc & ((1u << width) - 1));
        acc >>= width;
        bits -= width;
        if (code == clear) {
            free = clear + 2;
            width = min_size + 1;
            // With no previous string, the next code must be a plain index and adds no entry. The
            // start of the stream is treated the same way, so a leading clear code is not
            // required.
            prev = -1;
            continue;
        }
        if (code == end) break;
        if (prev < 0) {
            if (code >= clear) return false;
            out.push_back(static_cast<uint8_t>(code));
            prev = static_cast<int32_t>(code);
            continue;
        }
        if (code > free) return false;
        // The string of `code` (or, for the free code, the previous string
        // followed by its first byte), produced backwards.
        size_t n = 0;
        uint32_t c = code;
        uint8_t head;
        // The encoder may use an entry in the code right after creating it, before this side has
        // stored it. With min_size 8, the codes 256, 5, 258, 257 show it: 5 gives one index, then
        // 258 equals free, so the result is the previous string (5) plus its own first byte (5),
        // and the output is 5 5 5.
        if (code == free) {
            if (free >= 4096) return false;
            head = first[prev];
            scratch[n++] = head;
            c = static_cast<uint32_t>(prev);
        }
        head = first[c];
        // The walk ends because a stored prefix is smaller than the entry's own code.
        while (c >= clear) {
            scratch[n++] = suffix[c];
            c = prefix[c];
        }
        scratch[n++] = static_cast<uint8_t>(c);
        for (size_t i = n; i-- > 0;) out.push_back(scratch[i]);
        if (free < 4096) {
            prefix[free] = static_cast<uint16_t>(prev);
            suffix[free] = head;
            first[free] = first[prev];
            ++free;
            // The width grows as soon as the next free code needs another bit: after entry 511 is
            // stored, free is 512 and the next code is read with 10 bits. At 4096 entries the
            // table freezes and the width stays 12 until a clear code.
            if (free == (1u << width) && width < 12) ++width;
        }
        prev = static_cast<int32_t>(code);
    }
    return true;
}

}  // namespace

Result<std::vector<uint32_t>> read_colour_table(std::string_view b, size_t offset, size_t count) {
    // Dividing the remaining bytes keeps count out of a multiplication: 768 bytes hold 256
    // colours, 767 only 255.
    if (offset > b.size() || (b.size() - offset) / 3 < count) return fail("GIF: truncated colour table");
    std::vector<uint32_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        size_t at = offset + 3 * i;
        out[i] = 0xFF000000u | uint32_t{byte(b, at)} << 16 | uint32_t{byte(b, at + 1)} << 8 | byte(b, at + 2);
    }
    return out;
}

// A malformed block fails the whole file, even when frames before it were listed. A file that
// simply ends between two blocks, without the ";" trailer, is accepted.
Result<GifDecoder> GifDecoder::create(std::string data, uint64_t max_pixels) {
    std::string_view b = data;
    if (b.size() < 13 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return fail("not a GIF file");
    GifDecoder g;
    g.max_pixels_ = max_pixels;
    g.width_ = static_cast<uint16_t>(le16(b, 6));
    g.height_ = static_cast<uint16_t>(le16(b, 8));
    uint8_t flags = byte(b, 10);
    size_t pos = 13;
    if (flags & 0x80) {
        // The low three bits give the table size as a power of two: 7 gives 2 << 7 = 256 colours,
        // or 768 bytes.
        size_t count = size_t{2} << (flags & 7);
        auto table = read_colour_table(b, 13, count);
        if (!table) return fail(table.error());
        g.global_ = table.take();
        pos += 3 * count;
    }
    // Holds the graphic control values until the next image takes them; it is reset after that
    // image, so they do not leak into later frames. Of two control blocks before one image, the
    // later wins.
    FrameEntry state;
    while (pos < b.size()) {
        uint8_t intro = byte(b, pos);
        if (intro == '!') {
            if (pos + 1 >= b.size()) return fail("GIF: truncated extension");
            uint8_t label = byte(b, pos + 1);
            size_t avail = b.size() - pos;
            if (label == 0xF9 && avail >= 8) {
                uint8_t packed = byte(b, pos + 3);
                // A packed byte of 0x09 gives disposal 2 and a set transparency bit.
                state.disposal = (packed >> 2) & 7;
                state.transparent = packed & 1;
                state.transparent_index = byte(b, pos + 6);
                state.delay_ms = le16(b, pos + 4) * 10;
            } else if (label == 0xFF && avail >= 14 && byte(b, pos + 2) == 11 &&
                       b.substr(pos + 3, 11) == "NETSCAPE2.0" && avail >= 18 && byte(b, pos + 14) == 3) {
                g.loop_count_ = static_cast<uint16_t>(le16(b, pos + 16));
            }
            // Recognised or not, an extension is passed over by its sub-block chain; the reads
            // above leave pos alone.
            pos += 2;
            if (!skip_sub_blocks(b, pos)) return fail("GIF: truncated data");
        } else if (intro == ',') {
            if (b.size() - pos < 10) return fail("GIF: truncated image descriptor");
            FrameEntry e = state;
            e.offset = pos;
            // Delays of 0 and 10 ms, and frames without a control block, become 100 ms; 20 ms and
            // more stay as stored.
            if (e.delay_ms < 11) e.delay_ms = 100;
            g.frames_.push_back(e);
            uint8_t f = byte(b, pos + 9);
            pos += 10;
            if (f & 0x80) {
                size_t n = 3 * (size_t{2} << (f & 7));
                if (b.size() - pos < n) return fail("GIF: truncated colour table");
                pos += n;
            }
            if (pos >= b.size()) return fail("GIF: truncated data");
            ++pos;  // the LZW code size
            if (!skip_sub_blocks(b, pos)) return fail("GIF: truncated data");
            state = FrameEntry{};
        } else if (intro == ';') {
            break;
        } else {
            char t[40];
            std::snprintf(t, sizeof t, "GIF: unexpected block 0x%02X", intro);
            return fail(t);
        }
    }
    if (g.frames_.empty()) return fail("GIF: no image data");
    if (g.width_ == 0 || g.height_ == 0) return fail("GIF: empty logical screen");
    // The canvas is allocated now, before any image data is read: it must be
    // one the file's data could paint.
    const uint64_t limit = pixels_for_input(data.size(), GIF_PIXELS_PER_BYTE, max_pixels);
    if (auto e = size_error("GIF", g.width_, g.height_, limit)) return *e;
    try {
        // Zero is a fully transparent pixel. The size_t cast comes first because the product of
        // two 16-bit sides can overflow int.
        g.canvas_.assign(size_t{g.width_} * g.height_, 0);
    } catch (const std::bad_alloc&) {
        return fail("GIF: out of memory");
    }
    // Moved only now, since b views data and is read throughout the pass above.
    g.data_ = std::move(data);
    return g;
}

// Frames build on one another, so entries must come in file order from a rewound canvas. The old
// disposal is applied before the new frame is parsed; if parsing then fails, the canvas stays in
// that disposed state.
std::optional<Error> GifDecoder::decode_frame(const FrameEntry& entry) {
    const uint32_t cw = width_, ch = height_;
    // 1. The previous frame's disposal.
    if (pending_method_ == 2) {
        // The stored rectangle is unclipped, so it is cut to the screen here. A rectangle wholly
        // outside gives an empty loop.
        uint32_t x1 = std::min<uint32_t>(cw, pending_x_ + pending_w_);
        uint32_t y1 = std::min<uint32_t>(ch, pending_y_ + pending_h_);
        for (uint32_t y = pending_y_; y < y1; ++y)
            for (uint32_t x = pending_x_; x < x1; ++x) canvas_[size_t{y} * cw + x] = 0;
    } else if (pending_method_ == 3 && saved_.size() == canvas_.size()) {
        canvas_.swap(saved_);
    }
    // Cleared before anything can fail, so that a disposal is not applied a second time after an
    // error.
    pending_method_ = 0;
    saved_.clear();

    std::string_view b = data_;
    size_t pos = entry.offset;
    if (pos >= b.size() || b.size() - pos < 10) return Error{"GIF: truncated image descriptor"};
    uint32_t left = le16(b, pos + 1), top = le16(b, pos + 3);
    uint32_t fw = le16(b, pos + 5), fh = le16(b, pos + 7);
    uint8_t flags = byte(b, pos + 9);
    pos += 10;
    std::vector<uint32_t> local;
    // Without a local table the global one serves. It is empty when the file has none, and then
    // the index check below draws nothing.
    const std::vector<uint32_t>* palette = &global_;
    if (flags & 0x80) {
        size_t count = size_t{2} << (flags & 7);
        auto table = read_colour_table(b, pos, count);
        if (!table) return Error{table.error()};
        local = table.take();
        palette = &local;
        pos += 3 * count;
    }
    if (pos >= b.size()) return Error{"GIF: truncated image"};
    int min_size = byte(b, pos++);
    // The bound keeps the first code width (min_size + 1) within 12 bits and the first free code,
    // at most 2050, inside the 4096-entry tables.
    if (min_size < 1 || min_size > 11) return Error{"GIF: bad LZW code size"};
    if (auto e = size_error("GIF", fw, fh, max_pixels_)) return e;
    // The sub-blocks are joined first because a code may straddle two of them.
    std::string data;
    std::vector<uint8_t> indices;
    try {
        while (true) {
            if (pos >= b.size()) return Error{"GIF: truncated image data"};
            size_t n = byte(b, pos++);
            if (n == 0) break;
            if (b.size() - pos < n) return Error{"GIF: truncated image data"};
            data.append(b.substr(pos, n));
            pos += n;
        }
        // The buffer grows with what the data really holds, not with what
        // the descriptor announces.
        size_t limit = size_t{fw} * fh;
        // With 1000 bytes of data, at most 8096 indices are reserved, however large the frame
        // claims to be.
        indices.reserve(std::min<size_t>(limit, data.size() * 4 + 4096));
        if (!lzw_decode(data, min_size, limit, indices)) return Error{"GIF: corrupt LZW stream"};
    } catch (const std::bad_alloc&) {
        return Error{"GIF: out of memory"};
    }
    // 5. The canvas before drawing, for method 3.
    if (entry.disposal == 3) saved_ = canvas_;
    // 6-7. Rows (interlaced: passes from rows 0, 4, 2 and 1) onto the canvas.
    uint32_t row = 0, pass = 0;
    static const uint32_t START[4] = {0, 4, 2, 1}, STEP[4] = {8, 8, 4, 2};
    const bool interlaced = flags & 0x40;
    size_t n = 0;
    for (uint32_t r = 0; r < fh && n < indices.size(); ++r) {
        uint32_t frame_row = r;
        if (interlaced) {
            // Moves on to the next pass that still has a row, skipping those a short frame lacks.
            // For fh = 5 the rows come in the order 0, 4, 2, 1, 3.
            while (pass < 4 && START[pass] + row * STEP[pass] >= fh) {
                ++pass;
                row = 0;
            }
            frame_row = START[pass] + row * STEP[pass];
            ++row;
        }
        uint32_t y = top + frame_row;
        if (y >= ch) {
            // A row below the screen still uses up its indices; otherwise the next row would start
            // at the wrong one.
            n += fw;
            continue;
        }
        uint32_t* dst = canvas_.data() + size_t{y} * cw;
        for (uint32_t c = 0; c < fw && n < indices.size(); ++c, ++n) {
            uint32_t x = left + c;
            if (x >= cw) continue;
            uint8_t idx = indices[n];
            // An index outside the palette is treated like the transparent one: the canvas pixel
            // below shows through.
            if (idx >= palette->size()) continue;
            if (entry.transparent && idx == entry.transparent_index) continue;
            dst[x] = (*palette)[idx];
        }
    }
    // 8. This frame's disposal waits for the next frame.
    pending_method_ = entry.disposal;
    pending_x_ = left;
    pending_y_ = top;
    pending_w_ = fw;
    pending_h_ = fh;
    if (entry.disposal != 3) saved_.clear();
    return std::nullopt;
}

std::optional<Result<Frame>> GifDecoder::next_frame() {
    if (next_ >= frames_.size()) return std::nullopt;
    // Advancing before decoding lets the caller go on with the following frame after an error.
    const FrameEntry& e = frames_[next_++];
    if (auto err = decode_frame(e)) return Result<Frame>(*err);
    Frame f;
    try {
        // A copy, because the next frame is composed over this canvas.
        f.image.pixels = canvas_;
    } catch (const std::bad_alloc&) {
        return Result<Frame>(fail("GIF: out of memory"));
    }
    f.image.width = width_;
    f.image.height = height_;
    f.delay_ms = e.delay_ms;
    return Result<Frame>(std::move(f));
}

std::optional<Error> GifDecoder::seek_frame(size_t index) {
    // The canvas cannot be undone step by step, so going back replays from frame 0: seeking to 3
    // when next_ is 5 decodes frames 0, 1 and 2 again. An index past the end stops after the last
    // frame without an error.
    if (index < next_) rewind();
    while (next_ < index && next_ < frames_.size())
        if (auto e = decode_frame(frames_[next_++])) return e;
    return std::nullopt;
}

void GifDecoder::rewind() {
    std::fill(canvas_.begin(), canvas_.end(), 0u);
    next_ = 0;
    pending_method_ = 0;
    saved_.clear();
    saved_.shrink_to_fit();
}

std::vector<uint32_t> GifDecoder::delays() const {
    std::vector<uint32_t> out;
    out.reserve(frames_.size());
    for (const auto& f : frames_) out.push_back(f.delay_ms);
    return out;
}

Result<RgbaImage> decode_gif(std::string_view bytes, uint64_t max_pixels) {
    // The decoder owns its data, hence the copy. The whole file's block structure is checked here,
    // so a broken later block fails the call although one frame is wanted.
    auto g = GifDecoder::create(std::string(bytes), max_pixels);
    if (!g) return g.take_error();
    auto f = g.value().next_frame();
    if (!f) return fail("GIF: no frames");
    if (!*f) return fail(f->error());
    return std::move(f->value().image);
}

}  // namespace tavun::image_codec::gif
