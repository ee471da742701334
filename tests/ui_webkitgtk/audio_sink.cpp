// GStreamer is opened at run time, as the engine opens it.
#include "ui_webkitgtk/audio_sink.h"

#include <dlfcn.h>

namespace webkitgtk_test {

// Opens GStreamer, lets its automatic audio sink pick a real one and reports that one's factory
// name, class and clock setting. Every function is looked up before the first is called, so a
// missing library or symbol ends in the error text instead of a call through null. When the error
// is set, the other fields keep their defaults.
AudioSink probe_audio_sink() {
    AudioSink out;
    void* gst = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!gst || !gobject) {
        out.error = "GStreamer cannot be opened";
        return out;
    }
    auto fn = [&](void* lib, const char* name) {
        void* f = ::dlsym(lib, name);
        // Keeps the first missing name; the lookups run on and are checked once below.
        if (!f && out.error.empty()) out.error = std::string("no ") + name;
        return f;
    };
    auto init = reinterpret_cast<int (*)(int*, char***, void**)>(fn(gst, "gst_init_check"));
    auto make = reinterpret_cast<void* (*)(const char*, const char*)>(fn(gst, "gst_element_factory_make"));
    auto set_state = reinterpret_cast<int (*)(void*, int)>(fn(gst, "gst_element_set_state"));
    auto child = reinterpret_cast<void* (*)(void*, unsigned)>(fn(gst, "gst_child_proxy_get_child_by_index"));
    auto factory_of = reinterpret_cast<void* (*)(void*)>(fn(gst, "gst_element_get_factory"));
    auto metadata = reinterpret_cast<const char* (*)(void*, const char*)>(fn(gst, "gst_element_factory_get_metadata"));
    auto object_name = reinterpret_cast<char* (*)(void*)>(fn(gst, "gst_object_get_name"));
    // g_free is GLib's, found through this handle because dlsym also searches the library's
    // dependencies.
    auto free_text = reinterpret_cast<void (*)(void*)>(fn(gst, "g_free"));
    auto unref = reinterpret_cast<void (*)(void*)>(fn(gst, "gst_object_unref"));
    auto get = reinterpret_cast<void (*)(void*, const char*, ...)>(fn(gobject, "g_object_get"));
    if (!out.error.empty()) return out;
    if (!init(nullptr, nullptr, nullptr)) {
        out.error = "GStreamer cannot start";
        return out;
    }
    void* sink = make("autoaudiosink", nullptr);
    if (!sink) {
        out.error = "no autoaudiosink";
        return out;
    }
    // The sink chooses what it wraps when it gets ready.
    if (set_state(sink, 2 /* GST_STATE_READY */) == 0 /* GST_STATE_CHANGE_FAILURE */) {
        out.error = "autoaudiosink did not get ready";
    } else if (void* chosen = child(sink, 0)) {
        void* factory = factory_of(chosen);
        const char* klass = factory ? metadata(factory, "klass") : nullptr;
        if (char* name = factory ? object_name(factory) : nullptr) {
            out.name = name;
            free_text(name);
        }
        out.klass = klass ? klass : "";
        // g_object_get writes a gboolean, which is an int, so a bool here would be too small.
        int sync = 0;
        get(chosen, "sync", &sync, nullptr);
        out.sync = sync != 0;
        unref(chosen);
    } else {
        out.error = "autoaudiosink chose nothing";
    }
    // An element must be back in the NULL state before its last reference goes, also when getting
    // ready failed.
    set_state(sink, 1 /* GST_STATE_NULL */);
    unref(sink);
    return out;
}

}  // namespace webkitgtk_test
