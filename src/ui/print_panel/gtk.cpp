#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "ui/cocoa/cocoa.h"
#include "ui/print_panel/print_panel.h"
#include "ui/window_system/window_system.h"

namespace tavun::ui::print_panel {

namespace {

// The C types, opaque.
using gpointer = void*;
using gboolean = int;
struct GError {
    uint32_t domain;
    int code;
    char* message;
};
using GCallback = void (*)();
using JobDone = void (*)(void* job, gpointer data, const GError* error);

struct Api {
    // GLib and GObject
    gboolean (*g_main_context_iteration)(void*, gboolean);
    unsigned long (*g_signal_connect_data)(gpointer, const char*, GCallback, gpointer, void*, int);
    void (*g_object_unref)(gpointer);
    void (*g_error_free)(GError*);
    // GTK
    gboolean (*gtk_init_check)(int*, char***);
    void* (*gtk_print_unix_dialog_new)(const char*, void*);
    void (*gtk_print_unix_dialog_set_settings)(void*, void*);
    void* (*gtk_print_unix_dialog_get_settings)(void*);
    void (*gtk_print_unix_dialog_set_page_setup)(void*, void*);
    void* (*gtk_print_unix_dialog_get_page_setup)(void*);
    void* (*gtk_print_unix_dialog_get_selected_printer)(void*);
    void* (*gtk_print_settings_new)();
    void (*gtk_print_settings_set)(void*, const char*, const char*);
    void (*gtk_print_settings_set_printer)(void*, const char*);
    void (*gtk_print_settings_set_n_copies)(void*, int);
    void* (*gtk_page_setup_new)();
    void (*gtk_page_setup_set_paper_size_and_default_margins)(void*, void*);
    void (*gtk_page_setup_set_orientation)(void*, int);
    void* (*gtk_paper_size_new)(const char*);
    void* (*gtk_paper_size_new_custom)(const char*, const char*, double, double, int);
    void (*gtk_paper_size_free)(void*);
    void* (*gtk_print_job_new)(const char*, void*, void*, void*);
    gboolean (*gtk_print_job_set_source_file)(void*, const char*, GError**);
    void (*gtk_print_job_send)(void*, JobDone, gpointer, void (*)(gpointer));
    gboolean (*gtk_printer_accepts_pdf)(void*);
    const char* (*gtk_printer_get_name)(void*);
    void (*gtk_window_present)(void*);
    void (*gtk_window_set_keep_above)(void*, gboolean);
    void (*gtk_widget_destroy)(void*);
    void* (*gdk_display_get_default)();
    void (*gdk_display_flush)(void*);
};

Api A{};

bool load_all(std::string& why) {
    const char* const names[] = {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgdk-3.so.0", "libgtk-3.so.0"};
    void* libs[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        libs[i] = dlopen(names[i], RTLD_NOW | RTLD_GLOBAL);
        if (!libs[i]) {
            why = std::string(names[i]) + " cannot be opened";
            return false;
        }
    }
    bool ok = true;
    auto bind = [&](auto& slot, const char* name) {
        void* f = nullptr;
        for (void* l : libs)
            if ((f = dlsym(l, name))) break;
        if (!f) {
            if (ok) why = std::string("no ") + name + " in GTK's libraries";
            ok = false;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
    };
#define B(n) bind(A.n, #n)
    B(g_main_context_iteration); B(g_signal_connect_data); B(g_object_unref); B(g_error_free);
    B(gtk_init_check); B(gtk_print_unix_dialog_new); B(gtk_print_unix_dialog_set_settings);
    B(gtk_print_unix_dialog_get_settings); B(gtk_print_unix_dialog_set_page_setup);
    B(gtk_print_unix_dialog_get_page_setup); B(gtk_print_unix_dialog_get_selected_printer);
    B(gtk_print_settings_new); B(gtk_print_settings_set); B(gtk_print_settings_set_printer);
    B(gtk_print_settings_set_n_copies); B(gtk_page_setup_new); B(gtk_page_setup_set_paper_size_and_default_margins);
    B(gtk_page_setup_set_orientation); B(gtk_paper_size_new); B(gtk_paper_size_new_custom); B(gtk_paper_size_free);
    B(gtk_print_job_new); B(gtk_print_job_set_source_file); B(gtk_print_job_send); B(gtk_printer_accepts_pdf);
    B(gtk_printer_get_name); B(gtk_window_present); B(gtk_window_set_keep_above);
    B(gtk_widget_destroy); B(gdk_display_get_default); B(gdk_display_flush);
#undef B
    return ok;
}

// GTK once per process, on the thread and display that first asked: GTK
// is bound to both from then on. Empty when usable from here.
std::string open_gtk() {
    static std::mutex lock;
    static bool tried = false;
    static std::string failure;
    static std::thread::id owner;
    static std::string display;
    std::lock_guard<std::mutex> g(lock);
    const char* now = std::getenv("DISPLAY");
    if (!now || !*now) return "no display";
    if (tried) {
        if (!failure.empty()) return failure;
        if (std::this_thread::get_id() != owner) return "GTK runs on another thread";
        if (display != now) return "GTK is bound to the display " + display;
        return {};
    }
    tried = true;
    owner = std::this_thread::get_id();
    display = now;
    if (!load_all(failure)) return failure;
    if (!A.gtk_init_check(nullptr, nullptr)) failure = "GTK cannot open the display";
    return failure;
}

// GTK's own paper names for the job's page size when it is one of them
// (within two points), else a custom size; landscape when wider than tall.
void* page_setup_of(float width, float height) {
    struct Known {
        const char* name;
        double w, h;
    };
    static const Known KNOWN[] = {{"iso_a4", 595.28, 841.89}, {"iso_a5", 419.53, 595.28},
                                  {"na_letter", 612, 792}, {"na_legal", 612, 1008}};
    const bool landscape = width > height;
    const double shorter = landscape ? height : width, longer = landscape ? width : height;
    void* paper = nullptr;
    for (const Known& k : KNOWN)
        if (std::fabs(k.w - shorter) <= 2 && std::fabs(k.h - longer) <= 2) paper = A.gtk_paper_size_new(k.name);
    if (!paper) paper = A.gtk_paper_size_new_custom("tavun-page", "Page", shorter, longer, 1 /* points */);
    void* setup = A.gtk_page_setup_new();
    A.gtk_page_setup_set_paper_size_and_default_margins(setup, paper);
    A.gtk_paper_size_free(paper);
    A.gtk_page_setup_set_orientation(setup, landscape ? 1 : 0);
    return setup;
}

// Runs the window system's loop nested until `done` holds: each UI tick
// also turns GLib's main context (what is ready, without blocking). False
// when something else ended the loop (a quit), which then goes on to the
// application's loop.
template <class Done>
bool wait_until(Done done) {
    ws::WindowSystem& w = ws::current();
    cocoa::Toolkit& tk = cocoa::toolkit();
    // The tick's hook is put back however the loop ends.
    struct Hook {
        cocoa::Toolkit& tk;
        const std::function<void()> before;
        ~Hook() { tk.poll_titles = before; }
    } hook{tk, tk.poll_titles};
    tk.poll_titles = [&w, &done, before = hook.before] {
        // What the hook needs is copied out first: the hook before it may
        // run a script that opens another panel, which replaces this hook
        // (and so ends this closure) until that panel is answered.
        ws::WindowSystem* system = &w;
        Done* finished = &done;
        const std::function<void()> earlier = before;
        if (earlier) earlier();
        for (int i = 0; i < 200 && A.g_main_context_iteration(nullptr, 0); ++i) {
        }
        if ((*finished)()) system->stop();
    };
    const bool outer = cocoa::is_running();
    // GTK's windows have their own connection, which the loop does not
    // watch: it ticks every frame while the panel is up.
    cocoa::FrameHold frames;
    if (!done()) {
        if (!outer) w.start_timer(1.0 / 60.0);
        w.run();
        if (!outer) w.stop_timer();
    }
    if (done()) return true;
    if (outer) w.stop();
    return false;
}

// The dialog destroyed, and the X server told at once: GDK sends its
// requests from the main context, which nothing turns once the call has
// returned, so the window would stay on the screen until the next turn.
void close_dialog(void* dialog) {
    A.gtk_widget_destroy(dialog);
    for (int i = 0; i < 200 && A.g_main_context_iteration(nullptr, 0); ++i) {
    }
    A.gdk_display_flush(A.gdk_display_get_default());
}

struct Sent {
    bool done = false;
    std::string error;
};

}  // namespace

Ending run(const Request& r) {
    std::string why;
    if (ws::availability(why) != ws::Availability::Server || std::string_view(ws::current().name()) != "x11")
        return {Ending::Unavailable, why.empty() ? std::string("no X11 window system") : why};
    if (std::string no = open_gtk(); !no.empty()) return {Ending::Unavailable, no};

    void* dialog = A.gtk_print_unix_dialog_new(r.title.c_str(), nullptr);
    void* settings = A.gtk_print_settings_new();
    if (r.printer) A.gtk_print_settings_set_printer(settings, r.printer->c_str());
    A.gtk_print_settings_set_n_copies(settings, static_cast<int>(r.copies));
    // The job is a PDF: a file printer writes it as one, named after the job.
    A.gtk_print_settings_set(settings, "output-file-format", "pdf");
    std::string base = r.title.empty() ? std::string("output") : r.title;
    for (char& c : base)
        if (c == '/') c = '_';
    A.gtk_print_settings_set(settings, "output-basename", base.c_str());
    A.gtk_print_unix_dialog_set_settings(dialog, settings);
    A.g_object_unref(settings);
    void* setup = page_setup_of(r.width, r.height);
    A.gtk_print_unix_dialog_set_page_setup(dialog, setup);
    A.g_object_unref(setup);

    // The answer: a response id, GTK_RESPONSE_OK (-5) to print. The dialog
    // is destroyed before this frame ends, and with it the handler.
    int response = 0;
    int* answer = &response;
    A.g_signal_connect_data(dialog, "response",
                            reinterpret_cast<GCallback>(+[](void*, int id, gpointer data) {
                                *static_cast<int*>(data) = id == 0 ? -6 : id;
                            }),
                            answer, nullptr, 0);
    // Closing the window (Escape, the window manager's close) answers the
    // panel as a cancel instead of destroying it under this call.
    A.g_signal_connect_data(dialog, "delete-event",
                            reinterpret_cast<GCallback>(+[](void*, void*, gpointer) -> gboolean { return 1; }), nullptr,
                            nullptr, 0);
    A.gtk_window_set_keep_above(dialog, 1);
    A.gtk_window_present(dialog);
    const bool answered = wait_until([answer] { return *answer != 0; });
    if (!answered || *answer != -5) {
        close_dialog(dialog);
        return {Ending::Cancelled, {}};
    }

    void* printer = A.gtk_print_unix_dialog_get_selected_printer(dialog);
    if (!printer) {
        close_dialog(dialog);
        return {Ending::Failed, "no printer was chosen"};
    }
    const std::string name = A.gtk_printer_get_name(printer) ? A.gtk_printer_get_name(printer) : "";
    if (!A.gtk_printer_accepts_pdf(printer)) {
        close_dialog(dialog);
        return {Ending::Failed, "the printer " + name + " does not take PDF documents"};
    }
    void* chosen = A.gtk_print_unix_dialog_get_settings(dialog);
    void* job = A.gtk_print_job_new(r.title.c_str(), printer, chosen, A.gtk_print_unix_dialog_get_page_setup(dialog));
    A.g_object_unref(chosen);
    close_dialog(dialog);
    GError* err = nullptr;
    if (!A.gtk_print_job_set_source_file(job, r.pdf.c_str(), &err)) {
        std::string message = "the printer " + name + " cannot take the job: " + (err ? err->message : "no reason");
        if (err) A.g_error_free(err);
        A.g_object_unref(job);
        return {Ending::Failed, message};
    }
    // The hand-over completes on a later turn of the main context. Its
    // record is shared with the callback, whose holder GTK drops with its
    // destroy notice (which may come after a quit ended the wait here).
    auto sent = std::make_shared<Sent>();
    A.gtk_print_job_send(
        job,
        [](void*, gpointer data, const GError* e) {
            Sent& s = **static_cast<std::shared_ptr<Sent>*>(data);
            if (e) s.error = e->message ? e->message : "the print job failed";
            s.done = true;
        },
        new std::shared_ptr<Sent>(sent), [](gpointer data) { delete static_cast<std::shared_ptr<Sent>*>(data); });
    if (!wait_until([&sent] { return sent->done; })) return {Ending::Cancelled, {}};
    A.g_object_unref(job);
    if (!sent->error.empty()) return {Ending::Failed, sent->error};
    return {Ending::Printed, {}};
}

}  // namespace tavun::ui::print_panel
