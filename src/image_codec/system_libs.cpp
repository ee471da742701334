// The system image decoder of systems without ImageIO: WebP through libwebp
// and HEIC/HEIF and AVIF through libheif, both opened by soname at run time
// (never linked) with prototypes of our own. The same size bound as every
// decoder here, checked from the header before any pixel is allocated; the
// result is straight (not premultiplied) alpha, as the libraries hand it.
#include <dlfcn.h>

#include <cstring>
#include <string>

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
        static_assert(sizeof(WebpApi) == 2 * sizeof(void*) && sizeof(HeifApi) == 13 * sizeof(void*));
        out->webp_error = load(out->webp, "libwebp.so.7", {"WebPGetInfo", "WebPDecodeBGRAInto"});
        out->heif_error = load(out->heif, "libheif.so.1",
                               {"heif_context_alloc", "heif_context_free", "heif_context_read_from_memory_without_copy",
                                "heif_context_get_primary_image_handle", "heif_image_handle_get_width",
                                "heif_image_handle_get_height", "heif_image_handle_release", "heif_decode_image",
                                "heif_image_get_plane_readonly", "heif_image_get_width", "heif_image_get_height",
                                "heif_image_release", "heif_context_set_maximum_image_size_limit"});
        return out;
    }();
    return *l;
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
    // description states, which nothing ties to the size checked above: a
    // few hundred bytes could ask libheif for gigabytes. libheif refuses
    // any picture wider or taller than its limit, so the limit is the
    // checked size's longer side, with room for the coded pictures, which
    // a codec pads up to its block size (a 4 x 4 HEIC codes 64 x 64).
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
