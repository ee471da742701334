// Annex-B splitting of H.264 streams.
#include "stream/h264.h"

#include "mp4/mp4.h"

namespace tavun::stream::h264 {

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
            size_t end = p;
            while (end > start && s[end - 1] == 0) --end;
            units.push_back(s.substr(start, end - start));
        }
        open = true;
        start = p + code;
        p = start;
    }
    if (open && start < n) units.push_back(s.substr(start));
    return units;
}

std::vector<uint8_t> to_avcc(std::string_view s) {
    std::vector<uint8_t> out;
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
        const auto b = static_cast<uint8_t>(sps[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> avcc_record(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    return mp4::avcc_record({sps}, {pps});
}

}  // namespace tavun::stream::h264
