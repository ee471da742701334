// The font list of the glyph source and the rasterising entry.
#include "font/font_ct/font_ct.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "font/font_ct/fontconfig.h"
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
    std::optional<std::string> setting;    // configured value; nullopt: the system's fonts
    bool configured = false;
    bool warned = false;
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

void add_face(std::vector<Face>& to, const std::string& path, uint32_t index) {
    if (path.empty()) return;
    auto bytes = read_file(path);
    if (!bytes) return;
    if (auto face = Face::parse(bytes, index)) to.push_back(std::move(*face));
}

std::shared_ptr<Source> load(std::string_view setting) {
    auto src = std::make_shared<Source>();
    if (setting == "none") return src;
    size_t i = 0;
    while (i <= setting.size()) {
        size_t j = setting.find(':', i);
        if (j == std::string_view::npos) j = setting.size();
        const std::string path(setting.substr(i, j - i));
        i = j + 1;
        add_face(src->faces, path, 0);
    }
    return src;
}

// The system's fonts: fontconfig's sans-serif, then its CJK sans-serif as
// the fallback, then the fixed Debian paths (for a system without
// fontconfig).
std::shared_ptr<Source> load_system() {
    auto src = std::make_shared<Source>();
    std::vector<std::pair<std::string, uint32_t>> seen;
    auto take = [&](const std::string& file, uint32_t index) {
        for (const auto& s : seen)
            if (s.first == file && s.second == index) return;
        seen.emplace_back(file, index);
        add_face(src->faces, file, index);
    };
    for (const char* pattern : {"sans-serif", "sans-serif:lang=zh-cn"})
        if (std::optional<Match> m = fontconfig_match(pattern)) take(m->file, static_cast<uint32_t>(m->index));
    std::string_view fixed = DEFAULT_FONTS;
    size_t i = 0;
    while (i <= fixed.size()) {
        size_t j = fixed.find(':', i);
        if (j == std::string_view::npos) j = fixed.size();
        take(std::string(fixed.substr(i, j - i)), 0);
        i = j + 1;
    }
    return src;
}

std::shared_ptr<const Source> current() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.source) {
        std::optional<std::string> setting = s.configured ? s.setting : support::env_get(FONTS_SETTING);
        std::shared_ptr<Source> src = setting ? load(*setting) : load_system();
        // Text still shows without an outline font, in the built-in bitmap
        // font; the one line says why it looks so (not for the empty
        // source asked for by name).
        if (src->faces.empty() && setting != std::optional<std::string>("none") && !s.warned) {
            s.warned = true;
            std::fprintf(stderr, "[Tavun Native UI] no outline font found; text uses the built-in bitmap font\n");
        }
        s.source = std::move(src);
    }
    return s.source;
}

}  // namespace

void configure(std::optional<std::string_view> setting) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.configured = true;
    s.setting = setting ? std::optional<std::string>(std::string(*setting)) : support::env_get(FONTS_SETTING);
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
    return std::nullopt;  // no face of the list has it
}

}  // namespace tavun::font::font_ct
