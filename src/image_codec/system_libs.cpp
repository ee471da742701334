// The system image decoder of systems without ImageIO: WebP through libwebp
// and HEIC/HEIF and AVIF through libheif, both opened by soname at run time
// (never linked) with prototypes of our own. The same size bound as every
// decoder here, checked from the header before any pixel is allocated; the
// result is straight (not premultiplied) alpha, as the libraries hand it.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image_codec/codec.h"
#include "support/bit_reader.h"

namespace tavun::image_codec::system {
namespace {

struct WebpApi {
    int (*WebPGetInfo)(const uint8_t*, size_t, int*, int*);
    uint8_t* (*WebPDecodeBGRAInto)(const uint8_t*, size_t, uint8_t*, size_t, int);
};

// libheif's error record, returned by value.
struct HeifError {
    int code;  // 0: none
    int subcode;
    const char* message;
};
constexpr int HEIF_COLORSPACE_RGB = 1, HEIF_CHROMA_INTERLEAVED_RGBA = 11, HEIF_CHANNEL_INTERLEAVED = 10;

struct HeifApi {
    void* (*heif_context_alloc)();
    void (*heif_context_free)(void*);
    HeifError (*heif_context_read_from_memory_without_copy)(void*, const void*, size_t, const void*);
    HeifError (*heif_context_get_primary_image_handle)(void*, void**);
    int (*heif_image_handle_get_width)(const void*);
    int (*heif_image_handle_get_height)(const void*);
    void (*heif_image_handle_release)(const void*);
    HeifError (*heif_decode_image)(const void*, void**, int, int, const void*);
    const uint8_t* (*heif_image_get_plane_readonly)(const void*, int, int*);
    int (*heif_image_get_width)(const void*, int);
    int (*heif_image_get_height)(const void*, int);
    void (*heif_image_release)(const void*);
    void (*heif_context_set_maximum_image_size_limit)(void*, int);
    int (*heif_image_handle_get_ispe_width)(const void*);
    int (*heif_image_handle_get_ispe_height)(const void*);
    void (*heif_context_set_max_decoding_threads)(void*, int);
};

// Resolves the table's members in order from the library; the reason it
// cannot be used otherwise ("{library} is not available" or
// "{library} lacks {symbol}").
template <class Table>
std::string load(Table& table, const char* soname, std::initializer_list<const char*> names) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::string(soname) + " is not available";
    void** slot = reinterpret_cast<void**>(&table);
    for (const char* name : names) {
        void* f = dlsym(lib, name);
        if (!f) return std::string(soname) + " lacks " + name;
        *slot++ = f;
    }
    return {};
}

struct Loaded {
    WebpApi webp{};
    std::string webp_error;
    HeifApi heif{};
    std::string heif_error;
};

const Loaded& loaded() {
    static const Loaded* l = [] {
        auto* out = new Loaded;  // kept for the process, like the libraries
        static_assert(sizeof(WebpApi) == 2 * sizeof(void*) && sizeof(HeifApi) == 16 * sizeof(void*));
        out->webp_error = load(out->webp, "libwebp.so.7", {"WebPGetInfo", "WebPDecodeBGRAInto"});
        out->heif_error = load(out->heif, "libheif.so.1",
                               {"heif_context_alloc", "heif_context_free", "heif_context_read_from_memory_without_copy",
                                "heif_context_get_primary_image_handle", "heif_image_handle_get_width",
                                "heif_image_handle_get_height", "heif_image_handle_release", "heif_decode_image",
                                "heif_image_get_plane_readonly", "heif_image_get_width", "heif_image_get_height",
                                "heif_image_release", "heif_context_set_maximum_image_size_limit",
                                "heif_image_handle_get_ispe_width", "heif_image_handle_get_ispe_height",
                                "heif_context_set_max_decoding_threads"});
        return out;
    }();
    return *l;
}

// The parameter sets' bits, read past the end as zeros (then `failed`).
struct Bits : support::BitReader {
    explicit Bits(std::string_view b) : BitReader{reinterpret_cast<const uint8_t*>(b.data()), b.size()} {}
};

// The fields that give the size come within the first few hundred bytes.
constexpr size_t HEADER_BYTES = 640;

// An HEVC sequence parameter set (NAL type 33, its two header bytes
// first): pic_width_in_luma_samples and pic_height_in_luma_samples, the
// size the decoder allocates, before any conformance window crops it.
std::optional<CodedSize> hevc_sps(std::string_view nal) {
    const std::string rbsp = support::unescaped_rbsp(nal.substr(std::min<size_t>(2, nal.size())), HEADER_BYTES);
    Bits r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    const int sub_layers = int(r.bits(3));
    r.skip(1 + 96);  // temporal id nesting, the general profile, tier and level
    bool profile[8] = {}, level[8] = {};
    for (int i = 0; i < sub_layers; ++i) profile[i] = r.bit(), level[i] = r.bit();
    if (sub_layers > 0) r.skip(size_t(8 - sub_layers) * 2);
    for (int i = 0; i < sub_layers; ++i) r.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
    r.ue();  // sps_seq_parameter_set_id
    if (r.ue() == 3) r.skip(1);  // chroma_format_idc, separate_colour_plane_flag
    CodedSize size;
    size.width = r.ue();
    size.height = r.ue();
    if (r.failed) return std::nullopt;
    return size;
}

// An AV1 sequence header OBU's payload: max_frame_width_minus_1 and
// max_frame_height_minus_1, which bound every frame of the stream.
std::optional<CodedSize> av1_sequence_header(std::string_view payload) {
    Bits r(payload.substr(0, HEADER_BYTES));
    r.skip(3 + 1);  // seq_profile, still_picture
    if (r.bit()) {  // reduced_still_picture_header
        r.skip(5);
    } else {
        bool decoder_model = false;
        int delay_bits = 0;
        if (r.bit()) {  // timing_info_present_flag
            r.skip(64);
            if (r.bit()) r.ue();  // equal_picture_interval, num_ticks_per_picture_minus_1
            decoder_model = r.bit();
            if (decoder_model) {
                delay_bits = int(r.bits(5)) + 1;
                r.skip(32 + 5 + 5);
            }
        }
        const bool display_delay = r.bit();
        const int points = int(r.bits(5)) + 1;
        for (int i = 0; i < points && !r.failed; ++i) {
            r.skip(12);
            if (r.bits(5) > 7) r.skip(1);  // seq_level_idx, seq_tier
            if (decoder_model && r.bit()) r.skip(size_t(delay_bits) * 2 + 1);
            if (display_delay && r.bit()) r.skip(4);
        }
    }
    const int width_bits = int(r.bits(4)) + 1, height_bits = int(r.bits(4)) + 1;
    CodedSize size;
    size.width = r.bits(width_bits) + 1;
    size.height = r.bits(height_bits) + 1;
    if (r.failed) return std::nullopt;
    return size;
}

// An item's data, its extents read as one run of bytes.
class Extents {
public:
    explicit Extents(const std::vector<std::string_view>& parts) : parts_(parts) {
        for (std::string_view p : parts) total_ += p.size();
    }
    size_t size() const { return total_; }
    // Up to n bytes from `at` (at most HEADER_BYTES are ever asked for).
    std::string read(size_t at, size_t n) {
        std::string out;
        while (out.size() < n && at < total_) {
            while (at < start_) start_ -= parts_[--part_].size();
            while (at >= start_ + parts_[part_].size()) start_ += parts_[part_++].size();
            const std::string_view p = parts_[part_].substr(at - start_, n - out.size());
            out += p;
            at += p.size();
        }
        return out;
    }

private:
    const std::vector<std::string_view>& parts_;
    size_t total_ = 0, part_ = 0, start_ = 0;
};

void take_larger(CodedSize& into, const CodedSize& s) {
    into.width = std::max(into.width, s.width);
    into.height = std::max(into.height, s.height);
}

std::optional<CodedSize> hevc_size(std::string_view hvcc, Extents data, size_t& budget) {
    CodedSize out;
    // The configuration record's arrays of NAL units, after its 22 bytes.
    if (hvcc.size() >= 23) {
        size_t at = 23;
        for (size_t arrays = uint8_t(hvcc[22]); arrays > 0 && hvcc.size() - at >= 3; --arrays) {
            size_t count = size_t(uint8_t(hvcc[at + 1])) << 8 | uint8_t(hvcc[at + 2]);
            at += 3;
            for (; count > 0 && hvcc.size() - at >= 2; --count) {
                const size_t len = size_t(uint8_t(hvcc[at])) << 8 | uint8_t(hvcc[at + 1]);
                at += 2;
                const std::string_view nal = hvcc.substr(at, len);
                at += nal.size();
                // The decoder goes by each unit's own header, not the array's type.
                if (nal.size() < 2 || (uint8_t(nal[0]) >> 1 & 63) != 33) continue;
                const auto s = hevc_sps(nal);
                if (!s) return std::nullopt;
                take_larger(out, *s);
            }
        }
    }
    // The data: NAL units after 4-byte lengths, as libheif hands them on.
    for (size_t at = 0; data.size() - at >= 4; at += 4) {
        if (budget == 0) return std::nullopt;
        --budget;
        const std::string head = data.read(at, 6);
        const uint64_t len = uint64_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                             uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
        if (len > data.size() - at - 4) break;
        if (head.size() == 6 && (uint8_t(head[4]) >> 1 & 63) == 33) {
            const auto s = hevc_sps(data.read(at + 4, std::min<uint64_t>(len, HEADER_BYTES + 2)));
            if (!s) return std::nullopt;
            take_larger(out, *s);
        }
        at += size_t(len);
    }
    return out;
}

// AV1 OBUs (each a header, an optional extension byte and a LEB128 size)
// from `at`; the sequence headers among them.
std::optional<CodedSize> av1_size(std::string_view av1c, Extents data, size_t& budget) {
    CodedSize out;
    auto walk = [&](Extents& b) -> bool {
        for (size_t at = 0; at < b.size();) {
            if (budget == 0) return false;
            --budget;
            const std::string head = b.read(at, 10);
            const uint8_t h = uint8_t(head[0]);
            const int type = h >> 3 & 15;
            size_t pos = 1 + (h >> 2 & 1);
            uint64_t len = 0;
            if (h >> 1 & 1) {
                int shift = 0;
                for (;; shift += 7) {
                    if (pos >= head.size() || shift > 56) return true;  // the decoder stops here too
                    const uint8_t c = uint8_t(head[pos++]);
                    len |= uint64_t(c & 127) << shift;
                    if (!(c & 128)) break;
                }
            } else {
                len = b.size() - std::min(b.size(), at + pos);
            }
            if (at + pos > b.size() || len > b.size() - at - pos) return true;
            if (type == 1) {
                const auto s = av1_sequence_header(b.read(at + pos, std::min<uint64_t>(len, HEADER_BYTES)));
                if (!s) return false;
                take_larger(out, *s);
            }
            at += pos + size_t(len);
        }
        return true;
    };
    // The configuration record's OBUs follow its 4 bytes.
    const std::vector<std::string_view> config{av1c.size() > 4 ? av1c.substr(4) : std::string_view()};
    Extents c(config);
    if (!walk(c) || !walk(data)) return std::nullopt;
    return out;
}

// What the file itself states of its derived images, read from its 'meta'
// box: libheif sizes a grid's or an overlay's canvas by the derivation's own
// record, so that size is checked against the stated one before decoding.
// Only what those checks need is read; anything else stays libheif's.
class HeifItems {
public:
    explicit HeifItems(std::string_view file) {
        each_box(file, 0, [&](std::string_view t, std::string_view) {
            metas_ += t == "meta";
            return true;
        });
        const std::string_view meta = child(file, "meta");
        if (meta.size() < 4) return;
        const std::string_view body = meta.substr(4);  // after version and flags
        if (std::string_view pitm = child(body, "pitm"); pitm.size() >= 4)
            primary_ = pitm[0] == 0 ? u(pitm, 4, 2) : u(pitm, 4, 4);
        read_types(child(body, "iinf"));
        read_refs(child(body, "iref"));
        read_locations(child(body, "iloc"), child(body, "idat"), file);
        read_properties(child(body, "iprp"));
    }

    // How many 'meta' boxes the file holds at its top: the format allows
    // one; libheif reads a later one than the first.
    int metas() const { return metas_; }
    uint32_t primary() const { return primary_; }
    // The item's type: "" when no entry gives it, "twice" when several do.
    std::string type(uint32_t id) const {
        const auto it = types_.find(id);
        return it == types_.end() ? std::string() : it->second;
    }
    // The items an item is derived from, in order (its first 'dimg').
    std::vector<uint32_t> sources(uint32_t id) const {
        const auto it = dimg_.find(id);
        return it == dimg_.end() ? std::vector<uint32_t>() : it->second;
    }
    // The auxiliary images (alpha, depth) that name the item as theirs.
    std::vector<uint32_t> auxiliaries(uint32_t id) const {
        std::vector<uint32_t> out;
        for (auto [it, end] = auxl_.equal_range(id); it != end; ++it) out.push_back(it->second);
        return out;
    }
    // The payloads of the item's properties of a type, in its order.
    std::vector<std::string_view> properties(uint32_t id, std::string_view type) const {
        std::vector<std::string_view> out;
        for (auto [it, end] = associations_.equal_range(id); it != end; ++it)
            if (it->second < properties_.size() && properties_[it->second].first == type)
                out.push_back(properties_[it->second].second);
        return out;
    }
    // The size the item's first 'ispe' states.
    std::optional<std::pair<uint32_t, uint32_t>> ispe(uint32_t id) const {
        const auto found = properties(id, "ispe");
        if (found.empty() || found[0].size() < 12) return std::nullopt;
        return std::pair{uint32_t(u(found[0], 4, 4)), uint32_t(u(found[0], 8, 4))};
    }
    // The item's bytes, its extents in order (in the file or in 'idat').
    std::vector<std::string_view> extents(uint32_t id) const {
        std::vector<std::string_view> out;
        for (auto [it, end] = extents_.equal_range(id); it != end; ++it)
            out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }
    // A grid's rows and columns.
    std::optional<std::pair<uint32_t, uint32_t>> grid_layout(uint32_t id) const {
        int n = 0;
        std::string_view data;
        for (const auto& [item, d] : data_)
            if (item == id) data = d, ++n;
        if (n != 1 || data.size() < 4) return std::nullopt;
        return std::pair{uint32_t(uint8_t(data[2])) + 1, uint32_t(uint8_t(data[3])) + 1};
    }
    // The output size in a grid's or an overlay's record, when it is read
    // whole from one location.
    std::optional<std::pair<uint32_t, uint32_t>> canvas(uint32_t id, bool overlay) const {
        int n = 0;
        std::string_view data;
        for (const auto& [item, d] : data_)
            if (item == id) data = d, ++n;
        const size_t at = overlay ? 10 : 4;  // after version, flags and the fill values or the tile counts
        const size_t field = data.size() >= 2 && (data[1] & 1) ? 4 : 2;
        if (n != 1 || data.size() < at + 2 * field) return std::nullopt;
        return std::pair{uint32_t(u(data, at, field)), uint32_t(u(data, at + field, field))};
    }

private:
    static uint64_t u(std::string_view b, size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | (at + i < b.size() ? uint8_t(b[at + i]) : 0);
        return v;
    }
    // Calls f(type, payload) for each box of `b` from `at`, in order.
    template <class F>
    static void each_box(std::string_view b, size_t at, F&& f) {
        while (b.size() - at >= 8) {
            uint64_t size = u(b, at, 4);
            size_t head = 8;
            if (size == 1) {
                if (b.size() - at < 16) return;
                size = u(b, at + 8, 8), head = 16;
            } else if (size == 0) {
                size = b.size() - at;
            }
            if (size < head || size > b.size() - at) return;
            if (!f(b.substr(at + 4, 4), b.substr(at + head, size_t(size) - head))) return;
            at += size_t(size);
        }
    }
    static std::string_view child(std::string_view b, const char* type) {
        std::string_view found;
        each_box(b, 0, [&](std::string_view t, std::string_view payload) {
            if (t != type) return true;
            found = payload;
            return false;
        });
        return found;
    }
    void read_types(std::string_view iinf) {
        if (iinf.size() < 4) return;
        const size_t first = iinf[0] == 0 ? 6 : 8;
        if (iinf.size() < first) return;
        each_box(iinf, first, [&](std::string_view t, std::string_view infe) {
            if (t == "infe" && infe.size() >= 4 && (infe[0] == 2 || infe[0] == 3)) {
                const size_t idn = infe[0] == 2 ? 2 : 4;
                if (infe.size() >= 4 + idn + 2 + 4) {
                    auto [it, fresh] = types_.emplace(uint32_t(u(infe, 4, idn)), std::string(infe.substr(4 + idn + 2, 4)));
                    if (!fresh) it->second = "twice";
                }
            }
            return true;
        });
    }
    // The references are read as libheif reads them: one after another,
    // each a box header, the item, a count and the items it names, the
    // next one starting where those end, whatever size the header states
    // (a reference stating a size past the box holds the next ones inside
    // it for libheif).
    void read_refs(std::string_view iref) {
        if (iref.size() < 4) return;
        const size_t idn = iref[0] == 0 ? 2 : 4;
        size_t at = 4;
        while (iref.size() - at >= 8) {
            const uint64_t size = u(iref, at, 4);
            const std::string_view t = iref.substr(at + 4, 4);
            at += 8 + (size == 1 ? 8 : 0) + (t == "uuid" ? 16 : 0);
            if (at > iref.size() || iref.size() - at < idn + 2) return;
            const uint32_t from = uint32_t(u(iref, at, idn));
            const size_t count = size_t(u(iref, at + idn, 2));
            at += idn + 2;
            std::vector<uint32_t> to;
            for (size_t i = 0; i < count && iref.size() - at >= idn; ++i, at += idn)
                to.push_back(uint32_t(u(iref, at, idn)));
            if (t == "dimg") {
                dimg_.emplace(from, std::move(to));
            } else if (t == "auxl") {
                for (uint32_t image : to) auxl_.emplace(image, from);
            }
        }
    }
    // The bytes of each item that lies in one extent, in the file or in 'idat'.
    void read_locations(std::string_view iloc, std::string_view idat, std::string_view file) {
        if (iloc.size() < 8) return;
        const int v = uint8_t(iloc[0]);
        if (v > 2) return;
        const size_t offset_size = uint8_t(iloc[4]) >> 4, length_size = iloc[4] & 15;
        const size_t base_size = uint8_t(iloc[5]) >> 4, index_size = v == 0 ? 0 : iloc[5] & 15;
        size_t at = 6;
        const size_t count = size_t(u(iloc, at, v < 2 ? 2 : 4));
        at += v < 2 ? 2 : 4;
        for (size_t i = 0; i < count && at < iloc.size(); ++i) {
            const uint32_t id = uint32_t(u(iloc, at, v < 2 ? 2 : 4));
            at += v < 2 ? 2 : 4;
            const uint64_t method = v == 0 ? 0 : u(iloc, at, 2) & 15;
            at += (v == 0 ? 0 : 2) + 2;  // construction method, data reference index
            const uint64_t base = u(iloc, at, base_size);
            at += base_size;
            const size_t extents = size_t(u(iloc, at, 2));
            at += 2;
            const size_t each = index_size + offset_size + length_size;
            if (each != 0 && extents > (iloc.size() - std::min(at, iloc.size())) / each) return;
            std::vector<std::string_view> parts;
            for (size_t e = 0; e < extents && method <= 1; ++e) {
                const size_t from_at = at + e * each;
                const uint64_t off = base + u(iloc, from_at + index_size, offset_size);
                const uint64_t len = u(iloc, from_at + index_size + offset_size, length_size);
                const std::string_view from = method == 0 ? file : idat;
                if (off >= base && off <= from.size())
                    parts.push_back(from.substr(size_t(off), size_t(len == 0 ? from.size() : std::min<uint64_t>(len, from.size()))));
            }
            if (extents == 1 && parts.size() == 1) data_.emplace_back(id, parts[0]);
            extents_.emplace(id, std::move(parts));
            at += extents * each;
        }
    }

    // The property boxes of 'ipco', numbered from 1 as 'ipma' names them,
    // and each item's associations.
    void read_properties(std::string_view iprp) {
        const std::string_view ipco = child(iprp, "ipco");
        properties_.emplace_back();  // index 0 names no property
        each_box(ipco, 0, [&](std::string_view t, std::string_view payload) {
            properties_.emplace_back(t, payload);
            return true;
        });
        const std::string_view ipma = child(iprp, "ipma");
        if (ipma.size() < 8) return;
        const size_t idn = ipma[0] == 0 ? 2 : 4, index_size = ipma[3] & 1 ? 2 : 1;
        const size_t count = size_t(u(ipma, 4, 4));
        size_t at = 8;
        for (size_t i = 0; i < count && ipma.size() - at >= idn + 1; ++i) {
            const uint32_t id = uint32_t(u(ipma, at, idn));
            const size_t n = uint8_t(ipma[at + idn]);
            at += idn + 1;
            for (size_t k = 0; k < n && ipma.size() - at >= index_size; ++k, at += index_size)
                associations_.emplace(id, size_t(u(ipma, at, index_size) & (index_size == 2 ? 0x7FFF : 0x7F)));
        }
    }

    int metas_ = 0;
    uint32_t primary_ = 0;
    std::vector<std::pair<std::string_view, std::string_view>> properties_;
    std::multimap<uint32_t, size_t> associations_;
    std::multimap<uint32_t, std::vector<std::string_view>> extents_;
    std::map<uint32_t, std::string> types_;
    std::map<uint32_t, std::vector<uint32_t>> dimg_;  // the first 'dimg' of each item
    std::multimap<uint32_t, uint32_t> auxl_;          // image -> the auxiliary images of it
    std::vector<std::pair<uint32_t, std::string_view>> data_;
};

// The item types libheif decodes as coded pictures.
bool coded_picture(const std::string& type) { return type == "hvc1" || type == "av01"; }

// A side of the stated size with room for the coded picture, which a codec
// pads up to its block size (a 4 x 4 HEIC codes 64 x 64): the most a coded
// picture may be allocated at.
uint64_t with_room(uint64_t side) { return (side + 63) / 64 * 64 + 64; }

// An image libheif decodes and the size it is held to.
struct Decoded {
    uint32_t id, width, height;
};

// Whether an image, when derived, stays within the stated size (`iw` x
// `ih`, the primary's 'ispe'): a grid's or an overlay's canvas no larger on
// either side, a grid of tiles of one stated size that cover its canvas
// with no row or column wholly outside it (each tile is decoded, whether it
// shows or not), an identity derivation checked through to what it shows,
// and no derived image built from derived images (which would multiply
// the work of one file), nor one
// from an item that is no coded picture: an item the file does not
// describe, or one of a type libheif 1.15 does not take for a picture
// (Exif, mime, jpeg, unci, ...), ends the process there with a failed
// assertion. The refusal's text, or nothing; the items it decodes on the
// way (the image, what it shows, a derivation's sources) are added to
// `decoded` with the size each is held to: the stated one, a grid tile's
// own, or an overlaid image's canvas.
std::optional<std::string> image_error(const HeifItems& items, uint32_t id, uint32_t iw, uint32_t ih,
                                       std::vector<Decoded>& decoded) {
    for (int depth = 0;; ++depth) {
        decoded.push_back({id, iw, ih});
        const std::string type = items.type(id);
        if (type == "twice") return std::string("an image described twice");
        if (type == "iden") {
            const std::vector<uint32_t> from = items.sources(id);
            if (from.size() != 1 || depth == 8) return std::string("an identity derivation it cannot follow");
            id = from[0];
            if (const std::string t = items.type(id); t != "grid" && t != "iovl" && t != "iden" && !coded_picture(t))
                return std::string("a derivation from an item it cannot decode");
            continue;
        }
        if (type != "grid" && type != "iovl") return std::nullopt;
        const auto canvas = items.canvas(id, type == "iovl");
        if (!canvas) return "a " + type + " record it cannot read";
        const auto [w, h] = *canvas;
        if (w > iw || h > ih)
            return "a " + type + " of " + std::to_string(w) + "x" + std::to_string(h) + " beyond its stated size " +
                   std::to_string(iw) + "x" + std::to_string(ih);
        const std::vector<uint32_t> sources = items.sources(id);
        // An overlay's images are held to its canvas, a grid's tiles to the
        // size they state.
        std::pair<uint32_t, uint32_t> held{w, h};
        if (const auto layout = items.grid_layout(id); type == "grid" && layout && !sources.empty()) {
            const auto [rows, columns] = *layout;
            // Every tile states its size, the same for all (ISO/IEC
            // 23008-12, 6.6.2.3.1: all input images have exactly the same
            // width and height), and the tiles cover the canvas with less
            // than a tile to spare on the right and at the bottom: their
            // decoding then costs about the canvas once.
            std::optional<std::pair<uint32_t, uint32_t>> tile;
            for (uint32_t s : sources) {
                const auto size = items.ispe(s);
                if (!size) return std::string("a grid tile of no stated size");
                if (tile && *size != *tile)
                    return "a grid of tiles of " + std::to_string(tile->first) + "x" + std::to_string(tile->second) +
                           " and " + std::to_string(size->first) + "x" + std::to_string(size->second);
                tile = size;
            }
            const auto [tw, th] = *tile;
            const std::string grid = "a grid of " + std::to_string(columns) + "x" + std::to_string(rows) + " tiles of " +
                                     std::to_string(tw) + "x" + std::to_string(th);
            const std::string of_canvas = " its canvas " + std::to_string(w) + "x" + std::to_string(h);
            if (uint64_t(columns - 1) * tw >= w || uint64_t(rows - 1) * th >= h) return grid + " beyond" + of_canvas;
            if (uint64_t(columns) * tw < w || uint64_t(rows) * th < h) return grid + " short of" + of_canvas;
            held = *tile;
        }
        for (uint32_t s : sources) {
            const std::string t = items.type(s);
            if (t == "grid" || t == "iovl" || t == "iden" || t == "twice") return "a " + type + " of derived images";
            if (!coded_picture(t)) return std::string("a derivation from an item it cannot decode");
            decoded.push_back({s, held.first, held.second});
        }
        return std::nullopt;
    }
}

// A coded picture whose own stream (the sequence parameter set of its
// 'hvcC' or its data, the sequence header of its 'av1C' or its data)
// states a size beyond the one it is held to: the decoder would allocate
// that size before anything could check what it made. `budget` bounds the
// steps of every item's walk together.
std::optional<std::string> coded_error(const HeifItems& items, const Decoded& d, size_t& budget) {
    const bool hevc = items.type(d.id) == "hvc1";
    const char* config = hevc ? "hvcC" : "av1C";
    const std::vector<std::string_view> data = items.extents(d.id);
    CodedSize largest;
    for (std::string_view record : items.properties(d.id, config)) {
        const auto size = coded_size(config, record, data, budget);
        if (!size) return std::string("a coded picture it cannot read");
        largest.width = std::max(largest.width, size->width);
        largest.height = std::max(largest.height, size->height);
    }
    if (largest.width > with_room(d.width) || largest.height > with_room(d.height))
        return "a coded picture of " + std::to_string(largest.width) + "x" + std::to_string(largest.height) +
               " beyond its stated size " + std::to_string(d.width) + "x" + std::to_string(d.height);
    return std::nullopt;
}

// The check of image_error for every image libheif decodes for the
// primary: the primary and, with each image it decodes, that image's
// auxiliary images (its alpha, which libheif decodes with it, and a depth
// map), theirs in turn, each checked once, and the coded size of each coded
// picture among them. An alpha that derives from a missing item ends the
// process inside libheif 1.15 as the primary would. Every auxiliary image
// is held to the primary's stated size.
std::optional<std::string> derived_size_error(std::string_view file, uint32_t iw, uint32_t ih) {
    const HeifItems items(file);
    if (items.metas() > 1) return std::string("more than one meta box");
    std::vector<uint32_t> images{items.primary()};
    std::vector<Decoded> decoded;
    std::set<uint32_t> seen{items.primary()}, looked;
    size_t budget = file.size() + 1024;  // steps of the coded data's walks, all items together
    while (!images.empty()) {
        const uint32_t id = images.back();
        images.pop_back();
        decoded.clear();
        if (auto refused = image_error(items, id, iw, ih, decoded)) return refused;
        for (const Decoded& d : decoded) {
            if (!looked.insert(d.id).second) continue;
            if (coded_picture(items.type(d.id)))
                if (auto refused = coded_error(items, d, budget)) return refused;
            for (uint32_t aux : items.auxiliaries(d.id))
                if (seen.insert(aux).second) images.push_back(aux);
        }
    }
    return std::nullopt;
}

bool size_ok(int64_t w, int64_t h) {
    return w > 0 && h > 0 && uint64_t(w) <= MAX_PIXELS && uint64_t(h) <= MAX_PIXELS / uint64_t(w);
}

std::string too_large(int64_t w, int64_t h) { return "unsupported size " + std::to_string(w) + "x" + std::to_string(h); }

Result<RgbaImage> webp(std::string_view b, const std::string& prefix) {
    const Loaded& l = loaded();
    if (!l.webp_error.empty()) return fail(prefix + l.webp_error);
    const auto* data = reinterpret_cast<const uint8_t*>(b.data());
    int w = 0, h = 0;
    if (!l.webp.WebPGetInfo(data, b.size(), &w, &h)) return fail(prefix + "libwebp cannot read it");
    if (!size_ok(w, h)) return fail(prefix + too_large(w, h));
    auto made = RgbaImage::create(uint32_t(w), uint32_t(h), 0, prefix.substr(0, prefix.size() - 2));
    if (!made) return made;
    RgbaImage out = made.take();
    // B, G, R, A bytes are the little-endian word 0xAARRGGBB.
    auto* bytes = reinterpret_cast<uint8_t*>(out.pixels.data());
    if (!l.webp.WebPDecodeBGRAInto(data, b.size(), bytes, out.pixels.size() * 4, w * 4))
        return fail(prefix + "libwebp cannot decode it");
    return out;
}

Result<RgbaImage> heif(std::string_view b, const std::string& prefix) {
    const Loaded& l = loaded();
    if (!l.heif_error.empty()) return fail(prefix + l.heif_error);
    const HeifApi& a = l.heif;
    struct Held {
        const HeifApi& a;
        void* ctx = nullptr;
        void* handle = nullptr;
        void* image = nullptr;
        ~Held() {
            if (image) a.heif_image_release(image);
            if (handle) a.heif_image_handle_release(handle);
            if (ctx) a.heif_context_free(ctx);
        }
    } held{a};
    auto failed = [&](const std::string& what, const HeifError& e) {
        return fail(prefix + what + (e.message && *e.message ? std::string(" (") + e.message + ")" : std::string()));
    };
    held.ctx = a.heif_context_alloc();
    if (!held.ctx) return fail(prefix + "heif_context_alloc failed");
    if (HeifError e = a.heif_context_read_from_memory_without_copy(held.ctx, b.data(), b.size(), nullptr); e.code)
        return failed("libheif cannot read it", e);
    if (HeifError e = a.heif_context_get_primary_image_handle(held.ctx, &held.handle); e.code || !held.handle)
        return failed("libheif finds no primary image", e);
    const int hw = a.heif_image_handle_get_width(held.handle), hh = a.heif_image_handle_get_height(held.handle);
    if (!size_ok(hw, hh)) return fail(prefix + too_large(hw, hh));
    // A derived image (a grid of tiles) is decoded at the size its own
    // record states, which nothing ties to the size checked above: a few
    // thousand bytes under an ispe of 16384 x 1 could ask libheif for a
    // 16384 x 16384 canvas. So the record is read here and must fit its
    // ispe. libheif also refuses any picture (a coded one too) wider or
    // taller than its limit: the checked size's longer side, with room for
    // the coded pictures, which a codec pads up to its block size (a 4 x 4
    // HEIC codes 64 x 64).
    const int iw = a.heif_image_handle_get_ispe_width(held.handle), ih = a.heif_image_handle_get_ispe_height(held.handle);
    if (auto refused = derived_size_error(b, uint32_t(std::max(iw, 0)), uint32_t(std::max(ih, 0))))
        return fail(prefix + "unsupported image: " + *refused);
    a.heif_context_set_maximum_image_size_limit(held.ctx, int(with_room(uint64_t(std::max(hw, hh)))));
    // libheif decodes a grid's tiles on threads of their own, started one
    // per tile: the tiles are decoded one after another here instead.
    a.heif_context_set_max_decoding_threads(held.ctx, 0);
    if (HeifError e = a.heif_decode_image(held.handle, &held.image, HEIF_COLORSPACE_RGB, HEIF_CHROMA_INTERLEAVED_RGBA,
                                          nullptr);
        e.code || !held.image)
        return failed("libheif cannot decode it on this system", e);
    const int w = a.heif_image_get_width(held.image, HEIF_CHANNEL_INTERLEAVED);
    const int h = a.heif_image_get_height(held.image, HEIF_CHANNEL_INTERLEAVED);
    int stride = 0;
    const uint8_t* plane = a.heif_image_get_plane_readonly(held.image, HEIF_CHANNEL_INTERLEAVED, &stride);
    if (!size_ok(w, h)) return fail(prefix + too_large(w, h));
    // A coded picture larger than its ispe (within the limit's longer side)
    // is not the image the file states.
    if (w > hw || h > hh)
        return fail(prefix + "unsupported image: a picture of " + std::to_string(w) + "x" + std::to_string(h) +
                    " beyond its stated size " + std::to_string(hw) + "x" + std::to_string(hh));
    if (!plane || stride < w * 4) return fail(prefix + "libheif gave no RGBA plane");
    auto made = RgbaImage::create(uint32_t(w), uint32_t(h), 0, prefix.substr(0, prefix.size() - 2));
    if (!made) return made;
    RgbaImage out = made.take();
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = plane + size_t(y) * size_t(stride);
        uint32_t* dst = out.pixels.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x, row += 4)
            dst[x] = uint32_t(row[3]) << 24 | uint32_t(row[0]) << 16 | uint32_t(row[1]) << 8 | row[2];
    }
    return out;
}

}  // namespace

std::optional<CodedSize> coded_size(std::string_view config_type, std::string_view config,
                                    const std::vector<std::string_view>& data, size_t& budget) {
    if (config_type == "hvcC") return hevc_size(config, Extents(data), budget);
    if (config_type == "av1C") return av1_size(config, Extents(data), budget);
    return CodedSize{};
}

Result<RgbaImage> decode_with_system_libraries(std::string_view bytes, std::string_view format) {
    std::string prefix(format);
    for (char& c : prefix) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    prefix += " image: ";
    return format == "webp" ? webp(bytes, prefix) : heif(bytes, prefix);
}

}  // namespace tavun::image_codec::system
