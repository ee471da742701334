// Fake CoreFoundation, CoreGraphics and ImageIO. CoreFoundation objects are
// the Foundation fakes (CFRelease is a release). The fake image source reads
// a format of its own: after the marker "FAKE" anywhere in the data, the
// width and height as little-endian 32-bit words (a width of 0xFFFFFFFF
// makes an image source that gives no image), then premultiplied pixels as
// blue, green, red, alpha bytes, row by row (missing ones stay clear).
#include <cstring>
#include <string>

#include "device/apple/fake/fakes.h"
#include "device/apple/image.h"

namespace tavun::device::apple::fake {
namespace {

using rt::id;

// Implements the C functions of three frameworks on top of the fake Objective-C objects, so one
// cf_release can free everything they create. An image travels from CFDataCreate through
// source_create and source_image to draw_image, which copies its pixels into memory the caller
// gave to bitmap_context. Functions with Create in their symbol name return a reference the caller
// must release; the Get functions return borrowed ones. Calls are recorded for tests along the
// way.
struct Source : State {
    std::string payload;  // the bytes after the marker
};
// pixels holds what the data supplied and may be shorter than width * height * 4.
struct Image : State {
    uint32_t width = 0, height = 0;
    std::string pixels;
};
// data belongs to the caller of bitmap_context and must outlive the context. row_bytes may exceed
// width * 4 when rows are padded.
struct Context : State {
    uint8_t* data = nullptr;
    size_t width = 0, height = 0, row_bytes = 0;
};
// For objects that matter only by existing, such as the colour space.
struct Plain : State {};

id retained(id object) { return rt::objc_retain(object); }

// ---- CoreFoundation ----
void cf_release(const void* object) { rt::objc_release(static_cast<id>(const_cast<void*>(object))); }
// The NSData factory returns an autoreleased object. Retaining it and then draining a local pool
// leaves exactly one reference, the caller's, and needs no pool around the call.
const void* cf_data_create(const void*, const uint8_t* bytes, long length) {
    void* pool = rt::objc_autoreleasePoolPush();
    // The retain has to come before the pop, or the pop would free the object.
    id data = retained(send<id>(as_id(rt::objc_getClass("NSData")), "dataWithBytes:length:",
                                static_cast<const void*>(bytes), static_cast<unsigned long>(length)));
    rt::objc_autoreleasePoolPop(pool);
    record("CFDataCreate " + std::to_string(length));
    return data;
}
// The type code decides how many bytes are read from value, so it must match the variable behind
// the pointer: 4 bytes for types 3 and 9, 8 bytes for the rest.
const void* cf_number_create(const void*, long type, const void* value) {
    void* pool = rt::objc_autoreleasePoolPush();
    id cls = as_id(rt::objc_getClass("NSNumber"));
    id n;
    // Integers are widened with their sign: type 3 pointing at an int32_t of -5 gives a long long
    // of -5.
    if (type == 6 || type == 13)  // Float64, Double
        n = send<id>(cls, "numberWithDouble:", *static_cast<const double*>(value));
    else if (type == 3 || type == 9)  // SInt32, Int
        n = send<id>(cls, "numberWithLongLong:", static_cast<long long>(*static_cast<const int32_t*>(value)));
    else
        n = send<id>(cls, "numberWithLongLong:", static_cast<long long>(*static_cast<const int64_t*>(value)));
    retained(n);
    rt::objc_autoreleasePoolPop(pool);
    return n;
}
// Keys come before values here but after them in the selector, so the two are swapped. The
// callback arguments are ignored because the fake dictionary retains its contents in any case.
const void* cf_dictionary_create(const void*, const void** keys, const void** values, long count, const void*,
                                 const void*) {
    void* pool = rt::objc_autoreleasePoolPush();
    id d = retained(send<id>(as_id(rt::objc_getClass("NSDictionary")), "dictionaryWithObjects:forKeys:count:",
                             reinterpret_cast<const id*>(const_cast<void**>(values)), reinterpret_cast<const id*>(const_cast<void**>(keys)),
                             static_cast<unsigned long>(count)));
    rt::objc_autoreleasePoolPop(pool);
    return d;
}
// Borrowed result: the dictionary keeps the reference, and the caller must not release it.
const void* cf_dictionary_get(const void* dict, const void* key) {
    return send<id>(static_cast<id>(const_cast<void*>(dict)), "objectForKey:", static_cast<id>(const_cast<void*>(key)));
}
long cf_array_count(const void* array) {
    return static_cast<long>(send<unsigned long>(static_cast<id>(const_cast<void*>(array)), "count"));
}
// A negative index turns into a huge unsigned one and ends in the fake array's bounds check.
const void* cf_array_at(const void* array, long index) {
    return send<id>(static_cast<id>(const_cast<void*>(array)), "objectAtIndex:", static_cast<unsigned long>(index));
}

// Only the addresses of these are handed out; no function here reads their contents.
char key_callbacks[64], value_callbacks[64];
id boolean_true, boolean_false, allocator_null;

// ---- ImageIO ----
const void* source_create(const void* data, const void* options) {
    id d = static_cast<id>(const_cast<void*>(data));
    std::string bytes(static_cast<const char*>(send<const void*>(d, "bytes")), send<unsigned long>(d, "length"));
    record(std::string("CGImageSourceCreateWithData") + (options ? " options" : ""));
    // The first marker wins, whatever precedes it. With "xxFAKE" the marker is at 2 and the
    // payload starts at 6.
    size_t at = bytes.find("FAKE");
    // Data without the marker plays the part of a file that cannot be decoded.
    if (at == std::string::npos) return nullptr;
    auto* s = new Source;
    s->payload = bytes.substr(at + 4);
    // Not autoreleased: the creation reference goes to the caller, as a Create function promises.
    return make("FakeImageSource", s);
}
// Starts at the highest byte and shifts down to the lowest, so bytes 00 01 00 00 give 256. Bytes
// past the end count as 0, so a truncated header yields small or zero sizes and no read out of
// bounds.
uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(at + static_cast<size_t>(k) < b.size() ? b[at + static_cast<size_t>(k)] : 0);
    return v;
}
// The index is recorded but does not select anything; each call decodes the same payload into a
// new image.
const void* source_image(const void* source, size_t index, const void* options) {
    Source* s = state<Source>(static_cast<id>(const_cast<void*>(source)));
    record("CGImageSourceCreateImageAtIndex " + std::to_string(index) + (options ? " options" : ""));
    uint32_t w = le32(s->payload, 0), h = le32(s->payload, 4);
    if (w == 0xFFFFFFFFu) return nullptr;
    auto* img = new Image;
    img->width = w;
    img->height = h;
    // The two size words take 8 bytes. The length test is needed because substr throws when its
    // start lies beyond the end.
    img->pixels = s->payload.size() > 8 ? s->payload.substr(8) : std::string();
    return make("FakeImage", img);
}

// ---- CoreGraphics ----
size_t image_width(const void* image) { return state<Image>(static_cast<id>(const_cast<void*>(image)))->width; }
size_t image_height(const void* image) { return state<Image>(static_cast<id>(const_cast<void*>(image)))->height; }
const void* device_rgb() { return make("FakeColorSpace", new Plain); }
// Recorded before the scripted failure is looked up, so a test sees the arguments of a failing
// call as well. The memory is neither copied nor cleared.
const void* bitmap_context(void* data, size_t width, size_t height, size_t bits, size_t row_bytes, const void* space,
                           uint32_t info) {
    record("CGBitmapContextCreate " + std::to_string(width) + "x" + std::to_string(height) + " bits " +
           std::to_string(bits) + " row " + std::to_string(row_bytes) + " info " + std::to_string(info) +
           (space ? " space" : " nospace"));
    if (number("cg.context_fails")) return nullptr;
    auto* c = new Context;
    c->data = static_cast<uint8_t*>(data);
    c->width = width;
    c->height = height;
    c->row_bytes = row_bytes;
    return make("FakeContext", c);
}
// The rectangle is only recorded: nothing is scaled or moved. Pixels fill the context from its
// first row at the context's width, so image rows line up only when both widths are equal.
void draw_image(const void* context, CGRect rect, const void* image) {
    Context* c = state<Context>(static_cast<id>(const_cast<void*>(context)));
    Image* img = state<Image>(static_cast<id>(const_cast<void*>(image)));
    record("CGContextDrawImage " + std::to_string(static_cast<long>(rect.x)) + "," + std::to_string(static_cast<long>(rect.y)) +
           "," + std::to_string(static_cast<long>(rect.width)) + "," + std::to_string(static_cast<long>(rect.height)));
    // Limits the copy to whole pixels present in the image and to the context's area: 10 bytes
    // give 2 pixels. A context of width 0 gives n = 0, which also keeps the loop from dividing by
    // zero.
    size_t n = std::min(img->pixels.size() / 4, c->width * c->height);
    // Row i / width, column i % width. With width 2 and row_bytes 16, pixel 3 is row 1, column 1,
    // and lands at 16 + 4 = 20. Padding at row ends is left untouched.
    for (size_t i = 0; i < n; ++i)
        std::memcpy(c->data + (i / c->width) * c->row_bytes + (i % c->width) * 4, img->pixels.data() + i * 4, 4);
}

}  // namespace

void install_corefoundation(Symbols& s) {
    s.add("CFRelease", reinterpret_cast<const void*>(cf_release));
    s.add("CFDataCreate", reinterpret_cast<const void*>(cf_data_create));
    s.add("CFNumberCreate", reinterpret_cast<const void*>(cf_number_create));
    s.add("CFDictionaryCreate", reinterpret_cast<const void*>(cf_dictionary_create));
    s.add("CFDictionaryGetValue", reinterpret_cast<const void*>(cf_dictionary_get));
    s.add("CFArrayGetCount", reinterpret_cast<const void*>(cf_array_count));
    s.add("CFArrayGetValueAtIndex", reinterpret_cast<const void*>(cf_array_at));
    s.add("kCFTypeDictionaryKeyCallBacks", key_callbacks);
    s.add("kCFTypeDictionaryValueCallBacks", value_callbacks);
    // Made without a State, so these are told apart by address and not by a stored value.
    boolean_true = make("NSNumber", nullptr);  // constants live for the process
    boolean_false = make("NSNumber", nullptr);
    allocator_null = make("NSObject", nullptr);
    // The real symbols are variables holding a reference, so the address of the variable is
    // registered and callers load the object through it.
    s.add("kCFBooleanTrue", &boolean_true);
    s.add("kCFBooleanFalse", &boolean_false);
    s.add("kCFAllocatorNull", &allocator_null);
}

void install_coregraphics(Symbols& s) {
    // These class names must match the strings given to make() above.
    make_class(s, "FakeImage", "NSObject", {});
    make_class(s, "FakeColorSpace", "NSObject", {});
    make_class(s, "FakeContext", "NSObject", {});
    s.add("CGImageGetWidth", reinterpret_cast<const void*>(image_width));
    s.add("CGImageGetHeight", reinterpret_cast<const void*>(image_height));
    s.add("CGColorSpaceCreateDeviceRGB", reinterpret_cast<const void*>(device_rgb));
    s.add("CGBitmapContextCreate", reinterpret_cast<const void*>(bitmap_context));
    s.add("CGContextDrawImage", reinterpret_cast<const void*>(draw_image));
}

void install_imageio(Symbols& s) {
    make_class(s, "FakeImageSource", "NSObject", {});
    s.add("CGImageSourceCreateWithData", reinterpret_cast<const void*>(source_create));
    s.add("CGImageSourceCreateImageAtIndex", reinterpret_cast<const void*>(source_image));
}

}  // namespace tavun::device::apple::fake
