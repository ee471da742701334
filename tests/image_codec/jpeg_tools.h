// Helpers of the JPEG tests: synthetic pictures, PNM reading and writing
// for the libjpeg-turbo programs (cjpeg, djpeg, jpegtran) and ImageMagick,
// segment surgery on JPEG files, and PSNR.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_codec/image.h"
#include "tools.h"

namespace jpeg_test {

namespace ic = tavun::image_codec;

// Smooth gradients, a few hard edges and a little noise: what photos hold.
// Without `edges`, only the gradients and the noise.
inline ic::RgbaImage picture(uint32_t w, uint32_t h, uint32_t seed = 1, bool edges = true) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            int noise = static_cast<int>(seed >> 28) - 8;
            auto clamp = [](int v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
            int r = static_cast<int>(x * 255 / (w > 1 ? w - 1 : 1)) + noise;
            int g = static_cast<int>(y * 255 / (h > 1 ? h - 1 : 1)) - noise;
            int b = edges ? (((x / 9 + y / 7) % 2) ? 200 : 40) : static_cast<int>((x + y) * 255 / (w + h));
            img.at(x, y) = 0xFF000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b + noise);
        }
    return img;
}

inline std::string to_ppm(const ic::RgbaImage& img) {
    std::string out = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    for (uint32_t p : img.pixels) {
        out.push_back(static_cast<char>(p >> 16));
        out.push_back(static_cast<char>(p >> 8));
        out.push_back(static_cast<char>(p));
    }
    return out;
}

// P5 or P6 (maxval 255) to opaque pixel words; nothing for anything else.
inline std::optional<ic::RgbaImage> from_pnm(const std::string& s) {
    if (s.size() < 2 || s[0] != 'P' || (s[1] != '5' && s[1] != '6')) return std::nullopt;
    size_t pos = 2;
    uint32_t v[3];
    for (auto& f : v) {
        while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
        f = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) f = f * 10 + (s[pos++] - '0');
    }
    ++pos;
    size_t channels = s[1] == '6' ? 3 : 1;
    if (v[2] != 255 || s.size() - pos < size_t{v[0]} * v[1] * channels) return std::nullopt;
    ic::RgbaImage img = ic::RgbaImage::create(v[0], v[1]).take();
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[pos + i * channels + k])); };
        img.pixels[i] = 0xFF000000u | (channels == 3 ? b(0) << 16 | b(1) << 8 | b(2) : b(0) * 0x010101u);
    }
    return img;
}

// The largest difference of any channel, or -1 for different sizes.
inline int max_diff(const ic::RgbaImage& a, const ic::RgbaImage& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        for (int s = 0; s < 32; s += 8) {
            int d = std::abs(static_cast<int>((a.pixels[i] >> s) & 0xFF) - static_cast<int>((b.pixels[i] >> s) & 0xFF));
            if (d > worst) worst = d;
        }
    return worst;
}

// PSNR over R, G and B in decibels (infinite for equal images).
inline double psnr(const ic::RgbaImage& a, const ic::RgbaImage& b) {
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        for (int s = 0; s < 24; s += 8) {
            double d = static_cast<double>((a.pixels[i] >> s) & 0xFF) - static_cast<double>((b.pixels[i] >> s) & 0xFF);
            sum += d * d;
        }
    double mse = sum / (3.0 * static_cast<double>(a.pixels.size()));
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// Offsets of the segments with marker `m` (at the FF) before the first scan.
inline std::vector<size_t> segments(const std::string& f, uint8_t m) {
    std::vector<size_t> out;
    size_t pos = 2;
    while (pos + 4 <= f.size() && static_cast<uint8_t>(f[pos]) == 0xFF) {
        uint8_t marker = static_cast<uint8_t>(f[pos + 1]);
        size_t len = static_cast<size_t>(static_cast<uint8_t>(f[pos + 2])) << 8 | static_cast<uint8_t>(f[pos + 3]);
        if (marker == m) out.push_back(pos);
        if (marker == 0xDA) break;
        pos += 2 + len;
    }
    return out;
}

inline std::string segment(const std::string& f, size_t at) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(f[at + 2])) << 8 | static_cast<uint8_t>(f[at + 3]);
    return f.substr(at, 2 + len);
}

}  // namespace jpeg_test
