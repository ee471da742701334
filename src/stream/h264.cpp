// Annex-B splitting of H.264 streams.
#include "stream/h264.h"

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

}  // namespace tavun::stream::h264
