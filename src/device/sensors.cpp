// Sensors (simulated only on this platform) and Service queries.
#include <cmath>

#include "device/location.h"
#include "device/virtual.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::device::sensors {

namespace {

constexpr const char* KINDS[] = {"accelerometer", "gyroscope", "magnetometer", "compass"};

struct Alias {
    const char* name;
    const char* kind;
};
constexpr Alias ALIASES[] = {
    {"accelerometer", "accelerometer"}, {"acceleration", "accelerometer"}, {"motion", "accelerometer"},
    {"gyroscope", "gyroscope"},         {"gyro", "gyroscope"},             {"gyrometer", "gyroscope"},
    {"rotation", "gyroscope"},          {"magnetometer", "magnetometer"},  {"magnetic", "magnetometer"},
    {"compass", "compass"},             {"heading", "compass"},            {"orientation", "compass"},
};

std::string name_arg(Args args) { return s_arg(args, 0, ""); }

// One axis of a sample: a map's entry of that name (a map without it gives
// 0, not another axis's value by position), else the list element.
double axis(const DVal& v, const char* key, size_t index) {
    if (v.kind() == DVal::MAP) {
        const DVal* e = v.get(key);
        std::optional<double> d = e ? e->f64() : std::nullopt;
        return d.value_or(0);
    }
    DList l = v.list();
    if (index < l.size())
        if (std::optional<double> d = l[index].f64()) return *d;
    return 0;
}

}  // namespace

DVal Reading::to_dval() const {
    DVal ts(location::now_ms());
    if (is_heading) return DVal::map({{"heading", DVal(heading)}, {"timestamp", ts}});
    return DVal::map({{"x", DVal(x)}, {"y", DVal(y)}, {"z", DVal(z)}, {"timestamp", ts}});
}

std::optional<std::string> sensor_kind(std::string_view name) {
    std::string lower;
    for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    for (const Alias& a : ALIASES)
        if (lower == a.name) return std::string(a.kind);
    return std::nullopt;
}

Reading sim_reading(std::string_view kind, uint64_t index) {
    Reading r;
    r.is_heading = kind == "compass";
    std::optional<DVal> v = sim("sensors." + std::string(kind));
    if (!v) {
        if (kind == "accelerometer") r.z = -1;
        else if (kind == "magnetometer") r.x = 22, r.y = 5, r.z = -41;
        else if (r.is_heading) r.heading = static_cast<double>((index * 5) % 360);
        return r;
    }
    DVal sample = *v;
    if (const DList* l = v->as<DList>(); l && !l->empty() && (*l)[0].kind() != DVal::INT && (*l)[0].kind() != DVal::FLOAT)
        sample = (*l)[index % l->size()];
    if (r.is_heading) {
        std::optional<double> h;
        if (sample.kind() == DVal::MAP)
            if (const DVal* e = sample.get("heading")) h = e->f64();
        if (!h && sample.kind() != DVal::MAP) h = sample.f64();
        r.heading = h.value_or(0);
        return r;
    }
    r.x = axis(sample, "x", 0);
    r.y = axis(sample, "y", 1);
    r.z = axis(sample, "z", 2);
    return r;
}

namespace {
Answer list_kinds(std::string_view, Args) {
    DList kinds;
    for (const char* k : KINDS) kinds.emplace_back(k);
    return Answer::of(DVal(std::move(kinds)).to_pval());
}
Answer has_kind(std::string_view, Args args) {
    return Answer::of(value::boolean(sensor_kind(name_arg(args)) && is_virtual()));
}
Answer read_kind(std::string_view, Args args) {
    std::optional<std::string> kind = sensor_kind(name_arg(args));
    if (!kind || !is_virtual()) return Answer::of(value::null());
    return Answer::of(sim_reading(*kind, 0).to_dval().to_pval());
}
Answer start(std::string_view, Args args) {
    std::string name = name_arg(args);
    std::optional<std::string> kind = sensor_kind(name);
    if (!kind) {
        std::string all;
        for (const char* k : KINDS) all += (all.empty() ? "" : ", ") + std::string(k);
        return Answer::fail("Sensors::start(): unknown sensor '" + name + "' (" + all + ")");
    }
    std::optional<Callback> cb = cb_arg(args, 1);
    if (!cb) return Answer::fail("Sensors::start() needs a callback");
    int64_t interval = std::clamp<int64_t>(i_arg(args, 2, 100), 10, 60000);
    uint64_t id = next_obj_id();
    if (!is_virtual()) return Answer::fail("Sensors: this device has no " + *kind);
    push_log("sensors: " + *kind + " every " + std::to_string(interval) + " ms");
    auto counter = std::make_shared<uint64_t>(0);
    Callback c = *cb;
    std::string k = *kind;
    auto tick = [c, k, counter] { post_callback(c, {sim_reading(k, (*counter)++).to_dval()}); };
    uint64_t every = static_cast<uint64_t>(interval);
    insert_obj(id, std::make_shared<location::Ticker>(tick, every, vnow() + every));
    return Answer::of(value::integer(static_cast<int64_t>(id)));
}
Answer stop(std::string_view, Args args) { return location::call_static({}, "stop", args); }
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"list", list_kinds},
    {"types", list_kinds},
    {"has", has_kind},
    {"isavailable", has_kind},
    {"read", read_kind},
    {"current", read_kind},
    {"start", start},
    {"listen", start},
    {"subscribe", start},
    {"stop", stop},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::sensors

namespace tavun::device::service {

namespace {
// A query answered as is, logged in the simulation.
Answer logged(const char* line, bool answer) {
    if (is_virtual()) push_log(line);
    return Answer::of(value::boolean(answer));
}
Answer available(std::string_view, Args) { return Answer::of(value::boolean(is_virtual())); }
Answer is_elevated(std::string_view, Args) { return logged("service: is_elevated", is_virtual()); }
Answer is_service(std::string_view, Args) { return logged("service: is_running_as_service", false); }
Answer is_locked(std::string_view, Args) { return logged("service: is_secure_desktop_active", false); }
Answer attach_desktop(std::string_view, Args) { return logged("service: attach_to_active_desktop", true); }
Answer reboot(std::string_view, Args args) {
    bool safe = b_arg(args, 0, false);
    if (!is_virtual()) return Answer::fail("Reboot is not supported on this platform");
    push_log(std::string("service: reboot safe_mode=") + (safe ? "true" : "false"));
    return Answer::of(value::boolean(true));
}
Answer install(std::string_view, Args args) {
    std::string name = s_arg(args, 0, "TavunService");
    std::string command = s_arg(args, 1, name);
    if (!is_virtual()) return Answer::fail("Service installation is only supported on Windows currently");
    push_log("service: install " + name + " \"" + command + "\"");
    return Answer::of(value::boolean(true));
}
Answer uninstall(std::string_view, Args args) {
    std::string name = s_arg(args, 0, "TavunService");
    if (!is_virtual()) return Answer::fail("Service uninstallation is only supported on Windows currently");
    push_log("service: uninstall " + name);
    return Answer::of(value::boolean(true));
}
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"isavailable", available},
    {"issupported", available},
    {"iselevated", is_elevated},
    {"isservice", is_service},
    {"isrunningasservice", is_service},
    {"islocked", is_locked},
    {"issecuredesktopactive", is_locked},
    {"attachdesktop", attach_desktop},
    {"attachtoactivedesktop", attach_desktop},
    {"reboot", reboot},
    {"rebootsystem", reboot},
    {"install", install},
    {"installservice", install},
    {"uninstall", uninstall},
    {"uninstallservice", uninstall},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::service
