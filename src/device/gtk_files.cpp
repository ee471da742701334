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
    void* (*g_bus_get_sync)(int, void*, void**);
    void (*g_dbus_connection_set_exit_on_close)(void*, int);
    void (*g_error_free)(void*);
};

// GtkFileChooserAction and GtkResponseType values.
constexpr int ACTION_OPEN = 0, ACTION_SAVE = 1, ACTION_SELECT_FOLDER = 2;
constexpr int RESPONSE_ACCEPT = -3, RESPONSE_CANCEL = -6;
// GBusType's session bus.
constexpr int SESSION_BUS = 2;

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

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
        B(gtk_main_iteration_do); B(g_free); B(g_slist_free); B(g_bus_get_sync);
        B(g_dbus_connection_set_exit_on_close); B(g_error_free);
#undef B
        if (!ok) return nullptr;
        // GTK without a display yet: the dialogs open one.
        if (!a.gtk_parse_args(nullptr, nullptr)) return nullptr;
        // GLib's shared session bus connection (the chooser's settings and
        // file services use it) ends the process when the bus closes; a
        // bus that goes away only ends what used it here. It is taken only
        // when an address is given, so GLib never starts a bus of its own.
        if (set("DBUS_SESSION_BUS_ADDRESS")) {
            void* error = nullptr;
            if (void* bus = a.g_bus_get_sync(SESSION_BUS, nullptr, &error))
                a.g_dbus_connection_set_exit_on_close(bus, 0);  // kept for the process's life
            else if (error)
                a.g_error_free(error);
        }
        return &a;
    }();
    return loaded;
}

void drain(const Api& a) {
    while (a.gtk_events_pending()) a.gtk_main_iteration_do(0);
}

// The display connection the chooser opened (when the process had none),
// kept from one dialog to the next: GTK draws badly on a display opened
// again after one was closed. It is replaced when DISPLAY or
// WAYLAND_DISPLAY name another server.
void* g_own = nullptr;
std::string g_own_key;

std::string display_key() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return std::string(x ? x : "") + "\n" + (w ? w : "");
}

void close_own(const Api& a) {
    if (!g_own) return;
    drain(a);
    a.gdk_display_close(g_own);
    g_own = nullptr;
    g_own_key.clear();
}

// The display the dialog goes on: the process's default one when another
// layer opened it, else the chooser's own.
bool display(const Api& a) {
    void* current = a.gdk_display_get_default();
    if (current && current != g_own) return true;
    const std::string key = display_key();
    if (current && key == g_own_key) return true;
    close_own(a);
    g_own = a.gdk_display_open(nullptr);
    if (!g_own) return false;
    g_own_key = key;
    a.gdk_display_manager_set_default_display(a.gdk_display_manager_get(), g_own);
    return true;
}

}  // namespace

void release() {
    if (!g_own || !support::claim_gtk_thread()) return;
    if (const Api* a = api()) close_own(*a);
}

std::optional<fd::Ending> choose(const fd::Request& request) {
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
    if (!support::claim_gtk_thread()) return std::nullopt;
    const Api* a = api();
    if (!a || !display(*a)) return std::nullopt;

    const fd::Mode mode = request.mode;
    const int action = mode == fd::Mode::Save ? ACTION_SAVE : mode == fd::Mode::Folder ? ACTION_SELECT_FOLDER : ACTION_OPEN;
    const char* accept = mode == fd::Mode::Save ? "_Save" : mode == fd::Mode::Folder ? "_Select" : "_Open";
    void* dialog = a->gtk_file_chooser_dialog_new(request.title.empty() ? nullptr : request.title.c_str(), nullptr,
                                                  action, "_Cancel", RESPONSE_CANCEL, accept, RESPONSE_ACCEPT,
                                                  static_cast<const char*>(nullptr));
    if (!dialog) {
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
    return out;
}

}  // namespace tavun::device::files::gtk
