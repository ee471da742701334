// Timeline text layers: line breaking, the caption box and its glyphs.
#include "media_tools/text_layer.h"

#include <algorithm>
#include <cmath>

#include "font/font.h"
#include "media_tools/colour.h"
#include "value/utf8.h"

namespace tavun::media_tools {

namespace {

constexpr int64_t MAX_TEXT_SIDE = 8192;

// Converting a double outside the int32 range is undefined in C++, so such values are held at the
// ends of the range, and NaN becomes 0.
int32_t sat_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

// Code points with their byte offsets (loose decoding: every byte gives a
// character).
std::vector<std::pair<uint32_t, size_t>> chars(std::string_view s) {
    std::vector<std::pair<uint32_t, size_t>> out;
    const char* cur = s.data();
    const char* end = s.data() + s.size();
    while (cur < end) {
        const size_t at = size_t(cur - s.data());
        uint32_t cp = 0;
        if (!value::next_utf8_char(cur, end, cp)) break;
        // Decoding a sequence cut off by the end of the text may step past it; pulling `cur` back
        // keeps the offsets and the loop within the text.
        if (cur > end) cur = end;
        out.emplace_back(cp, at);
    }
    return out;
}

std::string trim_end(std::string s) {
    while (!s.empty()) {
        size_t at = s.size() - 1;
        while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
        // `at` has been moved back over continuation bytes to the start of the last character, so
        // wide white space is tested whole: U+3000 is three bytes, and all three are removed
        // together.
        auto c = chars(std::string_view(s).substr(at));
        if (c.empty() || !value::utf8::is_white_space(c[0].first)) break;
        s.resize(at);
    }
    return s;
}

std::string trim_start(const std::string& s) {
    for (const auto& [cp, at] : chars(s))
        if (!value::utf8::is_white_space(cp)) return s.substr(at);
    return "";
}

int32_t width_of(const std::string& s, int32_t px, bool bold) { return font::measure_text_weighted(s, px, bold).first; }

}  // namespace

// Breaks at newlines first, then fills lines up to `wrap` pixels. A paragraph always gives at
// least one line, so "a\n\nb" makes three and an empty text makes one empty line.
std::vector<std::string> break_lines(const std::string& text, int32_t px, bool bold, int32_t wrap) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (true) {
        size_t nl = text.find('\n', at);
        const std::string para = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        const auto cs = chars(para);
        std::vector<std::string> tokens;
        // One code point above U+2E7F lets the whole paragraph break between any two characters,
        // Latin words in it included.
        const bool cjk = std::any_of(cs.begin(), cs.end(), [](const auto& c) { return c.first > 0x2E7F; });
        for (size_t i = 0; i < cs.size(); ++i) {
            const size_t end = i + 1 < cs.size() ? cs[i + 1].second : para.size();
            // A token starts after a space, so the space stays with the word before it: "ab cd"
            // gives "ab " and "cd". The look at i - 1 is reached only when a token exists, hence
            // never for i = 0.
            if (cjk || tokens.empty() || (cs[i - 1].first == ' ')) tokens.emplace_back();
            tokens.back() += para.substr(cs[i].second, end - cs[i].second);
        }
        std::string line;
        for (const std::string& t : tokens) {
            // The first token of a line is taken unmeasured, so a word wider than `wrap` stands on
            // a line of its own and is not split.
            if (line.empty()) {
                line += t;
                continue;
            }
            // Measured without trailing white space, so a space at the edge does not push its word
            // to the next line.
            if (width_of(trim_end(line + t), px, bold) > wrap) {
                lines.push_back(trim_end(line));
                line = trim_start(t);
            } else {
                line += t;
            }
        }
        lines.push_back(trim_end(line));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

image_codec::RgbaImage layout_text(const TextBlock& b, uint32_t W, uint32_t H) {
    // Without a size, a canvas 1080 high gives 60, and a negative padding then gives 21.
    const double s = b.size > 0 ? b.size : std::max(10.0, std::round(double(H) / 18));
    const double p = b.padding >= 0 ? b.padding : std::round(s * 0.35);
    const int32_t px = sat_i32(std::round(std::clamp(s, 4.0, 96.0)));
    // Glyphs are drawn at a whole size from 4 to 96, and k is the scale that remains: a size of
    // 192 is drawn at 96 with k = 2. Wrap width and padding are divided by k because the finished
    // picture is scaled by it at the end.
    const double k = s / px;
    const int32_t wrap = sat_i32(std::max(b.max_width * double(W) / k, double(px)));
    const int32_t lh = sat_i32(std::round(b.line_spacing * px));
    const int32_t bp = sat_i32(std::round(p / k));

    const std::vector<std::string> lines = break_lines(b.text, px, b.bold, wrap);
    std::vector<int32_t> widths;
    int32_t mw = 0;
    for (const auto& l : lines) {
        widths.push_back(width_of(l, px, b.bold));
        mw = std::max(mw, widths.back());
    }
    const int64_t bw = int64_t(mw) + 2 * int64_t(bp);
    const int64_t bh = int64_t(lh) * int64_t(lines.size()) + 2 * int64_t(bp);
    // A caption is no larger than the largest canvas; a box beyond it (a
    // huge line spacing, thousands of lines) is cut there.
    const uint32_t iw = uint32_t(std::clamp<int64_t>(bw, 1, MAX_TEXT_SIDE));
    const uint32_t ih = uint32_t(std::clamp<int64_t>(bh, 1, MAX_TEXT_SIDE));
    image_codec::RgbaImage img;
    img.width = iw, img.height = ih;
    img.pixels.assign(size_t{iw} * ih, b.background);

    const double ca = double(b.color >> 24) / 255;
    const double sr = double(b.color >> 16 & 0xFF), sg = double(b.color >> 8 & 0xFF), sb = double(b.color & 0xFF);
    for (size_t i = 0; i < lines.size(); ++i) {
        const int64_t lw = widths[i];
        // Placed within the uncut box; an alignment other than "left" or "right" is centred.
        int64_t x = b.align == "left" ? bp : b.align == "right" ? bw - (lw + bp) : (bw - lw) / 2;
        const int64_t y = int64_t(lh) * int64_t(i) + (lh - px) / 2 + bp;
        for (const auto& [cp, at] : chars(lines[i])) {
            (void)at;
            font::GlyphRef g = font::get_glyph_weighted(cp, px, b.bold);
            // A character without a glyph is passed over and takes no room.
            if (!g) continue;
            if (g->width > 0 && g->height > 0 && g->bitmap.size() >= size_t{g->width} * g->height)
                for (uint32_t r = 0; r < g->height; ++r)
                    for (uint32_t c = 0; c < g->width; ++c) {
                        const int64_t tx = x + c, ty = y + r;
                        // Glyph parts outside the box or the cut picture are dropped before the
                        // pixel is indexed.
                        if (tx < 0 || ty < 0 || tx >= bw || ty >= bh || tx >= iw || ty >= ih) continue;
                        const uint8_t cov = g->bitmap[size_t(r) * g->width + c];
                        if (cov == 0) continue;
                        uint32_t& px_ = img.pixels[size_t(ty) * iw + size_t(tx)];
                        const double a = double(cov) / 255 * ca;
                        const double d = double(px_ >> 24) / 255;
                        // Source-over blending with colours not multiplied by alpha. Text at a =
                        // 0.5 over a clear pixel gives o = 0.5, and dividing by o brings back the
                        // full text colour instead of a darkened one.
                        const double o = a + d * (1 - a);
                        // Both layers are fully clear here, and the division by o below would be
                        // by zero.
                        if (!(o > 0)) {
                            px_ = 0;
                            continue;
                        }
                        auto mix = [&](double S, int shift) {
                            const double D = double(px_ >> shift & 0xFF);
                            return uint32_t(channel_byte((S * a + D * d * (1 - a)) / o)) << shift;
                        };
                        px_ = uint32_t(channel_byte(o * 255)) << 24 | mix(sr, 16) | mix(sg, 8) | mix(sb, 0);
                    }
            // Moves on for blank glyphs too, which is how a space takes its width.
            x += g->advance;
        }
    }
    if (std::fabs(k - 1) > 0.001) {
        auto side = [](double v) { return std::max(saturate_u32(std::round(v)), 1u); };
        // Scaled up, the caption keeps within the same bound and its aspect.
        const double f = std::min({k, double(MAX_TEXT_SIDE) / double(iw), double(MAX_TEXT_SIDE) / double(ih)});
        const double sw = iw == bw ? double(bw) : double(iw), sh = ih == bh ? double(bh) : double(ih);
        // If the resize fails, the caption is returned at the size it was drawn.
        if (auto scaled = image_codec::resize_bilinear(img, side(sw * f), side(sh * f))) return scaled.take();
    }
    return img;
}

}  // namespace tavun::media_tools
