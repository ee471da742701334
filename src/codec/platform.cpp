// The platform decoders' entry: system frameworks opened by name at run time
// (never linked), kept per name for the process. Where they exist the
// decoders are stream/apple's sessions; on systems without them, FFmpeg's
// decoders (stream/ffmpeg.h), or where those are missing too their
// unavailable texts. The platform's backends, once
// selected, route the opening through the bridge's loader. The conversions the decoders'
// callbacks use are in pixels.cpp.
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>

#include "codec/codec.h"
#include "stream/apple.h"
#include "stream/ffmpeg.h"

namespace tavun::codec {

namespace {

std::atomic<FrameworkOpener> g_opener{nullptr};

}  // namespace

void set_framework_opener(FrameworkOpener opener) { g_opener.store(opener); }

void* platform_framework(const std::string& name) {
    if (FrameworkOpener opener = g_opener.load()) return opener(name.c_str());
    static std::mutex lock;
    static std::map<std::string, void*> opened;
    std::lock_guard<std::mutex> hold(lock);
    auto found = opened.find(name);
    if (found != opened.end()) return found->second;
    const std::string path = "/System/Library/Frameworks/" + name + ".framework/" + name;
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    opened.emplace(name, handle);
    return handle;
}

support::TextResult<std::unique_ptr<VideoDecoder>> h264_decoder(const std::vector<uint8_t>& sps,
                                                               const std::vector<uint8_t>& pps, DecodeUse use) {
    if (sps.empty() || pps.empty()) return support::fail("H.264 decoder: the stream has no SPS / PPS");
    for (const char* name : {"CoreFoundation", "CoreVideo", "CoreMedia", "VideoToolbox"})
        if (!platform_framework(name)) return stream::ffmpeg::h264_decoder(sps, pps, use);
    return stream::apple::h264_decoder(sps, pps);
}

support::TextResult<std::unique_ptr<AudioDecoder>> aac_decoder(const std::vector<uint8_t>& asc) {
    if (!platform_framework("AudioToolbox")) return stream::ffmpeg::aac_decoder(asc);
    return stream::apple::aac_decoder(asc);
}

}  // namespace tavun::codec
