/*
 * Finds cameras by probing device nodes and streams frames from a chosen one. Starting a capture
 * settles a pixel format, maps and queues the driver's buffers, turns streaming on and then starts
 * a worker thread, which dequeues a frame, converts it, hands it to the sink and queues the buffer
 * again. The capture's state is shared with that thread, so the destructor stops and joins it
 * before releasing the descriptor and the mappings the loop uses.
 */
#include "device/v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "codec/codec.h"
#include "image_codec/jpeg.h"

namespace tavun::device::v4l2 {

namespace {

// Repeats an ioctl that a signal interrupted; any other failure comes back with errno still set
// for the caller.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do rc = ::ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
}


}  // namespace

std::vector<Device> list() {
    std::vector<Device> out;
    for (int n = 0; n < 64; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // With V4L2_CAP_DEVICE_CAPS set, capabilities covers the whole physical device while
            // device_caps covers this node alone, so a camera's metadata node is not taken for a
            // capture node.
            const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                out.push_back({path, std::string(reinterpret_cast<const char*>(cap.card),
                                                 strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card))});
        }
        ::close(fd);
    }
    return out;
}

// Only EACCES and EPERM count as a refusal; a missing or busy node is passed over.
bool refused() {
    for (int n = 0; n < 64; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        else if (errno == EACCES || errno == EPERM) return true;
    }
    return false;
}

image_codec::RgbaImage yuyv_to_rgba(const uint8_t* d, size_t size, uint32_t w, uint32_t h) {
    return codec::yuyv_to_rgba(w, h, d, size, codec::YuvColour{codec::YuvMatrix::Bt601, false});
}

struct Capture::State {
    int fd = -1;
    std::vector<std::pair<void*, size_t>> buffers;
    std::atomic<bool> stop{false};
    std::thread thread;
    bool streaming = false;
};

std::variant<std::unique_ptr<Capture>, std::string> Capture::start(const std::string& path, uint32_t width,
                                                                    uint32_t height, uint32_t fps, Sink sink) {
    auto c = std::unique_ptr<Capture>(new Capture);
    c->s_ = std::make_unique<State>();
    State& s = *c->s_;
    s.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // From here on an early return destroys c, and the destructor undoes just the steps already
    // taken: it closes the descriptor, unmaps the recorded buffers and skips the join and
    // STREAMOFF if they do not apply.
    if (s.fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // A driver may accept the call and still substitute another format, so the returned
    // pixelformat is checked as well as the result.
    if (xioctl(s.fd, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
        if (xioctl(s.fd, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG)
            return path + ": the camera offers neither YUYV nor Motion JPEG";
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The interval is a fraction of a second, 1/30 for 30 fps; an fps of 0 is raised to 1 to keep
    // the denominator nonzero.
    parm.parm.capture.timeperframe = {1, std::max<uint32_t>(fps, 1)};
    (void)xioctl(s.fd, VIDIOC_S_PARM, &parm);  // a camera with a fixed rate keeps it
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(s.fd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return path + ": cannot get capture buffers";
    // The driver may grant a different number of buffers than requested, so the loop follows the
    // returned count.
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(s.fd, VIDIOC_QUERYBUF, &b) < 0) return path + ": cannot query a capture buffer";
        void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, b.m.offset);
        if (p == MAP_FAILED) return path + ": cannot map a capture buffer";
        // Recorded before queueing, so the mapping is released even if VIDIOC_QBUF fails. The
        // position in the vector equals the driver's buffer index, which the worker relies on.
        s.buffers.emplace_back(p, b.length);
        if (xioctl(s.fd, VIDIOC_QBUF, &b) < 0) return path + ": cannot queue a capture buffer";
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(s.fd, VIDIOC_STREAMON, &type) < 0) return path + ": cannot start streaming: " + std::strerror(errno);
    s.streaming = true;
    // The size is read back because the driver may have adjusted the requested one.
    const uint32_t w = fmt.fmt.pix.width, h = fmt.fmt.pix.height, format = fmt.fmt.pix.pixelformat;
    // Capturing s by reference holds because State is heap-allocated and the destructor joins this
    // thread before State goes away.
    s.thread = std::thread([&s, w, h, format, sink = std::move(sink)] {
        while (!s.stop.load()) {
            pollfd p{s.fd, POLLIN, 0};
            // The 200 ms timeout bounds how long an idle camera can delay noticing stop.
            if (::poll(&p, 1, 200) <= 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(s.fd, VIDIOC_DQBUF, &b) < 0) {
                if (errno == EAGAIN) continue;
                break;
            }
            const uint8_t* data = static_cast<const uint8_t*>(s.buffers[b.index].first);
            if (format == V4L2_PIX_FMT_YUYV) {
                sink(yuyv_to_rgba(data, b.bytesused, w, h));
            } else if (auto img = image_codec::decode_jpeg(
                           std::string_view(reinterpret_cast<const char*>(data), b.bytesused))) {
                sink(std::move(img.value()));
            }
            // The buffer goes back only after conversion, since the driver may overwrite it once
            // queued. A JPEG that fails to decode is dropped, but its buffer is still returned.
            if (xioctl(s.fd, VIDIOC_QBUF, &b) < 0) break;
        }
    });
    pthread_setname_np(s.thread.native_handle(), "tavun-camera");
    return c;
}

Capture::~Capture() {
    if (!s_) return;
    s_->stop.store(true);
    // The thread is joined first because it may still be reading a mapped buffer or using the
    // descriptor.
    if (s_->thread.joinable()) s_->thread.join();
    if (s_->streaming) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        (void)xioctl(s_->fd, VIDIOC_STREAMOFF, &type);
    }
    for (auto [p, len] : s_->buffers) ::munmap(p, len);
    if (s_->fd >= 0) ::close(s_->fd);
}

}  // namespace tavun::device::v4l2
