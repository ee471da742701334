// The one table of fake frameworks: name, whether the executable links it,
// install function. A new fake framework is one row here and its file.
#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"
#include "device/apple/webkit_fakes.h"

namespace tavun::device::apple::fake {
namespace {

// A framework name may stand in several rows, each with its own install function: Foundation has
// four, the base one and those for devices, uuid and web. Some rows build on classes that must
// exist by then. install_appkit_views adds methods to NSView and ends in a fatal error when that
// class is absent, and install_webkit makes WKWebView a subclass of NSView. A caller walking the
// array sees it in this order, so keep a row that extends a class below the row that makes it.
constexpr Framework FRAMEWORKS[] = {
    {"Foundation", true, install_foundation},
    {"CoreFoundation", true, install_corefoundation},
    {"CoreGraphics", true, install_coregraphics},
    {"AppKit", true, install_appkit},
    {"AVFoundation", false, install_avfoundation},
    {"ImageIO", false, install_imageio},
    {"CoreMedia", false, install_coremedia},
    {"CoreVideo", false, install_corevideo},
    {"IOKit", false, install_iokit},
    {"VideoToolbox", false, install_videotoolbox},
    {"AudioToolbox", false, install_audiotoolbox},
    // The device backends' frameworks (fake/device_fakes.h).
    {"Foundation", true, install_foundation_devices},
    {"AppKit", true, install_appkit_devices},
    {"PDFKit", false, install_pdfkit},
    {"UserNotifications", false, install_user_notifications},
    {"LocalAuthentication", false, install_local_authentication},
    {"AVFoundation", false, install_avfoundation_capture},
    {"CoreMedia", false, install_coremedia_frames},
    {"CoreVideo", false, install_corevideo_frames},
    {"AudioToolbox", false, install_audio_toolbox},
    {"CoreAudio", false, install_core_audio},
    {"Foundation", true, install_foundation_uuid},
    {"CoreBluetooth", false, install_core_bluetooth},
    {"AVFoundation", false, install_speech_synthesis},
    {"Speech", false, install_speech},
    {"AVFAudio", false, install_avfaudio},
    {"CoreLocation", false, install_core_location},
    {"IOKit", false, install_iokit_registry},
    // Web views (device/apple/webkit_fakes.h).
    {"Foundation", true, install_foundation_web},
    {"AppKit", true, install_appkit_views},
    {"WebKit", false, install_webkit},
};

}  // namespace

// Hands out the table itself, which has static storage, so the caller never frees it. count is
// written without a check and must not be null.
const Framework* frameworks(size_t* count) {
    *count = sizeof FRAMEWORKS / sizeof FRAMEWORKS[0];
    return FRAMEWORKS;
}

}  // namespace tavun::device::apple::fake
