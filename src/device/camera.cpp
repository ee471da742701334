/*
 * Runs the camera device: captures or simulates frames, hands them to the script and records,
 * photographs or scans them for barcodes. Frames of a V4L2 camera or of virtual-device mode enter
 * through `on_frame`, which keeps the latest one per camera id in a registry, then feeds the
 * recorder and the frame callback. The Camera object and the frame source share one small locked
 * state, found by id, so a capture thread never holds the Camera itself. A recording needs a
 * running camera and is an AVI file whose header is completed only when it finishes.
 */
#include "device/camera.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "device/barcode/mod.h"
#include "device/device.h"
#include "device/hub.h"
#include "device/v4l2.h"
#include "device/virtual.h"
#include "image_codec/codec.h"
#include "image_codec/jpeg.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "value/pval.h"

namespace tavun::device::camera {

// ---- AVI ------------------------------------------------------------------

namespace {

// RIFF numbers are little-endian: the lowest byte goes first, so 0x01020304 becomes 04 03 02 01 on
// a host of either byte order.
void le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// Offsets of the fields patched at the end.
constexpr uint64_t RIFF_SIZE = 4, AVIH_USEC = 32, AVIH_MAXBYTES = 36, AVIH_FRAMES = 48, AVIH_BUFFER = 60,
                   AVIH_WIDTH = 64, AVIH_HEIGHT = 68, STRH_RATE = 132, STRH_LENGTH = 140, STRH_BUFFER = 144,
                   STRH_FRAME = 156, STRF_WIDTH = 176, STRF_HEIGHT = 180, STRF_IMAGE = 192, MOVI_SIZE = 216;
// The first frame chunk starts here. `header()` must return exactly this many bytes, and the
// offsets above count into the same layout, so a field added to or removed from it shifts them
// all.
constexpr uint64_t HEADER = 224;  // up to and including "movi"

// Builds the header with zeros where a value is known only at the end; `finish` patches those
// places. The sizes written here are fixed by the layout: the first LIST spans bytes 20 to 212,
// hence 192, and the nested one bytes 96 to 212, hence 116.
std::string header() {
    std::string h;
    h += "RIFF";
    le32(h, 0);
    h += "AVI LIST";
    le32(h, 192);
    h += "hdrlavih";
    le32(h, 56);
    for (int i = 0; i < 3; ++i) le32(h, 0);  // usec per frame, max bytes, padding
    le32(h, 0x10);                           // has an index
    for (int i = 0; i < 2; ++i) le32(h, 0);  // frames, initial
    le32(h, 1);                              // streams
    for (int i = 0; i < 7; ++i) le32(h, 0);  // buffer, width, height, reserved
    h += "LIST";
    le32(h, 116);
    h += "strlstrh";
    le32(h, 56);
    h += "vidsMJPG";
    le32(h, 0);
    le16(h, 0);
    le16(h, 0);
    le32(h, 0);
    le32(h, 1);   // scale
    le32(h, 0);   // rate
    le32(h, 0);   // start
    le32(h, 0);   // length
    le32(h, 0);   // buffer
    le32(h, 0xFFFFFFFFu);
    le32(h, 0);
    for (int i = 0; i < 4; ++i) le16(h, 0);
    h += "strf";
    le32(h, 40);
    le32(h, 40);
    le32(h, 0);
    le32(h, 0);
    le16(h, 1);
    le16(h, 24);
    h += "MJPG";
    for (int i = 0; i < 5; ++i) le32(h, 0);
    h += "LIST";
    le32(h, 4);
    h += "movi";
    return h;
}

// Writes at an absolute offset without moving a file position, which lets `finish` go back to the
// header after the frames. A short write counts as a failure too.
bool write_at(int fd, uint64_t at, const std::string& bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
}
bool put32(int fd, uint64_t at, uint32_t v) {
    std::string s;
    le32(s, v);
    return write_at(fd, at, s);
}

}  // namespace

// Opens the file, truncating what was there, and writes the unfinished header at once, so an
// unwritable path fails here and not at the first frame. On a failure after the open, the writer
// going out of scope closes the descriptor.
std::variant<std::unique_ptr<AviWriter>, std::string> AviWriter::create(const std::string& path) {
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return *refused;
    auto w = std::unique_ptr<AviWriter>(new AviWriter);
    w->path_ = path;
    // Through the place the sandbox walks: a link swapped in after the
    // check is never followed.
    w->fd_ = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (w->fd_ < 0) return "cannot write " + path + ": " + std::strerror(errno);
    const std::string h = header();
    if (!write_at(w->fd_, 0, h)) return "cannot write " + path + ": " + std::strerror(errno);
    // Index offsets count from the "movi" word at byte 220, not from the start of the file.
    w->movi_at_ = HEADER - 4;
    w->size_ = h.size();
    return w;
}

AviWriter::~AviWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Appends one frame as a JPEG chunk and notes it for the index. The first error sticks: later
// calls, and `finish`, return it again without writing.
std::optional<std::string> AviWriter::add(const Frame& frame, uint8_t quality) {
    if (error_) return error_;
    // The file has one picture size, taken from the first frame; later frames do not change it.
    if (index_.empty()) width_ = frame.width, height_ = frame.height;
    auto jpeg = image_codec::jpeg_enc::encode_jpeg(frame, quality);
    if (!jpeg) return error_ = std::string(jpeg.error());
    std::string chunk = "00dc";
    le32(chunk, static_cast<uint32_t>(jpeg.value().size()));
    chunk += jpeg.value();
    // RIFF chunks start on even offsets. The pad byte is part of the file but not of the chunk's
    // stated size, which stays the JPEG length.
    if (chunk.size() % 2) chunk += '\0';
    if (!write_at(fd_, size_, chunk)) return error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    // For example, the first chunk at byte 224 gets offset 224 - 220 = 4. If its JPEG has 1001
    // bytes, the chunk takes 8 + 1001 + 1 pad = 1010 bytes, and the next one gets offset 1014.
    index_.emplace_back(static_cast<uint32_t>(size_ - movi_at_), static_cast<uint32_t>(jpeg.value().size()));
    largest_ = std::max<uint32_t>(largest_, static_cast<uint32_t>(jpeg.value().size()));
    size_ += chunk.size();
    return std::nullopt;
}

// Appends the index, patches the header and closes the file. The frame rate comes in only now
// because the caller measures it over the whole recording.
std::optional<std::string> AviWriter::finish(uint32_t fps) {
    if (error_) return error_;
    std::string idx = "idx1";
    le32(idx, static_cast<uint32_t>(16 * index_.size()));
    for (auto [offset, size] : index_) {
        idx += "00dc";
        // Key frame flag: each JPEG decodes on its own, so a player can seek to any entry.
        le32(idx, 0x10);
        le32(idx, offset);
        le32(idx, size);
    }
    // Taken before the index is appended, since the index lies outside the "movi" list. The size
    // includes the word "movi" itself.
    const uint64_t movi_size = size_ - (HEADER - 4);
    bool ok = write_at(fd_, size_, idx);
    size_ += idx.size();
    // A rate of 0 would divide by zero below.
    fps = std::max<uint32_t>(fps, 1);
    // The RIFF size leaves out the 8 bytes of its own tag and size field. With 30 frames a second
    // the frame time becomes 1000000 / 30 = 33333 microseconds. The `&&` chain stops at the first
    // failed write, which keeps that write's errno.
    ok = ok && put32(fd_, RIFF_SIZE, static_cast<uint32_t>(size_ - 8)) && put32(fd_, MOVI_SIZE, static_cast<uint32_t>(movi_size)) &&
         put32(fd_, AVIH_USEC, 1000000 / fps) && put32(fd_, AVIH_MAXBYTES, largest_ * fps) &&
         put32(fd_, AVIH_FRAMES, frames()) && put32(fd_, AVIH_BUFFER, largest_) && put32(fd_, AVIH_WIDTH, width_) &&
         put32(fd_, AVIH_HEIGHT, height_) && put32(fd_, STRH_RATE, fps) && put32(fd_, STRH_LENGTH, frames()) &&
         put32(fd_, STRH_BUFFER, largest_) && put32(fd_, STRF_WIDTH, width_) && put32(fd_, STRF_HEIGHT, height_) &&
         put32(fd_, STRF_IMAGE, width_ * height_ * 3);
    // The stream's frame rectangle has four 16-bit fields (left, top, right, bottom), so larger
    // dimensions are capped at 65535.
    std::string rect;
    le16(rect, 0);
    le16(rect, 0);
    le16(rect, static_cast<uint16_t>(std::min<uint32_t>(width_, 65535)));
    le16(rect, static_cast<uint16_t>(std::min<uint32_t>(height_, 65535)));
    ok = ok && write_at(fd_, STRH_FRAME, rect);
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    if (::close(fd_) != 0 && ok) {
        fd_ = -1;
        return "cannot write " + path_ + ": " + std::strerror(errno);
    }
    // Keeps the destructor from closing the same descriptor number again, which by then could
    // belong to another open file.
    fd_ = -1;
    if (!ok) return "cannot write " + path_ + ": " + std::strerror(err);
    return std::nullopt;
}

// ---- frames -----------------------------------------------------------------

namespace {

// What a frame source and the Camera object both touch, guarded by `lock`. The frame source may
// run on another thread, while the rest of Camera's fields stay with the thread that calls it.
struct Shared {
    std::mutex lock;
    // The last failure of a start or of the recorder, read by the `error` method.
    std::optional<std::string> error;
    std::unique_ptr<AviWriter> recorder;
    uint64_t frame_count = 0;
    std::optional<Callback> frame_callback;
    uint64_t min_interval_ms = 0;
    // Empty until a frame has been posted, so the first frame never waits for the interval.
    std::optional<std::chrono::steady_clock::time_point> last_post;
    uint32_t last_width = 0, last_height = 0;
};

// Finds a camera's data by its id. The map of shared state holds weak pointers: the Camera owns
// the state, and a frame that comes after its end finds nothing to update. This lock and a Shared
// lock are never held together here, so their order cannot deadlock.
struct Registry {
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<const Frame>> frames;
    std::map<uint64_t, std::weak_ptr<Shared>> shared;
};
// Allocated once and never destroyed, so a thread still delivering a frame at process exit does
// not meet a destroyed mutex or map.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}
// Counts the cameras that are running, real ones included. `Camera::open` adds one and
// `Camera::stop` takes it back, each along with `running_`.
std::atomic<int64_t> g_running{0};
std::atomic<const PlatformCamera*> g_platform{nullptr};
// The platform's cameras outside virtual-device mode, or null.
const PlatformCamera* platform() { return is_virtual() ? nullptr : g_platform.load(); }

}  // namespace

// Returns a shared pointer to an immutable frame, so the caller can read it without a lock while
// newer frames replace it. Null before the first frame and after the camera stops.
std::shared_ptr<const Frame> latest_frame(uint64_t id) {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().frames.find(id);
    return it == registry().frames.end() ? nullptr : it->second;
}

bool needs_ticks() { return g_running.load() != 0; }

// The entry point for new frames, on whichever thread produces them. It publishes the frame, then
// updates the counters, the recorder and the callback under the camera's own lock.
void on_frame(uint64_t id, Frame frame) {
    auto shared_frame = std::make_shared<const Frame>(std::move(frame));
    std::shared_ptr<Shared> s;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().frames[id] = shared_frame;
        // Locking the weak pointer keeps the state alive for the rest of this call even if the
        // Camera is destroyed meanwhile.
        if (auto it = registry().shared.find(id); it != registry().shared.end()) s = it->second.lock();
    }
    if (!s) return;
    std::optional<Callback> post;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        ++s->frame_count;
        s->last_width = shared_frame->width;
        s->last_height = shared_frame->height;
        // A failed write ends neither the capture nor the recording state: the message is kept for
        // the script, and stopping the recording reports it again.
        if (s->recorder)
            if (auto err = s->recorder->add(*shared_frame, 85)) s->error = *err;
        const auto now = std::chrono::steady_clock::now();
        // Frames that come sooner than the interval are left out for the callback only; they are
        // still counted and recorded. With an interval of 100 ms and frames at 0, 33, 66, 99 and
        // 132 ms, those at 0 and 132 are posted. Virtual mode posts each frame, because the steady
        // clock does not follow virtual time.
        if (s->frame_callback &&
            (!s->last_post || is_virtual() ||
             now - *s->last_post >= std::chrono::milliseconds(s->min_interval_ms))) {
            s->last_post = now;
            post = s->frame_callback;
        }
    }
    // Posted from a copy of the callback after the lock is released, so building the image does
    // not hold up the camera's other calls.
    if (post) {
        auto img = std::make_shared<Image>();
        img->width = shared_frame->width;
        img->height = shared_frame->height;
        img->pixels = shared_frame->pixels;
        post_callback(*post, {DVal(std::shared_ptr<const Image>(std::move(img)))});
    }
    request_redraw();
}

// Makes the test picture for a frame number: the same arguments give the same pixels. A simulated
// image keeps its own size, so the width, the height and the facing have no effect on it.
Frame virtual_frame(uint64_t index, uint32_t width, uint32_t height, bool front) {
    // A simulated "camera" value that names an image makes every frame a
    // copy of that image (read as any image read is: through the sandbox).
    if (std::optional<DVal> named = sim("camera"))
        if (std::optional<std::string> path = named->str())
            if (!sandbox::check_access(*path, sandbox::Access::Read))
                if (auto loaded = image_codec::load_cached(*path)) return *loaded.value();
    Frame f;
    f.width = std::max<uint32_t>(width, 1);
    f.height = std::max<uint32_t>(height, 1);
    f.pixels.resize(size_t{f.width} * f.height);
    const uint32_t red = front ? 200 : 90;
    // The white bar moves 8 pixels a frame and starts again at the left edge: at a width of 320,
    // frame 39 has it at 312 and frame 40 at 0. Near the right edge it is cut off, not wrapped.
    const uint64_t bar = index * 8 % f.width;
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
            uint32_t& p = f.pixels[size_t{y} * f.width + x];
            // Elsewhere green grows downwards and blue to the right, over a red level that tells
            // the front camera from the others.
            if (x >= bar && x < bar + 12) p = 0xFFFFFFFFu;
            else p = 0xFF000000u | red << 16 | (y * 255 / f.height) << 8 | (x * 255 / f.width);
        }
    return f;
}

// ---- barcodes ---------------------------------------------------------------

void report_codes(const Frame& frame, const Callback& callback, std::string& last_key) {
    // The key joins format and text of each code in the order found. The same codes in the next
    // scan give the same key and are not posted again, while one code more, fewer or in another
    // order is a change.
    const std::vector<barcode::Code> codes = barcode::scan_image(frame);
    std::string key;
    for (const barcode::Code& c : codes) {
        if (!key.empty()) key += '|';
        key += std::string(c.format) + ":" + c.text;
    }
    if (!codes.empty() && key != last_key) {
        DList list;
        for (const barcode::Code& c : codes) list.push_back(c.to_dval());
        post_callback(callback, {DVal(std::move(list))});
    }
    // Also when nothing was found: a code that leaves the picture and comes
    // back is reported again.
    last_key = std::move(key);
}

ScanWorker::ScanWorker(uint64_t camera_id, Callback callback) : callback_(std::move(callback)) {
    // The thread borrows the callback from this object, so that its copies
    // (and the pin the last one releases) stay on the owning thread.
    thread_ = std::thread([this, camera_id] {
        std::string last_key;
        // Holding the last scanned frame keeps its address from being reused, so comparing
        // pointers is enough to tell a new frame from one already scanned.
        std::shared_ptr<const Frame> scanned;
        while (!stop_.load(std::memory_order_acquire)) {
            std::shared_ptr<const Frame> frame = latest_frame(camera_id);
            if (frame && frame != scanned) {
                report_codes(*frame, callback_, last_key);
                scanned = std::move(frame);
            }
            // Sleep 200 ms in short steps, so that stopping is prompt.
            for (int i = 0; i < 20 && !stop_.load(std::memory_order_acquire); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

// Waits for the thread, which still reads `callback_` and `stop_`. The wait lasts at most one scan
// in progress plus one short sleep.
ScanWorker::~ScanWorker() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

// ---- the camera object ------------------------------------------------------

namespace {

// Only the last path component is searched, so a dot in a directory name is not taken for an
// extension: "a.b/clip" gives an empty text and "a.b/Clip.AVI" gives "avi".
std::string lower_ext(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    std::string e = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

Pval image_of(const Frame& f) {
    Image img{f.width, f.height, f.pixels};
    return image_pval(img);
}

// The script's camera object. Frames reach it only through the registry and `shared_`; the capture
// source and the scan thread are given its id, not a pointer to it.
class Camera final : public DevObj {
public:
    Camera(uint64_t id, std::string facing, std::optional<std::string> device, bool sized, uint32_t w, uint32_t h,
           uint32_t fps)
        : id_(id), facing_(std::move(facing)), device_(std::move(device)), sized_(sized), width_(w), height_(h), fps_(fps) {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().shared[id_] = shared_;
    }
    ~Camera() override {
        // Ends the capture, the scan thread and an open recording before the id leaves the
        // registry.
        stop();
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().shared.erase(id_);
    }
    std::string_view class_name() const override { return "Camera"; }

    // Method names arrive in lower case. The order of the branches matters: those that read
    // `shared_` run under its lock, and those that may take the lock themselves come before or
    // after that stretch.
    Answer call(uint64_t id, std::string_view m, Args args) override {
        const Pval self = handle_value(id);
        if (m == "open" || m == "start") return start(self, args);
        if (m == "stop" || m == "close") {
            stop();
            return Answer::of(self);
        }
        if (m == "isrunning" || m == "isopen") return Answer::of(value::boolean(running_));
        if (m == "frame" || m == "snapshot" || m == "currentframe") {
            auto f = latest_frame(id_);
            return Answer::of(f ? image_of(*f) : value::null());
        }
        std::unique_lock<std::mutex> guard(shared_->lock);
        if (m == "framecount") return Answer::of(value::integer(static_cast<int64_t>(shared_->frame_count)));
        if (m == "width") return Answer::of(value::integer(shared_->last_width));
        if (m == "height") return Answer::of(value::integer(shared_->last_height));
        if (m == "error" || m == "geterror") return Answer::of(shared_->error ? DVal(*shared_->error).to_pval() : value::null());
        if (m == "isrecording") return Answer::of(value::boolean(record_path_.has_value()));
        if (m == "onframe") {
            shared_->frame_callback = cb_arg(args, 0);
            // A negative interval counts as 0, which lets each frame through.
            shared_->min_interval_ms = static_cast<uint64_t>(std::max<int64_t>(i_arg(args, 1, 0), 0));
            return Answer::of(self);
        }
        // The methods below lock `shared_` again on their own, and a std::mutex locked twice by
        // one thread would deadlock.
        guard.unlock();
        if (m == "facing") return Answer::of(DVal(facing_).to_pval());
        if (m == "startrecording" || m == "record") return start_recording(self, args);
        if (m == "stoprecording") {
            auto r = stop_recording();
            if (auto* err = std::get_if<std::string>(&r)) return Answer::fail(*err);
            auto [path, seconds] = std::get<std::pair<std::string, double>>(r);
            post_opt(cb_arg(args, 0), {DVal(path), DVal(seconds)});
            return Answer::of(DVal(path).to_pval());
        }
        if (m == "takephoto" || m == "capture") return photo(args);
        if (m == "onbarcode" || m == "scanbarcodes") {
            on_barcode_ = cb_arg(args, 0);
            // Forgets the codes already seen, so a new callback also hears of a code that is in
            // the picture right now.
            scan_key_.clear();
            // A real camera is scanned on a worker thread; in virtual mode `advance` scans
            // instead, in step with the virtual clock. The old worker is joined before a new one
            // starts, so two never scan for the same camera.
            if (!is_virtual()) {
                scanner_.reset();
                if (on_barcode_) {
                    try {
                        scanner_ = std::make_unique<ScanWorker>(id_, *on_barcode_);
                    } catch (const std::system_error&) {
                        return Answer::fail("Camera::onBarcode(): cannot start the scan thread");
                    }
                }
            }
            return Answer::of(self);
        }
        return Answer::declined();
    }

    // Produces the frames due up to `now` on the virtual clock; real cameras deliver their own.
    void advance(uint64_t, uint64_t now) override {
        if (!running_ || !is_virtual()) return;
        // Virtual frames come at most 15 times a second. At the default rate of 30 the step is
        // 1000 / 15 = 66 ms. `construct` keeps `fps_` at 1 or more, so the division is defined.
        const uint64_t step = 1000 / std::min<uint32_t>(fps_, 15);
        // Catches up frame by frame and carries the rest over: a jump of 200 ms with a step of 66
        // makes three frames and leaves 2 ms for the next call. The number of frames thus does not
        // depend on how the clock is advanced.
        while (now >= last_frame_ms_ + step) {
            last_frame_ms_ += step;
            emit_virtual();
        }
        // Barcodes of the latest frame, at most every 200 ms of virtual time.
        if (on_barcode_ && (!last_scan_ms_ || now >= *last_scan_ms_ + 200))
            if (std::shared_ptr<const Frame> f = latest_frame(id_)) {
                last_scan_ms_ = now;
                report_codes(*f, *on_barcode_, scan_key_);
            }
    }

private:
    void emit_virtual() {
        uint64_t index;
        {
            // Released before `on_frame`, which takes the same lock to count the frame.
            std::lock_guard<std::mutex> guard(shared_->lock);
            index = shared_->frame_count;
        }
        on_frame(id_, virtual_frame(index, sized_ ? width_ : 320, sized_ ? height_ : 240, facing_ == "front"));
    }

    // The object on success; a failure goes to the callback when there is
    // one (and the object is returned), else it is the call's error.
    Answer start(Pval self, Args args) {
        std::optional<Callback> cb = cb_arg(args, 0);
        // Starting a running camera succeeds again without opening anything.
        std::optional<std::string> error = running_ ? std::nullopt : open();
        if (error) {
            {
                std::lock_guard<std::mutex> guard(shared_->lock);
                shared_->error = *error;
            }
            if (!cb) return Answer::fail(*error);
            post_opt(cb, {DVal(false), DVal(*error)});
            return Answer::of(self);
        }
        post_opt(cb, {DVal(true), DVal()});
        return Answer::of(self);
    }

    // Picks a source and starts it: virtual frames, the platform's cameras or V4L2. Returns the
    // message on failure; `running_` and the count of running cameras change only once a source
    // has started.
    std::optional<std::string> open() {
        if (auto denied = require("camera")) return denied;
        if (is_virtual()) {
            last_frame_ms_ = vnow();
            push_log("camera: start " + facing_);
            running_ = true;
            ++g_running;
            // Makes the first frame at once, so a snapshot or a photo works right after the start
            // without any tick.
            emit_virtual();
            return std::nullopt;
        }
        if (const PlatformCamera* p = platform()) {
            std::vector<PlatformCameraInfo> cams = p->list();
            const PlatformCameraInfo* chosen = nullptr;
            auto lower = [](std::string t) {
                for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return t;
            };
            // A device text matches an exact id or a part of the name, in either case, and the
            // first match wins. Without one the facing decides, then the first camera. A device
            // text that matches nothing is an error and does not fall back to another camera.
            for (const PlatformCameraInfo& d : cams)
                if (!chosen && device_ && (d.id == *device_ || lower(d.name).find(lower(*device_)) != std::string::npos))
                    chosen = &d;
            for (const PlatformCameraInfo& d : cams)
                if (!chosen && !device_ && d.facing == facing_) chosen = &d;
            if (!chosen && !device_ && !cams.empty()) chosen = &cams.front();
            if (!chosen) return std::string("no camera found");
            auto started = p->start(id_, chosen->id, sized_, width_, height_);
            if (auto* err = std::get_if<std::string>(&started)) return *err;
            platform_capture_ = std::move(std::get<0>(started));
            running_ = true;
            ++g_running;
            return std::nullopt;
        }
        std::vector<v4l2::Device> cams = v4l2::list();
        if (cams.empty()) return std::string("no camera found");
        const v4l2::Device* chosen = nullptr;
        auto lower = [](std::string t) {
            for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        // Without a device text the first camera (every camera here faces
        // "external", so a facing picks none of them over the others).
        if (!device_) chosen = &cams.front();
        for (const v4l2::Device& d : cams)
            if (!chosen && (d.path == *device_ || lower(d.name).find(lower(*device_)) != std::string::npos)) chosen = &d;
        if (!chosen) return std::string("no camera found");
        // The frame handler captures the id by value and not `this`, so the capture thread does
        // not depend on the Camera object.
        auto started = v4l2::Capture::start(chosen->path, sized_ ? width_ : 640, sized_ ? height_ : 480, fps_,
                                            [id = id_](camera::Frame f) { on_frame(id, std::move(f)); });
        if (auto* err = std::get_if<std::string>(&started)) return *err;
        capture_.reset();
        capture_ = std::move(std::get<0>(started));
        running_ = true;
        ++g_running;
        return std::nullopt;
    }

    // Does nothing on a camera that is already stopped, apart from ending the scan thread, which
    // can exist without a running capture.
    void stop() {
        scanner_.reset();
        if (!running_) return;
        capture_.reset();  // no frame arrives after this
        platform_capture_.reset();
        // Comes after the capture has ended, so the file is complete when its index is written.
        // The result is dropped here: only an explicit stop of the recording reports path, length
        // or error.
        if (record_path_) (void)stop_recording();
        running_ = false;
        --g_running;
        if (is_virtual()) push_log("camera: stop");
        std::lock_guard<std::mutex> guard(registry().lock);
        // After this the camera has no current frame: a snapshot gives null and a photo fails
        // until the next start.
        registry().frames.erase(id_);
    }

    // The checks come before the file is created, because creating it truncates whatever the path
    // held.
    Answer start_recording(Pval self, Args args) {
        const std::string path = s_arg(args, 0, "video.mp4");
        if (!running_) return Answer::fail("Camera::startRecording(): call start() first");
        if (record_path_) return Answer::fail("Camera is already recording");
        // Every recording is a Motion-JPEG AVI, whatever the extension:
        // virtual mode also takes a ".mp4" path, a real camera only ".avi"
        // (there is no H.264 encoder here).
        const std::string ext = lower_ext(path);
        const bool virt = is_virtual();
        if (virt && ext != "avi" && ext != "mp4")
            return Answer::fail("startRecording: unsupported format ." + ext + " (use .mp4)");
        if (!virt && ext != "avi")
            return Answer::fail("startRecording: ." + ext +
                                " is not available on Linux (no H.264 encoder): record .avi (Motion JPEG)");
        auto made = AviWriter::create(path);
        if (auto* err = std::get_if<std::string>(&made)) return Answer::fail(*err);
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            // From here on `on_frame` adds each new frame to the file.
            shared_->recorder = std::move(std::get<0>(made));
        }
        record_path_ = path;
        record_start_ = std::chrono::steady_clock::now();
        record_start_virtual_ = vnow();
        if (virt) push_log("camera: record " + path);
        return Answer::of(self);
    }

    // Finishes the file and returns its path and length in seconds. The recording counts as over
    // even when finishing fails, so a new one can start.
    std::variant<std::pair<std::string, double>, std::string> stop_recording() {
        if (!record_path_) return std::string("Camera is not recording");
        const std::string path = std::move(*record_path_);
        record_path_.reset();
        std::unique_ptr<AviWriter> writer;
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            // Once the writer is taken out under the lock, `on_frame` no longer sees it, and the
            // slow finishing can run without the lock.
            writer = std::move(shared_->recorder);
        }
        const double seconds = is_virtual()
                                   ? static_cast<double>(vnow() - record_start_virtual_) / 1000
                                   : std::chrono::duration<double>(std::chrono::steady_clock::now() - record_start_).count();
        // The rate is what was really captured, not what was asked for: 45 frames in 3 seconds
        // give 15. A recording of no length keeps 15, and one without frames gets the lowest rate,
        // 1.
        uint32_t fps = 15;
        if (seconds > 0)
            fps = static_cast<uint32_t>(std::clamp(std::round(writer->frames() / seconds), 1.0, 4294967295.0));
        const uint32_t count = writer->frames();
        if (auto err = writer->finish(fps)) return *err;
        push_log("camera: stop recording (" + std::to_string(count) + " frames)");
        // The length is rounded to milliseconds: 2.34567 becomes 2.346.
        return std::pair<std::string, double>{path, std::round(seconds * 1000) / 1000};
    }

    // Encodes the latest frame and writes it. Encoding comes first, so a frame that cannot be
    // encoded leaves an existing file untouched. Failures are the call's error; the callback hears
    // only of success.
    Answer photo(Args args) {
        const std::string path = s_arg(args, 0, "photo.jpg");
        auto f = latest_frame(id_);
        if (!f) return Answer::fail("takePhoto(): the camera has no frame yet (call start() first)");
        // The attempt is logged before the extension picks an encoder.
        if (is_virtual()) push_log("camera: photo " + path);
        const std::string ext = lower_ext(path);
        if (ext != "jpg" && ext != "jpeg" && ext != "png")
            return Answer::fail("takePhoto: unsupported format ." + ext + " (use .jpg or .png)");
        auto bytes = ext == "png" ? image_codec::encode_png(*f) : image_codec::jpeg_enc::encode_jpeg(*f, 90);
        if (!bytes) return Answer::fail(std::string(bytes.error()));
        if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return Answer::fail(*refused);
        if (const int err = storage::write_in_place(path, bytes.value()))
            return Answer::fail("cannot write " + path + ": " + std::strerror(err));
        post_opt(cb_arg(args, 1), {DVal(path)});
        return Answer::of(DVal(path).to_pval());
    }

    uint64_t id_;
    std::string facing_;
    std::optional<std::string> device_;
    bool sized_;
    uint32_t width_, height_, fps_;
    bool running_ = false;
    uint64_t last_frame_ms_ = 0;
    std::optional<std::string> record_path_;
    std::chrono::steady_clock::time_point record_start_;
    uint64_t record_start_virtual_ = 0;
    std::optional<Callback> on_barcode_;
    std::string scan_key_;
    std::optional<uint64_t> last_scan_ms_;
    std::unique_ptr<ScanWorker> scanner_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<v4l2::Capture> capture_;
    std::shared_ptr<void> platform_capture_;
};

// Lists the cameras as id, name and facing. For V4L2 the id is the device path, which the `device`
// option accepts.
DList camera_list() {
    if (const PlatformCamera* p = platform()) {
        DList out;
        for (const PlatformCameraInfo& d : p->list())
            out.push_back(DVal::map({{"id", DVal(d.id)}, {"name", DVal(d.name)}, {"facing", DVal(d.facing)}}));
        return out;
    }
    if (!is_virtual()) {
        DList out;
        for (const v4l2::Device& d : v4l2::list())
            out.push_back(DVal::map({{"id", DVal(d.path)}, {"name", DVal(d.name)}, {"facing", DVal("external")}}));
        return out;
    }
    return {DVal::map({{"id", DVal("virtual-back")}, {"name", DVal("Virtual Camera (back)")}, {"facing", DVal("back")}}),
            DVal::map({{"id", DVal("virtual-front")}, {"name", DVal("Virtual Camera (front)")}, {"facing", DVal("front")}})};
}

// Converts without undefined behaviour: NaN and negative numbers become 0, and values past the
// range, such as 1e10, become the largest uint32_t.
uint32_t to_u32(double d) {
    if (std::isnan(d) || d <= 0) return 0;
    return d >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(d);
}

}  // namespace

// Stores the pointer and not a copy, so the table must stay valid while it is set. Null leaves
// real cameras to V4L2.
void set_platform(const PlatformCamera* p) { g_platform.store(p); }

namespace {
// Outside virtual mode a machine without the camera capability has none to
// list.
Answer available(std::string_view, Args) {
    if (!is_virtual() && !capability("camera")) return Answer::of(value::boolean(false));
    return Answer::of(value::boolean(!camera_list().empty()));
}
Answer list_cameras(std::string_view, Args) { return Answer::of(DVal(camera_list()).to_pval()); }
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"isavailable", available},
    {"list", list_cameras},
    {"devices", list_cameras},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

// Reads the options and registers a new, still stopped camera.
Answer construct(Args args) {
    const Opts o = opts_arg(args, 0);
    bool sized = false;
    uint32_t w = 0, h = 0;
    if (std::optional<double> width = o.f("width")) {
        // A width alone implies a 4:3 picture, so 640 gives a height of 480. A height counts only
        // together with a width; without one the source's default size applies.
        sized = true;
        w = to_u32(*width);
        std::optional<double> height = o.f("height");
        h = height ? to_u32(*height) : to_u32(static_cast<double>(w) * 3 / 4);
    }
    std::optional<std::string> device = o.s("device");
    if (!device) device = o.s("id");
    std::optional<double> fps = o.f("fps");
    // NaN is replaced before the clamp, which would pass it on to an undefined cast. Fractions are
    // cut: 29.97 becomes 29, 0.5 becomes 1 and 120 becomes 60.
    const uint32_t rate = fps ? static_cast<uint32_t>(std::clamp(std::isnan(*fps) ? 0.0 : std::trunc(*fps), 1.0, 60.0)) : 30;
    // The id is drawn before the object exists because the Camera's constructor registers its
    // shared state under it.
    const uint64_t id = next_obj_id();
    return Answer::of(insert_obj(id, std::make_shared<Camera>(id, o.s_or("facing", "back"), std::move(device), sized, w, h, rate)));
}

// Tells whether the machine has a real camera. In virtual mode `platform()` is null, so the answer
// then comes from V4L2 and not from the simulated cameras.
bool present() {
    if (const PlatformCamera* p = platform()) return !p->list().empty();
    return !v4l2::list().empty();
}

}  // namespace tavun::device::camera
