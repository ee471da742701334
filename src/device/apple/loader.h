// device/apple/loader: system frameworks opened by name at run time, the
// typed lookups on them and the once-resolved symbol tables. A missing
// framework or symbol is never fatal: lookups answer null or nil, or the
// text "{framework} lacks {symbol}", and a table is absent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device/apple/rt.h"
#include "support/result.h"

namespace tavun::device::apple {

template <class T>
using Lookup = support::TextResult<T>;

// The handle of /System/Library/Frameworks/{name}.framework/{name}, opened
// once per process (a failure is kept too).
void* framework(const char* name);
// Selects a stand-in loader (device/apple/rt.h `set_loader`; nullptr: the
// system's) and forgets the framework handles opened so far, so that every
// framework is opened again from the loader now selected. The once-resolved
// tables below stay as they were resolved.
void use_loader(const rt::Loader* stand_in);
void* sym(const char* framework_name, const char* symbol);
// The object a constant symbol holds, or nil.
rt::id const_str(const char* framework_name, const char* symbol);
// Opens the framework so that its classes exist, then looks the class up.
rt::Class fcls(const char* framework_name, const char* class_name);
Lookup<void*> framework_fn(const char* framework_name, const char* symbol);
Lookup<const void*> require_const(const char* framework_name, const char* symbol);
std::string lacks(std::string_view framework_name, std::string_view symbol);

// CoreFoundation, resolved at each call.
struct CfApi {
    void (*CFRelease)(const void*);
    const void* (*CFNumberCreate)(const void*, long, const void*);
    const void* (*CFDictionaryCreate)(const void*, const void**, const void**, long, const void*, const void*);
    const void* (*CFDictionaryGetValue)(const void*, const void*);
    long (*CFArrayGetCount)(const void*);
    const void* (*CFArrayGetValueAtIndex)(const void*, long);
    const void* kCFTypeDictionaryKeyCallBacks;
    const void* kCFTypeDictionaryValueCallBacks;
    const void* kCFBooleanTrue;
    const void* kCFBooleanFalse;
};
Lookup<CfApi> cf_api();

// Once-resolved tables, all or nothing (null when any member is missing).
struct MediaApi {
    void* CMSampleBufferGetImageBuffer;
    void* CVPixelBufferLockBaseAddress;
    void* CVPixelBufferUnlockBaseAddress;
    void* CVPixelBufferGetBaseAddress;
    void* CVPixelBufferGetBytesPerRow;
    void* CVPixelBufferGetWidth;
    void* CVPixelBufferGetHeight;
};
struct HidApi {
    void* IOHIDDeviceCreate;
    void* IOHIDDeviceOpen;
    void* IOHIDDeviceClose;
    void* IOHIDDeviceSetReport;
    void* IOHIDDeviceGetReport;
    void* IOHIDDeviceRegisterInputReportCallback;
    void* IOHIDDeviceScheduleWithRunLoop;
};
struct ServiceApi {
    void* IOServiceMatching;
    void* IOServiceGetMatchingServices;
    void* IOIteratorNext;
    void* IOObjectRelease;
    void* IORegistryEntryCreateCFProperty;
    void* IORegistryEntrySearchCFProperty;
    void* IORegistryEntryGetRegistryEntryID;
    void* IORegistryEntryIDMatching;
    void* IOServiceGetMatchingService;
};
const MediaApi* media_api();
const HidApi* hid_api();
const ServiceApi* service_api();
// For tests: the frameworks are opened and the tables resolved again on
// their next use (a table pointer handed out earlier stays valid), as in a
// new process.
void reset_loader_for_tests();

// The HID reader's guard: its thread's run loop, the device and a share of
// the report store. Dropping it stops the run loop, closes the device (only
// when the HID table is there) and then lets go of its share.
class HidReaderGuard {
public:
    HidReaderGuard(std::shared_ptr<void> reports, void* device, rt::CFRunLoopRef loop, const HidApi* api = hid_api())
        : reports_(std::move(reports)), device_(device), loop_(loop), api_(api) {}
    HidReaderGuard(const HidReaderGuard&) = delete;
    HidReaderGuard& operator=(const HidReaderGuard&) = delete;
    ~HidReaderGuard();

private:
    std::shared_ptr<void> reports_;
    void* device_;
    rt::CFRunLoopRef loop_;
    const HidApi* api_;
};

}  // namespace tavun::device::apple
