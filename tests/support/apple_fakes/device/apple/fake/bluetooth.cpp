// Fake CoreBluetooth: the central manager, peripherals with scripted
// services and characteristics, and the delegate events they answer with
// on the manager's queue (see device_fakes.h for the script keys).
#include <cstdio>
#include <functional>
#include <string>

#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Tests build peripherals with ble_peripheral, and the code under test drives them through
// Objective-C classes whose methods are the plain functions here. A call records itself at once;
// where it has an answer, it queues a delegate message through on_manager_queue, so the answer
// arrives later and on the manager's queue. The ble_ event functions queue unasked events the same
// way, and ble_settle waits for queued ones. Events depend on the_manager: without it, or without
// its queue, they are dropped. The two install functions register the classes and keys, so they
// must run before objects are made.
struct Uuid : State {
    std::string text;
};
// Owns one reference to its uuid object. c_value hands out the value; ble_value replaces it, while
// p_write leaves it alone.
struct Characteristic : State {
    id uuid = nullptr;
    unsigned long properties = 0;
    std::string value;
    ~Characteristic() override { rt::objc_release(uuid); }
};
// Owns its uuid and its characteristics: ble_peripheral passes the references it creates to this
// struct.
struct Service : State {
    id uuid = nullptr;
    std::vector<id> characteristics;
    ~Service() override {
        rt::objc_release(uuid);
        for (id c : characteristics) rt::objc_release(c);
    }
};
// ble_peripheral keeps its peripherals in a list for the process, so queued events can carry bare
// pointers to a peripheral, its services and its characteristics. The delegate is held without a
// retain.
struct Peripheral : State {
    id identifier = nullptr;
    std::string name;
    std::vector<id> services;
    id delegate = nullptr;
};
// Holds the delegate and queue as given, with no retain of its own.
struct Manager : State {
    id delegate = nullptr;
    rt::dispatch_queue_t queue = nullptr;
};

// Queued work picks its queue when it is scheduled but looks up the delegate when it runs. An
// event queued before a second manager is made therefore reaches the second manager's delegate.
id the_manager = nullptr;  // the latest manager made
id key_local, key_uuids, key_data, key_duplicates;

// Gives a reference that the caller must release, autorelease or hand to an owner. The text keeps
// its spelling and case, so every lookup that compares UUID text needs an exact match.
id uuid_object(const std::string& text) {
    auto* u = new Uuid;
    u->text = text;
    return make("FakeUUID", u);
}
id uuid_string(id self, SEL) { return ns_string(state<Uuid>(self)->text); }
// An object without Uuid state gives an empty string, so callers can build a record line without a
// check.
std::string text_of_uuid(id u) { return state<Uuid>(u) ? state<Uuid>(u)->text : ""; }

// Runs work later on the latest manager's queue. With no manager, or one without a queue, the work
// is dropped without a trace, so a test has to make its manager before it sends events.
void on_manager_queue(std::function<void()> work) {
    auto* m = state<Manager>(the_manager);
    if (!m || !m->queue) return;
    // dispatch_async_f carries a single pointer, so the closure moves to the heap and the queued
    // function deletes it after the call.
    auto* box = new std::function<void()>(std::move(work));
    rt::dispatch_async_f(m->queue, box, [](void* p) {
        auto* f = static_cast<std::function<void()>*>(p);
        // Arrays, strings and numbers built for an event are autoreleased; this pool frees them as
        // soon as the delegate returns.
        void* pool = rt::objc_autoreleasePoolPush();
        (*f)();
        rt::objc_autoreleasePoolPop(pool);
        delete f;
    });
}
id delegate_of_manager() { return state<Manager>(the_manager) ? state<Manager>(the_manager)->delegate : nullptr; }
// Turns the script text under the key into an error with code 1 and that text as its message. No
// text means nil, which the delegate methods take as success.
id maybe_error(const char* key) {
    std::string t = text(key);
    return t.empty() ? nullptr : coded_error(1, t);
}
// Two lowercase digits per byte, so the bytes 0x0A 0xFF become "0aff". The loop variable is
// unsigned because a negative char would be widened and print as more than two digits.
std::string hex(const std::string& bytes) {
    std::string out;
    // Two digits and the terminating zero.
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// ---- CBManager and CBCentralManager ----
long manager_authorization(id, SEL) { return static_cast<long>(number("cb.auth", 3)); }
// Makes self the manager all events go through, and queues the first state event unless
// "cb.state.silent" is set to a nonzero number.
id manager_init(id self, SEL, id delegate, rt::dispatch_queue_t queue) {
    record(std::string("CBCentralManager initWithDelegate:queue: ") + rt::dispatch_queue_get_label(queue));
    auto* m = new Manager;
    m->delegate = delegate;
    m->queue = queue;
    // The state and the_manager must both be in place before on_manager_queue is called, because
    // it reads the queue from them; in the other order the first event would be dropped.
    attach(self, m);
    the_manager = self;
    if (!number("cb.state.silent"))
        on_manager_queue([self] {
            send<void>(delegate_of_manager(), "centralManagerDidUpdateState:", self);
        });
    return self;
}
// Reads the script on every call, so a test can change "cb.state" and then announce the change
// with ble_state_changed.
long manager_state(id, SEL) { return static_cast<long>(number("cb.state", 5)); }
// Only records the request. Advertisements come from ble_advertise, which delivers them whether or
// not a scan was started. The record says YES only if the duplicates option is present and true,
// and it ends in " on main" when the call came from the main thread.
void manager_scan(id, SEL, id services, id options) {
    id dup = options ? send<id>(options, "objectForKey:", key_duplicates) : nullptr;
    record(std::string("scanForPeripheralsWithServices: ") + (services ? "list" : "nil") + " allowDuplicates " +
           (dup && send<BOOL>(dup, "boolValue") ? "YES" : "NO") + (rt::on_main_thread() ? " on main" : ""));
}
void manager_stop(id, SEL) { record("stopScan"); }
// Chooses success or failure from the script at the time of the call, not when the event runs, so
// a later change to "cb.connect.error" does not alter an answer already queued.
void manager_connect(id self, SEL, id peripheral, id options) {
    auto* p = state<Peripheral>(peripheral);
    record("connectPeripheral: " + text_of_uuid(p->identifier) + (options ? " options" : ""));
    id error = maybe_error("cb.connect.error");
    // The event runs after this call has returned, when the caller's autorelease pool may be gone,
    // so the error needs its own reference until the delegate has seen it. The release in the
    // closure balances this; releasing nil does nothing.
    if (error) rt::objc_retain(error);
    on_manager_queue([self, peripheral, error] {
        if (error) send<void>(delegate_of_manager(), "centralManager:didFailToConnectPeripheral:error:", self, peripheral,
                              error);
        else send<void>(delegate_of_manager(), "centralManager:didConnectPeripheral:", self, peripheral);
        rt::objc_release(error);
    });
}
// No connection state is kept, so the disconnect event follows even if the peripheral never
// connected. Its error is nil, as for a disconnect that was asked for.
void manager_cancel(id self, SEL, id peripheral) {
    record("cancelPeripheralConnection: " + text_of_uuid(state<Peripheral>(peripheral)->identifier));
    on_manager_queue([self, peripheral] {
        send<void>(delegate_of_manager(), "centralManager:didDisconnectPeripheral:error:", self, peripheral,
                   static_cast<id>(nullptr));
    });
}
std::vector<id>& all_peripherals() {
    static auto* v = new std::vector<id>;  // for the process
    return *v;
}
// A peripheral is found only if its identifier is asked for, is listed under "cb.retrievable" and
// belongs to one made by ble_peripheral. Asking for A and B with only A listed gives A's
// peripheral and two record lines, one per identifier asked for.
id manager_retrieve(id, SEL, id identifiers) {
    std::vector<id> out;
    for (id u : array_of(identifiers)) {
        std::string t = text_of_uuid(u);
        record("retrievePeripheralsWithIdentifiers: " + t);
        for (const std::string& known : list("cb.retrievable"))
            if (known == t)
                for (id p : all_peripherals())
                    if (text_of_uuid(state<Peripheral>(p)->identifier) == t) out.push_back(p);
    }
    return ns_array(out);
}
// Answers with a FakeUUID in place of the object that was allocated, so self is released on both
// paths. The length is the one check made: 32 digits and 4 hyphens give 36 characters, and any
// other length gives nil.
id nsuuid_init(id self, SEL, id text) {
    std::string t = string_of(text);
    if (t.size() != 36) {
        rt::objc_release(self);
        return nullptr;
    }
    rt::objc_release(self);
    return uuid_object(t);
}
// Added to NSNumber as a class method by install_foundation_uuid; the flag is stored as an integer
// number.
id number_bool(id, SEL, BOOL b) { return send<id>(as_id(rt::objc_getClass("NSNumber")), "numberWithLongLong:", static_cast<long long>(b)); }

// ---- peripherals ----
id p_identifier(id self, SEL) { return state<Peripheral>(self)->identifier; }
// An empty name is reported as nil, so a test can model a peripheral that has no name.
id p_name(id self, SEL) {
    const std::string& n = state<Peripheral>(self)->name;
    return n.empty() ? nullptr : ns_string(n);
}
void p_delegate(id self, SEL, id d) {
    record("peripheral setDelegate:");
    state<Peripheral>(self)->delegate = d;
}
id p_services(id self, SEL) { return ns_array(state<Peripheral>(self)->services); }
// The services exist from the start, so discovery changes nothing and p_services answers before it
// too. The filter is recorded but not applied.
void p_discover_services(id self, SEL, id filter) {
    record(std::string("discoverServices: ") + (filter ? "list" : "nil"));
    id error = maybe_error("cb.services.error");
    if (error) rt::objc_retain(error);
    on_manager_queue([self, error] {
        send<void>(state<Peripheral>(self)->delegate, "peripheral:didDiscoverServices:", self, error);
        rt::objc_release(error);
    });
}
// Answers without an error in every case; "cb.services.error" affects service discovery only.
void p_discover_characteristics(id self, SEL, id filter, id service) {
    record("discoverCharacteristics: " + std::string(filter ? "list" : "nil") + " forService: " +
           text_of_uuid(state<Service>(service)->uuid));
    on_manager_queue([self, service] {
        send<void>(state<Peripheral>(self)->delegate, "peripheral:didDiscoverCharacteristicsForService:error:", self,
                   service, static_cast<id>(nullptr));
    });
}
// Carries no value in the event: the delegate reads it from the characteristic, and so sees what
// ble_value stored last.
void p_read(id self, SEL, id c) {
    record("readValueForCharacteristic: " + text_of_uuid(state<Characteristic>(c)->uuid));
    id error = maybe_error("cb.read.error");
    if (error) rt::objc_retain(error);
    on_manager_queue([self, c, error] {
        send<void>(state<Peripheral>(self)->delegate, "peripheral:didUpdateValueForCharacteristic:error:", self, c, error);
        rt::objc_release(error);
    });
}
// Records the bytes as hex but does not store them, so a later read still gives the old value.
void p_write(id self, SEL, id data, id c, long type) {
    auto* ch = state<Characteristic>(c);
    std::string bytes;
    // The byte pointer is asked for only when there is something to copy, since empty data may
    // have none.
    if (auto n = send<unsigned long>(data, "length"))
        bytes.assign(static_cast<const char*>(send<const void*>(data, "bytes")), n);
    record("writeValue: " + hex(bytes) + " forCharacteristic: " + text_of_uuid(ch->uuid) + " type: " + std::to_string(type));
    // Only a write of type 0 is answered. For any other type the record is the whole effect, and
    // "cb.write.error" is not looked at.
    if (type != 0) return;
    id error = maybe_error("cb.write.error");
    if (error) rt::objc_retain(error);
    on_manager_queue([self, c, error] {
        send<void>(state<Peripheral>(self)->delegate, "peripheral:didWriteValueForCharacteristic:error:", self, c, error);
        rt::objc_release(error);
    });
}
// The on or off state is recorded but not kept: ble_value delivers values even if notifications
// were never turned on.
void p_notify(id self, SEL, BOOL on, id c) {
    record(std::string("setNotifyValue: ") + (on ? "YES" : "NO") + " forCharacteristic: " +
           text_of_uuid(state<Characteristic>(c)->uuid));
    id error = maybe_error("cb.notify.error");
    if (error) rt::objc_retain(error);
    on_manager_queue([self, c, error] {
        send<void>(state<Peripheral>(self)->delegate, "peripheral:didUpdateNotificationStateForCharacteristic:error:",
                   self, c, error);
        rt::objc_release(error);
    });
}
id s_uuid(id self, SEL) { return state<Service>(self)->uuid; }
id s_characteristics(id self, SEL) { return ns_array(state<Service>(self)->characteristics); }
id c_uuid(id self, SEL) { return state<Characteristic>(self)->uuid; }
unsigned long c_properties(id self, SEL) { return state<Characteristic>(self)->properties; }
// Builds new data from the current value on each call; an empty value gives data of length zero,
// not nil.
id c_value(id self, SEL) {
    const std::string& v = state<Characteristic>(self)->value;
    return send<id>(as_id(rt::objc_getClass("NSData")), "dataWithBytes:length:", static_cast<const void*>(v.data()),
                    static_cast<unsigned long>(v.size()));
}

// Searches the services in order and returns the first match, so if two services share a
// characteristic UUID, the later one cannot be reached through ble_value.
id find_characteristic(id peripheral, const std::string& uuid) {
    for (id s : state<Peripheral>(peripheral)->services)
        for (id c : state<Service>(s)->characteristics)
            if (text_of_uuid(state<Characteristic>(c)->uuid) == uuid) return c;
    return nullptr;
}

// On a serial queue the empty synchronous call returns only after all work queued before it has
// run. It must not be made from that queue itself, where it would wait for its own caller.
void settle_once() {
    auto* m = state<Manager>(the_manager);
    if (m && m->queue) rt::dispatch_sync_f(m->queue, nullptr, [](void*) {});
}

}  // namespace

// Builds the whole tree up front, with UUID texts taken as given. The list and the caller share
// the single reference made here, because the list takes none of its own.
id ble_peripheral(const std::string& identifier, const std::string& name, std::vector<GattService> services) {
    auto* p = new Peripheral;
    p->identifier = uuid_object(identifier);
    p->name = name;
    for (GattService& gs : services) {
        auto* s = new Service;
        s->uuid = uuid_object(gs.uuid);
        for (GattCharacteristic& gc : gs.characteristics) {
            auto* c = new Characteristic;
            c->uuid = uuid_object(gc.uuid);
            c->properties = gc.properties;
            c->value = gc.value;
            // The new object's reference passes straight to the vector, so no retain is needed.
            s->characteristics.push_back(make("CBCharacteristic", c));
        }
        p->services.push_back(make("CBService", s));
    }
    id object = make("CBPeripheral", p);
    all_peripherals().push_back(object);
    return object;
}

// Queues one discovery event. A part that is absent gets no key in the advertisement dictionary; a
// local name that is present but empty still gets one.
void ble_advertise(id peripheral, std::optional<std::string> local_name, std::vector<std::string> uuids,
                   std::string data, long rssi) {
    // Captures by value, because the caller's strings may be gone when the event runs.
    on_manager_queue([=] {
        std::vector<id> keys, values;
        if (local_name) {
            keys.push_back(key_local);
            values.push_back(ns_string(*local_name));
        }
        if (!uuids.empty()) {
            std::vector<id> us;
            // uuid_object gives an owned reference, which autorelease hands to the event's pool.
            for (const std::string& u : uuids) us.push_back(rt::objc_autorelease(uuid_object(u)));
            keys.push_back(key_uuids);
            values.push_back(ns_array(us));
        }
        if (!data.empty()) {
            keys.push_back(key_data);
            values.push_back(send<id>(as_id(rt::objc_getClass("NSData")), "dataWithBytes:length:",
                                      static_cast<const void*>(data.data()), static_cast<unsigned long>(data.size())));
        }
        // Keys and values are matched by index, so each branch above must push to both vectors. A
        // name and data without UUIDs give two entries; nothing at all gives an empty dictionary.
        id dict = send<id>(as_id(rt::objc_getClass("NSDictionary")), "dictionaryWithObjects:forKeys:count:",
                           values.data(), keys.data(), static_cast<unsigned long>(keys.size()));
        id number = send<id>(as_id(rt::objc_getClass("NSNumber")), "numberWithLongLong:", static_cast<long long>(rssi));
        send<void>(delegate_of_manager(), "centralManager:didDiscoverPeripheral:advertisementData:RSSI:", the_manager,
                   peripheral, dict, number);
    });
}

// Models a notification or a read result. If the peripheral has no such characteristic, no event
// is sent.
void ble_value(id peripheral, const std::string& uuid, const std::string& value, std::optional<std::string> error) {
    on_manager_queue([=] {
        id c = find_characteristic(peripheral, uuid);
        if (!c) return;
        // Stored on the queue and before the message, so the delegate finds the new value. It is
        // stored even when an error goes with the event.
        state<Characteristic>(c)->value = value;
        send<void>(state<Peripheral>(peripheral)->delegate, "peripheral:didUpdateValueForCharacteristic:error:",
                   peripheral, c, error ? coded_error(1, *error) : nullptr);
    });
}

// A disconnect nobody asked for. It sends the same message as manager_cancel but adds no record
// line.
void ble_disconnected(id peripheral) {
    on_manager_queue([peripheral] {
        send<void>(delegate_of_manager(), "centralManager:didDisconnectPeripheral:error:", the_manager, peripheral,
                   static_cast<id>(nullptr));
    });
}

void ble_state_changed() {
    on_manager_queue([] { send<void>(delegate_of_manager(), "centralManagerDidUpdateState:", the_manager); });
}

// Each round waits for what was queued before it, and a handler may queue more. If event A queues
// B and B queues C, the first round ends after A, the second after B and the third after C; a
// longer chain needs another call.
void ble_settle() {
    settle_once();
    settle_once();
    settle_once();
}

// The type strings must agree with the C functions: "v@:@@q" for p_write means no result, self,
// the selector, two objects and a 64-bit integer. CBManager comes first because CBCentralManager
// names it as its superclass.
void install_core_bluetooth(Symbols& s) {
    make_class(s, "CBManager", "NSObject", {}, {method("authorization", manager_authorization, "q@:")});
    make_class(s, "CBCentralManager", "CBManager",
               {method("initWithDelegate:queue:", manager_init, "@@:@@"), method("state", manager_state, "q@:"),
                method("scanForPeripheralsWithServices:options:", manager_scan, "v@:@@"),
                method("stopScan", manager_stop, "v@:"), method("connectPeripheral:options:", manager_connect, "v@:@@"),
                method("cancelPeripheralConnection:", manager_cancel, "v@:@"),
                method("retrievePeripheralsWithIdentifiers:", manager_retrieve, "@@:@")});
    make_class(s, "CBPeripheral", "NSObject",
               {method("identifier", p_identifier, "@@:"), method("name", p_name, "@@:"),
                method("setDelegate:", p_delegate, "v@:@"), method("services", p_services, "@@:"),
                method("discoverServices:", p_discover_services, "v@:@"),
                method("discoverCharacteristics:forService:", p_discover_characteristics, "v@:@@"),
                method("readValueForCharacteristic:", p_read, "v@:@"),
                method("writeValue:forCharacteristic:type:", p_write, "v@:@@q"),
                method("setNotifyValue:forCharacteristic:", p_notify, "v@:c@")});
    make_class(s, "CBService", "NSObject", {method("UUID", s_uuid, "@@:"), method("characteristics", s_characteristics, "@@:")});
    make_class(s, "CBCharacteristic", "NSObject",
               {method("UUID", c_uuid, "@@:"), method("properties", c_properties, "Q@:"), method("value", c_value, "@@:")});
    key_local = rt::objc_retain(ns_string("kCBAdvDataLocalName"));  // constants live for the process
    key_uuids = rt::objc_retain(ns_string("kCBAdvDataServiceUUIDs"));
    key_data = rt::objc_retain(ns_string("kCBAdvDataManufacturerData"));
    key_duplicates = rt::objc_retain(ns_string("kCBScanOptionAllowDuplicates"));
    // A framework exports such a constant as a variable that holds the string, so the address of
    // the variable is registered, not the string.
    s.add("CBAdvertisementDataLocalNameKey", &key_local);
    s.add("CBAdvertisementDataServiceUUIDsKey", &key_uuids);
    s.add("CBAdvertisementDataManufacturerDataKey", &key_data);
    s.add("CBCentralManagerScanOptionAllowDuplicatesKey", &key_duplicates);
}

void install_foundation_uuid(Symbols& s) {
    make_class(s, "FakeUUID", "NSObject", {method("UUIDString", uuid_string, "@@:")});
    make_class(s, "NSUUID", "NSObject", {method("initWithUUIDString:", nsuuid_init, "@@:@")});
    // The class of a class object is its metaclass; a method added there is called on NSNumber
    // itself.
    rt::class_addMethod(rt::object_getClass(as_id(rt::objc_getClass("NSNumber"))), rt::sel_registerName("numberWithBool:"),
                        reinterpret_cast<rt::IMP>(number_bool), "@@:c");
}

}  // namespace tavun::device::apple::fake
