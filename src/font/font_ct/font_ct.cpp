// The font list of the glyph source and the rasterising entry.
#include "font/font_ct/font_ct.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "font/font_ct/raster.h"
#include "font/font_ct/ttf.h"
#include "support/env.h"

namespace tavun::font::font_ct {

namespace {

struct Source {
    std::vector<Face> faces;
};

struct State {
    std::mutex lock;
    std::shared_ptr<const Source> source;  // null until first use
    std::optional<std::string> setting;    // configured value; nullopt: read the environment
    bool configured = false;
};

State& state() {
    static State* s = new State;  // never destroyed: glyphs may be asked for during exit
    return *s;
}

std::shared_ptr<const std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in.good() && !in.eof()) return nullptr;
    return std::make_shared<const std::string>(buf.str());
}

std::shared_ptr<const Source> load(std::string_view setting) {
    auto src = std::make_shared<Source>();
    if (setting == "none") return src;
    size_t i = 0;
    while (i <= setting.size()) {
        size_t j = setting.find(':', i);
        if (j == std::string_view::npos) j = setting.size();
        const std::string path(setting.substr(i, j - i));
        i = j + 1;
        if (path.empty()) continue;
        auto bytes = read_file(path);
        if (!bytes) continue;
        if (auto face = Face::parse(bytes, 0)) src->faces.push_back(std::move(*face));
    }
    return src;
}

std::shared_ptr<const Source> current() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.source) {
        std::optional<std::string> setting = s.configured ? s.setting : support::env_get(FONTS_SETTING);
        s.source = load(setting ? std::string_view(*setting) : std::string_view(DEFAULT_FONTS));
    }
    return s.source;
}

}  // namespace

void configure(std::optional<std::string_view> setting) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.configured = true;
    s.setting = setting ? std::optional<std::string>(std::string(*setting)) : support::env_get(FONTS_SETTING);
    if (!setting && !s.setting) s.setting = std::string(DEFAULT_FONTS);
    s.source = nullptr;
}

size_t font_count() { return current()->faces.size(); }

std::optional<RasterGlyph> rasterize_glyph(uint32_t cp, int32_t size) {
    const std::shared_ptr<const Source> src = current();
    if (src->faces.empty() || size < 1) return std::nullopt;
    const Face& base = src->faces.front();
    const float px = static_cast<float>(size);
    const float base_scale = px / static_cast<float>(base.units_per_em());
    const float ascent = static_cast<float>(base.ascender()) * base_scale;
    const float descent = -static_cast<float>(base.descender()) * base_scale;
    const int32_t A = static_cast<int32_t>(std::ceil(ascent));
    const int32_t H = std::max<int32_t>(size, A + static_cast<int32_t>(std::ceil(descent)));
    // A cell far beyond the size comes only from broken metrics: no glyph.
    if (H < 1 || H > 16 * size) return std::nullopt;
    for (const Face& face : src->faces) {
        const uint32_t gid = face.glyph_index(cp);
        if (gid == 0) continue;
        Outline outline;
        if (!face.outline(gid, outline)) return std::nullopt;
        const float scale = px / static_cast<float>(face.units_per_em());
        const float adv = static_cast<float>(face.advance(gid)) * scale;
        const int32_t W = std::max<int32_t>(1, static_cast<int32_t>(std::lround(adv)));
        if (W > 16 * size) return std::nullopt;
        RasterGlyph g;
        g.width = static_cast<uint32_t>(W);
        g.height = static_cast<uint32_t>(H);
        g.advance = W;
        g.bitmap = rasterize(outline, scale, static_cast<float>(A), g.width, g.height);
        return g;
    }
    return std::nullopt;
}

}  // namespace tavun::font::font_ct
