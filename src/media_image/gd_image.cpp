// The GD image record: creation, colour conversions, the store rule, the
// pixel operations, and the BMP and PPM byte forms.
#include "media_image/gd_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <limits>
#include <new>

#include "image_codec/codec.h"
#include "sandbox/sandbox.h"
#include "support/write_all.h"

namespace tavun::media_image {

namespace {

constexpr uint32_t OPAQUE_BLACK = 0xFF000000u;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

std::unique_ptr<GdImage> copy_of(const std::unique_ptr<GdImage>& p) {
    return p ? std::make_unique<GdImage>(*p) : nullptr;
}

void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_le16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Euclidean remainder of an angle by 360.
int64_t mod360(int64_t a) {
    int64_t r = a % 360;
    return r < 0 ? r + 360 : r;
}

}  // namespace

GdImage::GdImage(const GdImage& o)
    : pixels(o.pixels), width(o.width), height(o.height), palette(o.palette), transparent(o.transparent),
      alpha_blending(o.alpha_blending), save_alpha(o.save_alpha), interlace(o.interlace), antialias(o.antialias),
      thickness(o.thickness), interpolation(o.interpolation), resolution_x(o.resolution_x),
      resolution_y(o.resolution_y), clip(o.clip), style(o.style), brush(copy_of(o.brush)), tile(copy_of(o.tile)) {}

GdImage& GdImage::operator=(const GdImage& o) {
    if (this != &o) {
        GdImage copy(o);
        *this = std::move(copy);
    }
    return *this;
}

image_codec::Result<GdImage> GdImage::create(int64_t w, int64_t h) {
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    if (w > MAX_GD_PIXELS || h > MAX_GD_PIXELS || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > MAX_GD_PIXELS)
        return image_codec::fail("gd: image too large (" + std::to_string(w) + "x" + std::to_string(h) +
                                 " pixels, limit " + std::to_string(MAX_GD_PIXELS) + ")");
    GdImage img;
    img.width = static_cast<int32_t>(w);
    img.height = static_cast<int32_t>(h);
    try {
        img.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), OPAQUE_BLACK);
    } catch (const std::bad_alloc&) {
        return image_codec::fail("gd: out of memory");
    }
    return img;
}

image_codec::Result<GdImage> GdImage::from_rgba(image_codec::RgbaImage picture) {
    const uint64_t count = uint64_t{picture.width} * picture.height;
    if (picture.width >= 1 && picture.height >= 1 && count <= MAX_GD_PIXELS && picture.pixels.size() == count) {
        // The decoded words become the image's: a second buffer of the
        // image's size would double the peak of every load.
        GdImage img;
        img.width = static_cast<int32_t>(picture.width);
        img.height = static_cast<int32_t>(picture.height);
        img.pixels = std::move(picture.pixels);
        return img;
    }
    std::vector<uint32_t>().swap(picture.pixels);
    return create(picture.width, picture.height);
}

image_codec::Result<GdImage> GdImage::from_bytes(std::string_view bytes) {
    auto decoded = image_codec::decode(bytes, static_cast<uint64_t>(MAX_GD_PIXELS), image_codec::PHP_PNG_MAX_SIDE);
    if (!decoded) return image_codec::fail(decoded.error());
    // A decoded picture with a zero side is raised to 1 x 1 of opaque black
    // (from_rgba keeps the invariant: the pixel count always matches).
    return from_rgba(decoded.take());
}

image_codec::Result<GdImage> GdImage::load_from_file(const std::string& path) {
    // Through the place the sandbox walked (the loaders judged the path): a
    // link swapped in after the check is never followed.
    std::optional<std::string> refused;
    int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (refused) return image_codec::fail(*refused);
    if (fd < 0) return image_codec::fail("Failed to read " + path + ": " + std::strerror(errno));
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int e = errno;
            ::close(fd);
            return image_codec::fail("Failed to read " + path + ": " + std::strerror(e));
        }
        if (got == 0) break;
        bytes.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    return from_bytes(bytes);
}

std::string GdImage::save(const std::string& path, std::string_view format) const {
    const bool ppm = format.size() == 3 && (format[0] | 0x20) == 'p' && (format[1] | 0x20) == 'p' && (format[2] | 0x20) == 'm';
    const std::string bytes = ppm ? to_ppm_bytes() : to_bmp_bytes();
    std::optional<std::string> refused;
    int fd = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
    if (refused) return *refused;
    if (fd < 0) return "Failed to create " + path + ": " + std::strerror(errno);
    if (const int e = support::write_all(fd, bytes)) {
        ::close(fd);
        return "Failed to write " + path + ": " + std::strerror(e);
    }
    ::close(fd);
    return "";
}

uint32_t GdImage::word_of(int64_t color) const {
    if (palette) {
        const auto& p = *palette;
        return static_cast<uint64_t>(color) < p.size() ? p[static_cast<size_t>(color)] : OPAQUE_BLACK;
    }
    uint32_t a7 = static_cast<uint32_t>(color >> 24) & 0x7F;
    return (alpha_byte_of(a7) << 24) | (static_cast<uint32_t>(color) & 0xFFFFFF);
}

int64_t GdImage::color_of(uint32_t word) const {
    if (palette) {
        const auto& p = *palette;
        for (size_t i = 0; i < p.size(); i++)
            if (p[i] == word) return static_cast<int64_t>(i);
        return 0;
    }
    return (static_cast<int64_t>(alpha7_of(word >> 24)) << 24) | (word & 0xFFFFFF);
}

uint32_t GdImage::blend(uint32_t dst, uint32_t src) {
    uint32_t a = src >> 24;
    if (a == 0) return dst;
    if (a == 255) return src;
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift <= 16; shift += 8) {
        uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
        out |= ((s * a + d * (255 - a)) / 255) << shift;
    }
    return out;
}

image_codec::RgbaImage GdImage::to_rgba() const {
    image_codec::RgbaImage out;
    out.pixels = pixels;
    out.width = static_cast<uint32_t>(width);
    out.height = static_cast<uint32_t>(height);
    return out;
}

image_codec::RgbaImage GdImage::output_rgba() const {
    image_codec::RgbaImage out = to_rgba();
    if (transparent >= 0) {
        uint32_t key = word_of(transparent);
        for (auto& p : out.pixels)
            if (p == key) p = key & 0xFFFFFF;
    }
    return out;
}

std::string GdImage::to_bmp_bytes() const {
    uint64_t row = (3 * static_cast<uint64_t>(width) + 3) / 4 * 4;
    uint64_t size = row * static_cast<uint64_t>(height);
    std::string out;
    out.reserve(static_cast<size_t>(size + 54));
    out += "BM";
    put_le32(out, static_cast<uint32_t>(size + 54));
    put_le32(out, 0);
    put_le32(out, 54);
    put_le32(out, 40);
    put_le32(out, static_cast<uint32_t>(width));
    put_le32(out, static_cast<uint32_t>(height));
    put_le16(out, 1);
    put_le16(out, 24);
    put_le32(out, 0);
    put_le32(out, static_cast<uint32_t>(size));
    put_le32(out, 2835);
    put_le32(out, 2835);
    put_le32(out, 0);
    put_le32(out, 0);
    for (int64_t y = height - 1; y >= 0; y--) {
        size_t start = out.size();
        for (int64_t x = 0; x < width; x++) {
            uint32_t p = pixels[index(x, y)];
            out.push_back(static_cast<char>(p & 0xFF));
            out.push_back(static_cast<char>((p >> 8) & 0xFF));
            out.push_back(static_cast<char>((p >> 16) & 0xFF));
        }
        out.resize(start + static_cast<size_t>(row), '\0');
    }
    return out;
}

std::string GdImage::to_ppm_bytes() const {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.reserve(out.size() + pixels.size() * 3);
    for (uint32_t p : pixels) {
        out.push_back(static_cast<char>((p >> 16) & 0xFF));
        out.push_back(static_cast<char>((p >> 8) & 0xFF));
        out.push_back(static_cast<char>(p & 0xFF));
    }
    return out;
}

// The store rule applied n times: once when it replaces, else until the
// blend reaches its fixed point (each channel moves monotonically towards
// the word's, so that takes at most a few hundred rounds).
void GdImage::store_times(uint32_t& dst, uint32_t word, uint64_t n) const {
    if (!alpha_blending || (word >> 24) == 255) {
        dst = word;
        return;
    }
    for (uint64_t i = 0; i < n; i++) {
        const uint32_t next = blend(dst, word);
        if (next == dst) return;
        dst = next;
    }
}

void GdImage::plot(int64_t x, int64_t y, uint32_t word, int64_t t) {
    if (t <= 1) {
        put_pixel(x, y, word);
        return;
    }
    int64_t left = x - t / 2, top = y - t / 2;
    int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + t - 1, width - 1);
    int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + t - 1, height - 1);
    for (int64_t yy = y0; yy <= y1; yy++) {
        uint32_t* row = &pixels[index(0, yy)];
        for (int64_t xx = x0; xx <= x1; xx++) store(row[xx], word);
    }
}

// The integer walk of the two-error Bresenham line (err = dx - dy; an x step
// when 2err >= -dy, a y step when 2err <= dx). Along the major axis it steps
// every time, and after k steps the minor axis has stepped
// floor((2 * minor * k + major) / (2 * major)) times, so the walk can start
// and stop at the steps whose squares can reach the image without visiting
// the rest.
void GdImage::line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t word) {
    if (alpha_blending && (word >> 24) == 0) return;
    const int64_t t = std::max<int64_t>(thickness, 1);
    const int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const int64_t sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    const bool x_major = dx >= dy;
    const int64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    const int64_t a0 = x_major ? x0 : y0, b0 = x_major ? y0 : x0;
    const int64_t sa = x_major ? sx : sy, sb = x_major ? sy : sx;
    const int64_t alen = x_major ? width : height, blen = x_major ? height : width;
    // A point whose square can touch the image lies in [-t, len + t).
    const int64_t lo = -t, hi = alen + t - 1;
    int64_t k0, k1;
    if (sa > 0) {
        k0 = lo - a0;
        k1 = hi - a0;
    } else {
        k0 = a0 - hi;
        k1 = a0 - lo;
    }
    k0 = std::max<int64_t>(k0, 0);
    k1 = std::min<int64_t>(k1, major);
    if (k0 > k1) return;
    const int64_t den = major == 0 ? 1 : 2 * major, inc = major == 0 ? 0 : 2 * minor;
    // A thick line whose squares would store far more often than the image
    // has pixels (thickness in the millions, say) is drawn pixel by pixel
    // instead: the squares covering a pixel are those of a run of steps
    // found from each axis, and the pixel gets the word stored that many
    // times, which is what the walk does to it.
    if (t >= 2) {
        const __int128 walk = static_cast<__int128>(k1 - k0 + 1) * std::min(t, alen) * std::min(t, blen);
        if (walk > static_cast<__int128>(8) * alen * blen + 4096) {
            const int64_t h = t / 2;
            auto steps_at = [&](int64_t k) {
                return major == 0 ? int64_t{0} : static_cast<int64_t>((static_cast<__int128>(inc) * k + major) / den);
            };
            // The first step in k0 .. k1 whose minor count is at least s.
            auto first_k = [&](int64_t s) {
                int64_t lo = k0, hi = k1 + 1;
                while (lo < hi) {
                    const int64_t mid = lo + (hi - lo) / 2;
                    if (steps_at(mid) >= s)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                return lo;
            };
            for (int64_t bp = 0; bp < blen; bp++) {
                // Squares covering minor coordinate bp: b in [bp - t + 1 + h, bp + h].
                const int64_t blo = bp - t + 1 + h, bhi = bp + h;
                const int64_t slo = sb > 0 ? blo - b0 : b0 - bhi, shi = sb > 0 ? bhi - b0 : b0 - blo;
                const int64_t kb0 = first_k(slo), kb1 = first_k(shi + 1) - 1;
                if (kb0 > kb1) continue;
                for (int64_t ap = 0; ap < alen; ap++) {
                    const int64_t alo = ap - t + 1 + h, ahi = ap + h;
                    const int64_t lo = std::max(kb0, sa > 0 ? alo - a0 : a0 - ahi);
                    const int64_t hi = std::min(kb1, sa > 0 ? ahi - a0 : a0 - alo);
                    if (lo > hi) continue;
                    store_times(x_major ? pixels[index(ap, bp)] : pixels[index(bp, ap)], word,
                                static_cast<uint64_t>(hi - lo + 1));
                }
            }
            return;
        }
    }
    // steps = floor(num / den) with num = 2 * minor * k + major, kept as a
    // quotient and remainder that advance by 2 * minor per step.
    const __int128 num0 = static_cast<__int128>(inc) * k0 + (major == 0 ? 0 : major);
    int64_t steps = static_cast<int64_t>(num0 / den), rem = static_cast<int64_t>(num0 % den);
    for (int64_t k = k0; k <= k1; k++) {
        if (k > k0) {
            rem += inc;
            if (rem >= den) {
                rem -= den;
                steps++;
            }
        }
        int64_t a = a0 + sa * k, b = b0 + sb * steps;
        if (b < -t || b >= blen + t) continue;
        if (x_major)
            plot(a, b, word, t);
        else
            plot(b, a, word, t);
    }
}

void GdImage::arc(int64_t cx, int64_t cy, int64_t w, int64_t h, int64_t start, int64_t end, uint32_t word,
                  bool filled) {
    const double rx = static_cast<double>(w) * 0.5, ry = static_cast<double>(h) * 0.5;
    if (filled) {
        const double crx = std::ceil(rx), cry = std::ceil(ry);
        if (crx < 0 || cry < 0) return;
        const int64_t ri = static_cast<int64_t>(cry), rj = static_cast<int64_t>(crx);
        const double mx = std::max(rx, 0.5), my = std::max(ry, 0.5);
        const bool whole = end - start > 359;
        const int64_t s = mod360(start), e = mod360(end);
        // Only the rows and columns inside the image are scanned.
        const int64_t i0 = std::max<int64_t>(-ri, -cy), i1 = std::min<int64_t>(ri, height - 1 - cy);
        const int64_t j0 = std::max<int64_t>(-rj, -cx), j1 = std::min<int64_t>(rj, width - 1 - cx);
        for (int64_t i = i0; i <= i1; i++) {
            const double fy = static_cast<double>(i) / my;
            for (int64_t j = j0; j <= j1; j++) {
                const double fx = static_cast<double>(j) / mx;
                if (fx * fx + fy * fy > 1.0) continue;
                if (!whole) {
                    double deg = std::fmod(std::atan2(static_cast<double>(i), static_cast<double>(j)) * 57.29577951308232,
                                           360.0);
                    if (deg < 0) deg += 360.0;
                    const int64_t d = static_cast<int64_t>(deg);
                    if (s <= e ? (d < s || d > e) : (e < d && d < s)) continue;
                }
                store(pixels[index(cx + j, cy + i)], word);
            }
        }
        return;
    }
    // Nothing of an outline whose bounding box (widened by the line
    // thickness) misses the image can be drawn.
    const double t = std::max<int64_t>(thickness, 1);
    const double arx = std::fabs(rx), ary = std::fabs(ry);
    if (static_cast<double>(cx) + arx + t < 0 || static_cast<double>(cx) - arx - t > width ||
        static_cast<double>(cy) + ary + t < 0 || static_cast<double>(cy) - ary - t > height)
        return;
    const int64_t n = static_cast<int64_t>(std::max((rx + ry) * 4.0, 16.0));
    if (end < start) end += 360;
    const double sweep = static_cast<double>(end - start);
    auto theta_of = [&](double k) {
        return (static_cast<double>(start) + k * sweep / static_cast<double>(n)) * 0.017453292519943295;
    };
    auto point = [&](int64_t k, int64_t& x, int64_t& y) {
        const double theta = theta_of(static_cast<double>(k));
        x = static_cast<int64_t>(std::round(static_cast<double>(cx) + rx * std::cos(theta)));
        y = static_cast<int64_t>(std::round(static_cast<double>(cy) + ry * std::sin(theta)));
    };
    // Chord k joins points k - 1 and k. The chords are walked in blocks: a
    // block whose points all lie provably beyond the image (every point of
    // the ellipse within an angle span d of a block's middle angle is within
    // (|rx| + |ry|) * d of the middle point, plus the rounding and the
    // thickness) is skipped, a small block is drawn and any other is split,
    // so a huge outline costs time only where it passes the image.
    struct Block {
        int64_t first, last;
    };
    std::vector<Block> blocks{{1, n}};
    while (!blocks.empty()) {
        const Block bl = blocks.back();
        blocks.pop_back();
        const double mid = (static_cast<double>(bl.first - 1) + static_cast<double>(bl.last)) * 0.5;
        const double half_span = std::fabs(theta_of(static_cast<double>(bl.last)) - theta_of(mid));
        const double theta = theta_of(mid);
        const double mx = static_cast<double>(cx) + rx * std::cos(theta), my = static_cast<double>(cy) + ry * std::sin(theta);
        const double reach = (arx + ary) * half_span + 1.0 + t;
        if (mx + reach < 0 || mx - reach > width || my + reach < 0 || my - reach > height) continue;
        if (bl.last - bl.first < 64) {
            int64_t px, py;
            point(bl.first - 1, px, py);
            for (int64_t k = bl.first; k <= bl.last; k++) {
                int64_t x, y;
                point(k, x, y);
                line(px, py, x, y, word);
                px = x;
                py = y;
            }
            continue;
        }
        const int64_t split = bl.first + (bl.last - bl.first) / 2;
        // The later half is pushed first so that chords are drawn in order.
        blocks.push_back({split + 1, bl.last});
        blocks.push_back({bl.first, split});
    }
}

void GdImage::fill_rect(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t word) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    x1 = std::max<int64_t>(x1, 0);
    y1 = std::max<int64_t>(y1, 0);
    x2 = std::min<int64_t>(x2, width - 1);
    y2 = std::min<int64_t>(y2, height - 1);
    if (x1 > x2 || y1 > y2) return;
    if (!alpha_blending || (word >> 24) == 255) {
        for (int64_t y = y1; y <= y2; y++) std::fill(&pixels[index(x1, y)], &pixels[index(x2, y)] + 1, word);
        return;
    }
    if ((word >> 24) == 0) return;
    for (int64_t y = y1; y <= y2; y++) {
        uint32_t* row = &pixels[index(0, y)];
        for (int64_t x = x1; x <= x2; x++) row[x] = blend(row[x], word);
    }
}

// Fills the 4-connected region of the start pixel's exact word. The region
// is the same as a depth-first walk's; it is filled span by span so that the
// stack holds one seed per span rather than four per pixel.
void GdImage::flood_fill(int64_t x, int64_t y, uint32_t word) {
    if (!inside(x, y)) return;
    const uint32_t target = pixels[index(x, y)];
    if (target == word) return;
    struct Seed {
        int64_t x, y;
    };
    std::vector<Seed> stack{{x, y}};
    while (!stack.empty()) {
        Seed s = stack.back();
        stack.pop_back();
        uint32_t* row = &pixels[index(0, s.y)];
        if (row[s.x] != target) continue;
        int64_t l = s.x, r = s.x;
        while (l > 0 && row[l - 1] == target) l--;
        while (r + 1 < width && row[r + 1] == target) r++;
        std::fill(row + l, row + r + 1, word);
        for (int64_t ny : {s.y - 1, s.y + 1}) {
            if (ny < 0 || ny >= height) continue;
            const uint32_t* nrow = &pixels[index(0, ny)];
            for (int64_t i = l; i <= r; i++) {
                if (nrow[i] == target && (i == l || nrow[i - 1] != target)) stack.push_back({i, ny});
            }
        }
    }
}

void GdImage::flip(int64_t mode) {
    if (mode == 1) {
        for (int64_t y = 0; y < height; y++) std::reverse(&pixels[index(0, y)], &pixels[index(0, y)] + width);
    } else if (mode == 2) {
        for (int64_t y = 0; y < height / 2; y++)
            std::swap_ranges(&pixels[index(0, y)], &pixels[index(0, y)] + width, &pixels[index(0, height - 1 - y)]);
    } else if (mode == 3) {
        std::reverse(pixels.begin(), pixels.end());
    }
}

namespace {

struct Region {
    int64_t x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Region region_of(const GdImage& img, int64_t x, int64_t y, int64_t w, int64_t h) {
    auto lim = [](int64_t v, int64_t max) { return std::clamp<int64_t>(v, 0, max); };
    // x + w cannot overflow: both come from 32-bit script values.
    return Region{lim(x, img.width), lim(y, img.height), lim(x + w, img.width), lim(y + h, img.height)};
}

uint32_t channel(uint32_t w, int shift) { return (w >> shift) & 0xFF; }

}  // namespace

void GdImage::mosaic(int64_t x, int64_t y, int64_t w, int64_t h, int64_t block) {
    Region r = region_of(*this, x, y, w, h);
    if (r.empty()) return;
    const int64_t b = std::clamp<int64_t>(block, 2, 64);
    for (int64_t by = r.y0; by < r.y1; by += b) {
        for (int64_t bx = r.x0; bx < r.x1; bx += b) {
            const int64_t ex = std::min(bx + b, r.x1), ey = std::min(by + b, r.y1);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t yy = by; yy < ey; yy++)
                for (int64_t xx = bx; xx < ex; xx++) {
                    uint32_t p = pixels[index(xx, yy)];
                    for (int c = 0; c < 4; c++) sum[c] += channel(p, 8 * c);
                }
            const uint64_t n = static_cast<uint64_t>((ex - bx) * (ey - by));
            uint32_t avg = 0;
            for (int c = 0; c < 4; c++) avg |= static_cast<uint32_t>(sum[c] / n) << (8 * c);
            for (int64_t yy = by; yy < ey; yy++)
                for (int64_t xx = bx; xx < ex; xx++) store(pixels[index(xx, yy)], avg);
        }
    }
}

bool GdImage::blur_region(int64_t x, int64_t y, int64_t w, int64_t h, int64_t radius) {
    Region r = region_of(*this, x, y, w, h);
    if (r.empty()) return true;
    const int64_t rad = std::clamp<int64_t>(radius, 1, 30);
    const uint64_t window = static_cast<uint64_t>(2 * rad + 1);
    std::vector<uint32_t> work;
    if (!try_copy(work, pixels)) return false;
    for (int64_t yy = r.y0; yy < r.y1; yy++)
        for (int64_t xx = r.x0; xx < r.x1; xx++) {
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t k = -rad; k <= rad; k++) {
                uint32_t p = pixels[index(std::clamp(xx + k, r.x0, r.x1 - 1), yy)];
                for (int c = 0; c < 4; c++) sum[c] += channel(p, 8 * c);
            }
            uint32_t avg = 0;
            for (int c = 0; c < 4; c++) avg |= static_cast<uint32_t>(sum[c] / window) << (8 * c);
            work[index(xx, yy)] = avg;
        }
    for (int64_t yy = r.y0; yy < r.y1; yy++)
        for (int64_t xx = r.x0; xx < r.x1; xx++) {
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t k = -rad; k <= rad; k++) {
                uint32_t p = work[index(xx, std::clamp(yy + k, r.y0, r.y1 - 1))];
                for (int c = 0; c < 4; c++) sum[c] += channel(p, 8 * c);
            }
            uint32_t avg = 0;
            for (int c = 0; c < 4; c++) avg |= static_cast<uint32_t>(sum[c] / window) << (8 * c);
            store(pixels[index(xx, yy)], avg);
        }
    return true;
}

void GdImage::copy_merge(GdImage& dst, const GdImage& src, int64_t dst_x, int64_t dst_y, int64_t src_x,
                         int64_t src_y, int64_t w, int64_t h, int64_t percent) {
    if (percent <= 0 || w <= 0 || h <= 0) return;
    const int64_t pct = std::min<int64_t>(percent, 100);
    // Only the rows and columns where both points lie inside their images.
    const int64_t i0 = std::max<int64_t>({0, -dst_y, -src_y});
    const int64_t i1 = std::min<int64_t>({h, dst.height - dst_y, src.height - src_y});
    const int64_t j0 = std::max<int64_t>({0, -dst_x, -src_x});
    const int64_t j1 = std::min<int64_t>({w, dst.width - dst_x, src.width - src_x});
    for (int64_t i = i0; i < i1; i++)
        for (int64_t j = j0; j < j1; j++) {
            const uint32_t s = src.pixels[src.index(src_x + j, src_y + i)];
            uint32_t& d = dst.pixels[dst.index(dst_x + j, dst_y + i)];
            const int64_t a = static_cast<int64_t>(s >> 24) * pct;
            if (a < 100) continue;
            const uint32_t t = static_cast<uint32_t>(a / 100);
            uint32_t out = 0xFF000000u;
            for (int shift = 0; shift <= 16; shift += 8)
                out |= ((channel(s, shift) * t + channel(d, shift) * (255 - t)) / 255) << shift;
            d = out;
        }
}

void GdImage::copy_resampled(GdImage& dst, const GdImage& src, int64_t dst_x, int64_t dst_y, int64_t src_x,
                             int64_t src_y, int64_t dst_w, int64_t dst_h, int64_t src_w, int64_t src_h) {
    if (dst_w <= 0 || dst_h <= 0 || src_w <= 0 || src_h <= 0) return;
    const float scale_x = static_cast<float>(src_w) / static_cast<float>(dst_w);
    const float scale_y = static_cast<float>(src_h) / static_cast<float>(dst_h);
    auto to_i32 = [](float f) -> int64_t {
        if (std::isnan(f)) return 0;
        f = std::floor(f);
        if (f >= 2147483647.0f) return INT32_MAX;
        if (f <= -2147483648.0f) return INT32_MIN;
        return static_cast<int64_t>(f);
    };
    const int64_t i0 = std::max<int64_t>(0, -dst_y), i1 = std::min<int64_t>(dst_h, dst.height - dst_y);
    const int64_t j0 = std::max<int64_t>(0, -dst_x), j1 = std::min<int64_t>(dst_w, dst.width - dst_x);
    for (int64_t i = i0; i < i1; i++) {
        const int64_t sy = to_i32(scale_y * static_cast<float>(i) + static_cast<float>(src_y));
        for (int64_t j = j0; j < j1; j++) {
            const int64_t sx = to_i32(scale_x * static_cast<float>(j) + static_cast<float>(src_x));
            uint32_t& d = dst.pixels[dst.index(dst_x + j, dst_y + i)];
            const bool in = src.inside(sx, sy);
            if (!dst.alpha_blending)
                d = in ? src.pixels[src.index(sx, sy)] : 0;
            else if (in)
                d = blend(d, src.pixels[src.index(sx, sy)]);
        }
    }
}

uint64_t GdImage::external_bytes() const {
    uint64_t n = sat_mul(4, pixels.capacity());
    if (palette) n = sat_add(n, sat_mul(4, palette->capacity()));
    n = sat_add(n, sat_mul(8, style.capacity()));
    for (const auto* p : {brush.get(), tile.get()})
        if (p) n = sat_add(n, sat_add(sizeof(GdImage), p->external_bytes()));
    return n;
}

}  // namespace tavun::media_image
