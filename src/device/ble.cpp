/*
 * Lets scripts scan for Bluetooth Low Energy peripherals and use them, over one of three backends:
 * a simulation driven by virtual timers, a registered platform central, or BlueZ over D-Bus. A
 * scan turns accepted advertisements into BleDevice objects, kept by device id so that later scans
 * reuse them, and the methods of such an object pick the backend on each call. BlueZ work runs on
 * detached threads with their own bus connection, which share only stop flags and the
 * mutex-guarded Link with the objects and hand results back by posting. UUIDs are compared as
 * text, so uuid first brings them to one form.
 */
#include "device/ble.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "device/dbus.h"
#include "device/virtual.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "support/script_local.h"

namespace tavun::device::ble {

namespace {

// Stands in BleDevice::rssi for a device that the current scan has not reported yet; the rssi
// method shows it to scripts as 0.
constexpr int64_t NOT_SEEN = INT64_MIN;
const char* const BASE = "-0000-1000-8000-00805f9b34fb";

bool is_space(uint32_t cp) { return value::utf8::is_white_space(cp); }

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) {
    auto lead = [&](size_t at, uint32_t& cp) {
        const char* cur = s.data() + at;
        value::next_utf8_char(cur, s.data() + s.size(), cp);
        return static_cast<size_t>(cur - (s.data() + at));
    };
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp;
        size_t n = lead(start, cp);
        if (!is_space(cp)) break;
        start += n;
    }
    s.remove_prefix(start);
    // Trailing: walk back to each character's lead byte.
    while (!s.empty()) {
        // A no-break space ends the text as bytes C2 A0: A0 is a continuation byte, so at moves
        // back to C2 and both bytes go at once. Cutting byte by byte would leave a broken
        // character.
        size_t at = s.size() - 1;
        while (at > 0 && (static_cast<uint8_t>(s[at]) & 0xC0) == 0x80) --at;
        uint32_t cp;
        lead(at, cp);
        if (!is_space(cp)) break;
        s.remove_suffix(s.size() - at);
    }
    return s;
}

DVal bytes(std::string b) { return DVal(std::move(b)); }

// The one device a simulation offers when none is configured. The notify payloads pass an explicit
// length of 2 because they begin with a zero byte, at which a plain C string would end. The keys
// are short UUIDs; uuid expands them when they are compared or listed.
DVal builtin_peripheral() {
    DMap hr = {{"2a37", DVal::map({{"properties", DList{DVal("notify")}},
                                   {"notify", DList{bytes(std::string("\x00\x48", 2)), bytes(std::string("\x00\x49", 2)),
                                                    bytes(std::string("\x00\x4B", 2))}}})}};
    DMap battery = {{"2a19", DVal::map({{"properties", DList{DVal("read"), DVal("notify")}}, {"value", bytes("\x5A")}})}};
    return DVal::map({{"id", DVal("AA:BB:CC:00:00:01")},
                      {"name", DVal("Tavun HR")},
                      {"rssi", DVal(-58)},
                      {"services", DVal::map({{"180d", DVal(std::move(hr))}, {"180f", DVal(std::move(battery))}})}});
}

// A map's first entry with exactly this key.
const DVal* entry(const DVal& v, std::string_view key) { return v.kind() == DVal::MAP ? v.get(key) : nullptr; }

std::string text_of(const DVal* v) {
    if (!v) return "";
    return v->str().value_or("");
}

// The 16-bit part of a UUID on the Bluetooth base (bytes 4 to 7), else the
// whole text.
std::string short_uuid(const std::string& u) { return u.size() >= 8 ? u.substr(4, 4) : u; }

std::string hex_bytes(std::string_view data) {
    static const char H[] = "0123456789abcdef";
    std::string out;
    for (char c : data) {
        if (!out.empty()) out.push_back(' ');
        // The cast comes first because a plain char may be signed: FF would shift to a negative
        // index. The bytes 01 FF give 01 ff with a space between.
        out.push_back(H[static_cast<uint8_t>(c) >> 4]);
        out.push_back(H[static_cast<uint8_t>(c) & 15]);
    }
    return out;
}

std::string shortest(double d) { return DVal(d).str().value_or(""); }

bool given(Args args, size_t i) { return i < args.size() && type_code(args[i]) > TAVUN_T_NULL; }

std::atomic<const PlatformBle*> g_platform{nullptr};

// The platform central that real devices use instead of BlueZ, if any.
const PlatformBle* platform_central() { return is_virtual() ? nullptr : g_platform.load(); }

}  // namespace

// ---- UUIDs and GATT records -------------------------------------------------

std::string uuid(std::string_view text) {
    // The text 0x180D loses its prefix, becomes 180d and comes out as
    // 0000180d-0000-1000-8000-00805f9b34fb. An eight-digit form already holds the whole first
    // group and gets only the suffix; other lengths are kept apart from case and outer braces.
    std::string_view s = trim(text);
    while (s.substr(0, 2) == "0x") s.remove_prefix(2);
    while (s.substr(0, 2) == "0X") s.remove_prefix(2);
    std::string t(s);
    // Only ASCII letters change, whatever the locale. Lower case is needed because later
    // comparisons are plain string equality.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (t.size() == 4) return "0000" + t + BASE;
    if (t.size() == 8) return t + BASE;
    size_t a = t.find_first_not_of("{}");
    if (a == std::string::npos) return "";
    size_t b = t.find_last_not_of("{}");
    return t.substr(a, b - a + 1);
}

// Reads the simulated services from a device description in the form builtin_peripheral uses:
// service UUID to characteristic UUID to a map of details. A description without a services map
// gives an empty list, and a service whose value is not a map is still listed, without
// characteristics.
std::vector<GattService> virtual_services(const DVal& description) {
    std::vector<GattService> out;
    const DVal* services = entry(description, "services");
    if (!services || services->kind() != DVal::MAP) return out;
    for (const auto& [suuid, chars] : *services->as<DMap>()) {
        GattService s{uuid(suuid), {}};
        if (const DMap* cm = chars.as<DMap>()) {
            for (const auto& [cuuid, desc] : *cm) {
                GattCharacteristic c{uuid(cuuid), {}};
                if (const DVal* props = entry(desc, "properties")) {
                    for (const DVal& p : props->list()) {
                        std::optional<std::string> name;
                        // Scalars alone are turned into text here; a list or map in this place
                        // leaves name empty and is skipped, as is a name outside the five accepted
                        // ones.
                        if (p.kind() == DVal::STRING || p.kind() == DVal::INT || p.kind() == DVal::FLOAT) name = p.str();
                        if (name && (*name == "read" || *name == "write" || *name == "writeWithoutResponse" ||
                                     *name == "notify" || *name == "indicate"))
                            c.properties.push_back(*name);
                    }
                }
                s.characteristics.push_back(std::move(c));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

DVal services_dval(const std::vector<GattService>& services) {
    DList out;
    for (const GattService& s : services) {
        DList chars;
        for (const GattCharacteristic& c : s.characteristics) {
            DList props;
            for (const std::string& p : c.properties) props.emplace_back(p);
            chars.push_back(DVal::map({{"uuid", DVal(c.uuid)}, {"properties", DVal(std::move(props))}}));
        }
        out.push_back(DVal::map({{"uuid", DVal(s.uuid)}, {"characteristics", DVal(std::move(chars))}}));
    }
    return DVal(std::move(out));
}

DList virtual_devices() {
    if (std::optional<DVal> v = sim("bluetooth")) return v->list();
    return DList{builtin_peripheral()};
}

// The string alternative is the error text, as in the other functions here that return a variant
// with a string. The id must match exactly, including case.
std::variant<DVal, std::string> virtual_device(std::string_view id) {
    for (const DVal& d : virtual_devices())
        if (const DVal* i = entry(d, "id"); i && i->str() && *i->str() == id) return d;
    return std::string("device is out of range");
}

std::optional<DVal> virtual_characteristic(const DVal& description, std::string_view service,
                                           std::string_view characteristic) {
    const DVal* services = entry(description, "services");
    if (!services || services->kind() != DVal::MAP) return std::nullopt;
    std::string su = uuid(service), cu = uuid(characteristic);
    for (const auto& [k, chars] : *services->as<DMap>()) {
        // Both sides are normalised, so a description key 180D matches an argument 0x180d. The
        // first service that matches decides: when it lacks the characteristic, later services
        // with the same UUID are not searched.
        if (uuid(k) != su) continue;
        if (const DMap* cm = chars.as<DMap>())
            for (const auto& [ck, desc] : *cm)
                if (uuid(ck) == cu) return desc;
        return std::nullopt;
    }
    return std::nullopt;
}

std::variant<DVal, std::string> require_virtual_characteristic(const DVal& description, std::string_view service,
                                                               std::string_view characteristic) {
    if (std::optional<DVal> c = virtual_characteristic(description, service, characteristic)) return *c;
    return std::string("no such characteristic");
}

std::optional<DVal> notify_source(const DVal& characteristic) {
    if (characteristic.kind() != DVal::MAP) return std::nullopt;
    if (const DVal* n = characteristic.get("notify")) return *n;
    if (const DVal* v = characteristic.get("value")) return *v;
    return std::nullopt;
}

std::vector<std::string> byte_strings(const DVal& v) {
    std::vector<std::string> out;
    for (const DVal& item : v.list())
        if (const std::string* s = item.as<std::string>()) out.push_back(*s);
    return out;
}

// ---- BlueZ ------------------------------------------------------------------

namespace bluez {

using dbus::Value;
const char* const SVC = "org.bluez";

std::variant<dbus::Message, std::string> call(dbus::Connection& bus, const std::string& path, const char* iface,
                                              const char* member, std::vector<Value> body = {}, int timeout = 10000) {
    return bus.call(dbus::method_call(SVC, path, iface, member, std::move(body)), timeout);
}

// org.freedesktop.DBus.ObjectManager.GetManagedObjects: path -> interface
// -> properties; `owner`, when given, becomes BlueZ's unique name (the
// connection that answered).
std::variant<Value, std::string> objects(dbus::Connection& bus, std::string* owner = nullptr) {
    auto r = call(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    dbus::Message& m = std::get<dbus::Message>(r);
    if (m.body.empty()) return std::string("empty reply");
    // Taken from the reply itself: the sender of a signal is a unique name, while SVC is a
    // well-known name, so comparing a signal's sender with SVC would not match.
    if (owner) *owner = m.sender.value_or("");
    return m.body[0];
}

// The unique name of the connection that answered `reply` (BlueZ's: a call's
// reply is taken only from the service called), or "" for an error.
std::string answered_by(const std::variant<dbus::Message, std::string>& reply) {
    const dbus::Message* m = std::get_if<dbus::Message>(&reply);
    return m ? m->sender.value_or("") : std::string();
}

// A signal sent by BlueZ itself: any program on the bus may send one
// addressed to this connection, which no match rule holds back.
bool from(const dbus::Message& sig, const std::string& owner) {
    return !owner.empty() && sig.sender == owner;
}

const Value* iface(const Value& interfaces, const char* name) {
    for (const auto& [k, v] : interfaces.entries())
        if (k.str() == name) return &v;
    return nullptr;
}

std::string first_adapter(const Value& objs) {
    for (const auto& [path, ifaces] : objs.entries())
        if (iface(ifaces, "org.bluez.Adapter1")) return path.str().value_or("");
    return "";
}

// Returns the error text, so an empty optional means success: a caller's !open(bus) is the case
// where the bus is ready.
std::optional<std::string> open(dbus::Connection& bus) {
    if (auto e = bus.open_system(3000)) return "Bluetooth is not available (" + *e + ")";
    return std::nullopt;
}

// Takes the Device1 properties from the object list, an InterfacesAdded signal or a GetAll reply.
// Absent properties leave the text fields empty and the services without entries.
Advertisement advert(const std::string& path, const Value& props) {
    Advertisement ad;
    ad.path = path;
    auto s = [&](const char* k) {
        const Value* v = props.get(k);
        return v ? v->str().value_or("") : std::string();
    };
    ad.id = s("Address");
    ad.name = s("Name");
    if (const Value* u = props.get("UUIDs"))
        for (const Value& item : u->items())
            if (std::optional<std::string> t = item.str()) ad.services.push_back(uuid(*t));
    // BlueZ keys this dictionary by company identifier. Only the payload of the first entry is
    // kept; the key and later entries are dropped, and inner unwraps the variant around the bytes.
    if (const Value* md = props.get("ManufacturerData"); md && !md->entries().empty())
        ad.data = md->entries()[0].second.inner().bytes();
    if (const Value* r = props.get("RSSI"))
        if (std::optional<double> d = r->f64()) ad.rssi = static_cast<int64_t>(*d);
    return ad;
}

// No bus, no answer from BlueZ and no adapter all read as unsupported. The first adapter listed
// decides between on and off, and one without a readable Powered property counts as off.
std::string state() {
    dbus::Connection bus;
    if (bus.open_system(2000)) return "unsupported";
    auto objs = objects(bus);
    if (std::holds_alternative<std::string>(objs)) return "unsupported";
    for (const auto& [path, ifaces] : std::get<Value>(objs).entries())
        if (const Value* a = iface(ifaces, "org.bluez.Adapter1")) {
            const Value* p = a->get("Powered");
            return p && p->as_bool().value_or(false) ? "on" : "off";
        }
    return "unsupported";
}

// The characteristic's object path under the device, or none.
std::optional<std::string> characteristic_path(dbus::Connection& bus, const std::string& device,
                                               const std::string& service, const std::string& characteristic) {
    auto objs = objects(bus);
    if (std::holds_alternative<std::string>(objs)) return std::nullopt;
    const Value& all = std::get<Value>(objs);
    // Filled in a pass of its own because the reply may list a characteristic before its service.
    // It holds only the services of the given device, so the same UUIDs on another device cannot
    // match.
    std::map<std::string, std::string> service_uuid;  // service path -> uuid
    for (const auto& [path, ifaces] : all.entries())
        if (const Value* s = iface(ifaces, "org.bluez.GattService1")) {
            const Value* dev = s->get("Device");
            const Value* u = s->get("UUID");
            if (dev && dev->str() == device && u && u->str()) service_uuid[path.str().value_or("")] = uuid(*u->str());
        }
    for (const auto& [path, ifaces] : all.entries())
        if (const Value* c = iface(ifaces, "org.bluez.GattCharacteristic1")) {
            const Value* svc = c->get("Service");
            const Value* u = c->get("UUID");
            // The arguments must already have been through uuid, since only BlueZ's side is
            // normalised here; the callers get theirs from uuid_arg.
            if (!svc || !u || !u->str() || uuid(*u->str()) != characteristic) continue;
            auto it = service_uuid.find(svc->str().value_or(""));
            if (it != service_uuid.end() && it->second == service) return path.str();
        }
    return std::nullopt;
}

std::variant<std::vector<GattService>, std::string> discover(dbus::Connection& bus, const std::string& device) {
    // Services are listed once BlueZ has resolved them.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 polls with a pause of 100 ms give about ten seconds plus the time of the
        // calls. If the property never turns true, the loop runs out and whatever is listed by
        // then is returned.
        auto r = call(bus, device, "org.freedesktop.DBus.Properties", "Get",
                      {Value::string("org.bluez.Device1"), Value::string("ServicesResolved")});
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        dbus::Message& m = std::get<dbus::Message>(r);
        if (!m.body.empty() && m.body[0].as_bool().value_or(false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto objs = objects(bus);
    if (auto* e = std::get_if<std::string>(&objs)) return *e;
    const Value& all = std::get<Value>(objs);
    std::vector<std::pair<std::string, GattService>> services;
    for (const auto& [path, ifaces] : all.entries())
        if (const Value* s = iface(ifaces, "org.bluez.GattService1")) {
            const Value* dev = s->get("Device");
            const Value* u = s->get("UUID");
            if (dev && dev->str() == device && u && u->str())
                services.emplace_back(path.str().value_or(""), GattService{uuid(*u->str()), {}});
        }
    // The reply is a dictionary, whose order carries no meaning; sorting by object path gives the
    // services a repeatable order. Characteristics keep the order of the reply.
    std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, ifaces] : all.entries())
        if (const Value* c = iface(ifaces, "org.bluez.GattCharacteristic1")) {
            const Value* svc = c->get("Service");
            const Value* u = c->get("UUID");
            if (!svc || !u || !u->str()) continue;
            for (auto& [spath, s] : services) {
                if (spath != svc->str()) continue;
                GattCharacteristic gc{uuid(*u->str()), {}};
                if (const Value* flags = c->get("Flags"))
                    for (const Value& f : flags->items()) {
                        std::string t = f.str().value_or("");
                        // BlueZ names are turned into the names scripts use;
                        // write-without-response is the one that differs, and flags beyond these
                        // five are left out.
                        if (t == "read" || t == "write" || t == "notify" || t == "indicate") gc.properties.push_back(t);
                        else if (t == "write-without-response") gc.properties.push_back("writeWithoutResponse");
                    }
                s.characteristics.push_back(std::move(gc));
            }
        }
    std::vector<GattService> out;
    for (auto& [p, s] : services) out.push_back(std::move(s));
    return out;
}

}  // namespace bluez

// ---- scans ------------------------------------------------------------------

namespace {

// One running scan with its filters and callbacks. The last three fields belong to one backend
// each: end_timer to a simulated scan, stop to a BlueZ worker and platform to a platform central;
// the ones not in use keep their default.
struct ScanState {
    std::vector<std::string> services;
    std::string name;
    Callback scan;
    std::optional<Callback> done;
    uint64_t end_timer = 0;
    std::shared_ptr<std::atomic<bool>> stop;  // a BlueZ scan's worker
    const PlatformBle* platform = nullptr;     // the central a platform scan runs on
};
const support::ScriptLocal<std::optional<ScanState>> t_scan;
// Device id to object id, kept from scan to scan so that a script gets the same object when a
// device shows up again. An entry can outlive its object, which on_advertisement checks through
// get_obj.
const support::ScriptLocal<std::unordered_map<std::string, uint64_t>> t_devices;

bool same_scan(const Callback& a, const Callback& b) { return a.id() == b.id() && a.target() == b.target(); }

// A peripheral's BlueZ scan: cached devices first, then each added or
// changed device, until the time is up or the scan is stopped.
void bluez_scan(std::shared_ptr<std::atomic<bool>> stop, Callback scan, std::optional<Callback> done, double seconds,
                std::vector<std::string> services, std::string name) {
    using dbus::Value;
    // Runs on the worker, so the lambda carries copies of all it needs and reaches the script's
    // state only after post_native has handed it over.
    auto report = [&](const Advertisement& ad) {
        post_native(scan, [ad, scan, services, name] { on_advertisement(ad, scan, services, name); });
    };
    dbus::Connection bus;
    std::string adapter, owner;
    if (!bluez::open(bus)) {
        auto objs = bluez::objects(bus, &owner);
        if (const Value* all = std::get_if<Value>(&objs)) {
            adapter = bluez::first_adapter(*all);
            if (!adapter.empty()) {
                // Matches are in place before StartDiscovery so that devices found at once are not
                // missed. When the bus, BlueZ or an adapter is missing, adapter stays empty and
                // the scan goes straight to its finish.
                bus.add_match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
                              "member='InterfacesAdded'");
                bus.add_match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                              "member='PropertiesChanged'");
                std::vector<Value> uuids;
                for (const std::string& s : services) uuids.push_back(Value::string(s));
                // The result can be ignored because on_advertisement applies the service filter
                // again; this one just narrows what BlueZ reports.
                bluez::call(bus, adapter, "org.bluez.Adapter1", "SetDiscoveryFilter",
                            {Value::dict({{"Transport", Value::string("le")}, {"UUIDs", Value::array("s", uuids)}})});
                bluez::call(bus, adapter, "org.bluez.Adapter1", "StartDiscovery");
                for (const auto& [path, ifaces] : all->entries())
                    if (const Value* d = bluez::iface(ifaces, "org.bluez.Device1")) report(bluez::advert(*path.str(), *d));
            }
        }
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (!adapter.empty() && !stop->load() && std::chrono::steady_clock::now() < end && scan.accepting()) {
        std::optional<dbus::Message> sig = bus.next_signal(100);
        if (!sig || !bluez::from(*sig, owner)) continue;
        std::string path;
        if (sig->member == "InterfacesAdded" && sig->body.size() >= 2) {
            path = sig->body[0].str().value_or("");
            if (const Value* d = bluez::iface(sig->body[1], "org.bluez.Device1")) {
                if (dbus::valid_object_path(path)) report(bluez::advert(path, *d));
            }
            continue;
        }
        if (sig->member == "PropertiesChanged" && !sig->body.empty() && sig->body[0].str() == "org.bluez.Device1" &&
            sig->path && dbus::valid_object_path(*sig->path)) {
            // The signal carries just the properties that changed. on_advertisement needs name and
            // services for its filters, so the full set is fetched.
            auto all = bluez::call(bus, *sig->path, "org.freedesktop.DBus.Properties", "GetAll",
                                   {Value::string("org.bluez.Device1")});
            if (auto* m = std::get_if<dbus::Message>(&all); m && !m->body.empty())
                report(bluez::advert(*sig->path, m->body[0]));
        }
    }
    if (!adapter.empty()) bluez::call(bus, adapter, "org.bluez.Adapter1", "StopDiscovery");
    // A set flag means clear_scan has already dropped the scan and cancelled its callbacks, so no
    // done is due.
    if (stop->load()) return;
    // The scan may be replaced between this post and its run, so the lambda compares again;
    // otherwise the end of an old scan would finish a new one. The state is cleared before done is
    // posted.
    post_native(scan, [scan, done] {
        if (*t_scan && same_scan((*t_scan)->scan, scan)) {
            scan_finished(scan);
            post_opt(done, {});
        }
    });
}

}  // namespace

// ---- the BleDevice object ---------------------------------------------------

namespace {

// A simulated subscription. count is the number of values delivered so far and picks the next one;
// next_due is the virtual time in milliseconds at which it goes out.
struct VirtualSub {
    std::string service, characteristic;
    std::vector<std::string> values;
    Callback callback;
    uint64_t count = 0;
    uint64_t next_due = 0;
};

// A real connection's watch: the disconnect callback (replaceable while the
// link lives) is posted, with no arguments, on every disconnection BlueZ
// reports, until the link is replaced or the object goes.
struct Link {
    // Guards on_disconnect alone, which the script side replaces while the watching thread reads
    // it; stop is atomic and needs no lock.
    std::mutex lock;
    std::optional<Callback> on_disconnect;
    std::atomic<bool> stop{false};
};

class BleDevice : public DevObj {
public:
    std::shared_ptr<Link> link;
    std::string id, name, path;
    std::vector<std::string> service_uuids;
    std::string manufacturer_data;
    int64_t rssi = 0;
    bool connected = false;
    // Kept here as well as in the link, so that a callback set before connect is carried into the
    // link it creates.
    std::optional<Callback> on_disconnect;
    std::vector<VirtualSub> virtual_subs;
    // Real subscriptions: "service|characteristic" -> the worker's stop flag.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> real_subs;

    ~BleDevice() override {
        // The workers are detached and hold their own share of each flag, so setting it is enough;
        // they notice it on their next pass and end by themselves.
        for (auto& [k, flag] : real_subs) flag->store(true);
        if (link) link->stop.store(true);
    }
    std::string_view class_name() const override { return "BleDevice"; }
    Answer call(uint64_t self, std::string_view m, Args args) override;
    void advance(uint64_t, uint64_t now) override {
        for (VirtualSub& s : virtual_subs) {
            // Catches up when time jumps by more than one period. Subscribed at 0 with three
            // values, a call at now = 3500 posts values 0, 1 and 2 for 1000, 2000 and 3000 and
            // leaves next_due at 4000; the fourth post starts over with value 0.
            while (!s.values.empty() && now >= s.next_due) {
                post_callback(s.callback, {DVal(s.values[s.count % s.values.size()])});
                ++s.count;
                s.next_due += 1000;
            }
        }
    }
};

std::string uuid_arg(Args args, size_t i) { return uuid(s_arg(args, i, "")); }

// Runs a device operation on a worker with its own bus connection.
template <class F>
void on_worker(F&& work) {
    // The thread is detached and may outlive the object that started it, so work must capture
    // copies and shared flags, never this. It is also called when the bus fails to open, and must
    // look at the error before using the bus.
    std::thread([work = std::forward<F>(work)]() mutable {
        dbus::Connection bus;
        if (auto e = bluez::open(bus)) {
            work(bus, e);
            return;
        }
        work(bus, std::optional<std::string>());
    }).detach();
}

// Answers at once for plain properties; operations return the object itself for chaining and
// deliver their outcome to a callback. Names are compared in lower case as they stand here, so a
// name in another case would be declined. Outcome callbacks get a pair: a value and null on
// success, false or null and an error text on failure.
Answer BleDevice::call(uint64_t self, std::string_view m, Args args) {
    Pval me = handle_value(self);
    if (m == "id" || m == "address") return Answer::of(DVal(id).to_pval());
    if (m == "name") return Answer::of(DVal(name).to_pval());
    if (m == "rssi") return Answer::of(value::integer(rssi == NOT_SEEN ? 0 : rssi));
    if (m == "manufacturerdata") return Answer::of(DVal(manufacturer_data).to_pval());
    if (m == "serviceuuids" || m == "advertisedservices") {
        DList l;
        for (const std::string& s : service_uuids) l.emplace_back(s);
        return Answer::of(DVal(std::move(l)).to_pval());
    }
    if (m == "isconnected") return Answer::of(value::boolean(connected));
    bool virt = is_virtual();
    // A platform central, when set, takes each real-device operation below
    // in BlueZ's place; it keeps its own link per object id.
    const PlatformBle* plat = virt ? nullptr : g_platform.load();
    if (m == "connect") {
        std::optional<Callback> cb = cb_arg(args, 0);
        if (virt) {
            auto dev = virtual_device(id);
            connected = std::holds_alternative<DVal>(dev);
            push_log("bluetooth: connect " + name + " -> " + (connected ? "true" : "false"));
            if (cb) {
                DList out = connected ? DList{DVal(true), DVal()} : DList{DVal(false), DVal("device is out of range")};
                Callback c = *cb;
                add_vtimer(200, [c, out] { post_callback(c, out); });
            }
            return Answer::of(me);
        }
        connected = true;
        if (plat) {
            plat->connect(self, id, cb, on_disconnect);
            return Answer::of(me);
        }
        // A second connect retires the first link, otherwise two threads would post the same
        // disconnection twice.
        if (link) link->stop.store(true);
        link = std::make_shared<Link>();
        link->on_disconnect = on_disconnect;
        std::string p = path;
        std::shared_ptr<Link> watch = link;
        on_worker([cb, p, watch](dbus::Connection& bus, std::optional<std::string> err) {
            std::string owner;
            if (!err) {
                bus.add_match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                              "member='PropertiesChanged',path='" + p + "'");
                auto r = bluez::call(bus, p, "org.bluez.Device1", "Connect", {}, 30000);
                if (auto* e = std::get_if<std::string>(&r)) err = *e;
                owner = bluez::answered_by(r);
            }
            post_opt(cb, err ? DList{DVal(false), DVal(*err)} : DList{DVal(true), DVal()});
            if (err) return;
            while (!watch->stop.load() && bus.is_open()) {
                std::optional<dbus::Message> sig = bus.next_signal(200);
                if (!sig || !bluez::from(*sig, owner) || sig->path != p || sig->body.size() < 2 ||
                    sig->body[0].str() != "org.bluez.Device1")
                    continue;
                const dbus::Value* c = sig->body[1].get("Connected");
                if (!c || c->as_bool().value_or(true)) continue;
                // Copied under the lock and posted after it is released, so ondisconnect never
                // waits on a post.
                std::optional<Callback> copy;
                {
                    std::lock_guard<std::mutex> g(watch->lock);
                    copy = watch->on_disconnect;
                }
                post_opt(copy, {});
            }
        });
        return Answer::of(me);
    }
    if (m == "disconnect") {
        connected = false;
        if (virt) {
            virtual_subs.clear();
            push_log("bluetooth: disconnect " + name);
            return Answer::of(me);
        }
        if (plat) {
            plat->disconnect(self);
            return Answer::of(me);
        }
        // The subscription workers are stopped, but the link's flag is left alone: its thread must
        // still see BlueZ report this disconnection to post the ondisconnect callback.
        for (auto& [k, flag] : real_subs) flag->store(true);
        real_subs.clear();
        std::string p = path;
        on_worker([p](dbus::Connection& bus, std::optional<std::string> err) {
            if (!err) bluez::call(bus, p, "org.bluez.Device1", "Disconnect");
        });
        return Answer::of(me);
    }
    if (m == "ondisconnect") {
        on_disconnect = cb_arg(args, 0);
        // A connection already made uses the new callback too.
        if (plat) plat->set_on_disconnect(self, on_disconnect);
        // connect copied the callback into the link, so the copy is replaced under the lock as
        // well; without that a live link would go on posting the old one.
        if (link) {
            std::lock_guard<std::mutex> g(link->lock);
            link->on_disconnect = on_disconnect;
        }
        return Answer::of(me);
    }
    if (m == "services" || m == "discover" || m == "discoverservices") {
        std::optional<Callback> cb = cb_arg(args, 0);
        if (virt) {
            if (cb) {
                auto dev = virtual_device(id);
                DList out = std::holds_alternative<DVal>(dev)
                                ? DList{services_dval(virtual_services(std::get<DVal>(dev))), DVal()}
                                : DList{DVal(), DVal("device is out of range")};
                Callback c = *cb;
                add_vtimer(100, [c, out] { post_callback(c, out); });
            }
            return Answer::of(me);
        }
        if (plat) {
            plat->discover(self, cb);
            return Answer::of(me);
        }
        std::string p = path;
        on_worker([cb, p](dbus::Connection& bus, std::optional<std::string> err) {
            if (err) return post_opt(cb, {DVal(), DVal(*err)});
            auto got = bluez::discover(bus, p);
            if (auto* e = std::get_if<std::string>(&got)) return post_opt(cb, {DVal(), DVal(*e)});
            post_opt(cb, {services_dval(std::get<std::vector<GattService>>(got)), DVal()});
        });
        return Answer::of(me);
    }
    if (m == "read") {
        std::string su = uuid_arg(args, 0), cu = uuid_arg(args, 1);
        std::optional<Callback> cb = cb_arg(args, 2);
        if (virt) {
            if (cb) {
                DList out;
                auto dev = virtual_device(id);
                if (auto* e = std::get_if<std::string>(&dev)) {
                    out = {DVal(), DVal(*e)};
                } else {
                    // An existing characteristic without a value entry reads as an empty string,
                    // not as an error.
                    auto c = require_virtual_characteristic(std::get<DVal>(dev), su, cu);
                    if (auto* e2 = std::get_if<std::string>(&c)) out = {DVal(), DVal(*e2)};
                    else if (const DVal* v = std::get<DVal>(c).get("value")) out = {*v, DVal()};
                    else out = {DVal(std::string()), DVal()};
                }
                Callback c = *cb;
                add_vtimer(50, [c, out] { post_callback(c, out); });
            }
            return Answer::of(me);
        }
        if (plat) {
            plat->read(self, su, cu, cb);
            return Answer::of(me);
        }
        std::string p = path;
        on_worker([cb, p, su, cu](dbus::Connection& bus, std::optional<std::string> err) {
            if (err) return post_opt(cb, {DVal(), DVal(*err)});
            std::optional<std::string> cp = bluez::characteristic_path(bus, p, su, cu);
            if (!cp) return post_opt(cb, {DVal(), DVal("no such characteristic")});
            auto r = bluez::call(bus, *cp, "org.bluez.GattCharacteristic1", "ReadValue",
                                 {dbus::Value::dict(std::vector<std::pair<std::string, dbus::Value>>{})});
            if (auto* e = std::get_if<std::string>(&r)) return post_opt(cb, {DVal(), DVal(*e)});
            dbus::Message& msg = std::get<dbus::Message>(r);
            post_opt(cb, {DVal(msg.body.empty() ? std::string() : msg.body[0].bytes()), DVal()});
        });
        return Answer::of(me);
    }
    if (m == "write") {
        std::string su = uuid_arg(args, 0), cu = uuid_arg(args, 1);
        std::string data = bytes_arg(args, 2);
        std::optional<Callback> cb = cb_arg(args, 3);
        bool with_response = b_arg(args, 4, true);
        if (virt) {
            // The simulated write succeeds without a look at the description and leaves a log line
            // to check, such as bluetooth: write 180d 2a39 [01 ff]; short_uuid cuts 180d out of
            // the full form.
            push_log("bluetooth: write " + short_uuid(su) + " " + short_uuid(cu) + " [" + hex_bytes(data) + "]");
            if (cb) {
                Callback c = *cb;
                add_vtimer(50, [c] { post_callback(c, {DVal(true), DVal()}); });
            }
            return Answer::of(me);
        }
        if (plat) {  // the central answers a write without response itself
            plat->write(self, su, cu, data, with_response, cb);
            return Answer::of(me);
        }
        // Without a response the outcome is known before the data is sent.
        if (!with_response) post_opt(cb, {DVal(true), DVal()});
        std::string p = path;
        on_worker([cb, p, su, cu, data, with_response](dbus::Connection& bus, std::optional<std::string> err) {
            std::optional<std::string> cp;
            if (!err && !(cp = bluez::characteristic_path(bus, p, su, cu))) err = "no such characteristic";
            if (!err) {
                // BlueZ reads the type option: request waits for the peripheral's acknowledgement,
                // command does not.
                auto r = bluez::call(
                    bus, *cp, "org.bluez.GattCharacteristic1", "WriteValue",
                    {dbus::Value::bytes_of(data),
                     dbus::Value::dict({{"type", dbus::Value::string(with_response ? "request" : "command")}})});
                if (auto* e = std::get_if<std::string>(&r)) err = *e;
            }
            // Without a response the callback has already been posted above; a second post here
            // would report twice, so a failure at this stage stays silent.
            if (with_response) post_opt(cb, err ? DList{DVal(false), DVal(*err)} : DList{DVal(true), DVal()});
        });
        return Answer::of(me);
    }
    if (m == "notify" || m == "subscribe" || m == "startnotifications") {
        std::string su = uuid_arg(args, 0), cu = uuid_arg(args, 1);
        std::optional<Callback> cb = given(args, 2) ? cb_arg(args, 2) : std::nullopt;
        if (!cb) return Answer::fail("subscribe() needs a callback");
        if (virt) {
            std::vector<std::string> values;
            // A missing device, characteristic or source leaves values empty. The subscription is
            // still recorded and logged, but advance posts nothing for it.
            if (auto dev = virtual_device(id); std::holds_alternative<DVal>(dev))
                if (auto c = virtual_characteristic(std::get<DVal>(dev), su, cu))
                    if (auto src = notify_source(*c)) values = byte_strings(*src);
            virtual_subs.push_back({su, cu, std::move(values), *cb, 0, vnow() + 1000});
            push_log("bluetooth: subscribe " + short_uuid(su) + " " + short_uuid(cu));
            return Answer::of(me);
        }
        std::optional<Callback> result = cb_arg(args, 3);
        if (plat) {
            plat->subscribe(self, su, cu, *cb, result);
            return Answer::of(me);
        }
        // The worker shares this flag with real_subs; setting it is how disconnect, unsubscribe
        // and the destructor end the subscription.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::string key = su + "|" + cu;
        // A repeated subscription to the same pair stops the earlier worker; overwriting the map
        // entry alone would leave that worker running with no way to reach its flag.
        if (auto it = real_subs.find(key); it != real_subs.end()) it->second->store(true);
        real_subs[key] = stop;
        std::string p = path;
        Callback values = *cb;
        on_worker([values, result, stop, p, su, cu](dbus::Connection& bus, std::optional<std::string> err) {
            std::optional<std::string> cp;
            if (!err && !(cp = bluez::characteristic_path(bus, p, su, cu))) err = "no such characteristic";
            std::string owner;
            if (!err) {
                bus.add_match("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                              "member='PropertiesChanged',path='" + *cp + "'");
                auto r = bluez::call(bus, *cp, "org.bluez.GattCharacteristic1", "StartNotify");
                if (auto* e = std::get_if<std::string>(&r)) err = *e;
                owner = bluez::answered_by(r);
            }
            post_opt(result, err ? DList{DVal(false), DVal(*err)} : DList{DVal(true), DVal()});
            if (err) return;
            // The worker leaves on the stop flag or once the callback no longer accepts posts, and
            // then withdraws its StartNotify itself.
            while (!stop->load() && values.accepting()) {
                std::optional<dbus::Message> sig = bus.next_signal(100);
                if (!sig || !bluez::from(*sig, owner) || sig->path != cp || sig->body.size() < 2) continue;
                // Notified values arrive as changes of the Value property; changes of other
                // properties carry no Value and are passed over.
                if (const dbus::Value* v = sig->body[1].get("Value")) post_callback(values, {DVal(v->bytes())});
            }
            bluez::call(bus, *cp, "org.bluez.GattCharacteristic1", "StopNotify", {}, 2000);
        });
        return Answer::of(me);
    }
    if (m == "unsubscribe" || m == "stopnotifications") {
        std::string su = uuid_arg(args, 0), cu = uuid_arg(args, 1);
        std::erase_if(virtual_subs, [&](const VirtualSub& s) { return s.service == su && s.characteristic == cu; });
        if (plat) plat->unsubscribe(self, su, cu);
        if (auto it = real_subs.find(su + "|" + cu); it != real_subs.end()) {
            it->second->store(true);
            real_subs.erase(it);
        }
        return Answer::of(me);
    }
    return Answer::declined();
}

}  // namespace

void on_advertisement(const Advertisement& ad, const Callback& scan, const std::vector<std::string>& services,
                      const std::string& name_prefix) {
    // Advertisements can arrive from a timer or a worker after their scan was stopped or replaced;
    // those are dropped here.
    if (!*t_scan || !same_scan((*t_scan)->scan, scan)) return;
    if (!services.empty() &&
        std::none_of(ad.services.begin(), ad.services.end(),
                     [&](const std::string& s) { return std::find(services.begin(), services.end(), s) != services.end(); }))
        return;
    // A name shorter than the prefix compares unequal, so it is filtered out as well; the prefix
    // Tav accepts Tavun HR.
    if (!name_prefix.empty() && ad.name.compare(0, name_prefix.size(), name_prefix) != 0) return;
    // An entry whose object is gone falls through to the code below, which makes a new object and
    // overwrites the entry.
    auto it = t_devices->find(ad.id);
    if (it != t_devices->end())
        if (std::shared_ptr<DevObj> o = get_obj(it->second)) {
            auto* dev = dynamic_cast<BleDevice*>(o.get());
            // An object in a call at this moment is left as it is.
            if (!dev || obj_in_call(it->second)) return;
            if (!ad.name.empty()) dev->name = ad.name;
            // Read before it is overwritten: NOT_SEEN means this scan has not reported the device,
            // so the callback runs for the first advertisement and later ones just refresh the
            // object. With advertisements at -58 and then -60, the callback runs once and rssi
            // ends at -60.
            int64_t previous = dev->rssi;
            dev->rssi = ad.rssi;
            for (const std::string& s : ad.services)
                if (std::find(dev->service_uuids.begin(), dev->service_uuids.end(), s) == dev->service_uuids.end())
                    dev->service_uuids.push_back(s);
            if (!ad.path.empty()) dev->path = ad.path;
            if (previous == NOT_SEEN) scan.invoke_now({DVal(ObjectId{it->second})});
            return;
        }
    auto dev = std::make_shared<BleDevice>();
    dev->id = ad.id;
    dev->name = ad.name;
    dev->path = ad.path;
    dev->service_uuids = ad.services;
    dev->manufacturer_data = ad.data;
    dev->rssi = ad.rssi;
    uint64_t id = next_obj_id();
    // The object is registered and mapped before the callback runs, since the callback receives
    // only its id and may use it at once.
    insert_obj(id, dev);
    (*t_devices)[ad.id] = id;
    scan.invoke_now({DVal(ObjectId{id})});
}

// Ends a scan that ran its full time: the state is dropped without cancelling the callbacks, so
// done can still be posted. A call for a scan that is no longer current does nothing.
void scan_finished(const Callback& scan) {
    if (*t_scan && same_scan((*t_scan)->scan, scan)) t_scan->reset();
}

// Stops a scan early: both callbacks are cancelled, so done is not posted for it. With no scan
// running it does nothing, which lets scan call it unconditionally.
void clear_scan() {
    if (!*t_scan) return;
    // The state is moved out and reset first, so t_scan is already empty while the backend is
    // being stopped.
    ScanState s = std::move(**t_scan);
    t_scan->reset();
    s.scan.cancel();
    if (s.done) s.done->cancel();
    if (is_virtual()) {
        cancel_vtimer(s.end_timer);
        push_log("bluetooth: stop scan");
    }
    if (s.stop) s.stop->store(true);
    if (s.platform) s.platform->stop_scan();
}

std::string current_state() {
    if (is_virtual()) {
        if (std::optional<DVal> v = sim("bluetooth.state"))
            if (std::optional<std::string> s = v->str()) return *s;
        return "on";
    }
    if (const PlatformBle* p = platform_central()) return p->state();
    return bluez::state();
}

namespace {

Answer scan(Args args) {
    std::optional<Callback> cb = given(args, 0) ? cb_arg(args, 0) : std::nullopt;
    if (!cb) return Answer::fail("Bluetooth::scan() needs a callback");
    Opts opts;
    if (args.size() > 1 && type_code(args[1]) == TAVUN_T_ARRAY) opts = Opts::from(args[1]);
    std::optional<Callback> done = cb_arg(args, 2);
    // Refusal comes before clear_scan, so a scan already running survives a refused second one.
    if (auto e = require("bluetooth")) {
        cb->cancel();
        if (done) done->cancel();
        return Answer::fail(*e);
    }
    clear_scan();
    double seconds = 10;
    if (const DVal* s = opts.get("seconds"))
        if (std::optional<double> d = s->f64(); d && !std::isnan(*d)) seconds = *d;
    // NaN was filtered out above because clamp would pass it through, and it has no integer value
    // for the timers. 0.1 becomes 0.5 and an hour becomes 600.
    seconds = std::clamp(seconds, 0.5, 600.0);
    std::vector<std::string> services;
    for (const std::string& s : opts.strings("services")) services.push_back(uuid(s));
    std::string name = opts.s_or("name", "");
    // Marks the known devices as not yet seen, so that this scan reports them again. The ids are
    // copied out first, so the loop does not walk the map while it handles objects.
    for (uint64_t id : [] {
             std::vector<uint64_t> ids;
             for (const auto& [k, oid] : *t_devices) ids.push_back(oid);
             return ids;
         }())
        if (std::shared_ptr<DevObj> o = get_obj(id))
            if (auto* d = dynamic_cast<BleDevice*>(o.get()); d && !obj_in_call(id)) d->rssi = NOT_SEEN;
    ScanState st{services, name, *cb, done, 0, nullptr, nullptr};
    if (is_virtual()) {
        push_log("bluetooth: scan " + shortest(seconds) + " s");
        DList devices = virtual_devices();
        for (size_t i = 0; i < devices.size(); ++i) {
            const DVal& d = devices[i];
            Advertisement ad;
            ad.rssi = -60;
            if (d.kind() == DVal::MAP) {
                ad.id = text_of(entry(d, "id"));
                ad.name = text_of(entry(d, "name"));
                if (const DVal* r = entry(d, "rssi"))
                    if (std::optional<double> n = r->f64()) ad.rssi = saturate(*n);
                for (const GattService& s : virtual_services(d)) ad.services.push_back(s.uuid);
            }
            Callback c = *cb;
            // Devices appear 100 ms apart, at 100, 200 and so on. These timers are not cancelled
            // when the scan ends: in a scan of 0.5 s the seventh device, due at 700, finds no scan
            // and is dropped.
            add_vtimer((i + 1) * 100, [ad, c, services, name] {
                if (*t_scan) on_advertisement(ad, c, services, name);
            });
        }
        Callback c = *cb;
        std::optional<Callback> dn = done;
        st.end_timer = add_vtimer(static_cast<uint64_t>(saturate(seconds * 1000)), [c, dn] {
            if (*t_scan && same_scan((*t_scan)->scan, c)) {
                scan_finished(c);
                post_opt(dn, {});
            }
        });
        *t_scan = std::move(st);
        return Answer::of(value::null());
    }
    if (const PlatformBle* p = platform_central()) {
        // The central checks its own state; a failed start keeps nothing.
        auto started = p->start_scan(services, name, seconds, *cb, done);
        if (auto* e = std::get_if<std::string>(&started)) {
            cb->cancel();
            if (done) done->cancel();
            return Answer::fail(*e);
        }
        st.platform = p;
        *t_scan = std::move(st);
        return Answer::of(value::null());
    }
    // Asked before the thread starts, so that a missing or switched-off adapter fails the call
    // itself; the worker has no way to report an error and could only end the scan.
    std::string state = bluez::state();
    if (state == "unsupported") return Answer::fail("Bluetooth is not available");
    if (state == "off") return Answer::fail("Bluetooth is turned off");
    st.stop = std::make_shared<std::atomic<bool>>(false);
    std::thread(bluez_scan, st.stop, *cb, done, seconds, services, name).detach();
    *t_scan = std::move(st);
    return Answer::of(value::null());
}

}  // namespace

namespace {
Answer start_scan(std::string_view, Args args) { return scan(args); }
Answer stop_scan(std::string_view, Args) {
    clear_scan();
    return Answer::of(value::null());
}
Answer is_scanning(std::string_view, Args) { return Answer::of(value::boolean(t_scan->has_value())); }
Answer state(std::string_view, Args) { return Answer::of(DVal(current_state()).to_pval()); }
Answer available(std::string_view, Args) { return Answer::of(value::boolean(current_state() == "on")); }
Answer uuid_of(std::string_view, Args args) { return Answer::of(DVal(uuid(s_arg(args, 0, ""))).to_pval()); }
// Names are in lower case; scan with startscan and isavailable with issupported are pairs that
// share one function.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"scan", start_scan},
    {"startscan", start_scan},
    {"stopscan", stop_scan},
    {"isscanning", is_scanning},
    {"state", state},
    {"isavailable", available},
    {"issupported", available},
    {"uuid", uuid_of},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

// Keeps the pointer, not a copy. A scan started on a central remembers it and calls stop_scan on
// it later, even after another has been set here, so the central must outlive its scans. Null
// gives real devices back to BlueZ.
void set_platform(const PlatformBle* p) { g_platform.store(p); }

}  // namespace tavun::device::ble
