// Location: one-shot fixes, watches and distances; the Ticker.
#include "device/location.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "device/dbus.h"
#include "device/virtual.h"
#include "device/wait.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::device::location {

namespace {

// Turns script calls into position fixes, repeated fixes and distances. call_static picks a row by
// method name; a fix then comes from sim_position in virtual mode, or from a detached worker that
// runs platform_current and hands its outcome to a callback or a shared result slot. A watch is a
// Ticker registered under an object id: in virtual mode its ticks produce the positions, otherwise
// it just carries the stop flag that watch_loop polls. Position is the common form between these
// sources and the script. Removing the Ticker is what ends a watch.
DVal opt_f(const std::optional<double>& d) { return d && std::isfinite(*d) ? DVal(*d) : DVal(); }

// The first entry with exactly this key.
const DVal* key(const DVal& map, std::string_view k) { return map.get(k); }

// A missing key and a value that f64 cannot read as a number give the same empty result, so
// callers need one fallback for both.
std::optional<double> num(const DVal& map, std::string_view k) {
    const DVal* v = key(map, k);
    return v ? v->f64() : std::nullopt;
}

// An option matched without regard to ASCII case; null counts as missing.
std::optional<double> opt_num(const Opts& o, std::string_view k) {
    const DVal* v = o.get(k);
    return v ? v->f64() : std::nullopt;
}

// Fixed four decimals for log lines: 10 becomes "10.0000". snprintf cuts a number too long for the
// buffer instead of writing past it.
std::string four(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", d);
    return buf;
}

// Type codes up to TAVUN_T_NULL count as not given, so an explicit null behaves like a left-out
// argument.
bool given(Args args, size_t i) { return i < args.size() && type_code(args[i]) > TAVUN_T_NULL; }

// An argument that is no array yields empty options, so the callers' defaults apply instead of an
// error.
Opts opts_if_array(Args args, size_t i) {
    return i < args.size() && type_code(args[i]) == TAVUN_T_ARRAY ? Opts::from(args[i]) : Opts();
}

}  // namespace

DVal Position::to_dval() const {
    return DVal::map({{"latitude", DVal(latitude)},
                      {"longitude", DVal(longitude)},
                      {"accuracy", DVal(accuracy)},
                      {"altitude", opt_f(altitude)},
                      {"speed", opt_f(speed)},
                      {"heading", opt_f(heading)},
                      {"timestamp", DVal(timestamp)}});
}

// Needs a map with both coordinates; the remaining fields have fallbacks. The coordinates are
// taken as they are, without a range check.
std::optional<Position> Position::from_dval(const DVal& v) {
    if (v.kind() != DVal::MAP) return std::nullopt;
    Position p;
    const DVal* lat = key(v, "latitude");
    // The short name is tried only when the long one is absent: a map whose "latitude" is not a
    // number is refused even if "lat" holds one. The longitude names below work the same way.
    if (!lat) lat = key(v, "lat");
    std::optional<double> la = lat ? lat->f64() : std::nullopt;
    if (!la) return std::nullopt;
    const DVal* lon = key(v, "longitude");
    if (!lon) lon = key(v, "lng");
    if (!lon) lon = key(v, "lon");
    std::optional<double> lo = lon ? lon->f64() : std::nullopt;
    if (!lo) return std::nullopt;
    p.latitude = *la;
    p.longitude = *lo;
    p.accuracy = num(v, "accuracy").value_or(10);
    p.altitude = num(v, "altitude");
    p.speed = num(v, "speed");
    p.heading = num(v, "heading");
    std::optional<double> ts = num(v, "timestamp");
    // Zero stands for "no timestamp"; sim_position relies on that to fill in its own time.
    p.timestamp = ts ? saturate(*ts) : 0;
    return p;
}

int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

// Great-circle distance in metres from coordinates in degrees; r converts degrees to radians and
// 12742017.6 is twice the Earth radius used. One degree of longitude on the equator gives
// asin(sqrt(a)) = 0.0087266, so about 111195 m.
double haversine(double lat1, double lon1, double lat2, double lon2) {
    const double r = 0.017453292519943295;
    double dlat = (lat2 - lat1) * r, dlon = (lon2 - lon1) * r;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * r) * std::cos(lat2 * r) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 12742017.6 * std::asin(std::sqrt(a));
}

std::variant<Position, std::string> sim_position(uint64_t index) {
    std::optional<DVal> v = sim("location");
    std::optional<Position> p;
    if (!v) {
        // With nothing simulated a fixed position is used, so virtual mode gives a fix without any
        // setup.
        Position d;
        d.latitude = 39.9087;
        d.longitude = 116.3975;
        d.accuracy = 10.0;
        d.altitude = 44.0;
        p = d;
    } else if (v->kind() == DVal::NUL) {
        // A value simulated as null gives this failure, unlike an absent one, which gives the
        // default position above.
        return std::string("location unavailable");
    } else {
        const DVal* chosen = &*v;
        // A list is a route walked by index and started again at its end: with 3 entries, index 4
        // picks entry 1. An empty list stays chosen as a whole and is refused by from_dval, which
        // also keeps the modulo from dividing by zero.
        if (const DList* l = v->as<DList>(); l && !l->empty()) chosen = &(*l)[index % l->size()];
        p = Position::from_dval(*chosen);
        if (!p) return std::string("Device::simulate('location'): latitude and longitude required");
    }
    // A fixed base plus the virtual clock keeps simulated times repeatable: at virtual time 2500
    // the stamp is 1700000002500. A timestamp given in the simulated value is kept unless it is 0.
    if (p->timestamp == 0) p->timestamp = static_cast<int64_t>(vnow()) + 1700000000000;
    return *p;
}

// ---- GeoClue ----------------------------------------------------------------

namespace {
// Atomic because worker threads read it in platform_current while set_platform_fix may be storing
// another one.
std::atomic<PlatformFix> g_platform_fix{nullptr};
}  // namespace

void set_platform_fix(PlatformFix fix) { g_platform_fix.store(fix); }

std::variant<Position, std::string> platform_current(bool high_accuracy, int64_t timeout_ms) {
    // The pointer is loaded once into a local, so a concurrent reset to null cannot fall between
    // the test and the call.
    if (PlatformFix fix = g_platform_fix.load()) return fix(high_accuracy, timeout_ms);
    using dbus::Value;
    const std::string svc = "org.freedesktop.GeoClue2";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Every step up to reading the location draws on one deadline, so a slow reply shortens what
    // the later ones may take. The result stays within 0 and INT32_MAX to fit the int the bus
    // calls are given.
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms.count(), INT32_MAX)));
    };
    dbus::Connection bus;
    if (auto e = bus.open_system(left())) return "location unavailable: " + *e;
    auto got = bus.call(dbus::method_call(svc, "/org/freedesktop/GeoClue2/Manager", svc + ".Manager", "GetClient"),
                        left());
    if (auto* e = std::get_if<std::string>(&got)) return "location unavailable: " + *e;
    dbus::Message& reply = std::get<dbus::Message>(got);
    // An empty reply or a non-string first value becomes "", which is no valid object path and so
    // ends in the error below.
    std::string client = reply.body.empty() ? "" : reply.body[0].str().value_or("");
    // The path is pasted into the match rule further down. A valid object path holds only letters,
    // digits, underscores and slashes, so it cannot contain a quote that would end the rule early.
    if (!dbus::valid_object_path(client)) return std::string("location unavailable: bad client path");
    auto set = [&](const char* prop, Value v) {
        return bus.call(dbus::method_call(svc, client, "org.freedesktop.DBus.Properties", "Set",
                                          {Value::string(svc + ".Client"), Value::string(prop), Value::variant(v)}),
                        left());
    };
    // GeoClue identifies the caller by this property and wants it before Start, so a failure here
    // ends the attempt.
    auto desktop = set("DesktopId", Value::string("tavun"));
    if (auto* e = std::get_if<std::string>(&desktop)) return "location unavailable: " + *e;
    set("RequestedAccuracyLevel", Value::uint32(high_accuracy ? 8 : 4));
    // The rule is added before Start, so an update sent right after the client starts is not
    // missed.
    bus.add_match("type='signal',sender='" + svc + "',interface='" + svc + ".Client',member='LocationUpdated',path='" +
                  client + "'");
    auto started = bus.call(dbus::method_call(svc, client, svc + ".Client", "Start"), left());
    if (auto* e = std::get_if<std::string>(&started)) return "location unavailable: " + *e;
    std::string location;
    // Signals that do not match leave location empty and the loop goes on, but left() keeps
    // shrinking, so unrelated traffic cannot extend the wait past the deadline.
    while (location.empty()) {
        std::optional<dbus::Message> sig = bus.next_signal(left());
        if (!sig) return std::string("location unavailable (timed out)");
        // Only the service's own connection (the one that answered GetClient)
        // moves the client; anyone may send a signal to us.
        if (sig->member == "LocationUpdated" && sig->sender == reply.sender && sig->body.size() >= 2)
            location = sig->body[1].str().value_or("");
        // A malformed path is treated as no update, and the wait continues for a usable one.
        if (!location.empty() && !dbus::valid_object_path(location)) location.clear();
    }
    auto all = bus.call(dbus::method_call(svc, location, "org.freedesktop.DBus.Properties", "GetAll",
                                          {Value::string(svc + ".Location")}),
                        left());
    // Stop has its own second instead of left(), which may be used up by now. The GetAll outcome
    // is examined only afterwards, so the client is told to stop even when reading the location
    // failed.
    bus.call(dbus::method_call(svc, client, svc + ".Client", "Stop"), 1000);
    if (auto* e = std::get_if<std::string>(&all)) return "location unavailable: " + *e;
    dbus::Message& props = std::get<dbus::Message>(all);
    if (props.body.empty()) return std::string("location unavailable: empty reply");
    const Value& d = props.body[0];
    auto f = [&](const char* k) -> std::optional<double> {
        const Value* v = d.get(k);
        return v ? v->f64() : std::nullopt;
    };
    Position p;
    if (!f("Latitude") || !f("Longitude")) return std::string("location unavailable: no coordinates");
    p.latitude = *f("Latitude");
    p.longitude = *f("Longitude");
    p.accuracy = f("Accuracy").value_or(10);
    // GeoClue marks unknown values: altitude -DBL_MAX, speed and heading below 0.
    if (auto a = f("Altitude"); a && *a > -1e300) p.altitude = a;
    if (auto s = f("Speed"); s && *s >= 0) p.speed = s;
    if (auto h = f("Heading"); h && *h >= 0) p.heading = h;
    // The stamp is a pair of seconds and microseconds: (1700000000, 500000) becomes 1700000000500
    // ms. Without such a pair the wall clock is used.
    if (const Value* ts = d.get("Timestamp"); ts && ts->items().size() == 2) {
        double sec = ts->items()[0].f64().value_or(0), usec = ts->items()[1].f64().value_or(0);
        p.timestamp = saturate(sec * 1000 + usec / 1000);
    } else {
        p.timestamp = now_ms();
    }
    return p;
}

bool service_present() {
    dbus::Connection bus;
    // open_system returns an error text on failure, so a true result here means there is no
    // connection.
    if (bus.open_system(1000)) return false;
    auto r = bus.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", {dbus::Value::string("org.freedesktop.GeoClue2")}),
                      1000);
    auto* m = std::get_if<dbus::Message>(&r);
    return m && !m->body.empty() && m->body[0].as_bool().value_or(false);
}

// Returns at once. The thread is detached and nobody joins it, so done must own whatever it uses,
// and it runs on that thread rather than the caller's.
void native_current(bool high_accuracy, int64_t timeout_ms,
                    std::function<void(std::variant<Position, std::string>)> done) {
    std::thread([high_accuracy, timeout_ms, done = std::move(done)] { done(platform_current(high_accuracy, timeout_ms)); })
        .detach();
}

// ---- the Ticker -------------------------------------------------------------

Ticker::~Ticker() {
    // The flag is shared with the watch worker, which outlives this object for a moment and ends
    // by itself once it sees the flag.
    if (stop_) stop_->store(true);
    if (on_drop_) {
        std::function<void()> drop = std::move(on_drop_);
        drop();
    }
}

// Catches up when the clock jumps: with interval 1000, next due 0 and now 2500, the action runs
// three times and the next due time is 3000. Due times grow from the previous due time, not from
// now, so the rhythm does not drift.
void Ticker::advance(uint64_t, uint64_t now) {
    if (interval_ == 0 || now < next_due_) return;
    do {
        next_due_ += interval_;
        tick_();
    } while (now >= next_due_);
}

// ---- Location ---------------------------------------------------------------

namespace {

Answer current(Args args) {
    std::optional<Callback> cb;
    Opts opts;
    // With a callback first, the options are the second argument; otherwise the first argument
    // itself may be the options.
    if (given(args, 0) && (cb = cb_arg(args, 0))) opts = opts_if_array(args, 1);
    else opts = opts_if_array(args, 0);
    if (auto e = require("location")) return Answer::fail(*e);
    if (is_virtual()) {
        auto pos = sim_position(0);
        if (auto* p = std::get_if<Position>(&pos)) {
            push_log("location: current -> " + four(p->latitude) + "," + four(p->longitude));
            post_opt(cb, {p->to_dval(), DVal()});
            // With a callback the position goes only there and the call returns null; without one
            // it is the return value.
            return Answer::of(cb ? value::null() : p->to_dval().to_pval());
        }
        const std::string& err = std::get<std::string>(pos);
        push_log("location: current -> " + err);
        post_opt(cb, {DVal(), DVal(err)});
        return Answer::of(value::null());
    }
    int64_t timeout = 30000;
    // At least one second: a timeout of 200 becomes 1000.
    if (std::optional<double> t = opt_num(opts, "timeout")) timeout = std::max<int64_t>(saturate(*t), 1000);
    bool high = opts.s_or("accuracy", "high") != "low";
    if (cb) {
        Callback c = *cb;
        native_current(high, timeout, [c](std::variant<Position, std::string> out) {
            if (auto* p = std::get_if<Position>(&out)) post_callback(c, {p->to_dval(), DVal()});
            else post_callback(c, {DVal(), DVal(std::get<std::string>(out))});
        });
        return Answer::of(value::null());
    }
    // Shared with the worker, which may still write its result after the wait below has given up.
    auto slot = std::make_shared<ResultSlot<Position>>();
    native_current(high, timeout, [slot](std::variant<Position, std::string> out) { put_result(*slot, std::move(out)); });
    // Two seconds more than the worker's own limit, so its answer normally arrives before this
    // wait ends.
    wait_pumping(timeout + 2000, *slot);
    auto got = take_result(*slot);
    if (got)
        if (auto* p = std::get_if<Position>(&*got)) return Answer::of(p->to_dval().to_pval());
    // Both a timeout and an error text end here: the call without a callback reports failure as
    // null.
    return Answer::of(value::null());
}

// The worker of a real watch: a fix per round, posted unless stopped.
void watch_loop(std::shared_ptr<std::atomic<bool>> stop, Callback cb, int64_t interval, bool high) {
    using namespace std::chrono_literals;
    while (!stop->load()) {
        // A new slot each round, so a late answer from an earlier round cannot be taken for this
        // one's.
        auto slot = std::make_shared<ResultSlot<Position>>();
        native_current(high, 30000, [slot](std::variant<Position, std::string> out) { put_result(*slot, std::move(out)); });
        // Waits in 50 ms steps so a stop is noticed quickly, up to 32 s, which is 2 s beyond the
        // fix's own timeout.
        for (int waited = 0; !slot->answered() && !stop->load() && waited < 32000; waited += 50)
            std::this_thread::sleep_for(50ms);
        auto got = take_result(*slot);
        // The flag is read again because the stop may have come during the wait. A failed round
        // posts nothing, and the next one tries again.
        if (got && !stop->load())
            if (auto* p = std::get_if<Position>(&*got)) post_callback(cb, {p->to_dval()});
        // The pause starts after the fix, so the time between positions is the interval plus the
        // time the fix took. It is rounded up to 50 ms steps: 120 sleeps 150.
        for (int64_t slept = 0; slept < interval && !stop->load(); slept += 50) std::this_thread::sleep_for(50ms);
    }
}

Answer watch(Args args) {
    std::optional<Callback> cb = given(args, 0) ? cb_arg(args, 0) : std::nullopt;
    if (!cb) return Answer::fail("Location::watch() needs a callback");
    Opts opts = opts_if_array(args, 1);
    if (auto e = require("location")) return Answer::fail(*e);
    int64_t interval = 1000;
    // An interval below 100 ms is raised to 100.
    if (std::optional<double> i = opt_num(opts, "interval")) interval = std::max<int64_t>(saturate(*i), 100);
    uint64_t id = next_obj_id();
    if (is_virtual()) {
        push_log("location: watch every " + std::to_string(interval) + " ms");
        // Held by pointer so that copies of the tick action share one count, and so the lambda can
        // advance it without being mutable.
        auto counter = std::make_shared<uint64_t>(0);
        Callback c = *cb;
        auto tick = [c, counter] {
            // The index moves on even when the simulated entry is unusable, so one bad entry in a
            // list skips a tick instead of blocking the watch.
            auto pos = sim_position((*counter)++);
            if (auto* p = std::get_if<Position>(&pos)) post_callback(c, {p->to_dval()});
        };
        // The first tick is due at the current virtual time, so the first position comes with the
        // next advance and not a full interval later.
        insert_obj(id, std::make_shared<Ticker>(tick, static_cast<uint64_t>(interval), vnow()));
        return Answer::of(value::integer(static_cast<int64_t>(id)));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    bool high = opts.s_or("accuracy", "high") != "low";
    std::thread(watch_loop, stop, *cb, interval, high).detach();
    // Interval 0 makes this Ticker inert. It gives the watch an id that stop_watch can remove, and
    // its destructor sets the worker's stop flag.
    insert_obj(id, std::make_shared<Ticker>([] {}, 0, 0, stop));
    return Answer::of(value::integer(static_cast<int64_t>(id)));
}

// Accepts a list such as [39.9, 116.4], latitude first, or a map that Position::from_dval can
// read. List entries past the second are ignored.
std::optional<std::pair<double, double>> point(Args args, size_t i) {
    DVal v = i < args.size() ? DVal::from_pval(args[i]) : DVal();
    if (const DList* l = v.as<DList>(); l && l->size() >= 2) {
        std::optional<double> a = (*l)[0].f64(), b = (*l)[1].f64();
        if (a && b) return std::make_pair(*a, *b);
    }
    if (std::optional<Position> p = Position::from_dval(v)) return std::make_pair(p->latitude, p->longitude);
    return std::nullopt;
}

}  // namespace

namespace {
Answer current_position(std::string_view, Args args) { return current(args); }
Answer watch_position(std::string_view, Args args) { return watch(args); }
Answer stop_watch(std::string_view, Args args) {
    int64_t id = args.empty() ? 0 : value::to_int(args[0]);
    // The signed comparison drops zero and negative ids before the cast to unsigned could turn
    // them into huge ones.
    if (id >= static_cast<int64_t>(FIRST_OBJECT_ID)) {
        std::optional<std::string> cls = class_of(static_cast<uint64_t>(id));
        // Object ids are not limited to watches, so the class is checked before removal; an id of
        // another kind is left alone.
        if (cls && *cls == "Watch") remove_obj(static_cast<uint64_t>(id));
    }
    return Answer::of(value::null());
}
Answer available(std::string_view, Args) {
    // The bus is asked last, since that query can block, and only when the two cheaper tests say
    // no.
    return Answer::of(value::boolean(is_virtual() || capability("location") || service_present()));
}
Answer distance(std::string_view, Args args) {
    auto a = point(args, 0), b = point(args, 1);
    if (!a || !b) return Answer::fail("Location::distance(): two positions expected");
    return Answer::of(value::floating(haversine(a->first, a->second, b->first, b->second)));
}
// Several names share one handler. A new alias needs just a row here, since both call_static and
// static_method_at read this table.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"get", current_position},
    {"current", current_position},
    {"getcurrentposition", current_position},
    {"watch", watch_position},
    {"watchposition", watch_position},
    {"stop", stop_watch},
    {"stopwatch", stop_watch},
    {"clearwatch", stop_watch},
    {"isavailable", available},
    {"issupported", available},
    {"distance", distance},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::location
