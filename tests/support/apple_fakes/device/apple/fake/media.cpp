// Fake AVFoundation (capture-device authorization with scripted statuses and
// answers, "av.status.{type}" and "av.grant.{type}", the completion called
// on a queue of its own as the platform does), and CoreMedia, CoreVideo and
// IOKit with the functions the symbol tables resolve (IOHIDDeviceClose
// records its call; the others do nothing yet).
#include <string>

#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Null until install_avfoundation fills them in. Their addresses, not their values, are what the
// symbol table hands out.
id media_video, media_audio, preset_640;

// The type's text picks the script key: for "vide" the status comes from "av.status.vide", and 0
// is returned when the test has not set it.
long auth_status(id, SEL, id type) {
    std::string t = string_of(type);
    record("AVCaptureDevice authorizationStatusForMediaType: " + t);
    return static_cast<long>(number("av.status." + t, 0));
}

// Carries one pending answer to the queue. It owns a copy of the completion block, and the answer
// was settled when the request was made.
struct Request {
    void* block;
    BOOL granted;
};

// Calls the block through its invoke pointer, which takes the block itself as first argument. The
// release has to follow the call, since it may free the block.
void answer(void* p) {
    auto* r = static_cast<Request*>(p);
    auto* b = static_cast<rt::BlockLayout*>(r->block);
    reinterpret_cast<void (*)(void*, BOOL)>(b->invoke)(b, r->granted);
    rt::Block_release(b);
    delete r;
}

void request_access(id, SEL, id type, void* block) {
    std::string t = string_of(type);
    record("AVCaptureDevice requestAccessForMediaType: " + t);
    static rt::dispatch_queue_t queue = rt::dispatch_queue_create("fake.avfoundation", nullptr);  // for the process
    // The block is copied because it may live on the caller's stack, and this method returns
    // before the answer runs. The grant is read now, so a later script change does not alter a
    // pending answer. A missing key counts as 1, which means granted.
    rt::dispatch_async_f(queue, new Request{rt::Block_copy(block), number("av.grant." + t, 1) ? rt::YES : rt::NO},
                         answer);
}

// Logs nothing despite its name. Its address only makes looking up a listed function succeed.
void recorder() {}

// The log line shows whether a device was passed, for example "IOHIDDeviceClose device 0".
int hid_close(void* device, uint32_t options) {
    record("IOHIDDeviceClose " + std::string(device ? "device" : "null") + " " + std::to_string(options));
    return 0;
}

void add_recorders(Symbols& s, std::initializer_list<const char*> names) {
    for (const char* n : names) s.add(n, reinterpret_cast<const void*>(recorder));
}

}  // namespace

void install_avfoundation(Symbols& s) {
    make_class(s, "AVCaptureDevice", "NSObject", {},
               {method("authorizationStatusForMediaType:", auth_status, "q@:@"),
                method("requestAccessForMediaType:completionHandler:", request_access, "v@:@@?")});
    media_video = rt::objc_retain(ns_string("vide"));  // constants live for the process
    media_audio = rt::objc_retain(ns_string("soun"));
    preset_640 = rt::objc_retain(ns_string("AVCaptureSessionPreset640x480"));
    // The symbol is the address of the variable, as with a real exported constant, so the reader
    // dereferences it once to get the string.
    s.add("AVMediaTypeVideo", &media_video);
    s.add("AVMediaTypeAudio", &media_audio);
    s.add("AVCaptureSessionPreset640x480", &preset_640);
}

void install_coremedia(Symbols& s) {
    add_recorders(s, {"CMSampleBufferGetImageBuffer", "CMSampleBufferCreateReady", "CMSampleBufferGetPresentationTimeStamp",
                      "CMSampleBufferGetDataBuffer", "CMSampleBufferGetFormatDescription",
                      "CMSampleBufferGetSampleAttachmentsArray", "CMBlockBufferCreateWithMemoryBlock",
                      "CMBlockBufferGetDataLength", "CMBlockBufferCopyDataBytes",
                      "CMVideoFormatDescriptionGetH264ParameterSetAtIndex"});
    // Runs after the placeholders because Symbols::add overwrites: a name registered again here
    // wins over its placeholder.
    add_media_buffers(s);
}

void install_corevideo(Symbols& s) {
    add_recorders(s, {"CVPixelBufferCreate", "CVPixelBufferLockBaseAddress", "CVPixelBufferUnlockBaseAddress",
                      "CVPixelBufferGetBaseAddress", "CVPixelBufferGetBaseAddressOfPlane", "CVPixelBufferGetBytesPerRow",
                      "CVPixelBufferGetBytesPerRowOfPlane", "CVPixelBufferGetWidth", "CVPixelBufferGetHeight"});
    // Same order as in install_coremedia, for the same reason.
    add_pixel_buffers(s);
}

void install_iokit(Symbols& s) {
    // Keep this name out of the list below, because a later add would replace hid_close and the
    // call would no longer be logged.
    s.add("IOHIDDeviceClose", reinterpret_cast<const void*>(hid_close));
    add_recorders(s, {"IOHIDDeviceCreate", "IOHIDDeviceOpen", "IOHIDDeviceSetReport",
                      "IOHIDDeviceGetReport", "IOHIDDeviceRegisterInputReportCallback",
                      "IOHIDDeviceScheduleWithRunLoop", "IOServiceMatching", "IOServiceGetMatchingServices",
                      "IOIteratorNext", "IOObjectRelease", "IORegistryEntryCreateCFProperty",
                      "IORegistryEntrySearchCFProperty", "IORegistryEntryGetRegistryEntryID",
                      "IORegistryEntryIDMatching", "IOServiceGetMatchingService"});
}

}  // namespace tavun::device::apple::fake
