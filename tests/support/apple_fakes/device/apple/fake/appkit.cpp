// Fake AppKit: the shared application with a scripted event queue, and the
// open and save panels, which record every setting and answer the modal run
// as scripted ("panel.modal", "panel.urls", "panel.url").
#include <string>

#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Adds no data to State: the panel setters only write to the record, and the answers are read from
// the script when asked for. Nothing set on a panel therefore changes what runModal, URL or URLs
// gives back.
struct Panel : State {};

std::string bool_text(BOOL b) { return b ? "YES" : "NO"; }

id app_shared(id, SEL) {
    static id app = make("NSApplication", nullptr);  // one per process, never released
    return app;
}
void app_policy(id, SEL, long policy) { record("NSApplication setActivationPolicy: " + std::to_string(policy)); }
void app_finish(id, SEL) { record("NSApplication finishLaunching"); }
void app_activate(id, SEL, BOOL flag) { record("NSApplication activateIgnoringOtherApps: " + bool_text(flag)); }
// Counts "appkit.events" down by one for each event handed out: with 2 scripted, two calls return
// an event and the third returns nil. The mask, date, mode and dequeue flag are recorded but do
// not affect the answer, so the call does not wait for the date, and dequeue NO still uses up an
// event.
id app_next_event(id, SEL, unsigned long long mask, id date, id mode, BOOL dequeue) {
    int64_t left = number("appkit.events");
    record("NSApplication nextEventMatchingMask: " + std::to_string(mask) + " untilDate: " +
           (date ? "date" : "nil") + " inMode: " + string_of(mode) + " dequeue: " + bool_text(dequeue) +
           (left > 0 ? " -> event" : " -> nil"));
    if (left <= 0) return nullptr;
    set("appkit.events", left - 1);
    return rt::objc_autorelease(make("NSEvent", nullptr));
}
void app_send_event(id, SEL, id) { record("NSApplication sendEvent:"); }

// The class name picks both the recorded selector and the class of the object. The panel is
// autoreleased, so a caller that keeps it past the pool must retain it.
id panel_new(const char* cls) {
    record(std::string(cls) + (std::string(cls) == "NSOpenPanel" ? " openPanel" : " savePanel"));
    return rt::objc_autorelease(make(cls, new Panel));
}
id open_panel(id, SEL) { return panel_new("NSOpenPanel"); }
id save_panel(id, SEL) { return panel_new("NSSavePanel"); }
// One function serves several setters, and the selector tells them apart: setTitle: with "Open" is
// recorded as "panel setTitle: Open".
void panel_text(id, SEL sel, id text) { record(std::string("panel ") + rt::sel_getName(sel) + " " + string_of(text)); }
void panel_url(id, SEL sel, id url) {
    record(std::string("panel ") + rt::sel_getName(sel) + " " + string_of(send<id>(url, "path")));
}
void panel_types(id, SEL, id types) {
    std::string all;
    // The comma goes in only once there is text before it, so "pdf" and "png" give "pdf,png".
    for (id t : array_of(types)) all += (all.empty() ? "" : ",") + string_of(t);
    record("panel setAllowedFileTypes: " + all);
}
void panel_flag(id, SEL sel, BOOL flag) { record(std::string("panel ") + rt::sel_getName(sel) + " " + bool_text(flag)); }
long panel_run(id, SEL) {
    record("panel runModal");
    return static_cast<long>(number("panel.modal", 1));
}
id url_of(const std::string& path) { return send<id>(as_id(rt::objc_getClass("NSURL")), "fileURLWithPath:", ns_string(path)); }
// Keeps the script's order. An empty list gives an empty array, where panel_one_url gives nil.
id panel_urls(id, SEL) {
    std::vector<id> urls;
    for (const std::string& p : list("panel.urls")) urls.push_back(url_of(p));
    return ns_array(urls);
}
// Only the first entry of "panel.url" is used.
id panel_one_url(id, SEL) {
    std::vector<std::string> l = list("panel.url");
    return l.empty() ? nullptr : url_of(l[0]);
}

}  // namespace

// Must run before install_appkit_devices, which adds methods to the NSApplication and NSEvent
// classes made here.
void install_appkit(Symbols& s) {
    make_class(s, "NSApplication", "NSObject",
               {method("setActivationPolicy:", app_policy, "c@:q"), method("finishLaunching", app_finish, "v@:"),
                method("activateIgnoringOtherApps:", app_activate, "v@:c"),
                method("nextEventMatchingMask:untilDate:inMode:dequeue:", app_next_event, "@@:Q@@c"),
                method("sendEvent:", app_send_event, "v@:@")},
               {method("sharedApplication", app_shared, "@@:")});
    make_class(s, "NSEvent", "NSObject", {});
    make_class(s, "NSView", "NSObject", {});
    make_class(s, "NSSavePanel", "NSObject",
               {method("setMessage:", panel_text, "v@:@"), method("setTitle:", panel_text, "v@:@"),
                method("setNameFieldStringValue:", panel_text, "v@:@"), method("setDirectoryURL:", panel_url, "v@:@"),
                method("setAllowedFileTypes:", panel_types, "v@:@"), method("runModal", panel_run, "q@:"),
                method("URL", panel_one_url, "@@:")},
               {method("savePanel", save_panel, "@@:")});
    // Comes after NSSavePanel because it inherits from it: setTitle:, runModal and the other
    // shared methods reach an open panel that way.
    make_class(s, "NSOpenPanel", "NSSavePanel",
               {method("setCanChooseFiles:", panel_flag, "v@:c"), method("setCanChooseDirectories:", panel_flag, "v@:c"),
                method("setAllowsMultipleSelection:", panel_flag, "v@:c"), method("URLs", panel_urls, "@@:")},
               {method("openPanel", open_panel, "@@:")});
}

}  // namespace tavun::device::apple::fake
