// stream/publisher: one running broadcast. `Publisher::start` runs the
// thread "tavun-publisher" (`run`): it checks the target, makes the encoders
// and the output (`open_sink`), composes the video layers on a composing
// thread at the frame rate, mixes the audio sources into 48 kHz stereo,
// hands every packet to the output and keeps the `Status` the built-ins
// read. It never raises: a failure ends the broadcast in state "error".
// Also here: the target tests (`local_kind`, `check_target`), the sink
// selection, and the composition of one canvas (`compose`).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "image_codec/image.h"
#include "stream/sink.h"
#include "support/result.h"

namespace tavun::device::audio {
struct Shared;
}

namespace tavun::stream::publisher {

using SharedImage = std::shared_ptr<const image_codec::RgbaImage>;

struct Rect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

struct ScreenSource {
    std::optional<uint64_t> display;
    std::optional<Rect> region;
};
struct CameraSource {
    int64_t camera = 0;
};
struct ImageSource {
    SharedImage image;
};

struct Layer {
    std::variant<ScreenSource, CameraSource, ImageSource> source;
    std::optional<Rect> rect;
    float radius = 0;
    float opacity = 1;
    bool cover = false;
};

struct MicrophoneSource {
    uint16_t channels = 1;
    uint32_t rate = 0;
    float volume = 1;
    std::shared_ptr<device::audio::Shared> buffer;
};
struct FilePcm {
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    uint16_t channels = 0;
};
struct FileSource {
    bool loop = true;
    float volume = 1;
    std::shared_ptr<const FilePcm> pcm;
};
using AudioSource = std::variant<MicrophoneSource, FileSource>;

struct PublishConfig {
    std::string target;
    std::vector<Layer> layers;
    std::vector<AudioSource> audio;
    std::optional<std::string> record;
    std::optional<double> duration;  // seconds
    uint32_t width = 1280, height = 720, fps = 30;
    uint32_t bitrate = 2500000, gop = 60, audio_bitrate = 128000;
    uint32_t background = 0;
};

struct Status {
    std::string state = "connecting";
    std::string video_encoder, audio_codec;
    std::optional<std::string> error;
    uint64_t frames = 0, keyframes = 0, video_bytes = 0, audio_frames = 0, audio_bytes = 0, elapsed_ms = 0;
};

// What the thread shares with the script side.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> keyframe{false};
    std::mutex lock;
    Status status;
};

class Publisher {
public:
    // The thread is started here; a thread the system refuses is the error
    // "the publisher thread could not start ({reason})".
    static support::TextResult<std::unique_ptr<Publisher>> start(PublishConfig config);
    ~Publisher();
    Status status();
    Status stop();
    void request_keyframe() { shared_->keyframe.store(true); }

private:
    Publisher() = default;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The body of the publisher thread.
void run(PublishConfig config, std::shared_ptr<Shared> shared);

// "hls", "mp4" or nothing.
std::optional<std::string> local_kind(const std::string& target);
std::optional<std::string> check_target(const std::string& target);
support::TextResult<std::unique_ptr<Sink>> open_sink(const std::string& target, uint8_t audio_codec, bool video);

// The segment length of an HLS target's query (2 when absent or bad).
double hls_segment_seconds(const std::string& target);

// The fitting cache entry of one layer.
struct Fitted {
    const image_codec::RgbaImage* source = nullptr;
    SharedImage keep;  // keeps the identity valid
    uint32_t box_w = 0, box_h = 0;
    std::shared_ptr<const image_codec::RgbaImage> picture;
    int32_t dx = 0, dy = 0;
};

// Fits the picture into the box (inside or, with cover, cropped to fill).
Fitted fit(const SharedImage& picture, uint32_t box_w, uint32_t box_h, bool cover);
// Draws a fitted picture at (x, y) with corner radius and opacity.
void draw(image_codec::RgbaImage& canvas, const image_codec::RgbaImage& picture, int64_t x, int64_t y, float radius,
          float opacity);
// One canvas of the layers, as the composing thread makes it; `acquire`
// gives a layer's picture (nothing skips the layer).
image_codec::RgbaImage compose(const PublishConfig& config, std::vector<Fitted>& cache,
                               SharedImage (*acquire)(const Layer&));
// The pictures of the real sources: screens, cameras and images.
SharedImage acquire_picture(const Layer& layer);

// Output frames [first, first + need) of the file's audio as 48 kHz stereo,
// read at the source's own rate from a position kept in 1/48000 source
// frames, so consecutive steps join without a gap or a repeat. Advances the
// position; past the end it loops or falls silent.
std::vector<int16_t> take_file(const FileSource& file, uint64_t& position, uint64_t need);

// Test seam: whether the next thread start is refused.
extern std::atomic<bool> refuse_next_thread;

}  // namespace tavun::stream::publisher
