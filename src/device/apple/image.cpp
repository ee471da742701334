// System image decoding: the bytes become an image source, image 0 is drawn
// into a bitmap context over the result's own pixel words (premultiplied
// blue, green, red, alpha bytes, which read as little-endian words are the
// result's layout), and the alpha is then divided out.
#include "device/apple/image.h"

#include <algorithm>
#include <string>

#include "device/apple/loader.h"

namespace tavun::device::apple {

namespace {

// The lookup yields untyped addresses; the members give them the signatures they are called
// through. `resolve` fills the struct as one run of pointers, so the member order must match its
// name table.
struct Api {
    const void* (*CFDataCreate)(const void*, const uint8_t*, long);
    void (*CFRelease)(const void*);
    const void* (*CGImageSourceCreateWithData)(const void*, const void*);
    const void* (*CGImageSourceCreateImageAtIndex)(const void*, size_t, const void*);
    size_t (*CGImageGetWidth)(const void*);
    size_t (*CGImageGetHeight)(const void*);
    const void* (*CGColorSpaceCreateDeviceRGB)();
    const void* (*CGBitmapContextCreate)(void*, size_t, size_t, size_t, size_t, const void*, uint32_t);
    void (*CGContextDrawImage)(const void*, CGRect, const void*);
};

// The functions in the order of the table; the first missing one names the
// failure.
Lookup<Api> resolve() {
    static constexpr std::pair<const char*, const char*> NAMES[] = {
        {"CoreFoundation", "CFDataCreate"},
        {"CoreFoundation", "CFRelease"},
        {"ImageIO", "CGImageSourceCreateWithData"},
        {"ImageIO", "CGImageSourceCreateImageAtIndex"},
        {"CoreGraphics", "CGImageGetWidth"},
        {"CoreGraphics", "CGImageGetHeight"},
        {"CoreGraphics", "CGColorSpaceCreateDeviceRGB"},
        {"CoreGraphics", "CGBitmapContextCreate"},
        {"CoreGraphics", "CGContextDrawImage"},
    };
    // A member without its name, or a name without its member, stops the build here; the order is
    // not checked.
    static_assert(sizeof(Api) == sizeof NAMES / sizeof NAMES[0] * sizeof(void*));
    Api api{};
    void** slot = reinterpret_cast<void**>(&api);
    for (auto [fw, name] : NAMES) {
        Lookup<void*> fn = framework_fn(fw, name);
        if (!fn) return support::fail(fn.error());
        *slot++ = *fn;
    }
    return api;
}

// The divide-out loop in `decode_system_image` relies on this layout, with alpha in bits 24 to 31
// and the colour bytes below. Change both together.
constexpr uint32_t BITMAP_INFO = 8194;  // 32-bit little-endian words, alpha premultiplied and first

}  // namespace

// Dividing the limit avoids an overflowing product, and the zero test must come before that
// division. A width of 65536 leaves 2^28 / 65536 = 4096 rows, so 65536x4096 passes and 65536x4097
// does not.
bool system_image_size_ok(uint64_t width, uint64_t height) {
    return width != 0 && height != 0 && width <= image_codec::MAX_PIXELS && height <= image_codec::MAX_PIXELS / width;
}

image_codec::Result<image_codec::RgbaImage> decode_system_image(std::string_view bytes, std::string_view format) {
    std::string prefix(format);
    for (char& c : prefix) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    prefix += " image: ";
    auto failed = [&](std::string message) { return image_codec::Error{prefix + message}; };

    Lookup<Api> looked = resolve();
    if (!looked) return failed(looked.error());
    const Api& api = *looked;

    const void* data = api.CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        static_cast<long>(bytes.size()));
    const void* source = data ? api.CGImageSourceCreateWithData(data, nullptr) : nullptr;
    // The source holds its own reference to the data, so this one can go.
    if (data) api.CFRelease(data);
    if (!source) return failed("ImageIO cannot read it");
    const void* image = api.CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    api.CFRelease(source);
    if (!image) return failed("ImageIO cannot decode it on this system");

    const size_t width = api.CGImageGetWidth(image), height = api.CGImageGetHeight(image);
    if (!system_image_size_ok(width, height)) {
        api.CFRelease(image);
        return failed("unsupported size " + std::to_string(width) + "x" + std::to_string(height));
    }
    // The narrowing casts lose nothing, since the size check has bounded both sides by 2^28. The
    // name passed on is the prefix without its final colon and space, such as "WEBP image".
    auto made = image_codec::RgbaImage::create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0,
                                               prefix.substr(0, prefix.size() - 2));
    if (!made) {
        api.CFRelease(image);
        return image_codec::Error{made.error()};
    }
    image_codec::RgbaImage out = made.take();
    const void* space = api.CGColorSpaceCreateDeviceRGB();
    // The context writes straight into the storage of `out`, with `width * 4` bytes a row and no
    // padding, so that storage must not move before the context is released.
    const void* context = api.CGBitmapContextCreate(out.pixels.data(), width, height, 8, width * 4, space, BITMAP_INFO);
    if (space) api.CFRelease(space);
    if (!context) {
        api.CFRelease(image);
        return failed("CGBitmapContextCreate failed");
    }
    api.CGContextDrawImage(context, CGRect{0, 0, static_cast<double>(width), static_cast<double>(height)}, image);
    api.CFRelease(context);
    api.CFRelease(image);

    for (uint32_t& px : out.pixels) {
        const uint32_t a = px >> 24;
        // Opaque pixels are already straight, and a zero alpha would divide by zero below.
        if (a == 0 || a == 255) continue;
        uint32_t straight = a << 24;
        for (int shift = 0; shift <= 16; shift += 8) {
            const uint32_t c = px >> shift & 0xFF;
            // Adding half of alpha rounds to nearest, and the cap covers a colour byte larger than
            // its alpha. With alpha 128 the bytes 64, 32 and 16 become 128, 64 and 32, so
            // 0x80402010 turns into 0x80804020.
            straight |= std::min<uint32_t>(255, (c * 255 + a / 2) / a) << shift;
        }
        px = straight;
    }
    return out;
}

}  // namespace tavun::device::apple
