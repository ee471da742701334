// Bluetooth LE through CoreBluetooth (see ble.h).
#include "device/apple/ble.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "device/apple/bridge.h"
#include "device/apple/loader.h"
#include "device/apple/pool.h"

namespace tavun::device::apple::ble {
namespace {

struct CharEntry {
    std::string service, uuid;
    id characteristic;  // retained
    long properties;
};

struct Link {
    id peripheral = nullptr;
    std::vector<CharEntry> characteristics;
    std::map<id, std::deque<Callback>> pending_reads, pending_writes;
    std::map<id, Callback> notify_results, notify_handlers;
    std::optional<Callback> on_connect, on_disconnect;
    size_t services_left = 0;
};

struct Scan {
    std::vector<std::string> services;
    std::string name_prefix;
    Callback found;
    uint64_t generation;
};

struct BleState {
    std::mutex lock;
    std::optional<Scan> scan;
    std::map<std::string, id> known;
    std::map<uint64_t, Link> links;
    id manager = nullptr;
    rt::dispatch_queue_t queue = nullptr;
    id delegate = nullptr;
    long cb_state = 0;
};
BleState& st() {
    static BleState* s = new BleState;  // for the process
    return *s;
}

std::atomic<uint64_t> SCAN_GEN{0};
std::atomic<AdvertisementSink> sink{&device::ble::on_advertisement};

// ---- the delegate's methods ----
void did_update_state(id, SEL, id central);
void did_discover(id, SEL, id central, id peripheral, id advertisement, id rssi);
void did_connect(id, SEL, id central, id peripheral);
void did_fail(id, SEL, id central, id peripheral, id error);
void did_disconnect(id, SEL, id central, id peripheral, id error);
void did_discover_services(id, SEL, id peripheral, id error);
void did_discover_characteristics(id, SEL, id peripheral, id service, id error);
void did_update_value(id, SEL, id peripheral, id characteristic, id error);
void did_write(id, SEL, id peripheral, id characteristic, id error);
void did_update_notification(id, SEL, id peripheral, id characteristic, id error);

id delegate() {
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (st().delegate) return st().delegate;
    }
    Class c = make_class(
        "TavunBleDelegate", "NSObject",
        {method("centralManagerDidUpdateState:", did_update_state, "v@:@"),
         method("centralManager:didDiscoverPeripheral:advertisementData:RSSI:", did_discover, "v@:@@@@"),
         method("centralManager:didConnectPeripheral:", did_connect, "v@:@@"),
         method("centralManager:didFailToConnectPeripheral:error:", did_fail, "v@:@@@"),
         method("centralManager:didDisconnectPeripheral:error:", did_disconnect, "v@:@@@"),
         method("peripheral:didDiscoverServices:", did_discover_services, "v@:@@"),
         method("peripheral:didDiscoverCharacteristicsForService:error:", did_discover_characteristics, "v@:@@@"),
         method("peripheral:didUpdateValueForCharacteristic:error:", did_update_value, "v@:@@@"),
         method("peripheral:didWriteValueForCharacteristic:error:", did_write, "v@:@@@"),
         method("peripheral:didUpdateNotificationStateForCharacteristic:error:", did_update_notification, "v@:@@@")},
        {"CBCentralManagerDelegate", "CBPeripheralDelegate"});
    id made = alloc_init(c);
    std::lock_guard<std::mutex> g(st().lock);
    if (!st().delegate) st().delegate = made;  // for the process
    else release(made);
    return st().delegate;
}

struct Central {
    id manager;
    rt::dispatch_queue_t queue;
};

std::optional<Central> central() {
    Class c = fcls("CoreBluetooth", "CBCentralManager");
    if (!c) return std::nullopt;
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (st().manager) return Central{st().manager, st().queue};
    }
    rt::dispatch_queue_t q = queue("tavun.ble");
    id d = delegate();
    id m = send(send(c, "alloc"), "initWithDelegate:queue:", d, q);
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (st().manager) {  // another thread made it meanwhile
            release(m);
            rt::dispatch_release(q);
        } else {
            st().manager = m;
            st().queue = q;
        }
    }
    wait_until(MANAGER_WAIT_MS, [] {
        std::lock_guard<std::mutex> g(st().lock);
        return st().cb_state != 0;
    });
    std::lock_guard<std::mutex> g(st().lock);
    return Central{st().manager, st().queue};
}

Link* link_of(id peripheral) {
    for (auto& [object, link] : st().links)
        if (link.peripheral == peripheral) return &link;
    return nullptr;
}

DList done_ok() { return {DVal(true), DVal()}; }
DList failed(std::string text) { return {DVal(false), DVal(std::move(text))}; }
std::string bytes_of(id data) {
    std::vector<uint8_t> b = data_bytes(data);
    return std::string(b.begin(), b.end());
}

struct Found {
    id peripheral, characteristic;
    rt::dispatch_queue_t queue;
};

std::variant<Found, std::string> find_characteristic(uint64_t object, std::string_view service,
                                                     std::string_view characteristic) {
    const std::string s = norm_uuid(service), c = norm_uuid(characteristic);
    std::lock_guard<std::mutex> g(st().lock);
    auto it = st().links.find(object);
    if (it == st().links.end()) return std::string("not connected");
    for (const CharEntry& e : it->second.characteristics)
        if (e.service == s && e.uuid == c) return Found{it->second.peripheral, e.characteristic, st().queue};
    return "characteristic " + c + " not found in service " + s;
}

// ---- delegate methods ----

void did_update_state(id, SEL, id central) {
    long s = send<long>(central, "state");
    {
        std::lock_guard<std::mutex> g(st().lock);
        st().cb_state = s;
    }
    device::notify();
}

void did_discover(id, SEL, id, id peripheral, id advertisement, id rssi) {
    device::ble::Advertisement ad;
    ad.id = string(send(send(peripheral, "identifier"), "UUIDString"));
    id local = advertisement
                   ? send(advertisement, "objectForKey:", const_str("CoreBluetooth", "CBAdvertisementDataLocalNameKey"))
                   : nullptr;
    ad.name = local ? string(local) : string(send(peripheral, "name"));
    if (advertisement) {
        id uuids = send(advertisement, "objectForKey:", const_str("CoreBluetooth", "CBAdvertisementDataServiceUUIDsKey"));
        for (id u : array_items(uuids)) ad.services.push_back(norm_uuid(string(send(u, "UUIDString"))));
        std::vector<uint8_t> data = data_bytes(
            send(advertisement, "objectForKey:", const_str("CoreBluetooth", "CBAdvertisementDataManufacturerDataKey")));
        ad.data.assign(data.begin(), data.end());
    }
    ad.rssi = rssi ? send<long long>(rssi, "longLongValue") : 0;
    std::optional<Scan> scan;
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (!st().known.count(ad.id)) st().known.emplace(ad.id, retain(peripheral));
        scan = st().scan;
    }
    if (!scan) return;
    Callback found = scan->found;
    post_native(found, [ad = std::move(ad), found, services = scan->services, prefix = scan->name_prefix] {
        if (found.accepting()) sink.load()(ad, found, services, prefix);
    });
}

void did_connect(id, SEL, id, id peripheral) {
    send<void>(peripheral, "setDelegate:", delegate());
    send<void>(peripheral, "discoverServices:", static_cast<id>(nullptr));
}

void did_fail(id, SEL, id, id peripheral, id error) {
    std::optional<Callback> cb;
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (Link* l = link_of(peripheral)) cb.swap(l->on_connect);
    }
    post_opt(cb, failed("cannot connect: " + error_text(error)));
}

void did_disconnect(id, SEL, id, id peripheral, id) {
    std::optional<Callback> cb;
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (Link* l = link_of(peripheral)) cb = l->on_disconnect;
    }
    post_opt(cb, {});
}

void did_discover_services(id, SEL, id peripheral, id error) {
    std::vector<id> services = array_items(send(peripheral, "services"));
    std::optional<Callback> cb;
    bool ask = false;
    {
        std::lock_guard<std::mutex> g(st().lock);
        Link* l = link_of(peripheral);
        if (!l) return;
        l->services_left = services.size();
        if (!error && !services.empty()) {
            ask = true;
        } else {
            cb.swap(l->on_connect);
            ask = !cb;
        }
    }
    if (cb) post_callback(*cb, error ? failed(error_text(error)) : done_ok());
    if (ask)
        for (id s : services) send<void>(peripheral, "discoverCharacteristics:forService:", static_cast<id>(nullptr), s);
}

void did_discover_characteristics(id, SEL, id peripheral, id service, id) {
    const std::string service_uuid = uuid_of(service);
    std::vector<CharEntry> entries;
    for (id c : array_items(send(service, "characteristics")))
        entries.push_back({service_uuid, uuid_of(c), c, static_cast<long>(send<unsigned long>(c, "properties"))});
    std::optional<Callback> cb;
    {
        std::lock_guard<std::mutex> g(st().lock);
        Link* l = link_of(peripheral);
        if (!l) return;
        for (CharEntry& e : entries) {
            retain(e.characteristic);
            l->characteristics.push_back(e);
        }
        const size_t before = l->services_left;
        if (l->services_left > 0) --l->services_left;
        if (before <= 1) cb.swap(l->on_connect);
    }
    if (cb) post_callback(*cb, done_ok());
}

void did_update_value(id, SEL, id peripheral, id characteristic, id error) {
    const std::string value = bytes_of(send(characteristic, "value"));
    std::optional<Callback> read, handler;
    {
        std::lock_guard<std::mutex> g(st().lock);
        Link* l = link_of(peripheral);
        if (!l) return;
        auto r = l->pending_reads.find(characteristic);
        if (r != l->pending_reads.end() && !r->second.empty()) {
            read = std::move(r->second.front());
            r->second.pop_front();
        }
        auto h = l->notify_handlers.find(characteristic);
        if (h != l->notify_handlers.end()) handler = h->second;
    }
    if (read) {
        post_callback(*read, error ? DList{DVal(), DVal(error_text(error))} : DList{DVal(value), DVal()});
        return;
    }
    // A notified value goes alone, as on every platform: an update's error
    // is not the handler's, which gets the characteristic's current value.
    if (handler) post_callback(*handler, {DVal(value)});
}

void did_write(id, SEL, id peripheral, id characteristic, id error) {
    std::optional<Callback> cb;
    {
        std::lock_guard<std::mutex> g(st().lock);
        Link* l = link_of(peripheral);
        if (!l) return;
        auto w = l->pending_writes.find(characteristic);
        if (w != l->pending_writes.end() && !w->second.empty()) {
            cb = std::move(w->second.front());
            w->second.pop_front();
        }
    }
    if (cb) post_callback(*cb, error ? failed(error_text(error)) : done_ok());
}

void did_update_notification(id, SEL, id peripheral, id characteristic, id error) {
    std::optional<Callback> cb;
    {
        std::lock_guard<std::mutex> g(st().lock);
        Link* l = link_of(peripheral);
        if (!l) return;
        auto n = l->notify_results.find(characteristic);
        if (n != l->notify_results.end()) {
            cb = std::move(n->second);
            l->notify_results.erase(n);
        }
    }
    if (cb) post_callback(*cb, error ? failed(error_text(error)) : done_ok());
}

// Sends a message to CoreBluetooth on the module's queue.
template <class F>
void on_ble_queue(rt::dispatch_queue_t q, F f) {
    if (q) on_queue(q, [f = std::move(f)] {
            Pool pool;
            f();
        });
}

}  // namespace

std::string norm_uuid(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s.size() == 4) return "0000" + s + "-0000-1000-8000-00805f9b34fb";
    if (s.size() == 8) return s + "-0000-1000-8000-00805f9b34fb";
    return s;
}

std::string uuid_of(id attribute) { return norm_uuid(string(send(send(attribute, "UUID"), "UUIDString"))); }

std::string authorization() {
    Class m = fcls("CoreBluetooth", "CBManager");
    if (!m) return "unsupported";
    long a = send<long>(m, "authorization");
    return a == 0 ? "prompt" : a == 3 ? "granted" : "denied";
}

void request_authorization(std::function<void(bool)> done) {
    std::thread([done = std::move(done)] {
        (void)central();
        wait_until(AUTHORIZATION_WAIT_MS, [] { return authorization() != "prompt"; });
        done(authorization() == "granted");
    }).detach();
}

std::string state() {
    if (!fcls("CoreBluetooth", "CBCentralManager")) return "unsupported";
    bool made;
    {
        std::lock_guard<std::mutex> g(st().lock);
        made = st().manager != nullptr;
    }
    if (!made && authorization() == "prompt") return "unknown";
    if (!central()) return "unsupported";
    long s;
    {
        std::lock_guard<std::mutex> g(st().lock);
        s = st().cb_state;
    }
    switch (s) {
    case 2: return "unsupported";
    case 3: return "unauthorized";
    case 4: return "off";
    case 5: return "on";
    default: return "unknown";
    }
}

std::variant<uint64_t, std::string> start_scan(std::vector<std::string> services, std::string name_prefix,
                                               double seconds, Callback found, std::optional<Callback> done) {
    std::optional<Central> c = central();
    if (!c) return std::string("Bluetooth is not available");
    long s;
    {
        std::lock_guard<std::mutex> g(st().lock);
        s = st().cb_state;
    }
    if (s == 3) return std::string("Permission denied: bluetooth");
    if (s == 4) return std::string("Bluetooth is turned off");
    if (s != 5) return std::string("Bluetooth is not available");
    const uint64_t generation = ++SCAN_GEN;
    for (std::string& u : services) u = norm_uuid(u);
    {
        std::lock_guard<std::mutex> g(st().lock);
        st().scan = Scan{std::move(services), std::move(name_prefix), found, generation};
    }
    id manager = c->manager;
    on_ble_queue(c->queue, [manager] {
        id options = nsdict({{const_str("CoreBluetooth", "CBCentralManagerScanOptionAllowDuplicatesKey"),
                              send(cls("NSNumber"), "numberWithBool:", rt::YES)}});
        send<void>(manager, "scanForPeripheralsWithServices:options:", static_cast<id>(nullptr), options);
    });
    // A duration that is not a number, or out of bounds, is held to 0.5 .. 600 s.
    if (!(seconds >= 0.5)) seconds = 0.5;
    if (seconds > 600) seconds = 600;
    std::thread([seconds, generation, manager, q = c->queue, found, done = std::move(done)] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        if (SCAN_GEN.load() != generation) return;
        on_ble_queue(q, [manager] { send<void>(manager, "stopScan"); });
        {
            std::lock_guard<std::mutex> g(st().lock);
            st().scan.reset();
        }
        post_native(found, [found] {
            if (found.accepting()) device::ble::scan_finished(found);
        });
        post_opt(done, {});
    }).detach();
    return generation;
}

void stop_scan() {
    ++SCAN_GEN;
    id manager;
    rt::dispatch_queue_t q;
    {
        std::lock_guard<std::mutex> g(st().lock);
        st().scan.reset();
        manager = st().manager;
        q = st().queue;
    }
    if (manager) on_ble_queue(q, [manager] { send<void>(manager, "stopScan"); });
}

void connect(uint64_t object, const std::string& identifier, std::optional<Callback> on_connect,
             std::optional<Callback> on_disconnect) {
    std::optional<Central> c = central();
    if (!c) {
        post_opt(on_connect, failed("Bluetooth is not available"));
        return;
    }
    id peripheral = nullptr;
    {
        std::lock_guard<std::mutex> g(st().lock);
        auto it = st().known.find(identifier);
        if (it != st().known.end()) peripheral = it->second;
    }
    if (!peripheral) {
        Pool pool;
        id uuid = send(send(cls("NSUUID"), "alloc"), "initWithUUIDString:", nsstring(identifier));
        if (uuid) {
            std::vector<id> found = array_items(send(c->manager, "retrievePeripheralsWithIdentifiers:", nsarray({uuid})));
            if (!found.empty()) peripheral = retain(found[0]);
            release(uuid);
        }
        // A peripheral the system knew is kept with the advertised ones.
        if (peripheral) {
            std::lock_guard<std::mutex> g(st().lock);
            auto [it, fresh] = st().known.emplace(identifier, peripheral);
            if (!fresh) {
                release(peripheral);
                peripheral = it->second;
            }
        }
    }
    if (!peripheral) {
        post_opt(on_connect, failed("unknown device " + identifier + " (scan first)"));
        return;
    }
    {
        std::lock_guard<std::mutex> g(st().lock);
        Link link;
        link.peripheral = peripheral;
        link.on_connect = std::move(on_connect);
        link.on_disconnect = std::move(on_disconnect);
        auto old = st().links.find(object);
        if (old != st().links.end())
            for (CharEntry& e : old->second.characteristics) release(e.characteristic);
        st().links.insert_or_assign(object, std::move(link));
    }
    id manager = c->manager;
    on_ble_queue(c->queue, [manager, peripheral] {
        send<void>(manager, "connectPeripheral:options:", peripheral, static_cast<id>(nullptr));
    });
}

void disconnect(uint64_t object) {
    id manager = nullptr, peripheral = nullptr;
    rt::dispatch_queue_t q = nullptr;
    {
        std::lock_guard<std::mutex> g(st().lock);
        auto it = st().links.find(object);
        if (it == st().links.end()) return;
        manager = st().manager;
        peripheral = it->second.peripheral;
        q = st().queue;
    }
    on_ble_queue(q, [manager, peripheral] { send<void>(manager, "cancelPeripheralConnection:", peripheral); });
}

void set_on_disconnect(uint64_t object, std::optional<Callback> callback) {
    std::lock_guard<std::mutex> g(st().lock);
    auto it = st().links.find(object);
    if (it != st().links.end()) it->second.on_disconnect = std::move(callback);
}

void discover(uint64_t object, std::optional<Callback> callback) {
    std::vector<device::ble::GattService> services;
    bool linked = false;
    {
        std::lock_guard<std::mutex> g(st().lock);
        auto it = st().links.find(object);
        linked = it != st().links.end();
        static const std::vector<CharEntry> none;
        for (const CharEntry& e : linked ? it->second.characteristics : none) {
            auto s = std::find_if(services.begin(), services.end(), [&](const auto& x) { return x.uuid == e.service; });
            if (s == services.end()) {
                services.push_back({e.service, {}});
                s = services.end() - 1;
            }
            device::ble::GattCharacteristic c{e.uuid, {}};
            const std::pair<long, const char*> names[] = {
                {0x02, "read"}, {0x08, "write"}, {0x04, "writeWithoutResponse"}, {0x10, "notify"}, {0x20, "indicate"}};
            for (auto [bit, name] : names)
                if (e.properties & bit) c.properties.push_back(name);
            s->characteristics.push_back(std::move(c));
        }
    }
    // Posted once the state is unlocked, as every callback is.
    if (!linked) return post_opt(callback, {DVal(), DVal("not connected")});
    post_opt(callback, {device::ble::services_dval(services), DVal()});
}

void read(uint64_t object, std::string_view service, std::string_view characteristic, std::optional<Callback> callback) {
    auto found = find_characteristic(object, service, characteristic);
    if (auto* err = std::get_if<std::string>(&found)) {
        post_opt(callback, {DVal(), DVal(*err)});
        return;
    }
    Found f = std::get<Found>(found);
    if (callback) {
        std::lock_guard<std::mutex> g(st().lock);
        if (auto it = st().links.find(object); it != st().links.end())
            it->second.pending_reads[f.characteristic].push_back(*callback);
    }
    on_ble_queue(f.queue, [f] { send<void>(f.peripheral, "readValueForCharacteristic:", f.characteristic); });
}

void write(uint64_t object, std::string_view service, std::string_view characteristic, const std::string& bytes,
           bool with_response, std::optional<Callback> callback) {
    auto found = find_characteristic(object, service, characteristic);
    if (auto* err = std::get_if<std::string>(&found)) {
        post_opt(callback, failed(*err));
        return;
    }
    Found f = std::get<Found>(found);
    if (with_response && callback) {
        std::lock_guard<std::mutex> g(st().lock);
        if (auto it = st().links.find(object); it != st().links.end())
            it->second.pending_writes[f.characteristic].push_back(*callback);
    }
    const long type = with_response ? 0 : 1;
    on_ble_queue(f.queue, [f, bytes, type] {
        send<void>(f.peripheral, "writeValue:forCharacteristic:type:", nsdata(bytes), f.characteristic, type);
    });
    if (!with_response) post_opt(callback, done_ok());
}

void subscribe(uint64_t object, std::string_view service, std::string_view characteristic, Callback on_value,
               std::optional<Callback> on_result) {
    auto found = find_characteristic(object, service, characteristic);
    if (auto* err = std::get_if<std::string>(&found)) {
        post_opt(on_result, failed(*err));
        return;
    }
    Found f = std::get<Found>(found);
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (auto it = st().links.find(object); it != st().links.end()) {
            it->second.notify_handlers.insert_or_assign(f.characteristic, on_value);
            if (on_result) it->second.notify_results.insert_or_assign(f.characteristic, *on_result);
            else it->second.notify_results.erase(f.characteristic);
        }
    }
    on_ble_queue(f.queue, [f] {
        send<void>(f.peripheral, "setNotifyValue:forCharacteristic:", rt::YES, f.characteristic);
    });
}

void unsubscribe(uint64_t object, std::string_view service, std::string_view characteristic) {
    auto found = find_characteristic(object, service, characteristic);
    if (found.index() == 1) return;
    Found f = std::get<Found>(found);
    {
        std::lock_guard<std::mutex> g(st().lock);
        if (auto it = st().links.find(object); it != st().links.end()) it->second.notify_handlers.erase(f.characteristic);
    }
    on_ble_queue(f.queue, [f] {
        send<void>(f.peripheral, "setNotifyValue:forCharacteristic:", rt::NO, f.characteristic);
    });
}

void set_advertisement_sink(AdvertisementSink s) { sink.store(s ? s : &device::ble::on_advertisement); }

id manager() {
    std::lock_guard<std::mutex> g(st().lock);
    return st().manager;
}
size_t known_count() {
    std::lock_guard<std::mutex> g(st().lock);
    return st().known.size();
}
size_t link_count() {
    std::lock_guard<std::mutex> g(st().lock);
    return st().links.size();
}
void reset_for_tests() {
    ++SCAN_GEN;
    std::lock_guard<std::mutex> g(st().lock);
    st().scan.reset();
    for (auto& [object, link] : st().links)
        for (CharEntry& e : link.characteristics) release(e.characteristic);
    st().links.clear();
    for (auto& [ident, peripheral] : st().known) release(peripheral);
    st().known.clear();
}

}  // namespace tavun::device::apple::ble
