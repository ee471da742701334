#include "ui/webview/webview.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include "builtins/json/json.h"
#include "persist/persist.h"
#include "support/script_local.h"
#include "ui/exceptions/exceptions.h"
#include "ui/media_player/media_player.h"
#include "ui/mod/frame.h"
#include "ui/mod/notify.h"
#include "ui/webview/bridge.h"
#include "ui/webview/folder.h"
#include "ui/window_system/window_system.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::webview {

namespace {
// The script thread's (its fibers work on the same views).
struct Tables {
    std::map<WidgetId, View> views;
    Engine* engine = nullptr;
    Engine* (*opener)() = nullptr;
    // Callbacks of evaluations and captures in flight, kept alive until
    // their completion has run.
    std::map<uint64_t, Pval> leases;
    uint64_t next_lease = 1;
    // Hosts of removed views, closed by the next placement or the loop's end.
    std::vector<std::shared_ptr<Host>> closing;
    // The overlay rectangles (layout units) each window's frame painted.
    std::map<WidgetId, std::vector<Rect>> overlays;
};
const support::ScriptLocal<Tables> t_tables;
Tables& tables() { return *t_tables; }

bool live(const View& v) { return !v.headless && !v.error; }
bool page_request(const Command& c) { return c.op == Op::Navigate || c.op == Op::LoadHtml; }

View* state(WidgetId id) {
    auto it = tables().views.find(id);
    return it == tables().views.end() ? nullptr : &it->second;
}

// The origins whose main-frame pages may use the bridge: those the script
// navigated to or set HTML under, those the view reached from one of them
// by following its own navigation, and the mapped folders' (through the
// scheme, or, for a file page whose own origin is opaque, under the https
// address the host reports).
std::set<std::string> allowed_origins(const View& v) {
    std::set<std::string> allowed = v.origins;
    for (const DirectoryMapping& f : v.folders) {
        allowed.insert(bridge::origin_of(std::string(folder::SCHEME) + "://" + f.host));
        allowed.insert(bridge::origin_of("https://" + f.host));
    }
    return allowed;
}

void allow_page(View& v, const Command& c) {
    if (c.op == Op::Navigate) v.origins.insert(bridge::origin_of(c.text));
    if (c.op == Op::LoadHtml) v.origins.insert(c.extra.empty() ? "null" : bridge::origin_of(c.extra));
}

void emulate(View& v, const Command& c) {
    auto go = [&](const std::string& u) {
        if (!v.history.empty()) v.history.resize(v.history_index + 1);
        v.history.push_back(u);
        v.history_index = v.history.size() - 1;
        v.url = u;
    };
    switch (c.op) {
        case Op::Navigate: go(c.text); break;
        case Op::LoadHtml: go(c.extra.empty() ? "about:blank" : c.extra); break;
        case Op::Back:
            if (v.history_index > 0) v.url = v.history[--v.history_index];
            break;
        case Op::Forward:
            if (v.history_index + 1 < v.history.size()) v.url = v.history[++v.history_index];
            break;
        case Op::SetZoom: v.zoom = c.number; break;
        default: break;  // nothing to emulate; callbacks are never called
    }
}

// Applies a state change common to every mode, then queues or emulates.
// Answers whether the operation must go to the host now.
bool take(View& v, Command& c) {
    if (c.callback) c.callback = persist::persist_value(*c.callback);
    // The view is loading only once the engine says a navigation started:
    // a page request waiting for its native view paints its address.
    if (c.op == Op::Navigate) {
        v.html.clear();
        v.html_base.clear();
    }
    if (c.op == Op::LoadHtml) {
        v.html = c.text;
        v.html_base = c.extra;
    }
    allow_page(v, c);
    if (!live(v)) {
        emulate(v, c);
        return false;
    }
    if (v.host) return true;
    if (page_request(c)) std::erase_if(v.commands, page_request);
    if (c.op == Op::Navigate) v.url = c.text;
    v.commands.push_back(std::move(c));
    return false;
}

uint64_t lease(const std::optional<Pval>& cb) {
    if (!cb) return 0;
    uint64_t k = tables().next_lease++;
    tables().leases.emplace(k, *cb);
    return k;
}
std::optional<Pval> release(uint64_t k) {
    auto it = tables().leases.find(k);
    if (it == tables().leases.end()) return std::nullopt;
    Pval cb = it->second;
    tables().leases.erase(it);
    return cb;
}

std::optional<Pval> callback_of(WidgetId id, Cb slot) {
    View* v = state(id);
    if (!v) return std::nullopt;
    return v->callbacks[static_cast<size_t>(slot)];
}

void script_result_done(WidgetId id, const WeakEpoch& e, uint64_t k, const Completion& r) {
    std::optional<Pval> cb = release(k);
    if (!current_epoch(id, e) || !cb) return;
    Pval value = value::null();
    if (r.ok && !r.text.empty()) {
        builtins::DecodeOptions o;
        o.assoc = true;
        value = builtins::json_decode_value(r.text, o);
    }
    invoke_ui_callback_1(*cb, value);
    notify_ui_updated();
}

void capture_done(WidgetId id, const WeakEpoch& e, uint64_t k, const std::string& path, const Completion& r) {
    std::optional<Pval> cb = release(k);
    if (!current_epoch(id, e)) return;
    bool ok = false;
    if (r.ok) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        ok = static_cast<bool>(f.write(r.text.data(), static_cast<std::streamsize>(r.text.size())));
    }
    if (!cb) return;
    invoke_ui_callback_1(*cb, value::boolean(ok));
    notify_ui_updated();
}

// Applies one operation to a host; no state is borrowed while it runs.
void run_op(WidgetId id, const std::shared_ptr<Host>& host, Command c) {
    auto epoch = [&]() -> WeakEpoch {
        View* v = state(id);
        return v ? WeakEpoch(v->epoch) : WeakEpoch();
    };
    std::optional<std::string> err;
    switch (c.op) {
        case Op::Navigate:
            if (View* v = state(id)) v->url = c.text;
            err = host->navigate(c.text);
            break;
        case Op::LoadHtml: err = host->navigate_to_string(c.text, c.extra); break;
        case Op::Evaluate: {
            uint64_t k = lease(c.callback);
            WeakEpoch e = epoch();
            if (host->closed()) {
                script_result_done(id, e, k, {false, "the script failed"});
                break;
            }
            host->execute_script(bridge::eval_wrapper(c.text),
                                 [id, e, k](Completion r) { script_result_done(id, e, k, r); });
            break;
        }
        case Op::Snapshot: {
            uint64_t k = lease(c.callback);
            WeakEpoch e = epoch();
            if (host->closed()) {
                capture_done(id, e, k, c.text, {false, "closed"});
                break;
            }
            host->capture_png([id, e, k, path = c.text](Completion r) { capture_done(id, e, k, path, r); });
            break;
        }
        case Op::PostMessage: host->post_json(c.text); break;
        case Op::Reload: host->reload(); break;
        case Op::Back: host->go_back(); break;
        case Op::Forward: host->go_forward(); break;
        case Op::Stop: host->stop(); break;
        case Op::Focus: host->focus(); break;
        case Op::DevTools: host->open_dev_tools(); break;
        case Op::SetZoom: host->set_zoom(c.number); break;
        case Op::AddInitScript:
            host->add_script_on_document_created(c.text);
            if (!host->closed()) host->run_js(bridge::eval_wrapper(c.text));
            break;
        case Op::MapFolder: err = host->map_folder(c.text, c.extra, c.isolated); break;
        case Op::ClearFolder: err = host->clear_folder(c.text); break;
    }
    if (err) set_error(id, *err);
}

void replay(WidgetId id, const WeakEpoch& e, const std::shared_ptr<Host>& host, std::deque<Command> ops) {
    for (Command& c : ops) {
        View* v = state(id);
        if (!current_epoch(id, e) || exceptions::pending() || !v || v->error) break;
        run_op(id, host, std::move(c));
    }
    notify_ui_updated();
}

void dispatch_bridge_message(WidgetId id, const std::shared_ptr<Host>& host, const std::string& body) {
    Pval value = value::null();
    if (!body.empty()) {
        builtins::DecodeOptions o;
        o.assoc = true;
        value = builtins::json_decode_value(body, o);
    }
    // The media player of this widget first: its page's ready message and
    // player events.
    if (media_player::on_bridge_message(true, id, value)) return;
    Pval call_key = value::from_str("__tavun_call");
    if (type_code(value) == TAVUN_T_ARRAY && value::array_block(value)->key_exists(call_key)) {
        const TavunArray* a = value::array_block(value);
        std::string name = value::string_arg(a->get(call_key));
        Pval id_key = value::from_str("id");
        int64_t call = a->key_exists(id_key) ? value::to_int(a->get(id_key)) : 0;
        std::vector<Pval> args;
        Pval args_key = value::from_str("args");
        if (a->key_exists(args_key)) {
            Pval list = a->get(args_key);
            if (type_code(list) == TAVUN_T_ARRAY) {
                const TavunArray* l = value::array_block(list);
                for (uint64_t i = 0; i < l->entries.len; ++i)
                    if (type_code(l->entries.ptr[i].key) != TAVUN_T_ABSENT) args.push_back(l->entries.ptr[i].value);
            }
        }
        std::optional<Pval> fn;
        if (View* v = state(id))
            for (const auto& [n, cb] : v->bound)
                if (n == name) {
                    fn = cb;
                    break;
                }
        std::string reply;
        if (!fn) {
            reply = bridge::reply_error(call, "no PHP function bound as '" + name + "'");
        } else {
            // A throw is captured for the loop to rethrow; a call skipped
            // because an exception already waits has failed as well.
            Pval r = invoke_ui_callback_n(*fn, args.data(), args.size());
            reply = exceptions::pending() ? bridge::reply_error(call, "PHP callback failed")
                                          : bridge::reply_value(call, encode_value(r));
        }
        host->post_json(reply);
    } else if (std::optional<Pval> cb = callback_of(id, Cb::Message)) {
        invoke_ui_callback_1(*cb, value);
    }
    notify_ui_updated();
}

bool navigation_starting(WidgetId id, const WeakEpoch& e, const std::string& url, bool main_frame) {
    if (!current_epoch(id, e)) return false;
    // An embedded frame's navigation is not the view's: its address, state
    // and script stay as they are (the engine's rules govern where frames go).
    if (!main_frame) return true;
    View* v = state(id);
    if (!v) {
        notify_ui_updated();
        return true;
    }
    // A page the view goes on to from an allowed one (a link followed, an
    // http-to-https or sign-in redirect) keeps the bridge, once the script
    // lets the navigation go on: a refused one reaches nothing.
    const std::set<std::string> allowed = allowed_origins(*v);
    const bool following = allowed.count(bridge::origin_of(v->url)) > 0 || allowed.count(bridge::origin_of(url)) > 0;
    v->following = false;
    v->url = url;
    v->loading = true;
    std::optional<Pval> cb = v->callbacks[static_cast<size_t>(Cb::Navigate)];
    bool allow = true;
    if (cb) {
        Pval r = invoke_ui_callback_1(*cb, value::from_str(url));
        allow = !(type_code(r) == TAVUN_T_BOOL && r.payload == 0);
    }
    // The callback may have destroyed the view.
    if (View* now = state(id); now && allow && following) {
        now->following = true;
        now->origins.insert(bridge::origin_of(url));
    }
    notify_ui_updated();
    return allow;
}

void navigation_finished(WidgetId id, const WeakEpoch& e, const std::shared_ptr<Host>& host, bool ok, int32_t code) {
    if (!current_epoch(id, e)) return;
    std::string page = host->source();
    if (View* v = state(id)) {
        v->loading = false;
        v->url = page;
        // Where the redirects of a followed navigation ended.
        if (ok && v->following) v->origins.insert(bridge::origin_of(page));
    }
    if (std::optional<Pval> cb = callback_of(id, Cb::Load)) {
        Pval args[2] = {value::boolean(ok), value::from_str(page)};
        invoke_ui_callback_n(*cb, args, 2);
    }
    if (!ok)
        if (std::optional<Pval> cb = callback_of(id, Cb::Error))
            invoke_ui_callback_1(
                *cb, value::from_str("navigation to " + page + " failed (web error " + std::to_string(code) + ")"));
    notify_ui_updated();
}

void title_changed(WidgetId id, const WeakEpoch& e, const std::string& title) {
    if (!current_epoch(id, e)) return;
    if (View* v = state(id)) v->title = title;
    if (std::optional<Pval> cb = callback_of(id, Cb::TitleChange)) invoke_ui_callback_1(*cb, value::from_str(title));
    notify_ui_updated();
}

// What one placement pass does to one view, decided while the states are
// read and applied afterwards (creating, placing and snapshotting reenter
// the states).
struct Act {
    enum Kind : uint8_t { Create, Repaint, Hide, Place, Snapshot } kind;
    WidgetId id = 0;
    std::shared_ptr<Host> host{};
    Rect visible{}, view{};
    WeakEpoch epoch{};
    EngineOptions options{};
};

bool overlaps(const Rect& a, const Rect& b) {
    const int64_t ar = int64_t{a.x} + a.width, ab = int64_t{a.y} + a.height;
    const int64_t br = int64_t{b.x} + b.width, bb = int64_t{b.y} + b.height;
    return a.x < br && b.x < ar && a.y < bb && b.y < ab;
}

// The part of the painted rectangle inside the clip it was painted under
// (a scroll area's viewport, a clipping container): what the native view
// may cover. Empty (zero or negative size) when nothing of it is inside.
Rect visible_part(const View& v) {
    const Rect& r = v.pixel_rect;
    const int64_t left = std::max<int64_t>(r.x, v.clip.left), top = std::max<int64_t>(r.y, v.clip.top);
    const int64_t right = std::min<int64_t>(int64_t{r.x} + r.width, v.clip.right);
    const int64_t bottom = std::min<int64_t>(int64_t{r.y} + r.height, v.clip.bottom);
    auto fit = [](int64_t x) {
        return static_cast<int32_t>(
            std::clamp<int64_t>(x, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    };
    return Rect{fit(left), fit(top), fit(right - left), fit(bottom - top)};
}

void decide(WidgetId id, View& v, const std::vector<Rect>& overlays, std::vector<Act>& acts) {
    if (!v.host) {
        if (!v.painted || v.create_requested) return;
        v.create_requested = true;
        Act a{Act::Create, id};
        if (!v.user_agent.empty()) a.options.user_agent = v.user_agent;
        a.options.dev_tools = v.devtools;
        a.options.context_menu = v.context_menu;
        a.options.ephemeral = v.ephemeral;
        a.options.public_only = v.public_only;
        a.options.proxy = v.proxy;
        a.epoch = v.epoch;
        acts.push_back(std::move(a));
        return;
    }
    const Rect visible = visible_part(v);
    if (!v.painted || visible.width <= 0 || visible.height <= 0) {
        if (v.shown) {
            v.shown = false;
            acts.push_back({Act::Hide, id, v.host});
        }
        return;
    }
    if (std::any_of(overlays.begin(), overlays.end(), [&](const Rect& o) { return overlaps(o, v.rect); })) {
        // The page stays where it is until its picture has arrived; then the
        // painter shows the picture and the native view goes.
        if (v.snapshot) {
            v.covered = true;
            if (v.shown) {
                v.shown = false;
                acts.push_back({Act::Hide, id, v.host});
            }
        } else if (!v.snapshot_pending) {
            v.snapshot_pending = true;
            acts.push_back({Act::Snapshot, id, v.host, {}, {}, v.epoch});
        }
        return;
    }
    const bool was_covered = std::exchange(v.covered, false);
    v.snapshot.reset();
    const std::pair<Rect, Rect> placement{visible, v.pixel_rect};
    if (!v.shown || v.placed != placement) {
        v.shown = true;
        v.placed = placement;
        acts.push_back({Act::Place, id, v.host, visible, v.pixel_rect});
    }
    if (was_covered) acts.push_back({Act::Repaint, id});
}
}  // namespace

void set_engine(Engine* e) { tables().engine = e; }
Engine* engine() { return tables().engine; }

bool available() {
    // The desktop's engine opens with the first view that needs it.
    if (!tables().engine && tables().opener) tables().engine = std::exchange(tables().opener, nullptr)();
    return tables().engine && tables().engine->available();
}

void set_engine_opener(Engine* (*open)()) { tables().opener = open; }

View* view(UiContext& ctx, WidgetId id) {
    const WidgetNode* n = ctx.find(id);
    if (!n || n->kind_of() != WidgetKind::WebView) return nullptr;
    auto [it, made] = tables().views.try_emplace(id);
    if (made) {
        it->second.headless = ctx.headless;
        // The desktop's engine comes with the window system: a view made
        // before anything chose one chooses it now, as the window it is
        // painted into would, so that it finds the engine it will be shown on.
        if (!ctx.headless && !tables().engine && !tables().opener) ws::current();
        if (!ctx.headless && !available()) it->second.error = UNAVAILABLE;
    }
    return &it->second;
}

const View* find(WidgetId id) { return state(id); }
View* find_mut(WidgetId id) { return state(id); }

void submit(UiContext& ctx, WidgetId id, Command c) {
    View* v = view(ctx, id);
    if (!v) return;
    // A host exists only after a placement; its next placement replays.
    if (take(*v, c)) v->commands.push_back(std::move(c));
}

void submit_op(WidgetId id, Command c) {
    std::shared_ptr<Host> host = with_context([&](UiContext& ctx) -> std::shared_ptr<Host> {
        View* v = view(ctx, id);
        if (!v || !take(*v, c)) return nullptr;
        return v->host;
    });
    if (host) run_op(id, host, std::move(c));
}

void submit_if_hosted(WidgetId id, Command c) {
    View* v = state(id);
    if (!v || !v->host || !live(*v)) return;
    std::shared_ptr<Host> host = v->host;
    allow_page(*v, c);
    run_op(id, host, std::move(c));
}

std::string bind_script(const std::string& name) { return bridge::bind_script(name); }

bool can_go(WidgetId id, bool back) {
    const View* v = state(id);
    if (!v) return false;
    if (v->host) return back ? v->host->can_go_back() : v->host->can_go_forward();
    return back ? v->history_index > 0 : v->history_index + 1 < v->history.size();
}

std::string encode_value(Pval v) {
    std::string out;
    builtins::json_encode_value(v, 0, 0, out);
    return out.empty() ? "null" : out;
}

void remove(WidgetId id) {
    auto it = tables().views.find(id);
    if (it == tables().views.end()) return;
    if (it->second.host) tables().closing.push_back(it->second.host);
    tables().views.erase(it);
}

void set_error(WidgetId id, const std::string& text) {
    if (!state(id)) return;
    media_player::web_view_failed(id);
    View* v = state(id);
    if (!v) return;
    v->error = text;
    v->create_requested = false;
    if (std::optional<Pval> cb = v->callbacks[static_cast<size_t>(Cb::Error)])
        invoke_ui_callback_1(*cb, value::from_str(text));
    notify_ui_updated();
}

bool current_epoch(WidgetId id, const WeakEpoch& e) {
    Epoch held = e.lock();
    const View* v = state(id);
    return held && v && v->epoch == held;
}

void attach_host(WidgetId id, const WeakEpoch& e, std::variant<std::shared_ptr<Host>, std::string> made) {
    if (!current_epoch(id, e)) {
        if (auto* h = std::get_if<std::shared_ptr<Host>>(&made)) (*h)->close();
        return;
    }
    if (auto* err = std::get_if<std::string>(&made)) {
        set_error(id, *err);
        return;
    }
    std::shared_ptr<Host> host = std::get<std::shared_ptr<Host>>(made);
    state(id)->create_requested = false;
    std::weak_ptr<Host> weak_host = host;
    HostCallbacks cb;
    cb.navigation_policy = [id, e](const std::string& url, bool main_frame) {
        return navigation_starting(id, e, url, main_frame);
    };
    cb.navigation_result = [id, e, weak_host](bool ok, int32_t code) {
        if (std::shared_ptr<Host> h = weak_host.lock()) navigation_finished(id, e, h, ok, code);
    };
    cb.title_change = [id, e](const std::string& t) { title_changed(id, e, t); };
    cb.script_message = [id, e](const std::string& body, const MessageSource& from) {
        on_host_message(id, e, body, from);
    };
    host->set_callbacks(std::move(cb));
    View& v = *state(id);
    v.host = host;
    std::vector<std::string> scripts{bridge::base_script()};
    for (const auto& [name, fn] : v.bound) scripts.push_back(bridge::bind_script(name));
    for (const std::string& s : v.init_scripts) scripts.push_back(s);
    std::vector<DirectoryMapping> folders = v.folders;
    if (v.zoom) host->set_zoom(*v.zoom);
    std::deque<Command> ops = std::move(v.commands);
    v.commands.clear();
    for (const std::string& s : scripts) host->add_script_on_document_created(s);
    for (const DirectoryMapping& f : folders)
        if (std::optional<std::string> err = host->map_folder(f.host, f.dir, f.isolated)) set_error(id, *err);
    replay(id, e, host, std::move(ops));
}

void on_host_message(WidgetId id, const WeakEpoch& e, const std::string& body, const MessageSource& from) {
    // While an exception waits, a call is still answered (with the
    // failure), so the page's promise settles.
    if (!current_epoch(id, e)) return;
    View* v = state(id);
    // Only the main frame of a page of an allowed origin may call in: an
    // embedded frame or a page of another origin would otherwise reach every
    // bound function.
    if (!v || !v->host) return;
    if (!bridge::sender_allowed(from.main_frame, from.origin, allowed_origins(*v))) return;
    std::shared_ptr<Host> host = v->host;
    dispatch_bridge_message(id, host, body);
}

void queue_initial_loads(WidgetId window) {
    with_context([&](UiContext& ctx) {
        for (auto& [id, v] : tables().views) {
            if (!v.initial_load || !ctx.is_ancestor_or_self(window, id)) continue;
            v.initial_load = false;
            bool queued = std::any_of(v.commands.begin(), v.commands.end(), page_request);
            if (queued) continue;
            if ((v.url.empty() || v.url == "about:blank" || v.url == v.html_base) && !v.html.empty())
                v.commands.push_front(Command{Op::LoadHtml, v.html, std::nullopt, v.html_base});
            else if (!v.url.empty())
                v.commands.push_front(Command{Op::Navigate, v.url, std::nullopt});
        }
    });
}

void publish_roots(tavun::gc::PublishedRoots& roots) {
    // Found, never made: a publication may run while the thread ends.
    const Tables* t = t_tables.find();
    if (!t) return;
    for (const auto& [id, v] : t->views) {
        for (const auto& cb : v.callbacks)
            if (cb) roots.pin(*cb);
        for (const auto& [name, cb] : v.bound) roots.pin(cb);
        for (const Command& c : v.commands)
            if (c.callback) roots.pin(*c.callback);
    }
    for (const auto& [k, cb] : t->leases) roots.pin(cb);
}

void begin_frame(WidgetId window, bool whole) {
    // A frame that repaints only a damaged part leaves the views outside it
    // unpainted although they are still there (a move relayouts, and that
    // repaints the whole frame): they keep their record.
    if (whole)
        for (auto& [id, v] : tables().views)
            if (v.window == window) v.painted = false;
    tables().overlays[window].clear();
}

void note_overlay(WidgetId window, Rect r) { tables().overlays[window].push_back(r); }

void sync_native(WidgetId window, uint64_t native) {
    for (auto& h : tables().closing) h->close();
    tables().closing.clear();
    if (!tables().engine || exceptions::pending() || tables().views.empty()) return;
    if (native != 0) tables().engine->set_native_window(window, native);
    std::vector<Rect> overlays;
    if (auto it = tables().overlays.find(window); it != tables().overlays.end()) overlays = it->second;
    std::vector<Act> acts;
    for (auto& [id, v] : tables().views)
        if (v.window == window && live(v)) decide(id, v, overlays, acts);
    for (Act& a : acts) {
        switch (a.kind) {
            case Act::Create:
                if (!current_epoch(a.id, a.epoch)) break;
                attach_host(a.id, a.epoch, tables().engine->create(a.id, window, a.options));
                if (exceptions::pending()) return;
                break;
            case Act::Repaint: notify_ui_updated(); break;
            case Act::Hide: a.host->set_visible(false); break;
            case Act::Place:
                a.host->place(a.visible, a.view);
                a.host->set_visible(true);
                break;
            case Act::Snapshot:
                if (a.host->closed()) {
                    store_snapshot(a.id, a.epoch, Completion{false, "closed"});
                    break;
                }
                a.host->capture_png([id = a.id, e = a.epoch](Completion r) { store_snapshot(id, e, r); });
                break;
        }
    }
    // Operations queued while the context was borrowed (the constructor's
    // first load) go to the hosts in order.
    std::vector<WidgetId> queued;
    for (auto& [id, v] : tables().views)
        if (v.window == window && v.host && !v.commands.empty() && live(v)) queued.push_back(id);
    for (WidgetId id : queued) {
        View* v = state(id);
        if (!v || !v->host || exceptions::pending()) continue;
        std::deque<Command> ops = std::exchange(v->commands, {});
        const std::shared_ptr<Host> host = v->host;
        const WeakEpoch e = v->epoch;
        replay(id, e, host, std::move(ops));
    }
}

void poll_native_titles() {
    if (tables().engine) tables().engine->pump();
}

bool needs_pumping() { return tables().engine && (!tables().views.empty() || !tables().closing.empty()); }

void end_native() {
    std::vector<std::shared_ptr<Host>> hosts;
    for (auto& [id, v] : tables().views) {
        v.epoch = std::make_shared<const int>(0);
        v.loading = v.shown = v.create_requested = v.covered = v.painted = false;
        v.initial_load = true;
        v.placed.reset();
        v.snapshot.reset();
        v.snapshot_pending = false;
        if (v.host) hosts.push_back(std::move(v.host));
        v.host.reset();
    }
    for (auto& h : tables().closing) hosts.push_back(h);
    tables().closing.clear();
    for (auto& h : hosts) h->close();
}

}  // namespace tavun::ui::webview
