// The microphone and M4A files (see audio.h).
#include "device/apple/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/apple/bridge.h"
#include "device/apple/loader.h"
#include "device/apple/pool.h"
#include "sandbox/sandbox.h"

namespace tavun::device::apple::audio {
namespace {

using NewInput = int32_t (*)(const StreamFormat*, void*, void*, void*, const void*, uint32_t, void**);
using Allocate = int32_t (*)(void*, uint32_t, QueueBuffer**);
using Enqueue = int32_t (*)(void*, QueueBuffer*, uint32_t, const void*);
using Start = int32_t (*)(void*, const void*);
using Dispose = int32_t (*)(void*, BOOL);
using Stop = int32_t (*)(void*, BOOL);
using FileCreate = int32_t (*)(const void*, uint32_t, const StreamFormat*, const void*, uint32_t, void**);
using FileSet = int32_t (*)(void*, uint32_t, uint32_t, const void*);
using FileWrite = int32_t (*)(void*, uint32_t, const BufferList*);
using FileDispose = int32_t (*)(void*);
using PropertyData = int32_t (*)(uint32_t, const void*, uint32_t, const void*, uint32_t*, void*);

struct Address {
    uint32_t selector, scope, element;
};

template <class F>
F toolbox(const char* name) {
    return reinterpret_cast<F>(sym("AudioToolbox", name));
}

std::string missing(const char* name) { return std::string("AudioToolbox: ") + name + " is missing"; }

// Makes the directories above the path (mode 0777 less the umask), ignoring
// failures.
void make_parents(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0777);
}

}  // namespace

struct Capture::Context {
    Sink sink;
    std::shared_ptr<std::atomic<bool>> stop;
    Enqueue enqueue;
};

StreamFormat capture_format(uint32_t rate, uint16_t channels) {
    return {static_cast<double>(rate), LPCM, 12, 2u * channels, 1, 2u * channels, channels, 16, 0};
}

uint32_t buffer_bytes(uint32_t rate, uint16_t channels) { return rate / 20 * 2 * channels; }

std::variant<std::unique_ptr<Capture>, std::string> Capture::start(uint32_t rate, uint16_t channels, Sink sink) {
    auto new_input = toolbox<NewInput>("AudioQueueNewInput");
    if (!new_input) return missing("AudioQueueNewInput");
    auto allocate = toolbox<Allocate>("AudioQueueAllocateBuffer");
    if (!allocate) return missing("AudioQueueAllocateBuffer");
    auto enqueue = toolbox<Enqueue>("AudioQueueEnqueueBuffer");
    if (!enqueue) return missing("AudioQueueEnqueueBuffer");
    auto start = toolbox<Start>("AudioQueueStart");
    if (!start) return missing("AudioQueueStart");
    auto dispose = toolbox<Dispose>("AudioQueueDispose");
    if (!dispose) return missing("AudioQueueDispose");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto* context = new Context{std::move(sink), stop, enqueue};
    const StreamFormat format = capture_format(rate, channels);
    void* queue = nullptr;
    int32_t status = new_input(&format, reinterpret_cast<void*>(&on_input_buffer), context, nullptr, nullptr, 0, &queue);
    if (status != 0) {
        delete context;
        return "cannot open the microphone (AudioQueue error " + std::to_string(status) + ")";
    }
    for (int i = 0; i < BUFFERS; ++i) {
        QueueBuffer* buffer = nullptr;
        if (allocate(queue, buffer_bytes(rate, channels), &buffer) == 0 && buffer) enqueue(queue, buffer, 0, nullptr);
    }
    status = start(queue, nullptr);
    if (status != 0) {
        stop->store(true);
        dispose(queue, rt::YES);
        delete context;
        return "cannot start recording (AudioQueue error " + std::to_string(status) +
               "; no microphone or no permission)";
    }
    return std::unique_ptr<Capture>(new Capture(std::move(stop), queue, context));
}

Capture::~Capture() {
    stop_->store(true);
    if (auto stop = toolbox<Stop>("AudioQueueStop")) stop(queue_, rt::YES);
    if (auto dispose = toolbox<Dispose>("AudioQueueDispose")) dispose(queue_, rt::YES);
    delete context_;
}

void on_input_buffer(void* user, void* queue, QueueBuffer* buffer, const void*, uint32_t, const void*) {
    auto* context = static_cast<Capture::Context*>(user);
    if (context->stop->load()) return;
    context->sink(static_cast<const int16_t*>(buffer->data), buffer->byte_size / 2);
    context->enqueue(queue, buffer, 0, nullptr);
}

bool available() {
    auto get = reinterpret_cast<PropertyData>(sym("CoreAudio", "AudioObjectGetPropertyData"));
    if (!get) return false;
    Address address{DEFAULT_INPUT, SCOPE_GLOBAL, 0};
    uint32_t device = 0, size = sizeof device;
    return get(1, &address, 0, nullptr, &size, &device) == 0 && device != 0;
}

std::vector<InputDevice> devices() {
    if (!available()) return {};
    return {{-1, "Default input"}};
}

std::optional<std::string> write_m4a(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate,
                                     uint16_t channels) {
    auto create = toolbox<FileCreate>("ExtAudioFileCreateWithURL");
    if (!create) return missing("ExtAudioFileCreateWithURL");
    auto set = toolbox<FileSet>("ExtAudioFileSetProperty");
    if (!set) return missing("ExtAudioFileSetProperty");
    auto write = toolbox<FileWrite>("ExtAudioFileWrite");
    if (!write) return missing("ExtAudioFileWrite");
    auto dispose = toolbox<FileDispose>("ExtAudioFileDispose");
    if (!dispose) return missing("ExtAudioFileDispose");
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return refused;
    // The file is made anew at the path; one that fails part-way stays as
    // far as it was written.
    ::unlink(path.c_str());
    make_parents(path);
    Pool pool;
    const StreamFormat file_format{static_cast<double>(rate), AAC, 0, 0, 0, 0, channels, 0, 0};
    void* file = nullptr;
    int32_t status = create(file_url(path), M4A_FILE, &file_format, nullptr, 1, &file);
    if (status != 0) return path + ": cannot create the M4A file (error " + std::to_string(status) + ")";
    auto fail = [&](int32_t code) {
        dispose(file);
        return "AAC encoder: error " + std::to_string(code);
    };
    const StreamFormat client = capture_format(rate, channels);
    status = set(file, CLIENT_FORMAT, sizeof client, &client);
    if (status != 0) return fail(status);
    const size_t c = channels == 0 ? 1 : channels;
    for (size_t at = 0; at < samples.size();) {
        const size_t count = std::min(samples.size() - at, c * CHUNK_FRAMES);
        BufferList list{1, {static_cast<uint32_t>(c), static_cast<uint32_t>(2 * count),
                            const_cast<int16_t*>(samples.data() + at)}};
        status = write(file, static_cast<uint32_t>(count / c), &list);
        if (status != 0) return fail(status);
        at += count;
    }
    dispose(file);
    return std::nullopt;
}

std::variant<std::unique_ptr<Recording>, std::string> Recording::start(uint32_t rate, uint16_t channels,
                                                                       std::optional<Callback> level) {
    std::unique_ptr<Recording> r(new Recording(rate, channels));
    r->shared_->level_callback = std::move(level);
    std::weak_ptr<device::audio::Shared> weak = r->shared_;
    auto started = Capture::start(rate, channels, [weak, rate, channels](const int16_t* s, size_t n) {
        if (auto shared = weak.lock()) device::audio::push_samples(*shared, rate, channels, std::vector<int16_t>(s, s + n));
    });
    if (started.index() == 1) return std::get<1>(started);
    r->capture_ = std::move(std::get<0>(started));
    return r;
}

void Recording::pause(bool paused) {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->paused = paused;
}

std::optional<std::string> Recording::stop(const std::string& path) {
    capture_.reset();  // no buffer is handed on after this
    std::vector<int16_t> samples;
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        samples = shared_->samples;
    }
    if (auto err = write_m4a(path, samples, rate_, channels_)) return err;
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->samples.clear();
    return std::nullopt;
}

size_t Recording::samples() {
    std::lock_guard<std::mutex> g(shared_->lock);
    return shared_->samples.size();
}

}  // namespace tavun::device::apple::audio
