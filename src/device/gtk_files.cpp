#include "device/gtk_files.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "support/gtk_thread.h"

namespace tavun::device::files::gtk {

namespace {

namespace fd = ui::file_dialog;

struct GSList {
    void* data;
    GSList* next;
};

// GTK's, GDK's and GLib's few calls (all reached through libgtk-3.so.0).
struct Api {
    int (*gtk_parse_args)(int*, char***);
    void* (*gdk_display_open)(const char*);
    void* (*gdk_display_get_default)();
    void* (*gdk_display_manager_get)();
    void (*gdk_display_manager_set_default_display)(void*, void*);
    void (*gdk_display_close)(void*);
    void* (*gtk_file_chooser_dialog_new)(const char*, void*, int, const char*, ...);
    void (*gtk_file_chooser_set_select_multiple)(void*, int);
    void (*gtk_file_chooser_set_do_overwrite_confirmation)(void*, int);
    int (*gtk_file_chooser_set_current_folder)(void*, const char*);
    void (*gtk_file_chooser_set_current_name)(void*, const char*);
    void* (*gtk_file_filter_new)();
    void (*gtk_file_filter_set_name)(void*, const char*);
    void (*gtk_file_filter_add_pattern)(void*, const char*);
    void (*gtk_file_chooser_add_filter)(void*, void*);
    int (*gtk_dialog_run)(void*);
    GSList* (*gtk_file_chooser_get_filenames)(void*);
    void (*gtk_widget_destroy)(void*);
    int (*gtk_events_pending)();
    int (*gtk_main_iteration_do)(int);
    void (*g_free)(void*);
    void (*g_slist_free)(GSList*);
};

// GtkFileChooserAction and GtkResponseType values.
constexpr int ACTION_OPEN = 0, ACTION_SAVE = 1, ACTION_SELECT_FOLDER = 2;
constexpr int RESPONSE_ACCEPT = -3, RESPONSE_CANCEL = -6;

// Loaded and initialised once; null when GTK 3 is missing or refuses.
const Api* api() {
    static const Api* loaded = []() -> const Api* {
        void* h = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!h) return nullptr;
        static Api a;
        bool ok = true;
        auto bind = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(h, name));
            if (!slot) ok = false;
        };
#define B(n) bind(a.n, #n)
        B(gtk_parse_args); B(gdk_display_open); B(gdk_display_get_default); B(gdk_display_manager_get);
        B(gdk_display_manager_set_default_display); B(gdk_display_close); B(gtk_file_chooser_dialog_new);
        B(gtk_file_chooser_set_select_multiple); B(gtk_file_chooser_set_do_overwrite_confirmation);
        B(gtk_file_chooser_set_current_folder); B(gtk_file_chooser_set_current_name); B(gtk_file_filter_new);
        B(gtk_file_filter_set_name); B(gtk_file_filter_add_pattern); B(gtk_file_chooser_add_filter);
        B(gtk_dialog_run); B(gtk_file_chooser_get_filenames); B(gtk_widget_destroy); B(gtk_events_pending);
        B(gtk_main_iteration_do); B(g_free); B(g_slist_free);
#undef B
        if (!ok) return nullptr;
        // GTK without a display yet: each dialog opens its own.
        if (!a.gtk_parse_args(nullptr, nullptr)) return nullptr;
        return &a;
    }();
    return loaded;
}

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

void drain(const Api& a) {
    while (a.gtk_events_pending()) a.gtk_main_iteration_do(0);
}

}  // namespace

std::optional<fd::Ending> choose(const fd::Request& request) {
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
    if (!support::claim_gtk_thread()) return std::nullopt;
    const Api* a = api();
    if (!a) return std::nullopt;
    void* own = nullptr;
    if (!a->gdk_display_get_default()) {
        own = a->gdk_display_open(nullptr);
        if (!own) return std::nullopt;
        a->gdk_display_manager_set_default_display(a->gdk_display_manager_get(), own);
    }

    const fd::Mode mode = request.mode;
    const int action = mode == fd::Mode::Save ? ACTION_SAVE : mode == fd::Mode::Folder ? ACTION_SELECT_FOLDER : ACTION_OPEN;
    const char* accept = mode == fd::Mode::Save ? "_Save" : mode == fd::Mode::Folder ? "_Select" : "_Open";
    void* dialog = a->gtk_file_chooser_dialog_new(request.title.empty() ? nullptr : request.title.c_str(), nullptr,
                                                  action, "_Cancel", RESPONSE_CANCEL, accept, RESPONSE_ACCEPT,
                                                  static_cast<const char*>(nullptr));
    if (!dialog) {
        if (own) a->gdk_display_close(own);
        return fd::Ending{fd::Ending::Failed, {}, "GTK's file chooser could not be made"};
    }
    a->gtk_file_chooser_set_select_multiple(dialog, mode == fd::Mode::OpenMultiple);
    if (mode == fd::Mode::Save) a->gtk_file_chooser_set_do_overwrite_confirmation(dialog, 1);
    if (!request.directory.empty()) a->gtk_file_chooser_set_current_folder(dialog, request.directory.c_str());
    if (mode == fd::Mode::Save && !request.default_name.empty())
        a->gtk_file_chooser_set_current_name(dialog, request.default_name.c_str());
    if (mode != fd::Mode::Folder)
        for (const fd::Filter& f : request.filters) {
            std::string named;
            void* filter = nullptr;
            for (const std::string& e : f.extensions) {
                if (e.empty() || e == "*") continue;
                if (!filter) filter = a->gtk_file_filter_new();
                a->gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
                named += (named.empty() ? "*." : ", *.") + e;
            }
            if (!filter) continue;
            a->gtk_file_filter_set_name(filter, f.name.empty() ? named.c_str() : f.name.c_str());
            a->gtk_file_chooser_add_filter(dialog, filter);  // the chooser takes it
        }

    fd::Ending out{fd::Ending::Cancelled, {}, {}};
    if (a->gtk_dialog_run(dialog) == RESPONSE_ACCEPT) {
        out.kind = fd::Ending::Chosen;
        GSList* names = a->gtk_file_chooser_get_filenames(dialog);
        for (GSList* n = names; n; n = n->next) {
            out.paths.emplace_back(static_cast<const char*>(n->data));
            a->g_free(n->data);
        }
        a->g_slist_free(names);
    }
    a->gtk_widget_destroy(dialog);
    drain(*a);
    if (own) a->gdk_display_close(own);
    return out;
}

}  // namespace tavun::device::files::gtk
