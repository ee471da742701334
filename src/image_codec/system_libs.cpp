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
        static_assert(sizeof(WebpApi) == 2 * sizeof(void*) && sizeof(HeifApi) == 15 * sizeof(void*));
        out->webp_error = load(out->webp, "libwebp.so.7", {"WebPGetInfo", "WebPDecodeBGRAInto"});
        out->heif_error = load(out->heif, "libheif.so.1",
                               {"heif_context_alloc", "heif_context_free", "heif_context_read_from_memory_without_copy",
                                "heif_context_get_primary_image_handle", "heif_image_handle_get_width",
                                "heif_image_handle_get_height", "heif_image_handle_release", "heif_decode_image",
                                "heif_image_get_plane_readonly", "heif_image_get_width", "heif_image_get_height",
                                "heif_image_release", "heif_context_set_maximum_image_size_limit",
                                "heif_image_handle_get_ispe_width", "heif_image_handle_get_ispe_height"});
        return out;
    }();
    return *l;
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
            if (extents == 1 && method <= 1) {
                const uint64_t off = base + u(iloc, at + index_size, offset_size);
                const uint64_t len = u(iloc, at + index_size + offset_size, length_size);
                const std::string_view from = method == 0 ? file : idat;
                if (off >= base && off <= from.size())
                    data_.emplace_back(id, from.substr(size_t(off), size_t(len == 0 ? from.size() : std::min<uint64_t>(len, from.size()))));
            }
            at += extents * each;
        }
    }

    int metas_ = 0;
    uint32_t primary_ = 0;
    std::map<uint32_t, std::string> types_;
    std::map<uint32_t, std::vector<uint32_t>> dimg_;  // the first 'dimg' of each item
    std::multimap<uint32_t, uint32_t> auxl_;          // image -> the auxiliary images of it
    std::vector<std::pair<uint32_t, std::string_view>> data_;
};

// The item types libheif decodes as coded pictures.
bool coded_picture(const std::string& type) { return type == "hvc1" || type == "av01"; }

// Whether an image, when derived, stays within the stated size (`iw` x
// `ih`, the primary's 'ispe'): a grid's or an overlay's canvas no larger on
// either side, an identity derivation checked through to what it shows, and
// no derived image built from derived images (which would multiply the
// work of one file), nor one from an item that is no coded picture: an
// item the file does not describe, or one of a type libheif 1.15 does not
// take for a picture (Exif, mime, jpeg, unci, ...), ends the process there
// with a failed assertion. The refusal's text, or nothing; the items it
// decodes on the way (the image, what it shows, a derivation's sources)
// are added to `decoded`.
std::optional<std::string> image_error(const HeifItems& items, uint32_t id, uint32_t iw, uint32_t ih,
                                       std::vector<uint32_t>& decoded) {
    for (int depth = 0;; ++depth) {
        decoded.push_back(id);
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
        for (uint32_t s : items.sources(id)) {
            const std::string t = items.type(s);
            if (t == "grid" || t == "iovl" || t == "iden" || t == "twice") return "a " + type + " of derived images";
            if (!coded_picture(t)) return std::string("a derivation from an item it cannot decode");
            decoded.push_back(s);
        }
        return std::nullopt;
    }
}

// The check of image_error for every image libheif decodes for the
// primary: the primary and, with each image it decodes, that image's
// auxiliary images (its alpha, which libheif decodes with it, and a depth
// map), theirs in turn, each checked once. An alpha that derives from a
// missing item ends the process inside libheif 1.15 as the primary would.
// Every auxiliary image is held to the primary's stated size.
std::optional<std::string> derived_size_error(std::string_view file, uint32_t iw, uint32_t ih) {
    const HeifItems items(file);
    if (items.metas() > 1) return std::string("more than one meta box");
    std::vector<uint32_t> images{items.primary()}, decoded;
    std::set<uint32_t> seen{items.primary()}, looked;
    while (!images.empty()) {
        const uint32_t id = images.back();
        images.pop_back();
        decoded.clear();
        if (auto refused = image_error(items, id, iw, ih, decoded)) return refused;
        for (uint32_t d : decoded)
            if (looked.insert(d).second)
                for (uint32_t aux : items.auxiliaries(d))
                    if (seen.insert(aux).second) images.push_back(aux);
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
    a.heif_context_set_maximum_image_size_limit(held.ctx, (std::max(hw, hh) + 63) / 64 * 64 + 64);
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

Result<RgbaImage> decode_with_system_libraries(std::string_view bytes, std::string_view format) {
    std::string prefix(format);
    for (char& c : prefix) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    prefix += " image: ";
    return format == "webp" ? webp(bytes, prefix) : heif(bytes, prefix);
}

}  // namespace tavun::image_codec::system
