// Annex-B splitting of H.264 streams.
#include "stream/h264.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "mp4/mp4.h"

namespace tavun::stream::h264 {

// A unit is pushed when the next start code closes it. For 00 00 00 01 67 42 00 00 01 68 the scan
// finds a 4-byte code at 0 and a 3-byte code at 6, and returns 67 42 and 68.
std::vector<std::string_view> nal_units(std::string_view s) {
    std::vector<std::string_view> units;
    const size_t n = s.size();
    if (n <= 2) return units;
    bool open = false;
    size_t start = 0, p = 0;
    while (p + 3 <= n) {
        size_t code = 0;
        if (s[p] == 0 && s[p + 1] == 0) {
            if (s[p + 2] == 1) code = 3;
            else if (p + 4 <= n && s[p + 2] == 0 && s[p + 3] == 1) code = 4;
        }
        if (code == 0) {
            ++p;
            continue;
        }
        if (open) {
            // The trim stops at `start`, so a unit made of zeros alone becomes empty and is still
            // pushed.
            size_t end = p;
            while (end > start && s[end - 1] == 0) --end;
            units.push_back(s.substr(start, end - start));
        }
        open = true;
        start = p + code;
        p = start;
    }
    // No start code follows the last unit, so its trailing zeros stay. A start code at the very
    // end adds no unit.
    if (open && start < n) units.push_back(s.substr(start));
    return units;
}

std::vector<uint8_t> to_avcc(std::string_view s) {
    std::vector<uint8_t> out;
    // A 3-byte start code becomes a 4-byte length, so the result can outgrow the input; the 16
    // spare bytes cover sixteen such units without a reallocation.
    out.reserve(s.size() + 16);
    for (std::string_view u : nal_units(s)) {
        const uint8_t t = nal_type(u);
        if (!u.empty() && (t == 7 || t == 8 || t == 9)) continue;
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> parameter_sets(std::string_view s) {
    const std::vector<std::string_view> units = nal_units(s);
    // The pointer leads into `units`, which lives until both sets have been copied out.
    auto first = [&](uint8_t type) -> const std::string_view* {
        for (const std::string_view& u : units)
            if (!u.empty() && nal_type(u) == type) return &u;
        return nullptr;
    };
    const std::string_view* sps = first(7);
    if (!sps) return std::nullopt;
    const std::string_view* pps = first(8);
    if (!pps) return std::nullopt;
    auto copy = [](std::string_view u) { return std::vector<uint8_t>(u.begin(), u.end()); };
    return std::make_pair(copy(*sps), copy(*pps));
}

std::string profile_level_id(std::string_view sps) {
    if (sps.size() < 4) return "42e01f";
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 1; i <= 3; ++i) {
        // Where char is signed, a byte such as 0xe0 would be negative and index before `digits`
        // without this cast.
        const auto b = static_cast<uint8_t>(sps[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> avcc_record(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    return mp4::avcc_record({sps}, {pps});
}

namespace {

struct PictureCost {
    double pixels = 0, per_picture = 0, held = 0;  // held: references, reorder and the current picture
};

// Worked in doubles, so large declared sizes cannot overflow. An 8-bit 4:2:0 stream of 120x68
// macroblocks (1920x1088) has 2088960 pixels at 2.125 bytes, 4439040 bytes a picture; with 4
// reference frames it holds 4 + 16 + 1 = 21 pictures, about 88 MiB.
std::optional<PictureCost> picture_cost(std::string_view sps) {
    auto l = mp4::sps_layout(reinterpret_cast<const uint8_t*>(sps.data()), sps.size());
    if (!l) return std::nullopt;
    // A picture costs its samples and about 5/8 of a byte per pixel of
    // motion vectors and macroblock types.
    PictureCost c;
    c.pixels = 256.0 * double(l->width_mbs) * double(l->height_mbs);
    const double chroma = l->chroma_format == 0 ? 0 : l->chroma_format == 1 ? 0.5 : l->chroma_format == 2 ? 1 : 2;
    c.per_picture = c.pixels * ((l->bit_depth > 8 ? 2 : 1) * (1 + chroma) + 0.625);
    c.held = double(std::min<uint32_t>(l->ref_frames, 16)) + double(MAX_DELAYED_PICTURES) + 1;
    return c;
}

}  // namespace

std::string picture_budget(std::string_view sps, uint32_t extra_pictures) {
    const std::optional<PictureCost> c = picture_cost(sps);
    if (!c) return {};
    const double total = c->per_picture * (c->held + double(extra_pictures));
    if (c->pixels <= double(MAX_PICTURE_PIXELS) && total <= double(PICTURE_BUDGET)) return {};
    auto l = mp4::sps_layout(reinterpret_cast<const uint8_t*>(sps.data()), sps.size());
    // The cap at 1e18 keeps the conversion to uint64_t in range whatever the total is.
    return "H.264 decoder: a " + std::to_string(l->width_mbs * 16) + "x" + std::to_string(l->height_mbs * 16) +
           " stream with " + std::to_string(l->ref_frames) + " reference frames could hold " +
           std::to_string(uint64_t(std::min(total, 1e18)) >> 20) + " MiB of pictures (at most " +
           std::to_string(PICTURE_BUDGET >> 20) + " MiB)";
}

// The first thread is covered by `held`; each further one costs a picture. An 8-bit 4:2:0 stream
// of 7680x4320 with 4 reference frames takes 70502400 bytes a picture and holds 21, which leaves
// room for 9 more: 16 wanted threads become 10.
uint32_t frame_threads_within_budget(std::string_view sps, uint32_t wanted) {
    const std::optional<PictureCost> c = picture_cost(sps);
    if (!c || wanted <= 1 || c->per_picture <= 0) return 1;
    const double room = double(PICTURE_BUDGET) - c->per_picture * c->held;
    if (room < c->per_picture) return 1;
    return uint32_t(std::min(double(wanted), 1 + std::floor(room / c->per_picture)));
}

}  // namespace tavun::stream::h264
