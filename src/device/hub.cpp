#include "device/hub.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "callable/callable.h"
#include "device/barcode/mod.h"
#include "device/device.h"
#include "device/families.h"
#include "device/phone.h"
#include "device/shutdown.h"
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "support/ascii.h"
#include "support/env.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::device {

namespace {

std::atomic<uint64_t> g_next_obj{FIRST_OBJECT_ID};



struct Constructible {
    const char* name;
    Family family;
};
constexpr Constructible CONSTRUCTIBLE[] = {
    {"Sound", Family::SOUND},       {"Camera", Family::CAMERA},      {"TrayIcon", Family::TRAY},
    {"HidDevice", Family::HID},     {"SerialPort", Family::SERIAL},  {"AudioRecorder", Family::AUDIO},
};

std::atomic<FamilyHandler> g_handlers[FAMILY_COUNT];
std::atomic<FamilyMethods> g_method_lists[FAMILY_COUNT];
std::atomic<Constructor> g_constructors[FAMILY_COUNT];

constexpr const char* CAPABILITIES[] = {
    "filedialog", "notification", "share",      "clipboard", "openurl",      "microphone",        "camera",
    "videorecording", "location", "accelerometer", "gyroscope", "magnetometer", "compass",        "vibration",
    "bluetooth",  "serial",       "usb",        "hid",       "biometric",    "tray",              "speech",
    "speechrecognition", "print", "barcode",    "input",     "service",      "pty",               "multicast",
};
static_assert(std::size(CAPABILITIES) == 28);

constexpr const char* PERMISSION_KINDS[] = {"camera",    "microphone", "location", "notifications",
                                            "bluetooth", "speech",     "biometric", "photos"};

struct UiLink {
    std::atomic<void (*)()> redraw{nullptr};
    std::atomic<bool (*)()> headless{nullptr};
};
UiLink& ui_link() {
    static auto* l = new UiLink;
    return *l;
}

Pval string_list(const std::vector<std::string>& items) {
    DList l;
    for (const std::string& s : items) l.emplace_back(s);
    return DVal(std::move(l)).to_pval();
}

// The desktop platform this build runs on, in the names scripts compare
// with: a phone answers its own name instead.
#if defined(__APPLE__)
constexpr const char* DESKTOP_PLATFORM = "macos";
#elif defined(_WIN32)
constexpr const char* DESKTOP_PLATFORM = "windows";
#else
constexpr const char* DESKTOP_PLATFORM = "linux";
#endif

bool valid_native_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Answer device_has(std::string_view, Args args) { return Answer::of(value::boolean(capability(s_arg(args, 0, "")))); }
Answer device_capabilities(std::string_view, Args) {
    DMap caps;
    for (const char* c : CAPABILITIES) caps.emplace_back(c, DVal(capability(c)));
    return Answer::of(DVal::map(std::move(caps)).to_pval());
}
Answer device_platform(std::string_view, Args) {
    return Answer::of(value::from_str(phone::platform().value_or(DESKTOP_PLATFORM)));
}
Answer device_is_virtual(std::string_view, Args) { return Answer::of(value::boolean(is_virtual())); }
Answer device_use_virtual(std::string_view, Args args) {
    set_virtual(b_arg(args, 0, true));
    return Answer::of(value::null());
}
Answer device_simulate(std::string_view, Args args) {
    std::string key = support::ascii_lower(s_arg(args, 0, ""));
    DVal v = args.size() > 1 ? DVal::from_pval(args[1]) : DVal();
    if (!phone::inject(key, v)) simulate(std::move(key), std::move(v));
    return Answer::of(value::null());
}
Answer device_poll(std::string_view, Args args) {
    int64_t ms = i_arg(args, 0, 0);
    return Answer::of(value::integer(static_cast<int64_t>(poll(ms < 1 ? 0 : ms))));
}
Answer device_log(std::string_view, Args) { return Answer::of(string_list(get_log())); }
Answer device_clear_log(std::string_view, Args) {
    clear_log();
    return Answer::of(value::null());
}
Answer device_native(std::string_view, Args args) {
    std::string name = s_arg(args, 0, "");
    if (!valid_native_name(name)) return Answer::fail("Invalid native operation");
    if (phone::platform()) return phone::native(name, args);
    return Answer::fail("Native operation " + name + " requires Android or iOS");
}
Answer device_extension(std::string_view, Args) { return Answer::fail("Native extensions require Android"); }

const module::StaticMethod<StaticRun> DEVICE_ROWS[] = {
    {"has", device_has},           {"supports", device_has},         {"isavailable", device_has},
    {"capabilities", device_capabilities}, {"platform", device_platform}, {"isvirtual", device_is_virtual},
    {"usevirtual", device_use_virtual}, {"simulate", device_simulate}, {"poll", device_poll},
    {"wait", device_poll},         {"log", device_log},              {"clearlog", device_clear_log},
    {"native", device_native},     {"extension", device_extension},
};
constexpr StaticRows DEVICE_METHODS{DEVICE_ROWS};

Answer device_methods(std::string_view m, Args args) {
    if (DEVICE_METHODS.find(m)) return dispatch(DEVICE_METHODS, m, args);
    return Answer::fail("Call to undefined method Device::" + std::string(m) + "()");
}

std::vector<std::string> request_kinds(Args args) {
    if (args.empty() || type_code(args[0]) <= TAVUN_T_NULL) return {std::string()};
    if (type_code(args[0]) != TAVUN_T_ARRAY) return {s_arg(args, 0, "")};
    std::vector<std::string> kinds;
    for (const DVal& item : DVal::from_pval(args[0]).list())
        if (auto s = item.str()) kinds.push_back(std::move(*s));
    return kinds;
}

Answer permission_all(std::string_view, Args) {
    DList kinds;
    for (const char* k : PERMISSION_KINDS) kinds.emplace_back(k);
    return Answer::of(DVal(std::move(kinds)).to_pval());
}
Answer permission_check(std::string_view, Args args) {
    return Answer::of(value::from_str(permission_status(s_arg(args, 0, ""))));
}
Answer permission_request(std::string_view, Args args) {
    std::vector<std::string> kinds = request_kinds(args);
    std::optional<Callback> cb = cb_arg(args, 1);
    return Answer::of(request_permissions(kinds, cb).to_pval());
}

const module::StaticMethod<StaticRun> PERMISSION_ROWS[] = {
    {"all", permission_all},       {"list", permission_all},          {"check", permission_check},
    {"status", permission_check},  {"request", permission_request},
};
constexpr StaticRows PERMISSION_METHODS{PERMISSION_ROWS};

Answer permission_methods(std::string_view m, Args args) { return dispatch(PERMISSION_METHODS, m, args); }

// Set while install_families runs: its set_family_handler calls store
// without waiting for the once they run inside.
thread_local bool t_installing = false;

void install_families_now() {
    t_installing = true;
    install_families();
    t_installing = false;
}

// The thread's objects.
const support::ScriptLocal<std::unordered_map<uint64_t, std::shared_ptr<DevObj>>> t_objects;

}  // namespace

struct ObjectTable {
    static bool& in_call(DevObj& o) { return o.in_call_; }
};

// ---- objects ----

uint64_t next_obj_id() { return g_next_obj.fetch_add(1, std::memory_order_relaxed); }

Pval insert_obj(uint64_t id, std::shared_ptr<DevObj> object) {
    std::shared_ptr<DevObj> old;
    auto it = t_objects->find(id);
    if (it != t_objects->end()) old = std::move(it->second);
    (*t_objects)[id] = std::move(object);
    return handle_value(id);
}

bool is_obj(Pval v) { return is_device_handle(v) && t_objects->count(v.payload) != 0; }

std::shared_ptr<DevObj> get_obj(uint64_t id) {
    auto it = t_objects->find(id);
    return it == t_objects->end() ? nullptr : it->second;
}

std::optional<std::string> class_of(uint64_t id) {
    auto it = t_objects->find(id);
    if (it == t_objects->end()) return std::nullopt;
    return std::string(it->second->class_name());
}

void remove_obj(uint64_t id) {
    std::shared_ptr<DevObj> gone;
    auto it = t_objects->find(id);
    if (it == t_objects->end()) return;
    gone = std::move(it->second);
    t_objects->erase(it);
}

size_t object_count() { return t_objects->size(); }

bool obj_in_call(uint64_t id) {
    auto it = t_objects->find(id);
    return it != t_objects->end() && ObjectTable::in_call(*it->second);
}

void advance_objects(uint64_t now_ms) {
    std::vector<uint64_t> ids;
    ids.reserve(t_objects->size());
    for (const auto& [id, o] : *t_objects) ids.push_back(id);
    for (uint64_t id : ids) {
        std::shared_ptr<DevObj> o = get_obj(id);
        if (!o || ObjectTable::in_call(*o)) continue;
        o->advance(id, now_ms);
    }
}

void close_thread_objects() {
    std::vector<uint64_t> ids;
    for (const auto& [id, o] : *t_objects) ids.push_back(id);
    for (uint64_t id : ids) {
        std::optional<std::string> cls = class_of(id);
        const char* method = cls ? device_method(*cls) : nullptr;
        if (!method) continue;
        // Called directly: the collector is shutting down, so no borrow is
        // taken and no router runs.
        std::shared_ptr<DevObj> o = get_obj(id);
        try {
            if (o && !ObjectTable::in_call(*o)) o->call(id, method, {});
        } catch (const errors::Raise&) {
            // A closing method that fails or throws is dropped with its object.
        }
    }
    std::unordered_map<uint64_t, std::shared_ptr<DevObj>> gone;
    gone.swap(*t_objects);
}

// ---- routing ----

std::span<const Route> routes() { return ROUTES; }

const Route* find_route(std::string_view class_name) {
    for (const Route& r : ROUTES)
        if (class_name == r.name) return &r;
    return nullptr;
}

// The built families go in once, before the first route or the first
// handler a caller sets (which then replaces the built one).
static void ensure_families() {
    static std::once_flag once;
    std::call_once(once, install_families_now);
}

void set_family_handler(Family f, FamilyHandler h) {
    if (!t_installing) ensure_families();
    g_handlers[static_cast<size_t>(f)].store(h);
}
void set_family_methods(Family f, FamilyMethods m) {
    if (!t_installing) ensure_families();
    g_method_lists[static_cast<size_t>(f)].store(m);
}
void set_constructor(Family f, Constructor c) { g_constructors[static_cast<size_t>(f)].store(c); }

bool capability(std::string_view name) {
    if (is_virtual()) return true;
    return platform::capability(support::ascii_lower(name));
}

Answer call_static(std::string_view class_name, std::string_view method, Args args) {
    Answer a = ::tavun::gc::with_native_borrow([&]() -> Answer {
        const Route* r = find_route(class_name);
        if (!r) return Answer::declined();
        if (r->family == Family::DEVICE) return device_methods(method, args);
        if (r->family == Family::PERMISSION) return permission_methods(method, args);
        ensure_families();
        FamilyHandler h = g_handlers[static_cast<size_t>(r->family)].load();
        // Families built into the runtime answer when no handler was put in.
        if (!h && r->family == Family::BARCODE) h = &barcode::call_static;
        if (!h) return Answer::declined();
        switch (r->receives) {
        case Receives::METHOD:
            return h({}, method, {});
        case Receives::METHOD_ARGS:
            return h({}, method, args);
        case Receives::CLASS_METHOD_ARGS:
            return h(class_name, method, args);
        }
        return Answer::declined();
    });
    // An exception a script callback threw during the call replaces its result.
    raise_pending_capture();
    return a;
}

const char* static_method_at(std::string_view class_name, size_t index) {
    const Route* r = find_route(class_name);
    if (!r) return nullptr;
    if (r->family == Family::DEVICE) return DEVICE_METHODS.name_at(index);
    if (r->family == Family::PERMISSION) return PERMISSION_METHODS.name_at(index);
    ensure_families();
    FamilyMethods m = g_method_lists[static_cast<size_t>(r->family)].load();
    if (!m && r->family == Family::BARCODE) m = &barcode::static_method_at;
    return m ? m(class_name, index) : nullptr;
}

Answer construct(std::string_view class_name, Args args) {
    // A `new` may be the first thing routed: the built families go in first.
    ensure_families();
    return ::tavun::gc::with_native_borrow([&]() -> Answer {
        for (const Constructible& c : CONSTRUCTIBLE) {
            if (class_name != c.name) continue;
            Constructor ctor = g_constructors[static_cast<size_t>(c.family)].load();
            return ctor ? ctor(args) : Answer::declined();
        }
        return Answer::declined();
    });
}

Answer call_method(Pval receiver, std::string_view method, Args args) {
    if (!is_device_handle(receiver)) return Answer::declined();
    std::shared_ptr<DevObj> o = get_obj(receiver.payload);
    if (!o) return Answer::declined();
    return ::tavun::gc::with_native_borrow([&]() -> Answer {
        std::string lower = support::ascii_lower(method);
        bool& busy = ObjectTable::in_call(*o);
        if (busy) return Answer::fail("device::" + lower + "() called re-entrantly");
        std::string cls(o->class_name());
        busy = true;
        struct Release {
            bool& flag;
            ~Release() { flag = false; }
        } release{busy};
        Answer a = o->call(receiver.payload, lower, args);
        if (a.kind == Answer::DECLINED)
            return Answer::fail("Call to undefined method " + cls + "::" + std::string(method) + "()");
        return a;
    });
}

void raise_failure(const std::string& message) {
    errors::FrameworkFailure{message, std::string(FAILURE_CODE), std::string(FAILURE_USER_TEXT)}.raise();
}

void raise_answer(const Answer& failure) {
    if (failure.code.empty()) raise_failure(failure.message);
    errors::FrameworkFailure{failure.message, failure.code, failure.user_text}.raise();
}

// ---- the UI context's part ----

void set_ui_hooks(UiHooks hooks) {
    ui_link().redraw.store(hooks.redraw);
    ui_link().headless.store(hooks.headless);
}

void request_redraw() {
    if (void (*r)() = ui_link().redraw.load()) r();
}

bool ui_headless() {
    bool (*h)() = ui_link().headless.load();
    return h && h();
}

}  // namespace tavun::device
