// Fake AVFoundation capture (devices from the list "av.devices", device
// inputs, sessions and video data outputs that record their set-up) and the
// CoreMedia and CoreVideo functions over the fake frames these deliver.
// Script: "av.input.fail" (no device input, with an error), "av.input.refuse",
// "av.output.refuse" (the session refuses them), "av.preset.refuse".
// Buffers that are not this file's own go to what an earlier row of the
// framework registered.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Set-up calls on the fake capture classes are recorded, and each video data output enters a
// process-wide set of live outputs for as long as its state exists. deliver_frame copies a test
// frame into a buffer pair per output and queues it to the output's delegate, and wait_delivered
// blocks until the queues have got that far. The delegate then reads the frame through the
// CoreMedia and CoreVideo functions here, which know their own buffers by a mark in the first
// field and pass others to the functions registered before them. That is why the frame installers
// must run after the ones whose functions they wrap.
constexpr uint64_t MAGIC = 0x54564e4643414d31;  // this file's buffers

// The mark must stay the first member, because mine reads it through a pointer of unknown type.
// locks counts locks minus unlocks, so nested locking works.
struct PixelBuffer {
    uint64_t magic = MAGIC;
    Frame frame;
    int locks = 0;
};
// pixels is not owned: it points into the same Delivery, or is null for a frame without an image.
struct SampleBuffer {
    uint64_t magic = MAGIC;
    PixelBuffer* pixels = nullptr;
};

struct Device : State {
    std::string uid, name;
    long position = 0;
};
// Holds a reference to each output added, so an output stays live, and goes on receiving frames,
// until the session's state is destroyed.
struct Session : State {
    std::vector<id> outputs;
    ~Session() override {
        for (id o : outputs) rt::objc_release(o);
    }
};
struct Output;
// Holds the outputs by bare pointer. The lock guards the set and also keeps an output from being
// destroyed while deliver_frame or wait_delivered walks over it.
struct Outputs {
    std::mutex lock;
    std::set<Output*> live;
};
// Never destroyed, so an output that goes away late in the process can still remove itself.
Outputs& outputs() {
    static Outputs* o = new Outputs;  // for the process
    return *o;
}
// Enters the live set on construction and leaves it on destruction, so live_outputs shows whether
// the code under test let go of its outputs. The delegate is held without a retain.
struct Output : State {
    id delegate = nullptr;
    rt::dispatch_queue_t queue = nullptr;
    Output() {
        std::lock_guard<std::mutex> g(outputs().lock);
        outputs().live.insert(this);
    }
    ~Output() override {
        std::lock_guard<std::mutex> g(outputs().lock);
        outputs().live.erase(this);
    }
};

id preset_352, preset_1280, preset_1920, format_key;

// Each row has the form uid|name|position. For "cam0|Front|1" the bars are at 4 and 10, which
// gives the uid "cam0", five characters of name from index 5, and position 1. Both bars are
// needed, and the last part must start with a number or std::stol throws. The caller owns the
// returned structs.
std::vector<Device*> devices_listed() {
    std::vector<Device*> out;
    for (const std::string& row : list("av.devices")) {
        auto* d = new Device;
        size_t a = row.find('|'), b = row.find('|', a + 1);
        d->uid = row.substr(0, a);
        d->name = row.substr(a + 1, b - a - 1);
        d->position = std::stol(row.substr(b + 1));
        out.push_back(d);
    }
    return out;
}

// The media type is recorded but does not filter, so every scripted device is returned for any
// type. New device objects are made on each call; compare devices by uid, not by pointer.
id devices_with_type(id, SEL, id type) {
    record("AVCaptureDevice devicesWithMediaType: " + string_of(type));
    std::vector<id> items;
    for (Device* d : devices_listed()) items.push_back(rt::objc_autorelease(make("FakeCaptureDevice", d)));
    return ns_array(items);
}
// The first row with this uid wins. All other structs, later duplicates included, are deleted here
// because no object takes them over.
id device_with_uid(id, SEL, id uid) {
    std::string u = string_of(uid);
    record("AVCaptureDevice deviceWithUniqueID: " + u);
    id found = nullptr;
    for (Device* d : devices_listed()) {
        if (!found && d->uid == u) found = rt::objc_autorelease(make("FakeCaptureDevice", d));
        else delete d;
    }
    return found;
}
id device_uid(id self, SEL) { return ns_string(state<Device>(self)->uid); }
id device_name(id self, SEL) { return ns_string(state<Device>(self)->name); }
long device_position(id self, SEL) { return state<Device>(self)->position; }

// The error pointer is optional and is written only on failure. The input object has no state; the
// device shows up in the record alone.
id input_with_device(id, SEL, id device, id* error) {
    record("AVCaptureDeviceInput deviceInputWithDevice: " + state<Device>(device)->uid);
    if (number("av.input.fail")) {
        if (error) *error = coded_error(-11814, "The device is in use");
        return nullptr;
    }
    return rt::objc_autorelease(make("AVCaptureDeviceInput", nullptr));
}

id session_init(id self, SEL) {
    attach(self, new Session);
    record("session init");
    return self;
}
// Serves the four session calls that take no argument; the selector tells them apart in the
// record.
void session_note(id, SEL cmd) { record(std::string("session ") + rt::sel_getName(cmd)); }
// Canned answer: the preset is recorded but not judged, so the script alone decides, for all
// presets alike.
BOOL session_can_preset(id, SEL, id preset) {
    record("session canSetSessionPreset: " + string_of(preset));
    return number("av.preset.refuse") ? rt::NO : rt::YES;
}
void session_preset(id, SEL, id preset) { record("session setSessionPreset: " + string_of(preset)); }
BOOL session_can_input(id, SEL, id) {
    record("session canAddInput:");
    return number("av.input.refuse") ? rt::NO : rt::YES;
}
void session_input(id, SEL, id) { record("session addInput:"); }
BOOL session_can_output(id, SEL, id) {
    record("session canAddOutput:");
    return number("av.output.refuse") ? rt::NO : rt::YES;
}
// Retained here and released by the session's destructor, once for each time the output was added.
// Refusal is up to session_can_output; this call accepts any output.
void session_output(id self, SEL, id output) {
    record("session addOutput:");
    state<Session>(self)->outputs.push_back(rt::objc_retain(output));
}

id output_init(id self, SEL) {
    attach(self, new Output);
    return self;
}
// Looks the pixel format up under format_key, which install_corevideo_frames creates, so that
// installer must have run first. Settings without the key are recorded as "none".
void output_settings(id, SEL, id settings) {
    id v = send<id>(settings, "objectForKey:", format_key);
    std::string s = v ? std::to_string(send<unsigned>(v, "unsignedIntValue")) : "none";
    record("output setVideoSettings: format " + s);
}
void output_discards(id, SEL, BOOL b) { record(std::string("output setAlwaysDiscardsLateVideoFrames: ") + (b ? "YES" : "NO")); }
// Frames reach this output only once both delegate and queue are set. A later call replaces both
// for frames delivered after it, while frames already queued keep the delegate they started with.
void output_delegate(id self, SEL, id delegate, rt::dispatch_queue_t queue) {
    record(std::string("output setSampleBufferDelegate:queue: ") + rt::dispatch_queue_get_label(queue));
    auto* o = state<Output>(self);
    o->delegate = delegate;
    o->queue = queue;
}

// ---- CoreMedia and CoreVideo ----
using PixelFn = void* (*)(void*);
// The functions registered before these, captured at install time. A null one means nobody
// registered it, and the wrappers then answer null or 0.
PixelFn prev_image_buffer;
size_t (*prev_width)(void*), (*prev_height)(void*), (*prev_row_bytes)(void*);
void* (*prev_base)(void*);
int32_t (*prev_lock)(void*, uint64_t), (*prev_unlock)(void*, uint64_t);
uint32_t (*prev_format)(void*);

template <class T>
T* mine(void* p) {
    // Compares the first eight bytes with the mark, so a pointer passed in must be null or have
    // that much readable memory. The mark tells this file's buffers from foreign ones but not the
    // two structs from each other, so the caller must ask for the right type.
    return p && static_cast<T*>(p)->magic == MAGIC ? static_cast<T*>(p) : nullptr;
}

void* image_buffer(void* sample) {
    if (auto* s = mine<SampleBuffer>(sample)) return s->pixels;
    return prev_image_buffer ? prev_image_buffer(sample) : nullptr;
}
size_t pb_width(void* p) { return mine<PixelBuffer>(p) ? mine<PixelBuffer>(p)->frame.width : prev_width ? prev_width(p) : 0; }
size_t pb_height(void* p) {
    return mine<PixelBuffer>(p) ? mine<PixelBuffer>(p)->frame.height : prev_height ? prev_height(p) : 0;
}
size_t pb_row_bytes(void* p) {
    return mine<PixelBuffer>(p) ? mine<PixelBuffer>(p)->frame.row_bytes : prev_row_bytes ? prev_row_bytes(p) : 0;
}
// Reading without a lock is noted in the record, where a test can look for it, but the address is
// still given. A frame marked null_base, or one without bytes, gives null.
void* pb_base(void* p) {
    if (auto* b = mine<PixelBuffer>(p)) {
        if (b->locks <= 0) record("CVPixelBufferGetBaseAddress without a lock");
        return b->frame.null_base || b->frame.bytes.empty() ? nullptr : b->frame.bytes.data();
    }
    return prev_base ? prev_base(p) : nullptr;
}
// Foreign buffers keep their own locking; if no earlier function exists, the lock counts as
// successful.
int32_t pb_lock(void* p, uint64_t flags) {
    if (auto* b = mine<PixelBuffer>(p)) {
        ++b->locks;
        record("CVPixelBufferLockBaseAddress " + std::to_string(flags));
        return 0;
    }
    return prev_lock ? prev_lock(p, flags) : 0;
}
int32_t pb_unlock(void* p, uint64_t flags) {
    if (auto* b = mine<PixelBuffer>(p)) {
        --b->locks;
        record("CVPixelBufferUnlockBaseAddress " + std::to_string(flags));
        return 0;
    }
    return prev_unlock ? prev_unlock(p, flags) : 0;
}
uint32_t pb_format(void* p) {
    if (auto* b = mine<PixelBuffer>(p)) return b->frame.format;
    return prev_format ? prev_format(p) : 0;
}

// One frame on its way to one delegate. Sample and pixels live together in this heap object, so
// the pointer between them holds until deliver deletes it.
struct Delivery {
    id delegate;
    SampleBuffer sample;
    PixelBuffer pixels;
};
// Runs on the output's queue and owns the Delivery. The sample is valid during the delegate call
// only: a delegate that needs the pixels later has to copy them.
void deliver(void* p) {
    auto* d = static_cast<Delivery*>(p);
    void* pool = rt::objc_autoreleasePoolPush();
    send<void>(d->delegate, "captureOutput:didOutputSampleBuffer:fromConnection:", static_cast<id>(nullptr),
               static_cast<void*>(&d->sample), static_cast<id>(nullptr));
    rt::objc_autoreleasePoolPop(pool);
    rt::objc_release(d->delegate);
    delete d;
}

// A count of markers still to run, with the lock and condition that wait_delivered sleeps on.
struct Flag {
    std::mutex lock;
    std::condition_variable cv;
    size_t left = 0;
};
void mark_done(void* p) {
    auto* f = static_cast<Flag*>(p);
    // Notifies while the lock is held: the Flag is on the waiter's stack, and the waiter cannot
    // return and destroy it before the lock is free.
    std::lock_guard<std::mutex> g(f->lock);
    if (--f->left == 0) f->cv.notify_all();
}

template <class F>
F as(const void* p) {
    return reinterpret_cast<F>(const_cast<void*>(p));
}

}  // namespace

// Returns how many outputs the frame was queued for, not how many delegates have handled it.
// Outputs without a delegate or a queue are skipped and not counted.
size_t deliver_frame(const Frame& frame) {
    std::lock_guard<std::mutex> g(outputs().lock);
    size_t n = 0;
    for (Output* o : outputs().live) {
        if (!o->delegate || !o->queue) continue;
        // Each delivery keeps its delegate alive with a reference that deliver releases. Each
        // output also gets its own copy of the frame, so delegates on different queues share no
        // pixels.
        auto* d = new Delivery{rt::objc_retain(o->delegate), {}, {}};
        d->pixels.frame = frame;
        d->sample.pixels = frame.no_image ? nullptr : &d->pixels;
        rt::dispatch_async_f(o->queue, d, deliver);
        ++n;
    }
    return n;
}

// Queues a marker behind the frames on each live output's queue and waits for all of them. On a
// serial queue the marker runs only after the frames before it, so it must not be called from one
// of those queues. With no live outputs it returns at once.
void wait_delivered() {
    Flag flag;
    {
        std::lock_guard<std::mutex> g(outputs().lock);
        for (Output* o : outputs().live)
            if (o->queue) {
                ++flag.left;
                rt::dispatch_async_f(o->queue, &flag, mark_done);
            }
    }
    // The set's lock is already released at this point; a delegate that drops an output while this
    // waits would otherwise block for ever in the destructor.
    std::unique_lock<std::mutex> g(flag.lock);
    flag.cv.wait(g, [&] { return flag.left == 0; });
}

size_t live_outputs() {
    std::lock_guard<std::mutex> g(outputs().lock);
    return outputs().live.size();
}

void install_avfoundation_capture(Symbols& s) {
    // This class is extended, not made, so it must be registered before this installer runs.
    // Methods go on the metaclass because they are called on AVCaptureDevice itself.
    rt::Class device = rt::objc_getClass("AVCaptureDevice");
    rt::Class meta = rt::object_getClass(as_id(device));
    rt::class_addMethod(meta, rt::sel_registerName("devicesWithMediaType:"), reinterpret_cast<rt::IMP>(devices_with_type),
                        "@@:@");
    rt::class_addMethod(meta, rt::sel_registerName("deviceWithUniqueID:"), reinterpret_cast<rt::IMP>(device_with_uid),
                        "@@:@");
    // The fake device class is needed before the first device query, which makes objects of it.
    make_class(s, "FakeCaptureDevice", "NSObject",
               {method("uniqueID", device_uid, "@@:"), method("localizedName", device_name, "@@:"),
                method("position", device_position, "q@:")});
    make_class(s, "AVCaptureDeviceInput", "NSObject", {},
               {method("deviceInputWithDevice:error:", input_with_device, "@@:@^@")});
    make_class(s, "AVCaptureSession", "NSObject",
               {method("init", session_init, "@@:"), method("beginConfiguration", session_note, "v@:"),
                method("commitConfiguration", session_note, "v@:"), method("startRunning", session_note, "v@:"),
                method("stopRunning", session_note, "v@:"), method("canSetSessionPreset:", session_can_preset, "c@:@"),
                method("setSessionPreset:", session_preset, "v@:@"), method("canAddInput:", session_can_input, "c@:@"),
                method("addInput:", session_input, "v@:@"), method("canAddOutput:", session_can_output, "c@:@"),
                method("addOutput:", session_output, "v@:@")});
    make_class(s, "AVCaptureVideoDataOutput", "NSObject",
               {method("init", output_init, "@@:"), method("setVideoSettings:", output_settings, "v@:@"),
                method("setAlwaysDiscardsLateVideoFrames:", output_discards, "v@:c"),
                method("setSampleBufferDelegate:queue:", output_delegate, "v@:@@")});
    preset_352 = rt::objc_retain(ns_string("AVCaptureSessionPreset352x288"));  // constants live for the process
    preset_1280 = rt::objc_retain(ns_string("AVCaptureSessionPreset1280x720"));
    preset_1920 = rt::objc_retain(ns_string("AVCaptureSessionPreset1920x1080"));
    // The address of the variable is registered, as the real symbol is a variable holding the
    // string.
    s.add("AVCaptureSessionPreset352x288", &preset_352);
    s.add("AVCaptureSessionPreset1280x720", &preset_1280);
    s.add("AVCaptureSessionPreset1920x1080", &preset_1920);
}

// The earlier function is fetched before the new one is added, so image_buffer can pass foreign
// samples on to it.
void install_coremedia_frames(Symbols& s) {
    prev_image_buffer = as<PixelFn>(s.previous("CMSampleBufferGetImageBuffer"));
    s.add("CMSampleBufferGetImageBuffer", reinterpret_cast<const void*>(image_buffer));
}

// All seven accessors are wrapped together, because a frame from this file is a plain struct that
// an earlier accessor could not read.
void install_corevideo_frames(Symbols& s) {
    prev_width = as<size_t (*)(void*)>(s.previous("CVPixelBufferGetWidth"));
    prev_height = as<size_t (*)(void*)>(s.previous("CVPixelBufferGetHeight"));
    prev_row_bytes = as<size_t (*)(void*)>(s.previous("CVPixelBufferGetBytesPerRow"));
    prev_base = as<void* (*)(void*)>(s.previous("CVPixelBufferGetBaseAddress"));
    prev_lock = as<int32_t (*)(void*, uint64_t)>(s.previous("CVPixelBufferLockBaseAddress"));
    prev_unlock = as<int32_t (*)(void*, uint64_t)>(s.previous("CVPixelBufferUnlockBaseAddress"));
    prev_format = as<uint32_t (*)(void*)>(s.previous("CVPixelBufferGetPixelFormatType"));
    s.add("CVPixelBufferGetWidth", reinterpret_cast<const void*>(pb_width));
    s.add("CVPixelBufferGetHeight", reinterpret_cast<const void*>(pb_height));
    s.add("CVPixelBufferGetBytesPerRow", reinterpret_cast<const void*>(pb_row_bytes));
    s.add("CVPixelBufferGetBaseAddress", reinterpret_cast<const void*>(pb_base));
    s.add("CVPixelBufferLockBaseAddress", reinterpret_cast<const void*>(pb_lock));
    s.add("CVPixelBufferUnlockBaseAddress", reinterpret_cast<const void*>(pb_unlock));
    s.add("CVPixelBufferGetPixelFormatType", reinterpret_cast<const void*>(pb_format));
    format_key = rt::objc_retain(ns_string("PixelFormatType"));  // lives for the process
    s.add("kCVPixelBufferPixelFormatTypeKey", &format_key);
}

}  // namespace tavun::device::apple::fake
