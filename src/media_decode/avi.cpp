// The motion-JPEG AVI writer and picture rotation.
#include "media_decode/avi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image_codec/jpeg.h"
#include "sandbox/sandbox.h"
#include "support/write_all.h"

namespace tavun::media_decode {

// Builds a whole motion-JPEG AVI in memory before writing it out, and turns pictures by quarter
// turns. The file grows from the inside out: words are appended to strings, riff_chunk and
// riff_list wrap those strings with an id and a length, and each wrapped piece becomes the data of
// the next one. write_mjpeg_avi encodes the frames first, because the headers placed ahead of them
// state the frame count and the largest JPEG. rotate is independent of the writer.
void put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8 & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

std::string riff_chunk(std::string_view id, std::string_view data) {
    std::string out(id.substr(0, 4));
    // The length is taken before padding: 5 data bytes store the length 5 but take 4 + 4 + 5 + 1 =
    // 14 bytes. Readers therefore have to round odd lengths up to find the next chunk.
    put32(out, uint32_t(data.size()));
    out.append(data);
    if (data.size() & 1) out.push_back('\0');
    return out;
}

std::string riff_list(std::string_view type, std::string_view contents) {
    std::string data(type.substr(0, 4));
    data.append(contents);
    return riff_chunk("LIST", data);
}

support::TextResult<std::monostate> write_mjpeg_avi(const std::string& path,
                                                    const std::vector<image_codec::RgbaImage>& frames, uint32_t fps,
                                                    uint8_t quality) {
    if (frames.empty()) return support::fail("no frames");
    if (fps == 0) fps = 1;
    std::vector<std::string> jpegs;
    jpegs.reserve(frames.size());
    uint32_t largest = 0;
    // Encoding comes before the output is opened with O_TRUNC, so a frame that fails to encode
    // leaves an existing file at the path untouched.
    for (const auto& f : frames) {
        auto j = image_codec::jpeg_enc::encode_jpeg(f, quality);
        if (!j) return support::fail(j.error());
        largest = std::max(largest, uint32_t(j->size()));
        jpegs.push_back(std::move(*j));
    }
    const uint32_t w = frames[0].width, h = frames[0].height, n = uint32_t(frames.size());

    std::string avih;
    for (uint32_t v : {1000000 / fps, uint32_t(uint64_t{fps} * largest), 0u, 0x10u, n, 0u, 1u, largest, w, h, 0u, 0u,
                       0u, 0u})
        put32(avih, v);
    std::string strh = "vidsMJPG";
    put32(strh, 0);
    put16(strh, 0), put16(strh, 0);
    // The second and third words, 1 and fps, give the exact rate as a fraction, whereas avih holds
    // whole microseconds rounded down (30 fps gives 33333).
    for (uint32_t v : {0u, 1u, fps, 0u, n, largest, 0xFFFFFFFFu, 0u}) put32(strh, v);
    for (uint32_t v : {0u, 0u, w & 0xFFFF, h & 0xFFFF}) put16(strh, v);
    std::string strf;
    put32(strf, 40), put32(strf, w), put32(strf, h);
    put16(strf, 1), put16(strf, 24);
    strf += "MJPG";
    put32(strf, uint32_t(uint64_t{w} * h * 3));
    for (int i = 0; i < 4; i++) put32(strf, 0);
    const std::string hdrl =
        riff_list("hdrl", riff_chunk("avih", avih) + riff_list("strl", riff_chunk("strh", strh) + riff_chunk("strf", strf)));

    std::string movi, idx;
    // Index offsets count from the "movi" type word, so the first chunk lies at 4. After a
    // 101-byte JPEG (8 + 101 + 1 pad) the next entry is 114.
    uint32_t offset = 4;
    for (const auto& j : jpegs) {
        movi += riff_chunk("00dc", j);
        idx += "00dc";
        put32(idx, 0x10), put32(idx, offset), put32(idx, uint32_t(j.size()));
        offset += uint32_t(8 + j.size() + (j.size() & 1));
    }
    std::string body = "AVI ";
    body += hdrl;
    body += riff_list("movi", movi);
    body += riff_chunk("idx1", idx);
    const std::string file = riff_chunk("RIFF", body);

    // Through the place the sandbox walks: a link swapped in after a check
    // is never followed.
    std::optional<std::string> refused;
    int fd = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
    if (refused) return support::fail(std::move(*refused));
    if (fd < 0) return support::fail(path + ": " + std::strerror(errno));
    if (const int e = support::write_all(fd, file)) {
        ::close(fd);
        return support::fail(path + ": " + std::strerror(e));
    }
    // The system may report a write error only at close, so its result counts too.
    if (::close(fd) != 0) return support::fail(path + ": " + std::strerror(errno));
    return std::monostate{};
}

image_codec::RgbaImage rotate(image_codec::RgbaImage img, int32_t degrees) {
    const uint32_t w = img.width, h = img.height;
    if (degrees == 180) {
        // Each pixel is one element, so reversing the array sends (x, y) to (w - 1 - x, h - 1 - y)
        // without disturbing the channels.
        std::reverse(img.pixels.begin(), img.pixels.end());
        return img;
    }
    if (degrees != 90 && degrees != 270) return img;
    image_codec::RgbaImage out;
    out.width = h;
    out.height = w;
    out.pixels.resize(img.pixels.size());
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // In a 3 by 2 picture turned by 90, the pixel (0, 0) goes to index 0 * 2 + (2 - 1 - 0)
            // = 1, the right end of the first row.
            const uint32_t px = img.pixels[size_t{y} * w + x];
            // 90: (x, y) -> (h - 1 - y, x); 270: (x, y) -> (y, w - 1 - x); rows of the result are h wide.
            if (degrees == 90)
                out.pixels[size_t{x} * h + (h - 1 - y)] = px;
            else
                out.pixels[size_t{w - 1 - x} * h + y] = px;
        }
    return out;
}

}  // namespace tavun::media_decode
