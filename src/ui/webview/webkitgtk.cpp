#include "ui/webview/webkitgtk.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "applet/applet.h"
#include "gc/fibers/identity.h"
#include "support/ascii.h"
#include "support/gtk_thread.h"
#include "support/work_count.h"
#include "ui/webview/bridge.h"
#include "ui/webview/folder.h"
#include "ui/webview/loopback.h"

namespace tavun::ui::webview::webkitgtk {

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
using GAsyncReadyCallback = void (*)(void* source, void* result, gpointer data);
using SchemeCallback = void (*)(void* request, gpointer data);
using GSourceFunc = gboolean (*)(gpointer);
using WriteFunc = int (*)(void* closure, const unsigned char* data, unsigned int length);

struct Api {
    // GLib and GObject
    gboolean (*g_main_context_iteration)(void*, gboolean);
    unsigned (*g_idle_add)(GSourceFunc, gpointer);
    unsigned long (*g_signal_connect_data)(gpointer, const char*, GCallback, gpointer, void*, int);
    void (*g_signal_handlers_disconnect_matched)(gpointer, int, unsigned, uint32_t, void*, void*, gpointer);
    gpointer (*g_object_ref)(gpointer);
    void (*g_object_unref)(gpointer);
    gpointer (*g_object_new)(unsigned long, const char*, ...);
    void (*g_free)(gpointer);
    void (*g_error_free)(GError*);
    GError* (*g_error_new_literal)(uint32_t, int, const char*);
    uint32_t (*g_quark_from_string)(const char*);
    void* (*g_memory_input_stream_new_from_data)(const void*, long, void (*)(gpointer));
    gpointer (*g_malloc)(size_t);
    // GTK and GDK
    gboolean (*gtk_init_check)(int*, char***);
    void* (*gtk_window_new)(int);
    void (*gtk_container_add)(void*, void*);
    void* (*gtk_layout_new)(void*, void*);
    void (*gtk_layout_put)(void*, void*, int, int);
    void (*gtk_layout_move)(void*, void*, int, int);
    void (*gtk_widget_show_all)(void*);
    void (*gtk_widget_hide)(void*);
    void (*gtk_widget_destroy)(void*);
    void (*gtk_widget_realize)(void*);
    void (*gtk_widget_grab_focus)(void*);
    void (*gtk_widget_set_size_request)(void*, int, int);
    void* (*gtk_widget_get_window)(void*);
    void (*gtk_window_move)(void*, int, int);
    void (*gtk_window_resize)(void*, int, int);
    void* (*gdk_display_get_default)();
    void (*gdk_display_sync)(void*);
    void* (*gdk_x11_window_foreign_new_for_display)(void*, unsigned long);
    void (*gdk_window_reparent)(void*, void*, int, int);
    void (*gdk_window_move_resize)(void*, int, int, int, int);
    // WebKit
    unsigned long (*webkit_web_view_get_type)();
    void* (*webkit_website_data_manager_new)(const char*, ...);
    void* (*webkit_web_context_new_with_website_data_manager)(void*);
    void* (*webkit_web_context_new_ephemeral)();
    void (*webkit_web_context_register_uri_scheme)(void*, const char*, SchemeCallback, gpointer, void*);
    void* (*webkit_web_context_get_security_manager)(void*);
    void (*webkit_security_manager_register_uri_scheme_as_secure)(void*, const char*);
    void (*webkit_security_manager_register_uri_scheme_as_cors_enabled)(void*, const char*);
    void* (*webkit_user_content_manager_new)();
    gboolean (*webkit_user_content_manager_register_script_message_handler)(void*, const char*, const char*);
    void (*webkit_user_content_manager_add_script)(void*, void*);
    void* (*webkit_user_content_filter_store_new)(const char*);
    void (*webkit_user_content_filter_store_save)(void*, const char*, void*, void*, GAsyncReadyCallback, gpointer);
    void* (*webkit_user_content_filter_store_save_finish)(void*, void*, GError**);
    void (*webkit_user_content_manager_add_filter)(void*, void*);
    void* (*g_bytes_new)(const void*, size_t);
    void (*g_bytes_unref)(void*);
    void* (*webkit_user_script_new)(const char*, int, int, const char* const*, const char* const*);
    void (*webkit_user_script_unref)(void*);
    void* (*webkit_javascript_result_get_js_value)(void*);
    char* (*jsc_value_to_string)(void*);
    void (*webkit_web_view_load_uri)(void*, const char*);
    void (*webkit_web_view_load_html)(void*, const char*, const char*);
    void (*webkit_web_view_reload)(void*);
    void (*webkit_web_view_go_back)(void*);
    void (*webkit_web_view_go_forward)(void*);
    void (*webkit_web_view_stop_loading)(void*);
    gboolean (*webkit_web_view_can_go_back)(void*);
    gboolean (*webkit_web_view_can_go_forward)(void*);
    const char* (*webkit_web_view_get_title)(void*);
    const char* (*webkit_web_view_get_uri)(void*);
    void (*webkit_web_view_set_zoom_level)(void*, double);
    void (*webkit_web_view_evaluate_javascript)(void*, const char*, long, const char*, const char*, void*,
                                                GAsyncReadyCallback, gpointer);
    void* (*webkit_web_view_evaluate_javascript_finish)(void*, void*, GError**);
    void (*webkit_web_view_get_snapshot)(void*, int, int, void*, GAsyncReadyCallback, gpointer);
    void* (*webkit_web_view_get_snapshot_finish)(void*, void*, GError**);
    void* (*webkit_web_view_get_settings)(void*);
    void (*webkit_settings_set_enable_developer_extras)(void*, gboolean);
    void (*webkit_settings_set_user_agent)(void*, const char*);
    void* (*webkit_web_view_get_inspector)(void*);
    void (*webkit_web_inspector_show)(void*);
    void* (*webkit_navigation_policy_decision_get_navigation_action)(void*);
    void* (*webkit_navigation_action_get_request)(void*);
    const char* (*webkit_uri_request_get_uri)(void*);
    void* (*webkit_response_policy_decision_get_request)(void*);
    gboolean (*webkit_response_policy_decision_is_main_frame_main_resource)(void*);
    void* (*webkit_web_context_get_website_data_manager)(void*);
    void* (*webkit_network_proxy_settings_new)(const char*, const char* const*);
    void (*webkit_network_proxy_settings_free)(void*);
    void (*webkit_website_data_manager_set_network_proxy_settings)(void*, int, void*);
    void (*webkit_policy_decision_use)(void*);
    void (*webkit_policy_decision_ignore)(void*);
    const char* (*webkit_uri_scheme_request_get_uri)(void*);
    void* (*webkit_uri_scheme_request_get_web_view)(void*);
    void (*webkit_uri_scheme_request_finish_error)(void*, GError*);
    void (*webkit_uri_scheme_request_finish_with_response)(void*, void*);
    void* (*webkit_uri_scheme_response_new)(void*, long);
    void (*webkit_uri_scheme_response_set_content_type)(void*, const char*);
    void (*webkit_uri_scheme_response_set_http_headers)(void*, void*);
    void (*webkit_uri_scheme_response_set_status)(void*, unsigned, const char*);
    // libsoup and cairo
    void* (*soup_message_headers_new)(int);
    void (*soup_message_headers_append)(void*, const char*, const char*);
    int (*cairo_surface_write_to_png_stream)(void*, WriteFunc, void*);
    void (*cairo_surface_destroy)(void*);
};

bool load_all(Api& a, std::string& why) {
    struct Lib {
        const char* name;
        void* h;
    } libs[] = {{"libglib-2.0.so.0", nullptr},  {"libgobject-2.0.so.0", nullptr}, {"libgio-2.0.so.0", nullptr},
                {"libgtk-3.so.0", nullptr},     {"libgdk-3.so.0", nullptr},       {"libwebkit2gtk-4.1.so.0", nullptr},
                {"libjavascriptcoregtk-4.1.so.0", nullptr}, {"libsoup-3.0.so.0", nullptr},
                {"libcairo.so.2", nullptr}};
    for (Lib& l : libs) {
        l.h = dlopen(l.name, RTLD_NOW | RTLD_GLOBAL);
        if (!l.h) {
            why = std::string(l.name) + " cannot be opened";
            return false;
        }
    }
    bool ok = true;
    auto bind = [&](auto& slot, const char* name) {
        void* f = nullptr;
        for (Lib& l : libs)
            if ((f = dlsym(l.h, name))) break;
        if (!f) {
            if (ok) why = std::string("no ") + name + " in WebKitGTK's libraries";
            ok = false;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);
    };
#define B(n) bind(a.n, #n)
    B(g_main_context_iteration); B(g_idle_add); B(g_signal_connect_data);
    B(g_signal_handlers_disconnect_matched); B(g_object_ref); B(g_object_unref); B(g_object_new); B(g_free);
    B(g_error_free); B(g_error_new_literal); B(g_quark_from_string); B(g_memory_input_stream_new_from_data);
    B(g_malloc);
    B(gtk_init_check); B(gtk_window_new); B(gtk_container_add); B(gtk_layout_new); B(gtk_layout_put);
    B(gtk_layout_move); B(gtk_widget_show_all); B(gtk_widget_hide);
    B(gtk_widget_destroy); B(gtk_widget_realize); B(gtk_widget_grab_focus); B(gtk_widget_set_size_request);
    B(gtk_widget_get_window); B(gtk_window_move); B(gtk_window_resize); B(gdk_display_get_default);
    B(gdk_display_sync);
    B(gdk_x11_window_foreign_new_for_display); B(gdk_window_reparent); B(gdk_window_move_resize);
    B(webkit_web_view_get_type); B(webkit_website_data_manager_new);
    B(webkit_web_context_new_with_website_data_manager); B(webkit_web_context_new_ephemeral); B(webkit_web_context_register_uri_scheme);
    B(webkit_web_context_get_security_manager); B(webkit_security_manager_register_uri_scheme_as_secure);
    B(webkit_security_manager_register_uri_scheme_as_cors_enabled); B(webkit_user_content_manager_new);
    B(webkit_user_content_manager_register_script_message_handler); B(webkit_user_content_manager_add_script);
    B(webkit_user_content_filter_store_new); B(webkit_user_content_filter_store_save);
    B(webkit_user_content_filter_store_save_finish); B(webkit_user_content_manager_add_filter); B(g_bytes_new);
    B(g_bytes_unref);
    B(webkit_user_script_new); B(webkit_user_script_unref); B(webkit_javascript_result_get_js_value);
    B(jsc_value_to_string); B(webkit_web_view_load_uri); B(webkit_web_view_load_html); B(webkit_web_view_reload);
    B(webkit_web_view_go_back); B(webkit_web_view_go_forward); B(webkit_web_view_stop_loading);
    B(webkit_web_view_can_go_back); B(webkit_web_view_can_go_forward); B(webkit_web_view_get_title);
    B(webkit_web_view_get_uri); B(webkit_web_view_set_zoom_level); B(webkit_web_view_evaluate_javascript);
    B(webkit_web_view_evaluate_javascript_finish); B(webkit_web_view_get_snapshot);
    B(webkit_web_view_get_snapshot_finish); B(webkit_web_view_get_settings);
    B(webkit_settings_set_enable_developer_extras); B(webkit_settings_set_user_agent);
    B(webkit_web_view_get_inspector); B(webkit_web_inspector_show);
    B(webkit_navigation_policy_decision_get_navigation_action); B(webkit_navigation_action_get_request);
    B(webkit_uri_request_get_uri); B(webkit_response_policy_decision_get_request);
    B(webkit_response_policy_decision_is_main_frame_main_resource); B(webkit_web_context_get_website_data_manager);
    B(webkit_network_proxy_settings_new); B(webkit_network_proxy_settings_free);
    B(webkit_website_data_manager_set_network_proxy_settings); B(webkit_policy_decision_use); B(webkit_policy_decision_ignore);
    B(webkit_uri_scheme_request_get_uri); B(webkit_uri_scheme_request_get_web_view);
    B(webkit_uri_scheme_request_finish_error); B(webkit_uri_scheme_request_finish_with_response);
    B(webkit_uri_scheme_response_new); B(webkit_uri_scheme_response_set_content_type);
    B(webkit_uri_scheme_response_set_http_headers); B(webkit_uri_scheme_response_set_status);
    B(soup_message_headers_new); B(soup_message_headers_append); B(cairo_surface_write_to_png_stream);
    B(cairo_surface_destroy);
#undef B
    return ok;
}

Api A{};

// Every call of the engine runs under the script thread's identity, also
// from a fiber (the engine aborts when a second thread reaches it), and
// what the engine calls back into the script runs in the fiber again.
using tavun::gc::fibers::as_caller;
using tavun::gc::fibers::as_script_thread;

template <class F>
GCallback cb(F* f) {
    return reinterpret_cast<GCallback>(f);
}

std::string random_secret() {
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) s += hex[rd() & 15];
    return s;
}

// The content rules of a view that may reach public addresses only: every
// subresource and every embedded frame whose address names a loopback,
// private, link-local, shared or unspecified IPv4 address, localhost, or
// any IPv6 literal is blocked (the page itself was checked before it was
// asked for). The rule syntax has no alternation: one rule per range.
std::string public_only_rules() {
    static const char* const HOSTS[] = {
        "localhost",        "127\\\\.",           "10\\\\.",           "0\\\\.",            "169\\\\.254\\\\.",
        "192\\\\.168\\\\.",    "172\\\\.1[6-9]\\\\.",  "172\\\\.2[0-9]\\\\.",  "172\\\\.3[01]\\\\.",   "100\\\\.6[4-9]\\\\.",
        "100\\\\.[7-9][0-9]\\\\.", "100\\\\.1[01][0-9]\\\\.", "100\\\\.12[0-7]\\\\.", "198\\\\.1[89]\\\\.", "22[4-9]\\\\.",
        "2[3-5][0-9]\\\\.",  "\\\\[",
    };
    // Each entry is JSON string text: its backslashes are doubled.
    std::string rules = "[";
    for (const char* h : HOSTS) {
        const std::string filter = std::string("^[a-z]+://([^/?#]*@)?") + h;
        if (rules.size() > 1) rules += ",";
        rules += "{\"trigger\":{\"url-filter\":\"" + filter +
                 "\",\"resource-type\":[\"image\",\"style-sheet\",\"script\",\"font\",\"raw\",\"svg-document\","
                 "\"media\",\"popup\",\"ping\",\"fetch\",\"websocket\",\"other\"]},\"action\":{\"type\":\"block\"}}";
        rules += ",{\"trigger\":{\"url-filter\":\"" + filter +
                 "\",\"resource-type\":[\"document\"],\"load-context\":[\"child-frame\"]},\"action\":{\"type\":\"block\"}}";
    }
    return rules + "]";
}

// The compiled rules, made once (the store compiles them asynchronously:
// the main context turns until it is done, within a bound); null when the
// engine cannot make them.
void* public_filter() {
    static void* filter = nullptr;
    static bool tried = false;
    if (tried) return filter;
    tried = true;
    // Static: past the bound the save's callback may still come, on a later
    // turn of the main context, and writes here.
    static struct Wait {
        bool done = false;
        void* filter = nullptr;
    } wait;
    const std::string dir = data_directory() + "/filters";
    void* store = A.webkit_user_content_filter_store_new(dir.c_str());
    if (!store) return nullptr;
    const std::string rules = public_only_rules();
    void* bytes = A.g_bytes_new(rules.data(), rules.size());
    A.webkit_user_content_filter_store_save(
        store, "public-only", bytes, nullptr,
        [](void* source, void* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* err = nullptr;
            w->filter = A.webkit_user_content_filter_store_save_finish(source, result, &err);
            if (err) A.g_error_free(err);
            w->done = true;
        },
        &wait);
    A.g_bytes_unref(bytes);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!wait.done && std::chrono::steady_clock::now() < end) A.g_main_context_iteration(nullptr, 1);
    A.g_object_unref(store);
    filter = wait.done ? wait.filter : nullptr;
    return filter;
}

// Mapped folders. A mapping that is not isolated loads its pages as file
// URLs. An isolated one is served over HTTP from a loopback port of its own
// (ui/webview/loopback): this engine honours the cross-origin isolation
// headers on http(s) origins only, and a page of the applet scheme that
// carries them is still not cross-origin isolated. A view with a proxy or
// with public addresses only cannot reach that port (its requests go to the
// proxy, the rules block loopback subresources): the scheme serves its
// isolated mappings, not isolated. The scheme itself serves
// isolated mappings' files by the same rules (a page may fetch them so), and
// the pages of every kind are reported under their https address.
class GtkHost;
// The live hosts by their WebKitWebView, for the scheme handler.
thread_local std::map<void*, GtkHost*> t_by_view;

class GtkHost : public Host, public std::enable_shared_from_this<GtkHost> {
public:
    GtkHost(void* context, unsigned long parent, const EngineOptions& o)
        : secret_(random_secret()), frames_told_(o.public_only), loopback_(o.proxy.empty() && !o.public_only) {
        ucm_ = A.webkit_user_content_manager_new();
        A.webkit_user_content_manager_register_script_message_handler(ucm_, "tavun", nullptr);
        A.g_signal_connect_data(ucm_, "script-message-received::tavun", cb(&on_message), this, nullptr, 0);
        if (o.public_only) A.webkit_user_content_manager_add_filter(ucm_, public_filter());
        view_ = A.g_object_new(A.webkit_web_view_get_type(), "web-context", context, "user-content-manager", ucm_,
                               nullptr);
        A.g_object_ref(view_);  // floating until added; kept until close
        void* settings = A.webkit_web_view_get_settings(view_);
        A.webkit_settings_set_enable_developer_extras(settings, o.dev_tools);
        if (o.user_agent) A.webkit_settings_set_user_agent(settings, o.user_agent->c_str());
        A.g_signal_connect_data(view_, "load-changed", cb(&on_load_changed), this, nullptr, 0);
        A.g_signal_connect_data(view_, "load-failed", cb(&on_load_failed), this, nullptr, 0);
        A.g_signal_connect_data(view_, "notify::title", cb(&on_title), this, nullptr, 0);
        A.g_signal_connect_data(view_, "decide-policy", cb(&on_policy), this, nullptr, 0);
        // Without the page's context menu every document prevents the
        // menu's default, and a menu the engine still asks for (a page
        // listener that stopped the event before ours) is not shown.
        context_menu_ = o.context_menu;
        A.g_signal_connect_data(view_, "context-menu", cb(&on_context_menu), this, nullptr, 0);
        if (!o.context_menu) {
            const std::string script(bridge::NO_CONTEXT_MENU_SCRIPT);
            void* s = A.webkit_user_script_new(script.c_str(), 0 /* all frames */, 0 /* document start */, nullptr,
                                               nullptr);
            A.webkit_user_content_manager_add_script(ucm_, s);
            A.webkit_user_script_unref(s);
        }
        // The popup shows the visible part of the view; the layout inside
        // it holds the view at its whole size, offset by what is cut off
        // above and to the left (a layout asks for no size of its own, so
        // the popup can be smaller than the view).
        popup_ = A.gtk_window_new(1 /* GTK_WINDOW_POPUP */);
        layout_ = A.gtk_layout_new(nullptr, nullptr);
        A.gtk_container_add(popup_, layout_);
        A.gtk_layout_put(layout_, view_, 0, 0);
        A.gtk_widget_realize(popup_);
        if (parent != 0) {
            void* foreign = A.gdk_x11_window_foreign_new_for_display(A.gdk_display_get_default(), parent);
            if (foreign) {
                A.gdk_window_reparent(A.gtk_widget_get_window(popup_), foreign, 0, 0);
                foreign_ = foreign;
            }
        }
        t_by_view[view_] = this;
    }
    ~GtkHost() override { close(); }

    void set_callbacks(HostCallbacks c) override { cb_ = std::move(c); }
    std::optional<std::string> navigate(const std::string& url) override {
        return as_script_thread([&]() -> std::optional<std::string> {
            if (closed_) return std::nullopt;
            if (url.find(':') == std::string::npos) return "invalid URL: " + url;
            std::optional<std::string> mapped = rewrite(url);
            A.webkit_web_view_load_uri(view_, (mapped ? *mapped : url).c_str());
            return std::nullopt;
        });
    }
    std::optional<std::string> navigate_to_string(const std::string& html, const std::string& base) override {
        return as_script_thread([&]() -> std::optional<std::string> {
            if (!closed_) A.webkit_web_view_load_html(view_, html.c_str(), base.empty() ? nullptr : base.c_str());
            return std::nullopt;
        });
    }
    void execute_script(const std::string& js, CompletionFn done) override {
        return as_script_thread([&] {
            if (closed_) return;
            auto* w = new Waiting{weak_from_this(), std::move(done)};
            A.webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<long>(js.size()), nullptr, nullptr,
                                                  nullptr, &evaluated, w);
        });
    }
    void run_js(const std::string& js) override {
        return as_script_thread([&] {
            if (!closed_)
                A.webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<long>(js.size()), nullptr, nullptr,
                                                      nullptr, nullptr, nullptr);
        });
    }
    void reload() override {
        return as_script_thread([&] {
            if (!closed_) A.webkit_web_view_reload(view_);
        });
    }
    void go_back() override {
        return as_script_thread([&] {
            if (!closed_) A.webkit_web_view_go_back(view_);
        });
    }
    void go_forward() override {
        return as_script_thread([&] {
            if (!closed_) A.webkit_web_view_go_forward(view_);
        });
    }
    void stop() override {
        return as_script_thread([&] {
            if (!closed_) A.webkit_web_view_stop_loading(view_);
        });
    }
    void capture_png(CompletionFn done) override {
        return as_script_thread([&] {
            if (closed_) return;
            auto* w = new Waiting{weak_from_this(), std::move(done)};
            A.webkit_web_view_get_snapshot(view_, 0 /* visible */, 0, nullptr, &snapshotted, w);
        });
    }
    void focus() override {
        return as_script_thread([&] {
            if (!closed_) A.gtk_widget_grab_focus(view_);
        });
    }
    void open_dev_tools() override {
        return as_script_thread([&] {
            if (!closed_) A.webkit_web_inspector_show(A.webkit_web_view_get_inspector(view_));
        });
    }
    void set_zoom(double z) override {
        return as_script_thread([&] {
            if (!closed_) A.webkit_web_view_set_zoom_level(view_, z);
        });
    }
    void add_script_on_document_created(const std::string& js) override {
        return as_script_thread([&] {
            if (closed_) return;
            std::string text = js;
            // The base script signs what it posts with the view's secret.
            if (js == bridge::base_script()) {
                const std::string post = "postMessage(t)";
                size_t at = text.find(post);
                if (at != std::string::npos)
                    text.replace(at, post.size(), "postMessage(" + bridge::json_literal(secret_) + " + t)");
            }
            void* s = A.webkit_user_script_new(text.c_str(), 1 /* top frame */, 0 /* document start */, nullptr, nullptr);
            A.webkit_user_content_manager_add_script(ucm_, s);
            A.webkit_user_script_unref(s);
        });
    }
    std::optional<std::string> map_folder(const std::string& host, const std::string& dir, bool isolated) override {
        return as_script_thread([&]() -> std::optional<std::string> {
            if (std::optional<std::string> err = folder::map(maps_, host, dir, isolated)) return err;
            std::erase_if(servers_, [&](const auto& s) { return support::ascii_iequals(s.first, host); });
            if (!isolated || !loopback_) return std::nullopt;
            const folder::Mapping* m = folder::serving_mapping(maps_, host);
            auto started = loopback::Server::start(m ? m->root : dir, host);
            if (auto* err = std::get_if<std::string>(&started)) return *err;
            servers_.emplace_back(host, std::move(std::get<0>(started)));
            return std::nullopt;
        });
    }
    std::optional<std::string> clear_folder(const std::string& host) override {
        return as_script_thread([&]() -> std::optional<std::string> {
            folder::clear(maps_, host);
            std::erase_if(servers_, [&](const auto& s) { return support::ascii_iequals(s.first, host); });
            return std::nullopt;
        });
    }
    void place(Rect visible, Rect view) override {
        return as_script_thread([&] {
            if (closed_) return;
            const int vw = view.width > 0 ? view.width : 1, vh = view.height > 0 ? view.height : 1;
            const int w = visible.width > 0 ? visible.width : 1, h = visible.height > 0 ? visible.height : 1;
            A.gtk_widget_set_size_request(view_, vw, vh);
            A.gtk_layout_move(layout_, view_, view.x - visible.x, view.y - visible.y);
            A.gtk_window_resize(popup_, w, h);
            A.gtk_window_move(popup_, visible.x, visible.y);
            A.gdk_window_move_resize(A.gtk_widget_get_window(popup_), visible.x, visible.y, w, h);
        });
    }
    void set_visible(bool shown) override {
        return as_script_thread([&] {
            if (closed_ || shown == shown_) return;
            shown_ = shown;
            if (shown)
                A.gtk_widget_show_all(popup_);
            else
                A.gtk_widget_hide(popup_);
        });
    }
    bool can_go_back() const override {
        return as_script_thread([&] { return !closed_ && A.webkit_web_view_can_go_back(view_); });
    }
    bool can_go_forward() const override {
        return as_script_thread([&] { return !closed_ && A.webkit_web_view_can_go_forward(view_); });
    }
    std::string title() const override {
        return as_script_thread([&]() -> std::string {
            const char* t = closed_ ? nullptr : A.webkit_web_view_get_title(view_);
            return t ? t : "";
        });
    }
    std::string source() const override {
        return as_script_thread([&]() -> std::string {
            const char* u = closed_ ? nullptr : A.webkit_web_view_get_uri(view_);
            return reported(u ? u : "");
        });
    }
    void close() override {
        return as_script_thread([&] {
            if (closed_) return;
            closed_ = true;
            t_by_view.erase(view_);
            A.g_signal_handlers_disconnect_matched(view_, 16 /* G_SIGNAL_MATCH_DATA */, 0, 0, nullptr, nullptr, this);
            A.g_signal_handlers_disconnect_matched(ucm_, 16, 0, 0, nullptr, nullptr, this);
            A.gtk_widget_destroy(popup_);
            // The client may close its own window, the parent of ours, on its
            // own X connection right after: GTK's unmap and destroy requests
            // must have reached the server first, or they fail on a window
            // that is gone and GDK ends the program.
            A.gdk_display_sync(A.gdk_display_get_default());
            A.g_object_unref(view_);
            A.g_object_unref(ucm_);
            if (foreign_) A.g_object_unref(foreign_);
            cb_ = {};
            servers_.clear();
        });
    }
    bool closed() const override { return closed_; }

    // The scheme's answer for a request of this view.
    void serve(void* request, const std::string& host, const std::string& path);
    // The number of the page now loading or shown (each main-frame load
    // starts a new one), and whether the view still shows that page.
    uint64_t page() const { return page_; }
    bool serves_page(uint64_t page) const { return !closed_ && page_ == page; }

private:
    struct Waiting {
        std::weak_ptr<GtkHost> host;
        CompletionFn done;
    };

    // What a navigation to a mapped host's https or http address loads: the
    // file URL of a mapping that is not isolated, the loopback address of
    // an isolated one (see Mapped folders); a path the rules refuse goes to
    // the scheme, which refuses it too.
    std::optional<std::string> rewrite(const std::string& url) const {
        std::optional<folder::Target> t = folder::resolve_mapped_url(maps_, url);
        if (!t) return std::nullopt;
        if (t->file) return file_uri(t->path);
        const folder::SchemeRequest r = folder::split_scheme_url(t->url);
        for (const auto& [host, server] : servers_)
            if (host == r.host) return server->origin() + "/" + r.path;
        return t->url;
    }
    // The page address as scripts see it: a loopback page under its
    // mapping's https address, the rest as the folder rules report them.
    std::string reported(const std::string& url) const {
        for (const auto& [host, server] : servers_) {
            const std::string origin = server->origin();
            if (url.compare(0, origin.size(), origin) == 0 && (url.size() == origin.size() || url[origin.size()] == '/')) {
                std::string rest = url.substr(origin.size());
                while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
                return "https://" + host + "/" + rest;
            }
        }
        return folder::reported_url(maps_, url);
    }
    // A file URL of the path, every byte but the unreserved ones and "/"
    // written as a percent escape (a "%" in the path is one itself).
    static std::string file_uri(const std::string& path) {
        static const char* HEX = "0123456789ABCDEF";
        std::string out = "file://";
        for (unsigned char c : path) {
            if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
        return out;
    }

    static void evaluated(void* source, void* result, gpointer data) {
        std::unique_ptr<Waiting> w(static_cast<Waiting*>(data));
        GError* err = nullptr;
        void* value = A.webkit_web_view_evaluate_javascript_finish(source, result, &err);
        Completion c;
        if (value) {
            char* s = A.jsc_value_to_string(value);
            c.ok = true;
            c.text = s ? s : "null";
            A.g_free(s);
            A.g_object_unref(value);
        } else {
            c.text = err && err->message ? err->message : "script failed";
        }
        if (err) A.g_error_free(err);
        std::shared_ptr<GtkHost> h = w->host.lock();
        if (h && !h->closed_ && w->done) as_caller([&] { w->done(std::move(c)); });
    }
    static int write_png(void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    static void snapshotted(void* source, void* result, gpointer data) {
        std::unique_ptr<Waiting> w(static_cast<Waiting*>(data));
        GError* err = nullptr;
        void* surface = A.webkit_web_view_get_snapshot_finish(source, result, &err);
        Completion c;
        if (surface) {
            c.ok = A.cairo_surface_write_to_png_stream(surface, &write_png, &c.text) == 0;
            A.cairo_surface_destroy(surface);
        } else {
            c.text = err && err->message ? err->message : "snapshot failed";
        }
        if (err) A.g_error_free(err);
        std::shared_ptr<GtkHost> h = w->host.lock();
        if (h && !h->closed_ && w->done) as_caller([&] { w->done(std::move(c)); });
    }
    static void on_message(void*, void* js_result, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (h->closed_ || !h->cb_.script_message) return;
        char* s = A.jsc_value_to_string(A.webkit_javascript_result_get_js_value(js_result));
        std::string body = s ? s : "";
        A.g_free(s);
        MessageSource from;
        from.main_frame = body.starts_with(h->secret_);
        if (from.main_frame) body.erase(0, h->secret_.size());
        from.origin = bridge::origin_of(h->source());
        std::shared_ptr<GtkHost> keep = h->shared_from_this();
        as_caller([&] { keep->cb_.script_message(body, from); });
    }
    static void on_load_changed(void*, int event, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (event == 0 /* started */) {
            h->failed_ = h->refused_ = false;
            ++h->page_;
        }
        if (event != 3 /* finished */ || h->failed_ || h->closed_) return;
        std::shared_ptr<GtkHost> keep = h->shared_from_this();
        if (keep->cb_.navigation_result) as_caller([&] { keep->cb_.navigation_result(true, 0); });
    }
    static gboolean on_load_failed(void*, int, char*, GError* err, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        h->failed_ = true;
        if (h->refused_) {
            h->refused_ = false;
            return 0;
        }
        if (h->closed_) return 0;
        std::shared_ptr<GtkHost> keep = h->shared_from_this();
        if (keep->cb_.navigation_result)
            as_caller([&] { keep->cb_.navigation_result(false, err ? err->code : 0); });
        return 0;
    }
    // TRUE keeps the engine from showing its menu.
    static gboolean on_context_menu(void*, void*, void*, void*, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        const bool show = !h->closed_ && h->context_menu_;
        support::work::add(show ? support::work::WEBVIEW_MENUS_SHOWN : support::work::WEBVIEW_MENUS_SUPPRESSED);
        return show ? 0 : 1;
    }
    static void on_title(void*, void*, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (h->closed_) return;
        std::shared_ptr<GtkHost> keep = h->shared_from_this();
        if (keep->cb_.title_change) {
            const std::string title = keep->title();
            as_caller([&] { keep->cb_.title_change(title); });
        }
    }
    static gboolean on_policy(void*, void* decision, int type, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (h->closed_) return 0;
        if (type == 2 /* response */) {
            // Only here does the engine tell a main-frame page from an
            // embedded frame's document: a view that leaves frames to its
            // rules asks about the main frame now, before the answer
            // replaces its document (the request itself went through the
            // same rules and proxy as any subresource of the page).
            if (!h->frames_told_) return 0;
            const char* u = A.webkit_uri_request_get_uri(A.webkit_response_policy_decision_get_request(decision));
            const bool main = A.webkit_response_policy_decision_is_main_frame_main_resource(decision);
            std::shared_ptr<GtkHost> keep = h->shared_from_this();
            const std::string page = keep->reported(u ? u : "");
            if (keep->cb_.navigation_policy && !as_caller([&] { return keep->cb_.navigation_policy(page, main); })) {
                // The load this ends fails "interrupted by policy change":
                // a refusal, not a failure the script hears.
                if (main) keep->refused_ = true;
                A.webkit_policy_decision_ignore(decision);
                return 1;
            }
            return 0;
        }
        if (type != 0 /* navigation action */) return 0;
        void* action = A.webkit_navigation_policy_decision_get_navigation_action(decision);
        const char* u = A.webkit_uri_request_get_uri(A.webkit_navigation_action_get_request(action));
        std::string url = u ? u : "";
        if (std::optional<std::string> mapped = h->rewrite(url)) {
            A.webkit_policy_decision_ignore(decision);
            A.webkit_web_view_load_uri(h->view_, mapped->c_str());
            return 1;
        }
        // A navigation action does not say which frame it is for: a view
        // that tells frames apart asks at the response; any other asks
        // here, every navigation counting as the main frame's. A mapped
        // page is asked about under its https address.
        if (h->frames_told_) return 0;
        std::shared_ptr<GtkHost> keep = h->shared_from_this();
        const std::string page = keep->reported(url);
        if (keep->cb_.navigation_policy && !as_caller([&] { return keep->cb_.navigation_policy(page, true); })) {
            A.webkit_policy_decision_ignore(decision);
            return 1;
        }
        return 0;  // WebKit's default
    }

    std::string secret_;
    void* ucm_ = nullptr;
    void* view_ = nullptr;
    void* popup_ = nullptr;
    void* layout_ = nullptr;  // inside popup_, holding view_
    void* foreign_ = nullptr;
    HostCallbacks cb_;
    std::vector<folder::Mapping> maps_;
    // The loopback servers of the isolated mappings, by host name.
    std::vector<std::pair<std::string, std::unique_ptr<loopback::Server>>> servers_;
    bool closed_ = false;
    bool context_menu_ = true;  // the page's context menu may show
    bool shown_ = false;
    bool failed_ = false;
    bool frames_told_ = false;  // main-frame pages are asked about at their response
    // Whether the view can reach a loopback port: a view whose requests all
    // go through a proxy, or whose subresources may reach public addresses
    // only, cannot, and the scheme serves its isolated mappings.
    bool loopback_ = true;
    bool refused_ = false;      // the main frame's answer was just refused
    uint64_t page_ = 0;
};

// Answers a scheme request with status 200, the body and the headers every
// served answer carries.
void respond(void* request, const std::string& mime, const std::string& body) {
    // The stream owns a GLib copy of the bytes and frees it with g_free.
    void* bytes = A.g_malloc(body.size() ? body.size() : 1);
    std::memcpy(bytes, body.data(), body.size());
    void* stream = A.g_memory_input_stream_new_from_data(bytes, static_cast<long>(body.size()), A.g_free);
    void* response = A.webkit_uri_scheme_response_new(stream, static_cast<long>(body.size()));
    A.webkit_uri_scheme_response_set_status(response, 200, nullptr);
    A.webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    void* headers = A.soup_message_headers_new(1 /* response */);
    const std::string length = std::to_string(body.size());
    const std::pair<const char*, const char*> rows[] = {
        {"Content-Type", mime.c_str()},
        {"Content-Length", length.c_str()},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Embedder-Policy", "require-corp"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
    for (auto [k, v] : rows) A.soup_message_headers_append(headers, k, v);
    A.webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    A.webkit_uri_scheme_request_finish_with_response(request, response);
    A.g_object_unref(response);
    A.g_object_unref(stream);
}

void refuse(void* request, int status) {
    GError* e = A.g_error_new_literal(A.g_quark_from_string(folder::SCHEME), status, "not served");
    A.webkit_uri_scheme_request_finish_error(request, e);
    A.g_error_free(e);
}

void GtkHost::serve(void* request, const std::string& host, const std::string& path) {
    // Only isolated mappings are served here: a mapping that is not isolated
    // answers 404 (its pages are file URLs).
    const folder::Mapping* m = folder::serving_mapping(maps_, host);
    std::optional<folder::File> file = m ? folder::mapped_file(m->root, path) : std::nullopt;
    if (!file) return refuse(request, folder::NOT_SERVED);
    respond(request, file->mime, file->bytes);
}

// A proxied request waiting for its answer from the worker, with its view's
// host (weakly) and the page it came from.
struct Proxied {
    void* request;
    std::weak_ptr<GtkHost> host;
    uint64_t page;
    std::string answer;
};

gboolean finish_proxied(gpointer data) {
    std::unique_ptr<Proxied> p(static_cast<Proxied*>(data));
    // The engine does not tell a scheme handler that it stopped a request:
    // a request stops with its page, so one whose view is gone or closed,
    // or whose page was replaced meanwhile, is stopped and gets no answer.
    std::shared_ptr<GtkHost> h = p->host.lock();
    if (h && h->serves_page(p->page)) respond(p->request, "application/octet-stream", p->answer);
    else support::work::add(support::work::WEBVIEW_STOPPED_ANSWERS_DROPPED);
    A.g_object_unref(p->request);
    return 0;
}

void on_scheme(void* request, gpointer) {
    const char* u = A.webkit_uri_scheme_request_get_uri(request);
    const std::string url = u ? u : "";
    const folder::SchemeRequest r = folder::split_scheme_url(url);
    auto it = t_by_view.find(A.webkit_uri_scheme_request_get_web_view(request));
    GtkHost* host = it == t_by_view.end() ? nullptr : it->second;
    if (applet::disabled::is_proxy_path(r.path)) {
        // The applet host answers on a worker; the answer goes back to the
        // UI thread as an idle source of GLib's main context, which the tick
        // iterates. (g_main_context_invoke would run it on the worker itself
        // whenever the UI thread is not inside an iteration, racing the host
        // it reads.)
        A.g_object_ref(request);
        auto* p = new Proxied{request, host ? host->weak_from_this() : std::weak_ptr<GtkHost>(),
                              host ? host->page() : 0, {}};
        std::thread([p, url] {
            p->answer = applet::disabled::proxy_request(url);
            A.g_idle_add(&finish_proxied, p);
        }).detach();
        return;
    }
    if (!host) return refuse(request, folder::NOT_SERVED);
    host->serve(request, r.host, r.path);
}

// The applet scheme on a context: its requests go to the hosts' mappings,
// and its pages count as secure and may make CORS requests.
void serve_scheme(void* context) {
    A.webkit_web_context_register_uri_scheme(context, folder::SCHEME, &on_scheme, nullptr, nullptr);
    void* security = A.webkit_web_context_get_security_manager(context);
    A.webkit_security_manager_register_uri_scheme_as_secure(security, folder::SCHEME);
    A.webkit_security_manager_register_uri_scheme_as_cors_enabled(security, folder::SCHEME);
}

class GtkEngine : public Engine {
public:
    explicit GtkEngine(void* context) : context_(context) {}
    bool available() const override { return true; }
    std::variant<std::shared_ptr<Host>, std::string> create(WidgetId, WidgetId window,
                                                             const EngineOptions& o) override {
        return as_script_thread([&]() -> std::variant<std::shared_ptr<Host>, std::string> {
            // A view that is to load only public addresses is never made without
            // the rules that block the others.
            if (o.public_only && !public_filter()) return std::string("the web engine cannot block local addresses");
            auto it = natives_.find(window);
            if (!o.ephemeral && o.proxy.empty())
                return std::shared_ptr<Host>(std::make_shared<GtkHost>(context_, it == natives_.end() ? 0 : it->second, o));
            // A context of its own, without a store on disk; the view holds it.
            // Its mapped folders are served by the scheme as the shared
            // context's are.
            void* context = A.webkit_web_context_new_ephemeral();
            if (!context) return std::string("the web engine cannot make a private store");
            serve_scheme(context);
            if (!o.proxy.empty()) {
                // Every request of the view, https (CONNECT) included, goes
                // through the proxy; no host is exempt.
                const char* const none[] = {nullptr};
                void* settings = A.webkit_network_proxy_settings_new(o.proxy.c_str(), none);
                void* manager = A.webkit_web_context_get_website_data_manager(context);
                if (!settings || !manager) {
                    if (settings) A.webkit_network_proxy_settings_free(settings);
                    A.g_object_unref(context);
                    return std::string("the web engine cannot use the view's proxy");
                }
                A.webkit_website_data_manager_set_network_proxy_settings(manager, 2 /* custom */, settings);
                A.webkit_network_proxy_settings_free(settings);
            }
            auto host = std::make_shared<GtkHost>(context, it == natives_.end() ? 0 : it->second, o);
            A.g_object_unref(context);
            return std::shared_ptr<Host>(host);
        });
    }
    void pump() override {
        return as_script_thread([&] {
            // Never blocks: what is ready now, within a bound.
            for (int i = 0; i < 200 && A.g_main_context_iteration(nullptr, 0); ++i) {
            }
        });
    }
    void set_native_window(WidgetId window, uint64_t native) override { natives_[window] = native; }

private:
    void* context_;
    std::map<WidgetId, uint64_t> natives_;
};

}  // namespace

std::string data_directory() {
    if (const char* d = std::getenv("TAVUN_WEBVIEW_DATA_DIR"); d && *d) return d;
    std::string base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.local/share";
    else
        base = "/tmp";
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    if (ec || program.empty()) program = "client";
    return base + "/tavun/webview/" + program;
}

namespace {
Engine* open_here(std::string& why) {
    // One per process: GTK is initialised once, and its main context is
    // the default one.
    static std::unique_ptr<GtkEngine> engine;
    static std::string failure;
    static bool tried = false;
    static std::thread::id owner;
    if (tried) {
        why = failure;
        if (engine && std::this_thread::get_id() != owner) {
            why = "the web engine runs on the thread that opened it";
            return nullptr;
        }
        return engine.get();
    }
    tried = true;
    owner = std::this_thread::get_id();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        why = failure = "no display";
        return nullptr;
    }
    if (!support::claim_gtk_thread()) {
        why = failure = "GTK runs on another thread of this process";
        return nullptr;
    }
    if (!load_all(A, failure)) {
        why = failure;
        return nullptr;
    }
    if (!A.gtk_init_check(nullptr, nullptr)) {
        why = failure = "GTK cannot open the display";
        return nullptr;
    }
    std::string dir = data_directory();
    std::string data = dir + "/data", cache = dir + "/cache";
    void* manager = A.webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
    void* context = A.webkit_web_context_new_with_website_data_manager(manager);
    A.g_object_unref(manager);
    serve_scheme(context);
    engine = std::make_unique<GtkEngine>(context);
    return engine.get();
}
}  // namespace

// GTK and the engine are bound to the thread that opens them: a fiber opens
// them for its script thread.
Engine* open(std::string& why) {
    return as_script_thread([&] { return open_here(why); });
}

}  // namespace tavun::ui::webview::webkitgtk
