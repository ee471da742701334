// Notifications, biometrics, sharing and haptics.
#include "device/misc.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "device/dbus.h"
#include "device/events.h"
#include "device/hub.h"
#include "device/virtual.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::device::misc {

namespace {

// Shows notifications, checks biometrics, shares items and triggers haptics for script calls.
// call_static finds the table of the class with rows_of, and the handler then takes one of three
// routes: simulated values and a log line in virtual mode, the installed PlatformMisc if there is
// one, or a fallback, which for notifications is the session bus. Notifications with a callback
// share the Clicks state: send_clickable registers the callback under its mutex and read_clicks,
// on its own thread, posts or releases it. Handlers take care to release callbacks that will not
// be called.
std::atomic<uint64_t> g_next_notification{1};
// Only the pointer is kept, so the table given to set_platform must stay alive for as long as
// handlers may use it.
std::atomic<const PlatformMisc*> g_platform{nullptr};
// The platform's services outside virtual-device mode, or null.
const PlatformMisc* platform() { return is_virtual() ? nullptr : g_platform.load(); }

// Null and a missing argument both give the fallback; an empty string is kept as given.
std::string text_arg(Args args, size_t index, std::string_view fallback) {
    if (index >= args.size() || value::is_nullish(args[index])) return std::string(fallback);
    return value::to_string_lossy(args[index]);
}

// The truthiness of a simulated value (absent gives the fallback).
bool sim_truthy(std::string_view key, bool absent) {
    std::optional<DVal> v = sim(key);
    // Absent and null differ: an absent value gives the caller's fallback, a simulated null is
    // false.
    if (!v) return absent;
    switch (v->kind()) {
    case DVal::NUL: return false;
    case DVal::BOOL: return *v->as<bool>();
    case DVal::INT: return *v->as<int64_t>() != 0;
    case DVal::FLOAT: return *v->as<double>() != 0;
    // Strings follow PHP truthiness: "" and "0" are false, while "0.0" and "false" are true.
    case DVal::STRING: return !v->as<std::string>()->empty() && *v->as<std::string>() != "0";
    case DVal::LIST: return !v->as<DList>()->empty();
    case DVal::MAP: return !v->as<DMap>()->empty();
    default: return true;
    }
}

// The session bus connection, or why there is none.
std::optional<std::string> open_session(dbus::Connection& bus) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable is treated like an unset one. No other address is tried.
    if (!address || !*address) return std::string("no session bus");
    return bus.open(address, 2000);
}

constexpr const char* NOTIFY_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";

bool notifications_available() {
    dbus::Connection bus;
    // open_session returns an error text on failure, so a true result means there is no bus to
    // ask.
    if (open_session(bus)) return false;
    auto r = bus.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", {dbus::Value::string(NOTIFY_NAME)}),
                      2000);
    auto* m = std::get_if<dbus::Message>(&r);
    return m && !m->body.empty() && m->body[0].as_bool().value_or(false);
}

// Notify(app, replaces 0, icon "", summary, body, actions, hints, expire -1).
std::optional<std::string> send_notification(const std::string& title, const std::string& body) {
    dbus::Connection bus;
    // Having no session bus is reported with the same text as having no notification service,
    // since the script can do nothing different about either.
    if (open_session(bus)) return std::string(NO_NOTIFICATIONS);
    auto r = bus.call(dbus::method_call(NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "Notify",
                                        {dbus::Value::string("tavun"), dbus::Value::uint32(0), dbus::Value::string(""),
                                         dbus::Value::string(title), dbus::Value::string(body),
                                         dbus::Value::array("s", {}), dbus::Value::dict({}), dbus::Value::int32(-1)}),
                      5000);
    if (auto* err = std::get_if<std::string>(&r)) {
        // These two bus errors mean that nobody provides the service, so they become the plain "no
        // notifications" text. Other errors keep their own wording.
        if (err->starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
            err->starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return std::string(NO_NOTIFICATIONS);
        return "Notification failed: " + *err;
    }
    return std::nullopt;
}

// Notifications shown with a callback: the service's click (its "default"
// action) posts the callback with the notification's number, and its
// close releases the callback. One connection, opened for the first such
// notification and closed when none is waiting, sends them and reads the
// service's signals on a thread of its own; a signal counts only from the
// unique name that owns the service (the match rule makes the bus deliver
// no other).
struct Clicks {
    // id is the number the script got from notify and receives in the callback; the service's
    // number is the map key. The two are counted separately and must not be mixed up.
    struct Waiting {
        int64_t id;
        Callback cb;
    };
    std::mutex mu;  // guards everything below
    dbus::Connection bus;
    // The unique connection name, not the well-known one, because that is what the bus puts in a
    // signal's sender field.
    std::string owner;
    std::map<uint32_t, Waiting> waiting;  // by the service's own number
    bool reading = false;                 // the reader thread runs
};

// Outlives every thread that reads it (never destroyed).
Clicks& clicks() {
    static Clicks* c = new Clicks;
    return *c;
}

// The most notifications waiting for a click: beyond it the oldest one's
// callback is released, so a service that never signals cannot pin
// callbacks without bound.
constexpr size_t MAX_WAITING_CLICKS = 256;

void release_later(const Callback& cb) {
    // The cancel is posted instead of run here because the reader thread calls this too. After a
    // click it is posted behind the callback itself.
    post_native(cb, [cb] { cb.cancel(); });
}

// Ends the connection and releases every waiting callback; under the lock.
void drop_clicks(Clicks& c) {
    // The releases come before the clear, which drops the last record of these callbacks here.
    for (auto& [server_id, w] : c.waiting) release_later(w.cb);
    c.waiting.clear();
    c.bus.close();
    c.owner.clear();
}

void read_clicks() {
    Clicks& c = clicks();
    for (;;) {
        // Taken anew each round and given up at its end, which lets send_clickable in between
        // rounds.
        std::unique_lock lock(c.mu);
        if (c.waiting.empty() || !c.bus.is_open()) {
            drop_clicks(c);
            // Cleared under the same lock that covered the emptiness test. A sender therefore
            // either adds its entry before the test and keeps this thread alive, or finds reading
            // false and starts a new one.
            c.reading = false;
            return;
        }
        // A short wait and a pause after it, so a notification being sent
        // takes the connection soon.
        std::optional<dbus::Message> sig = c.bus.next_signal(50);
        if (!sig) {
            // Sleeping with the lock held would shut out send_clickable, so it is released first.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Both signals handled below carry the notification number as a UINT32 in first place;
        // checking the kind here is what makes the raw read after it meaningful.
        if (sig->sender != c.owner || sig->path != NOTIFY_PATH || sig->interface != NOTIFY_NAME || sig->body.empty() ||
            sig->body[0].kind() != dbus::Value::UINT32)
            continue;
        auto it = c.waiting.find(static_cast<uint32_t>(sig->body[0].raw()));
        // The service also signals about notifications of other programs, so an unknown number is
        // normal and skipped.
        if (it == c.waiting.end()) continue;
        // A click uses up the entry: the callback is posted once with our number, and the close
        // signal that may follow finds nothing to release a second time. Other actions leave the
        // entry waiting.
        if (sig->member == "ActionInvoked" && sig->body.size() >= 2 && sig->body[1].str() == "default") {
            post_callback(it->second.cb, {DVal(it->second.id)});
            release_later(it->second.cb);
            c.waiting.erase(it);
        } else if (sig->member == "NotificationClosed") {
            release_later(it->second.cb);
            c.waiting.erase(it);
        }
    }
}

// Notify with the "default" action, keeping the callback for the click.
std::optional<std::string> send_clickable(const std::string& title, const std::string& body, int64_t id,
                                          const Callback& cb) {
    Clicks& c = clicks();
    // Held through the whole exchange. The reader cannot look up a number until it has been
    // entered in the map, so a click that comes right after the reply is not discarded as unknown.
    std::lock_guard lock(c.mu);
    if (!c.bus.is_open()) {
        if (open_session(c.bus)) return std::string(NO_NOTIFICATIONS);
        auto owner = c.bus.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetNameOwner", {dbus::Value::string(NOTIFY_NAME)}),
                                2000);
        auto* m = std::get_if<dbus::Message>(&owner);
        // Without an owner there is no sender to check signals against, so the new connection is
        // closed again and nothing is sent.
        if (!m || m->body.empty() || !m->body[0].str()) {
            c.bus.close();
            return std::string(NO_NOTIFICATIONS);
        }
        c.owner = *m->body[0].str();
        // Without the match rule no click would arrive, so a failure here stops before the
        // notification is shown.
        if (auto err = c.bus.add_match(std::string("type='signal',sender='") + NOTIFY_NAME + "',interface='" +
                                       NOTIFY_NAME + "',path='" + NOTIFY_PATH + "'")) {
            drop_clicks(c);
            return "Notification failed: " + *err;
        }
    }
    // Actions are pairs of key and label. "default" is the key a service reports when the
    // notification itself is clicked, so its label is left empty.
    auto r = c.bus.call(dbus::method_call(NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "Notify",
                                          {dbus::Value::string("tavun"), dbus::Value::uint32(0), dbus::Value::string(""),
                                           dbus::Value::string(title), dbus::Value::string(body),
                                           dbus::Value::array("s", {dbus::Value::string("default"), dbus::Value::string("")}),
                                           dbus::Value::dict({}), dbus::Value::int32(-1)}),
                        5000);
    if (auto* err = std::get_if<std::string>(&r)) {
        std::string text = "Notification failed: " + *err;
        if (err->starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
            err->starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"))
            text = std::string(NO_NOTIFICATIONS);
        // The connection closes only if nobody else waits on it; otherwise one failed send would
        // cut off the clicks of earlier notifications.
        if (c.waiting.empty()) drop_clicks(c);
        return text;
    }
    const dbus::Message& reply = std::get<dbus::Message>(r);
    // Without a number no later signal could be matched to this callback, so the send counts as
    // failed.
    if (reply.body.empty() || reply.body[0].kind() != dbus::Value::UINT32) {
        if (c.waiting.empty()) drop_clicks(c);
        return std::string("Notification failed: the service gave no notification number");
    }
    const auto server_id = static_cast<uint32_t>(reply.body[0].raw());
    // If the service reuses a number, the earlier callback is released before its entry is
    // overwritten; afterwards nothing here would refer to it.
    if (auto old = c.waiting.find(server_id); old != c.waiting.end()) release_later(old->second.cb);
    c.waiting.insert_or_assign(server_id, Clicks::Waiting{id, cb});
    // The map is ordered by the service's number, so begin() is the lowest one. With 257 entries
    // one is released and 256 remain.
    while (c.waiting.size() > MAX_WAITING_CLICKS) {
        release_later(c.waiting.begin()->second.cb);
        c.waiting.erase(c.waiting.begin());
    }
    if (!c.reading) {
        try {
            std::thread(read_clicks).detach();
            // Set after the thread starts, yet in time: the reader needs the mutex held here
            // before it can touch the flag, so its own reset cannot come first.
            c.reading = true;
        } catch (const std::system_error&) {
            // Without the reader the notification is still shown; its
            // click just reaches no callback.
            release_later(cb);
            // The entry goes together with its release, so drop_clicks does not release the same
            // callback again.
            c.waiting.erase(server_id);
            if (c.waiting.empty()) drop_clicks(c);
        }
    }
    return std::nullopt;
}

Answer notify(std::string_view, Args args) {
    std::string title = text_arg(args, 0, ""), body = text_arg(args, 1, "");
    std::optional<Callback> cb = cb_arg(args, 2);
    // The number is drawn before the outcome is known, so a failed notification leaves a gap and
    // numbers stay unique across threads.
    auto id = static_cast<int64_t>(g_next_notification.fetch_add(1));
    if (is_virtual()) {
        push_log("notification: " + title + " | " + body);
        // A simulated click comes 100 ms later on the virtual clock. Without one the callback is
        // cancelled at once, since nothing else would ever call it.
        if (cb && sim_truthy("notification.click", false))
            add_vtimer(100, [cb, id] { post_opt(cb, {DVal(id)}); });
        else if (cb)
            cb->cancel();
        return Answer::of(value::integer(id));
    }
    if (const PlatformMisc* p = platform()) {
        // The callback is moved to the platform, which is responsible for it from here on; notify
        // does not touch it again.
        if (auto err = p->notify(static_cast<uint64_t>(id), title, body, std::move(cb))) return Answer::fail(*err);
        return Answer::of(value::integer(id));
    }
    if (auto err = show(id, title, body, cb)) return Answer::fail(*err);
    return Answer::of(value::integer(id));
}
Answer notifications_supported(std::string_view, Args) {
    return Answer::of(value::boolean(device::capability("notification")));
}
Answer request_notifications(std::string_view, Args args) {
    return Answer::of(request_permissions({"notifications"}, cb_arg(args, 0)).to_pval());
}
const module::StaticMethod<StaticRun> NOTIFICATION_ROWS[] = {
    {"show", notify},
    {"send", notify},
    {"notify", notify},
    {"issupported", notifications_supported},
    {"isavailable", notifications_supported},
    {"requestpermission", request_notifications},
};

}  // namespace

std::optional<std::string> show(int64_t id, const std::string& title, const std::string& body,
                                std::optional<Callback> on_click) {
    // Without a callback there is nothing to listen for, so the notification goes out on a
    // connection of its own and leaves the shared click state alone.
    if (!on_click) return send_notification(title, body);
    if (auto err = send_clickable(title, body, id, *on_click)) {
        // On an error send_clickable has not kept the callback, so it is released here. On success
        // the release is left to the click machinery, and callers must not cancel it themselves.
        on_click->cancel();
        return err;
    }
    return std::nullopt;
}

namespace {

// "none" is the value biometry_available tests for, so a platform without biometrics has to report
// exactly that word.
std::string biometry_kind() {
    if (is_virtual()) return sim_truthy("biometric.available", true) ? "fingerprint" : "none";
    if (const PlatformMisc* p = platform()) return p->biometry_kind();
    return "none";
}

Answer biometry_type(std::string_view, Args) { return Answer::of(value::from_str(biometry_kind())); }
Answer biometry_available(std::string_view, Args) { return Answer::of(value::boolean(biometry_kind() != "none")); }
// Returns null on each route; the outcome reaches the script only through the callback, as a
// success flag followed by an error text or null.
Answer verify(std::string_view, Args args) {
    std::string reason = text_arg(args, 0, "Verify your identity");
    std::optional<Callback> cb = cb_arg(args, 1);
    if (const PlatformMisc* p = platform()) {
        p->verify(reason, std::move(cb));
        return Answer::of(value::null());
    }
    if (!is_virtual()) {
        // A missing service is delivered as a failed verification with its reason, not as a failed
        // call.
        post_opt(cb, {DVal(false), DVal(std::string(NO_BIOMETRICS))});
        return Answer::of(value::null());
    }
    // Read now and captured by the timer, so changing the simulated value during the 300 ms does
    // not alter this outcome. Verification succeeds when nothing is simulated.
    bool ok = sim_truthy("biometric", true);
    push_log("biometric: " + reason + " -> " + (ok ? "verified" : "failed"));
    if (cb) add_vtimer(300, [cb, ok] { post_opt(cb, ok ? DList{DVal(true), DVal()} : DList{DVal(false), DVal("failed")}); });
    return Answer::of(value::null());
}
const module::StaticMethod<StaticRun> BIOMETRIC_ROWS[] = {
    {"type", biometry_type},          {"kind", biometry_type},   {"isavailable", biometry_available},
    {"issupported", biometry_available}, {"canauthenticate", biometry_available}, {"verify", verify},
    {"authenticate", verify},
};

// kind("text") with the text quoted, \" \\ and control characters escaped.
std::string item_log(std::string_view kind, std::string_view text) {
    std::string out(kind);
    out += "(\"";
    static const char HEX[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += "\\u{", out += HEX[c >> 4], out += HEX[c & 15], out += '}';
        else out += static_cast<char>(c);
    }
    return out + "\")";
}

// text, link or url, file: the row's name says what the item is.
Answer share(std::string_view m, Args args) {
    // Both "link" and "url" end up as Url.
    const char* kind = m == "text" ? "Text" : m == "file" ? "File" : "Url";
    std::string item = text_arg(args, 0, ""), subject = text_arg(args, 1, "");
    if (m == "file") {
        struct stat st{};
        // stat follows symbolic links, so a link to a regular file is accepted; a directory is
        // refused with the same message as a missing path.
        if (::stat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Answer::fail("Share::file(): " + item + " does not exist");
    }
    // Taken only after the file check, so the early failure above has no callback to release.
    std::optional<Callback> cb = cb_arg(args, 2);
    if (const PlatformMisc* p = platform()) {
        // The item kind is passed as a number: 0 text, 1 link or url, 2 file.
        if (auto err = p->share(m == "text" ? 0 : m == "file" ? 2 : 1, item, std::move(cb))) return Answer::fail(*err);
        return Answer::of(value::boolean(true));
    }
    if (!is_virtual()) {
        // Nothing will be shared, so the callback is released before the call fails.
        if (cb) cb->cancel();
        return Answer::fail(std::string(NO_SHARING));
    }
    push_log("share: " + item_log(kind, item) + " " + subject);
    post_opt(cb, {DVal(true)});
    return Answer::of(value::boolean(true));
}
Answer share_supported(std::string_view, Args) { return Answer::of(value::boolean(true)); }
const module::StaticMethod<StaticRun> SHARE_ROWS[] = {
    {"issupported", share_supported}, {"isavailable", share_supported}, {"text", share},
    {"link", share},                  {"url", share},                   {"file", share},
};

// impact or feedback (a style), vibrate (milliseconds), selection.
Answer haptic(std::string_view m, Args args) {
    std::string action;
    // Clamped to 1 to 5000 ms: 0 becomes 1, 9000 becomes 5000, and a missing argument gives 50.
    if (m == "vibrate") action = "vibrate " + std::to_string(std::clamp<int64_t>(i_arg(args, 0, 50), 1, 5000)) + "ms";
    else if (m == "selection") action = "selection";
    else action = "impact " + text_arg(args, 0, "medium");
    // Outside virtual mode nothing is triggered, and false tells the script so without raising an
    // error.
    if (!is_virtual()) return Answer::of(value::boolean(false));
    push_log("haptics: " + action);
    return Answer::of(value::boolean(true));
}
Answer haptics_supported(std::string_view, Args) { return Answer::of(value::boolean(is_virtual())); }
const module::StaticMethod<StaticRun> HAPTICS_ROWS[] = {
    {"impact", haptic},    {"feedback", haptic},  {"vibrate", haptic}, {"selection", haptic},
    {"issupported", haptics_supported}, {"isavailable", haptics_supported},
};

// The table of a class of the family.
const StaticRows* rows_of(std::string_view cls) {
    // Static because rows_of returns pointers to these tables, which have to outlive the call.
    static constexpr StaticRows NOTIFICATION{NOTIFICATION_ROWS}, BIOMETRIC{BIOMETRIC_ROWS}, SHARE{SHARE_ROWS},
        HAPTICS{HAPTICS_ROWS};
    // Class names are compared exactly, including case; the plural and the Vibration name below
    // are aliases of the same tables.
    if (cls == "Notification" || cls == "Notifications") return &NOTIFICATION;
    if (cls == "Biometric") return &BIOMETRIC;
    if (cls == "Share") return &SHARE;
    if (cls == "Haptics" || cls == "Vibration") return &HAPTICS;
    return nullptr;
}

}  // namespace

// Null removes the platform, after which the handlers use their fallbacks again. Calls already
// running keep the pointer they loaded.
void set_platform(const PlatformMisc* p) { g_platform.store(p); }

Answer call_static(std::string_view cls, std::string_view m, Args args) {
    const StaticRows* rows = rows_of(cls);
    // An unknown class is declined, not failed, which leaves the caller free to treat it as not
    // handled here.
    return rows ? dispatch(*rows, m, args) : Answer::declined();
}
const char* static_method_at(std::string_view cls, size_t index) {
    // Uses the same lookup as call_static, so the names listed are those that can be dispatched.
    const StaticRows* rows = rows_of(cls);
    return rows ? rows->name_at(index) : nullptr;
}

bool notifications_present() {
    // An installed platform answers alone; the session bus is asked only when there is none to
    // use.
    if (const PlatformMisc* p = platform()) return p->notifications_available();
    return notifications_available();
}

}  // namespace tavun::device::misc
