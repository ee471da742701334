// media_tools render: a timeline export in three calls. `media_render_open`
// reads the description (timeline.h), opens every layer (text rasterised,
// images and videos as clip sources), mixes the whole audio track, starts
// the output chosen by the path's extension and registers the `Renderer`
// under a handle of the calling thread; `media_render_step` composes and
// writes frames in batches; `media_render_finish` completes the file or
// abandons it.
//
// Outputs: ".mp4", ".m4v", ".mov" (H.264, AAC when there is audio), ".m4a"
// and ".aac" (AAC only), ".avi" (MJPEG with 16-bit PCM), ".wav" (the mix). Every file
// is written beside the output as "{path}.part" (MP4 beside it a spool
// "{path}.mdat.tmp") and renamed over the output only when it is complete,
// and the audio is mixed before anything is created: a failed or abandoned
// export leaves an existing output as it was. ".aac" writes the same MP4
// container as ".m4a".
//
// Limits, each refused with a "Timeline export: " text: a canvas side above
// MAX_CANVAS_SIDE for an output with pictures (".mp4", ".avi"), a timeline with audio lasting above MAX_DURATION (its
// audio is mixed whole, in memory), and AVI and WAV files that
// would pass the 4 GiB their 32-bit sizes describe.
//
// The registry is per thread: a handle is known only on the thread that
// opened it, numbered 1, 2, ... in the order of successful opens.
//
// A step of two or more pictured frames overlaps its work: each video
// layer decodes a few frames ahead on a thread of its own
// (`ClipSource::read_ahead`), the calling thread composes, and one output
// thread per render converts, encodes and writes the composed frames in
// order, at most `PIPELINE_FRAMES` of them waiting (an encoder that takes
// NV12 gets each picture converted on the calling thread, so that the
// output thread only encodes and writes). The encoders and the
// writers are called with the same pictures in the same order as without
// the overlap (`Renderer::overlap` false), so the file is the same bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media_tools/compose.h"
#include "media_tools/timeline.h"
#include "media_tools/timeline_avi.h"
#include "mp4/mp4.h"
#include "stream/stream.h"
#include "support/result.h"
#include "tavun.h"

namespace tavun::media_tools {

// H.264 levels end at 8192 a side; a canvas is one picture in memory.
inline constexpr uint32_t MAX_CANVAS_SIDE = 8192;
// A day of audio; longer exports with audio are split by the script.
inline constexpr double MAX_DURATION = 86400;

struct Mp4Output {
    std::optional<mp4::Mp4Muxer> muxer;
    std::unique_ptr<stream::VideoEncoder> video_encoder;
    std::unique_ptr<stream::AudioEncoder> audio_encoder;
    uint64_t audio_frames = 0;
};
struct WavOutput {
    std::string path;
};
using RenderOutput = std::variant<Mp4Output, AviWriter, WavOutput>;

// Composed frames waiting for the output thread, and video frames decoded
// ahead of a layer.
inline constexpr size_t PIPELINE_FRAMES = 2;
inline constexpr size_t READ_AHEAD_FRAMES = 3;

struct FramePipeline;

struct Renderer {
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    RenderOutput output;
    std::vector<VClip> clips;
    std::vector<int16_t> pcm;  // interleaved stereo at sample_rate
    double fps = 30;
    uint64_t total_frames = 0, next_frame = 0;
    uint32_t width = 2, height = 2, background = 0xFF000000, sample_rate = 44100;
    // Steps overlap composition with the output (above); false runs every
    // frame's work one after the other on the calling thread.
    bool overlap = true;

    static support::TextResult<std::unique_ptr<Renderer>> open(const std::string& path, TimelineSpec spec);
    // Frames next_frame up to min(next_frame + n, total_frames); the new
    // next_frame, or the first failure (frames before it stay written).
    support::TextResult<uint64_t> step(uint64_t n);
    // Completes the output file.
    Status finish();

    // The output of frame f: its picture (when the output takes pictures)
    // encoded and written, then its slice of the audio.
    // `nv12`: the picture already converted for the encoder's `encode_nv12`.
    Status write_frame(uint64_t f, const image_codec::RgbaImage& canvas, bool picture,
                       const std::vector<uint8_t>* nv12 = nullptr);

private:
    support::TextResult<uint64_t> step_overlapped(uint64_t end);
    // Last, so that its thread ends before the output it writes goes.
    std::unique_ptr<FramePipeline> pipeline_;
};

// The bytes of a WAV file of 16-bit stereo samples, or the 4 GiB refusal
// (`limit` is the largest file allowed; tests lower it).
support::TextResult<std::string> wav_file(const std::vector<int16_t>& pcm, uint32_t rate,
                                          uint64_t limit = RIFF_LIMIT);

// The output kind's extension of a path: the lower-cased text after the
// last dot of the final component, empty without one.
std::string output_extension(const std::string& path);

// The built-ins (include/tavun/fn/media_tools.def).
Pval render_open_value(Pval output, Pval options);
Pval render_step_value(Pval handle, Pval count);
Pval render_finish_value(Pval handle, Pval cancel);

// Open renders on this thread (tests).
size_t open_render_count();

}  // namespace tavun::media_tools
