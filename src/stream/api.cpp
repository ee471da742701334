// The broadcast built-ins (include/tavun/fn/stream.def): the options read
// into a PublishConfig, the registry of running broadcasts and the status
// arrays.
#include "stream/api.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "device/audio.h"
#include "errors/errors.h"
#include "image_codec/codec.h"
#include "image_codec/jpeg.h"
#include "media_tools/audio.h"
#include "media_tools/colour.h"
#include "media_tools/media_tools.h"
#include "sandbox/sandbox.h"
#include "stream/publisher.h"
#include "storage/replace_file.h"
#include "stream/record.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/write_all.h"

namespace tavun::stream::api {

namespace {

using namespace publisher;

// The map owns the running publishers and lock guards it. A Publisher reached through the map may
// be used only while the lock is held, since stop_value can take it out at any moment.
struct Registry {
    std::mutex lock;
    std::map<int64_t, std::unique_ptr<Publisher>> broadcasts;
};
Registry& registry() {
    static auto* r = new Registry;  // for the process: broadcasts may outlive static destruction order
    return *r;
}
// Ids start at 1 and only count up, so the id of a stopped broadcast is not handed to a later one.
std::atomic<int64_t> next_id{1};

// A refusal of the options: a RuntimeException, which unwinds as a C++
// exception up to the entry point's boundary.
[[noreturn]] void refuse(const std::string& message) { errors::throw_error("RuntimeException", message); }

// None for a container that is not an array as well as for a nullish value, so an option set to
// null takes its default just like one left out.
std::optional<Pval> opt(Pval container, const char* key) {
    if (type_code(container) != TAVUN_T_ARRAY) return std::nullopt;
    const Pval v = value::array_block(container)->get(value::from_str(key));
    if (value::is_nullish(v)) return std::nullopt;
    return v;
}

double opt_f64(Pval container, const char* key, double otherwise) {
    auto v = opt(container, key);
    return v ? value::to_float(*v) : otherwise;
}

// None means not given; an empty string is still a value, and callers that care test for it
// themselves.
std::optional<std::string> opt_text(Pval container, const char* key) {
    auto v = opt(container, key);
    if (!v) return std::nullopt;
    return value::to_string_lossy(*v);
}

// Keys are ignored and values keep the order of the entries. Something other than an array gives
// an empty list, not a refusal.
std::vector<Pval> opt_list(Pval container, const char* key) {
    std::vector<Pval> out;
    auto v = opt(container, key);
    if (!v || type_code(*v) != TAVUN_T_ARRAY) return out;
    const TavunArray* a = value::array_block(*v);
    // Slots with an absent key hold no element and are skipped, so the list can be shorter than
    // entries.len.
    for (uint64_t i = 0; i < a->entries.len; ++i)
        if (type_code(a->entries.ptr[i].key) != TAVUN_T_ABSENT) out.push_back(a->entries.ptr[i].value);
    return out;
}

// The rectangle is a list of exactly four numbers. Any other shape counts as not given and raises
// no error.
std::optional<Rect> opt_rect(Pval container, const char* key) {
    auto v = opt(container, key);
    if (!v || type_code(*v) != TAVUN_T_ARRAY) return std::nullopt;
    const std::vector<Pval> items = opt_list(container, key);
    if (items.size() != 4) return std::nullopt;
    // The last two numbers are sizes: zero and negatives become 0, so they cannot wrap to huge
    // unsigned values.
    auto side = [](Pval p) {
        const int64_t n = value::to_int(p);
        return n < 1 ? 0u : static_cast<uint32_t>(static_cast<uint64_t>(n));
    };
    // The first two numbers are positions and may be negative. The casts through unsigned types
    // keep the low 32 bits, so -5 stays -5.
    return Rect{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value::to_int(items[0])))),
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value::to_int(items[1])))), side(items[2]),
                side(items[3])};
}

// The range is checked before the cast, because converting NaN or an out-of-range double to an
// integer is undefined in C++.
uint32_t clamp_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Leading '#' signs are optional and dropped. Text that hex_u32 cannot read gives 0 instead of
// failing the start.
uint32_t parse_background(std::string s) {
    size_t at = 0;
    while (at < s.size() && s[at] == '#') ++at;
    return media_tools::hex_u32(std::string_view(s).substr(at)).value_or(0);
}

void ask_sandbox(const std::string& path, sandbox::Access mode) {
    if (auto refused = sandbox::check_access(path, mode)) refuse(*refused);
}

// Read through the place the sandbox walked: a link swapped in after the
// check is never followed.
std::string read_whole(const std::string& path) {
    std::optional<std::string> refused;
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    // The sandbox's own text goes ahead of errno, which only describes failures of the system
    // call.
    if (refused) refuse(*refused);
    // One variable serves both failures: errno from the open is taken here, and read_whole_fd
    // overwrites it when the read fails.
    int err = fd < 0 ? errno : 0;
    std::optional<std::string> bytes;
    if (fd >= 0) bytes = storage::read_whole_fd(fd, err);
    if (!bytes) refuse(path + ": " + std::strerror(err ? err : ENOENT));
    return std::move(*bytes);
}

// Turns one entry of "layers" into a Layer, or throws. A value that is not an array, or has no
// type, ends in the unknown-layer refusal with an empty name.
Layer read_layer(Pval v) {
    auto type = opt_text(v, "type");
    const std::string t = type_code(v) == TAVUN_T_ARRAY && type ? *type : "";
    Layer layer;
    if (t == "image") {
        auto path = opt_text(v, "path");
        if (!path) refuse("LiveBroadcaster: an image layer needs a path");
        ask_sandbox(*path, sandbox::Access::Read);
        const std::string bytes = read_whole(*path);
        // Decoded now rather than while broadcasting, so an unreadable picture fails the start.
        // The pixels are then shared as const.
        auto decoded = image_codec::decode(bytes);
        if (!decoded) refuse(*path + ": " + std::string(decoded.error()));
        layer.source = ImageSource{std::make_shared<const image_codec::RgbaImage>(std::move(*decoded))};
    } else if (t == "screen") {
        ScreenSource s;
        s.region = opt_rect(v, "region");
        // Negative numbers are raised to 0 before the cast to unsigned.
        if (auto d = opt(v, "display")) s.display = static_cast<uint64_t>(std::max<int64_t>(value::to_int(*d), 0));
        layer.source = s;
    } else if (t == "camera") {
        auto c = opt(v, "camera");
        // The handle must already be an integer; a numeric string is refused, not converted.
        if (!c || type_code(*c) != TAVUN_T_INT) refuse("LiveBroadcaster: a camera layer needs a started Camera");
        layer.source = CameraSource{value::to_int(*c)};
    } else {
        refuse("LiveBroadcaster: unknown layer type \"" + t + "\"");
    }
    layer.rect = opt_rect(v, "rect");
    layer.radius = static_cast<float>(std::max(opt_f64(v, "radius", 0), 0.0));
    layer.opacity = static_cast<float>(opt_f64(v, "opacity", 1));
    // Only the exact text "cover" sets this; a missing fit or any other word leaves it false.
    layer.cover = opt_text(v, "fit") == std::optional<std::string>("cover");
    return layer;
}

AudioSource read_audio(Pval v) {
    const float volume = static_cast<float>(opt_f64(v, "volume", 1));
    auto type = opt_text(v, "type");
    const std::string t = type_code(v) == TAVUN_T_ARRAY && type ? *type : "";
    if (t == "microphone") {
        auto r = opt(v, "recorder");
        if (!r || type_code(*r) != TAVUN_T_INT)
            refuse("LiveBroadcaster: a microphone source needs a recording AudioRecorder");
        // The tap gives the recorder's channels, rate and buffer, which the source carries along.
        // No tap means the recorder is not running, and that refuses the start.
        auto tap = device::audio::tap(r->payload);
        if (!tap) refuse("LiveBroadcaster: the AudioRecorder is not recording");
        return MicrophoneSource{tap->channels, tap->rate, volume, tap->buffer};
    }
    if (t == "file") {
        auto path = opt_text(v, "path");
        if (!path) refuse("LiveBroadcaster: an audio file source needs a path");
        ask_sandbox(*path, sandbox::Access::Read);
        // The whole file is decoded here, so a broken file is reported before the broadcast
        // begins; the samples are moved, not copied, into the shared FilePcm.
        auto pcm = media_tools::decode_audio(*path);
        if (!pcm) refuse(std::string(pcm.error()));
        auto loop = opt(v, "loop");
        auto file = std::make_shared<FilePcm>();
        file->samples = std::move(pcm->samples);
        file->rate = pcm->sample_rate;
        file->channels = pcm->channels;
        // Looping is the default; only a "loop" value that is not truthy turns it off.
        return FileSource{loop ? value::is_truthy(*loop) : true, volume, std::move(file)};
    }
    refuse("LiveBroadcaster: unknown audio source \"" + t + "\"");
}

}  // namespace

// Reads and checks all options before any publisher exists. Each refusal throws, so a bad option
// leaves no broadcast behind.
PublishConfig read_config(Pval url, Pval options) {
    PublishConfig c;
    c.target = value::to_string_lossy(url);
    for (Pval l : opt_list(options, "layers")) c.layers.push_back(read_layer(l));
    for (Pval a : opt_list(options, "audio")) c.audio.push_back(read_audio(a));
    auto side = [&](const char* key, double otherwise) {
        // At least 16, then made even by clearing the lowest bit: 1281 gives 1280, and 5 gives 16.
        // The minimum is even itself, so the second step cannot go below it.
        const uint32_t n = std::max(clamp_u32(opt_f64(options, key, otherwise)), 16u);
        return n & ~1u;
    };
    c.width = side("width", 1280);
    c.height = side("height", 720);
    const double fps = opt_f64(options, "fps", 30);
    // NaN is caught first because clamp would let it through to the cast. Fractions are cut off:
    // 29.97 becomes 29, and 0.5 is raised to 1.
    c.fps = std::isnan(fps) ? 1 : static_cast<uint32_t>(std::clamp(fps, 1.0, 120.0));
    if (c.layers.empty() && c.audio.empty()) refuse("LiveBroadcaster: add a video layer or an audio source first");
    if (auto bg = opt_text(options, "background")) c.background = parse_background(*bg);
    c.bitrate = clamp_u32(opt_f64(options, "bitrate", 2500000));
    // The default is two seconds' worth of frames, 60 at 30 fps, so c.fps must be settled before
    // this line.
    c.gop = clamp_u32(opt_f64(options, "gop", 2.0 * c.fps));
    c.audio_bitrate = clamp_u32(opt_f64(options, "audio_bitrate", 128000));
    if (auto d = opt(options, "duration")) {
        const double s = value::to_float(*d);
        // Infinity is no limit; NaN and negatives end at once.
        if (!std::isinf(s) || s < 0) c.duration = std::isnan(s) || s < 0 ? 0 : s;
    }
    // An empty path counts as no recording.
    if (auto r = opt_text(options, "record"); r && !r->empty()) c.record = *r;
    // Every file the broadcast writes asks the sandbox first.
    if (auto kind = local_kind(c.target)) {
        if (*kind == "hls") {
            // The query is no part of the file name, so it is cut off before the sandbox is asked.
            const std::string path = c.target.substr(0, c.target.find('?'));
            ask_sandbox(path, sandbox::Access::Write);
            const size_t dot = path.rfind('.');
            // The temporary playlist takes the place of the extension: "out/live.m3u8" asks for
            // "out/live.m3u8.tmp". Without a dot, substr keeps the whole path and the ending is
            // added to it.
            ask_sandbox(path.substr(0, dot) + ".m3u8.tmp", sandbox::Access::Write);
        } else {
            for (const char* suffix : {"", ".part", ".mdat.tmp"}) ask_sandbox(c.target + suffix, sandbox::Access::Write);
        }
    }
    if (c.record)
        for (const char* suffix : {"", ".part", ".mdat.tmp"}) ask_sandbox(*c.record + suffix, sandbox::Access::Write);
    return c;
}

namespace {

Pval status_array(const Status& s) {
    TavunArray a = TavunArray::with_capacity(10);
    a.set(value::from_str("state"), value::from_str(s.state));
    // The key is present in every status, null while there is no error, so scripts can read it
    // without testing for it.
    a.set(value::from_str("error"), s.error ? value::from_str(*s.error) : value::null());
    a.set(value::from_str("frames"), value::integer(int64_t(s.frames)));
    a.set(value::from_str("keyframes"), value::integer(int64_t(s.keyframes)));
    a.set(value::from_str("video_bytes"), value::integer(int64_t(s.video_bytes)));
    a.set(value::from_str("audio_frames"), value::integer(int64_t(s.audio_frames)));
    a.set(value::from_str("audio_bytes"), value::integer(int64_t(s.audio_bytes)));
    // Milliseconds become fractional seconds: 1500 gives 1.5.
    a.set(value::from_str("elapsed"), value::floating(double(s.elapsed_ms) / 1000));
    a.set(value::from_str("video_encoder"), value::from_str(s.video_encoder));
    a.set(value::from_str("audio_codec"), value::from_str(s.audio_codec));
    return value::from_array(a);
}

}  // namespace

Pval start_value(Pval url, Pval options) {
    // Done before the lock is taken: reading layers opens and decodes files, and other calls
    // should not wait for that.
    PublishConfig config = read_config(url, options);
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto started = Publisher::start(std::move(config));
    // A thread that never ran would leave the broadcast "connecting" for
    // ever: the start fails, and no id is taken.
    if (!started) refuse("LiveBroadcaster: " + std::string(started.error()));
    const int64_t id = next_id.fetch_add(1);
    // The publisher is stored before the id is returned, so a script holding an id can look it up
    // at once.
    r.broadcasts.emplace(id, std::move(*started));
    return value::integer(id);
}

Pval status_value(Pval id) {
    // The status is copied out under the lock and the array is built after it is released. An id
    // that is not in the map leaves s empty and gives false.
    std::optional<Status> s;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.broadcasts.find(value::to_int(id));
        if (it != r.broadcasts.end()) s = it->second->status();
    }
    return s ? status_array(*s) : value::boolean(false);
}

Pval stop_value(Pval id) {
    std::unique_ptr<Publisher> p;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.broadcasts.find(value::to_int(id));
        if (it == r.broadcasts.end()) return value::boolean(false);
        // Moved out and erased in one locked step, so of two calls with the same id only one gets
        // the publisher and the other returns false.
        p = std::move(it->second);
        r.broadcasts.erase(it);
    }
    // Runs without the lock, so however long stopping takes, other broadcasts can still be started
    // and queried.
    const Status s = p->stop();
    // The publisher is destroyed here; s is a separate copy and remains usable for the result.
    p.reset();
    return status_array(s);
}

Pval keyframe_value(Pval id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.broadcasts.find(value::to_int(id));
    if (it == r.broadcasts.end()) return value::boolean(false);
    // Called with the lock still held, so stop_value cannot take the publisher away and destroy it
    // in the meantime.
    it->second->request_keyframe();
    return value::boolean(true);
}

// ---- recording and snapshots -------------------------------------------------------

namespace {

// The time limit: the argument's float form (absent or null 10 s), at
// least 0.5 s (NaN too); at most 10^9 s (about 31 years), so that twice
// it still fits the steady clock's nanoseconds.
receive::Duration limit_arg(Pval v) {
    double s = value::float_arg_or_ten(v);
    // Written as a negated comparison because every comparison with NaN is false: NaN and 0.2 both
    // become 0.5.
    if (!(s >= 0.5)) s = 0.5;
    s = std::min(s, 1e9);
    // Counted in milliseconds, so 0.5 s gives 500 and the default of 10 s gives 10000.
    return receive::Duration(static_cast<int64_t>(s * 1000));
}

void ask_write(const std::string& path) {
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) media_tools::throw_runtime(*refused);
}

bool ends_with(const std::string& s, std::string_view tail) {
    // The length is tested first, otherwise the unsigned subtraction would wrap for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The encoded image written to the path, or the error text.
std::optional<std::string> write_image(const std::string& path, const std::string& bytes) {
    std::optional<std::string> refused;
    // The file is created or emptied by this open, so a failed write afterwards leaves it
    // incomplete and the old contents are gone.
    const int fd = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
    if (refused) return *refused;
    if (fd < 0) return path + ": " + std::strerror(errno);
    // The error is held in err before close runs, so close cannot change what is reported.
    if (const int err = support::write_all(fd, bytes)) {
        ::close(fd);
        return path + ": " + std::strerror(err);
    }
    if (::close(fd) != 0) return path + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace

Pval record_value(Pval url, Pval path, Pval seconds, Pval limit) {
    const std::string u = value::to_string_lossy(url);
    const std::string p = value::to_string_lossy(path);
    const double length = value::float_arg_or_ten(seconds);
    const receive::Duration l = limit_arg(limit);
    // The writer's spool and its finished file beside the output itself.
    for (const char* suffix : {"", ".part", ".mdat.tmp"}) ask_write(p + suffix);
    // Runs only after the sandbox has accepted all three paths, so a refusal comes before anything
    // is received.
    const receive::Recorded r = receive::record(u, p, l, length);
    if (!r) media_tools::throw_runtime(r.error());
    media_tools::check_collector();
    TavunArray a = TavunArray::with_capacity(2);
    a.set(value::from_str("video_frames"), value::integer(static_cast<int64_t>(r->first)));
    a.set(value::from_str("audio_frames"), value::integer(static_cast<int64_t>(r->second)));
    return value::from_array(a);
}

Pval snapshot_value(Pval url, Pval path, Pval limit) {
    const std::string u = value::to_string_lossy(url);
    const std::string p = value::to_string_lossy(path);
    const receive::Duration l = limit_arg(limit);
    // Asked before the stream is opened, so a refused path does not cost the wait for a picture.
    ask_write(p);
    auto image = receive::snapshot(u, l);
    if (!image) media_tools::throw_runtime(image.error());
    // Only this copy is lower-cased, to compare the extension; the file is written under the name
    // as given.
    std::string lower = p;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "Shot.JPG" is written as JPEG with quality 90. Any other extension, or none, gives PNG.
    auto encoded = ends_with(lower, ".jpg") || ends_with(lower, ".jpeg") ? image_codec::jpeg_enc::encode_jpeg(*image, 90)
                                                                          : image_codec::encode_png(*image);
    // Encoding is finished before write_image opens the file, so a failure here leaves an existing
    // file unchanged.
    if (!encoded) media_tools::throw_runtime(encoded.error());
    if (auto failed = write_image(p, *encoded)) media_tools::throw_runtime(*failed);
    media_tools::check_collector();
    TavunArray a = TavunArray::with_capacity(2);
    // The result is a plain list, not a keyed array: width first, then height.
    a.push(value::integer(int64_t{image->width}));
    a.push(value::integer(int64_t{image->height}));
    return value::from_array(a);
}

}  // namespace tavun::stream::api
