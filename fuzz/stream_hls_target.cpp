// The HLS output's target options over arbitrary queries: a target either
// opens with a finite segment length within bounds and a window, or fails
// with one of the option texts.
#include <cmath>
#include <cstdint>
#include <string>

#include "common.h"
#include "stream/files.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string query(reinterpret_cast<const char*>(data), size);
    auto sink = stream::files::HlsSink::open("/tmp/fuzz_stream_hls/out.m3u8?" + query);
    if (sink) {
        const double t = (*sink)->target_duration();
        fuzz::check(std::isfinite(t) && t >= 0.5);
        fuzz::check((*sink)->playlist_path() == "/tmp/fuzz_stream_hls/out.m3u8");
    } else {
        const std::string& e = sink.error();
        fuzz::check(e == "HLS: bad segment duration" || e == "HLS: bad window" || e.rfind("HLS: unknown option ", 0) == 0);
    }
    return 0;
}
