// The format dispatch by leading bytes, the platform decoder's sniffing,
// and the process-wide image cache.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "image_codec/codec.h"
#include "image_codec/dispatch.h"
#include "image_codec/gif.h"
#include "image_codec/jpeg.h"
#include "storage/replace_file.h"

namespace tavun::image_codec {
namespace {

std::atomic<Decoder> jpeg_decoder{nullptr};
std::atomic<Decoder> gif_decoder{nullptr};

bool starts(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

uint32_t be32(std::string_view b, size_t at) {
    auto c = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + k])); };
    return c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3);
}

}  // namespace

void set_decoder(ExternalFormat format, Decoder decoder) {
    (format == ExternalFormat::Jpeg ? jpeg_decoder : gif_decoder).store(decoder);
}

Result<RgbaImage> decode(std::string_view b, uint64_t max_pixels, uint32_t png_max_side) {
    if (starts(b, std::string_view("\x89PNG\r\n\x1A\n", 8))) return decode_png(b, max_pixels, png_max_side);
    if (starts(b, "\xFF\xD8")) {
        Decoder d = jpeg_decoder.load();
        return d ? d(b) : decode_jpeg(b, max_pixels);
    }
    if (starts(b, "BM")) return decode_bmp(b, max_pixels);
    if (starts(b, "P6") || starts(b, "P5")) return decode_ppm(b, max_pixels);
    if (starts(b, "GIF8")) {
        Decoder d = gif_decoder.load();
        return d ? d(b) : gif::decode_gif(b, max_pixels);
    }
    if (auto format = system::sniff(b)) return system::decode(b, *format);
    return fail("unsupported image format");
}

namespace system {

std::optional<std::string_view> sniff(std::string_view b) {
    if (b.size() > 11 && starts(b, "RIFF") && b.substr(8, 4) == "WEBP") return "webp";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
        // Major brand at 8, minor version at 12, compatible brands from 16,
        // all inside the box.
        size_t box = be32(b, 0);
        if (box > b.size()) box = b.size();
        bool heic = false;
        for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
            std::string_view brand = b.substr(at, 4);
            if (brand == "avif" || brand == "avis") return "avif";
            for (const char* h : {"mif1", "msf1", "hevc", "hevx", "heic", "heim", "heis", "heix"})
                if (brand == h) heic = true;
        }
        if (heic) return "heic";
    }
    return std::nullopt;
}

Result<RgbaImage> decode(std::string_view bytes, std::string_view format) {
    // The platform decoder is ImageIO on macOS; here libwebp and libheif.
    return decode_with_system_libraries(bytes, format);
}

}  // namespace system

// ---- the image cache ----------------------------------------------------------

namespace {

std::mutex cache_lock;
// Path -> the outcome of its first decode, success or failure alike: a
// path that failed once fails for the rest of the process.
std::map<std::string, Result<SharedImage>>& cache() {
    static auto* table = new std::map<std::string, Result<SharedImage>>();  // lives until the process ends
    return *table;
}

Error os_error(const std::string& path, int err) { return Error{path + ": " + std::strerror(err)}; }

}  // namespace

// Entries are never revalidated against the file: the cache serves pictures
// that ship with a program, read once per process.
Result<SharedImage> load_cached(const std::string& path) {
    {
        std::lock_guard<std::mutex> g(cache_lock);
        auto it = cache().find(path);
        if (it != cache().end()) return it->second;
    }
    int err = 0;
    std::optional<std::string> bytes;
    try {
        bytes = storage::read_script_file(path, err);
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    Result<SharedImage> outcome = os_error(path, err);
    if (bytes) {
        Result<RgbaImage> decoded = decode(*bytes);
        std::string().swap(*bytes);
        outcome = decoded ? Result<SharedImage>(std::make_shared<const RgbaImage>(decoded.take()))
                          : Result<SharedImage>(Error{path + ": " + decoded.error()});
    }
    std::lock_guard<std::mutex> g(cache_lock);
    cache().insert_or_assign(path, outcome);
    return outcome;
}

void clear_image_cache() {
    std::lock_guard<std::mutex> g(cache_lock);
    cache().clear();
}

}  // namespace tavun::image_codec
