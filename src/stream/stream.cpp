// The H.264 start-code splitter and the PCM resampler.
#include <cmath>

#include "stream/stream.h"

namespace tavun::stream {

namespace h264 {

std::vector<std::vector<uint8_t>> nal_units(const uint8_t* d, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    if (n < 3) return out;
    // Positions just behind each start code; a 4-byte code is a 3-byte one
    // behind a zero, whose zero counts as trailing zero of the unit before.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < n; i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); k++) {
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
        if (k + 1 < starts.size())
            while (end > begin && d[end - 1] == 0) end--;
        else
            while (end > begin && d[end - 1] == 0) end--;
        out.emplace_back(d + begin, d + end);
    }
    return out;
}

}  // namespace h264

std::vector<int16_t> resample(const std::vector<int16_t>& in, uint32_t in_rate, uint16_t in_channels,
                              uint32_t out_rate, uint16_t out_channels) {
    std::vector<int16_t> out;
    size_t ic = in_channels == 0 ? 1 : in_channels;
    size_t oc = out_channels == 0 ? 1 : out_channels;
    size_t frames = in.size() / ic;
    if (frames == 0 || in_rate == 0 || out_rate == 0) return out;
    double step = static_cast<double>(in_rate) / static_cast<double>(out_rate);
    size_t out_frames = static_cast<size_t>(std::floor(static_cast<double>(frames) / step));
    out.reserve(out_frames * oc);
    auto sample = [&](size_t frame, size_t ch) -> double {
        if (frame >= frames) frame = frames - 1;
        return in[frame * ic + ch];
    };
    for (size_t v = 0; v < out_frames; v++) {
        double pos = static_cast<double>(v) * step;
        size_t f = static_cast<size_t>(pos);
        double frac = pos - static_cast<double>(f);
        for (size_t j = 0; j < oc; j++) {
            double x;
            auto at = [&](size_t ch) { return sample(f, ch) + (sample(f + 1, ch) - sample(f, ch)) * frac; };
            if (ic == 1) {
                x = at(0);
            } else if (oc == 1) {
                double sum = 0;
                for (size_t c = 0; c < ic; c++) sum += at(c);
                x = sum / static_cast<double>(ic);
            } else {
                x = at(std::min(j, ic - 1));
            }
            double r = std::round(x);
            if (r > 32767) r = 32767;
            if (r < -32768) r = -32768;
            out.push_back(static_cast<int16_t>(r));
        }
    }
    return out;
}

}  // namespace tavun::stream
