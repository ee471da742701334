/*
 * Answers native phone calls from simulated values and passes injected phone events to the
 * listeners a script registered. A native call is logged first, then matched by name: lookups
 * return their value directly, while operations that complete later return null and post their
 * result to the callback. Listener registrations and the pasteboard live in one Host record, which
 * inject reads when an event arrives, so a listener must be registered before the event is
 * injected.
 */
#include "device/phone.h"

#include <map>

#include "device/events.h"
#include "device/json.h"
#include "device/virtual.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::device::phone {

namespace {

struct Host {
    std::optional<Callback> intents;
    std::optional<Callback> urls;
    std::optional<Callback> keyboard;
    std::map<std::string, std::string, std::less<>> pasteboard;
};
const support::ScriptLocal<Host> t_host;

// The entry of the simulated map `table` under `key`, or none.
const DVal* table_entry(std::optional<DVal>& holder, std::string_view table, std::string_view key) {
    // The returned pointer points into holder, so the caller has to keep holder alive and
    // unchanged while using the entry.
    holder = sim(table);
    if (!holder || holder->kind() != DVal::MAP) return nullptr;
    return holder->get(key);
}

std::string sim_text(std::string_view key, std::string_view fallback) {
    std::optional<DVal> v = sim(key);
    // A value that is null or has no text form gives the fallback, just like an unset one.
    if (v && v->kind() != DVal::NUL)
        if (std::optional<std::string> s = v->str()) return *s;
    return std::string(fallback);
}

Pval sim_value(std::string_view key) {
    std::optional<DVal> v = sim(key);
    return v ? v->to_pval() : value::null();
}

// A payload that is no map, a missing key and a value without text all give empty text, so callers
// can't tell them apart.
std::string payload_text(const DVal& payload, std::string_view key) {
    const DVal* v = payload.kind() == DVal::MAP ? payload.get(key) : nullptr;
    if (!v) return {};
    std::optional<std::string> s = v->str();
    return s ? *s : std::string();
}

// Zero, null, empty text and the text "0" count as false. The text "false" counts as true, and so
// does a list or map even when it is empty.
bool truthy(const DVal* v) {
    if (!v) return false;
    switch (v->kind()) {
    case DVal::BOOL: return *v->as<bool>();
    case DVal::INT: return *v->as<int64_t>() != 0;
    case DVal::FLOAT: return *v->as<double>() != 0;
    case DVal::STRING: return !v->as<std::string>()->empty() && *v->as<std::string>() != "0";
    case DVal::NUL: return false;
    default: return true;
    }
}

}  // namespace

std::optional<std::string> platform() {
    if (!is_virtual()) return std::nullopt;
    std::optional<DVal> v = sim("phone.platform");
    if (!v) return std::nullopt;
    std::optional<std::string> name = v->str();
    // The match is exact, so "Android" counts as no phone at all.
    if (!name || (*name != "android" && *name != "ios")) return std::nullopt;
    return name;
}

Answer native(const std::string& name, Args args) {
    const DVal payload = args.size() > 1 ? DVal::from_pval(args[1]) : DVal();
    // Logged before the name is looked at, so a name that no branch below handles still shows up
    // in the log.
    push_log("native " + name + " " + json::encode(payload));
    std::optional<Callback> done = cb_arg(args, 2);
    std::optional<DVal> holder;
    if (name == "android.package") {
        const DVal* info = table_entry(holder, "phone.android.package", payload_text(payload, "name"));
        return Answer::of(info ? info->to_pval() : value::null());
    }
    if (name == "android.self") return Answer::of(sim_value("phone.android.self"));
    if (name == "ios.self") return Answer::of(sim_value("phone.ios.self"));
    if (name == "android.query") {
        const DVal* rows = table_entry(holder, "phone.android.query", payload_text(payload, "uri"));
        return Answer::of(rows ? rows->to_pval() : value::null());
    }
    if (name == "ios.canopen")
        return Answer::of(value::boolean(truthy(table_entry(holder, "phone.ios.canopen", payload_text(payload, "url")))));
    if (name == "android.start" || name == "android.broadcast") {
        post_opt(done, {DVal(sim_text(name == "android.start" ? "phone.android.start" : "phone.android.broadcast", "ok"))});
        return Answer::of(value::null());
    }
    if (name == "android.startForResult") {
        std::optional<DVal> answer = sim("phone.android.result");
        // Only a list is passed on, its items becoming the callback's arguments; a bare text such
        // as "ok" is treated like an unset value and reports "canceled".
        post_opt(done, answer && answer->kind() == DVal::LIST ? *answer->as<DList>() : DList{DVal("canceled")});
        return Answer::of(value::null());
    }
    if (name == "ios.open") {
        const DVal* universal = payload.kind() == DVal::MAP ? payload.get("universal") : nullptr;
        std::optional<DVal> opens = sim("phone.ios.open");
        const DVal* entry =
            opens && opens->kind() == DVal::MAP ? opens->get(truthy(universal) ? "universal" : "scheme") : nullptr;
        // A missing entry means success. With {"universal": false} simulated, a universal open
        // posts false, while a scheme open finds no entry and posts true.
        post_opt(done, {DVal(entry ? truthy(entry) : true)});
        return Answer::of(value::null());
    }
    if (name == "ios.pasteboard.set") {
        // One text is kept for each type, and setting the type again replaces it.
        t_host->pasteboard[payload_text(payload, "type")] = payload_text(payload, "data");
        return Answer::of(value::null());
    }
    if (name == "ios.pasteboard.get") {
        auto it = t_host->pasteboard.find(payload_text(payload, "type"));
        return Answer::of(it == t_host->pasteboard.end() ? value::null() : value::from_str(it->second));
    }
    if (name == "android.keyboard.listen" || name == "ios.keyboard.listen") {
        // Each registration replaces the one before, and a call without a callback clears it.
        t_host->keyboard = done;
        return Answer::of(value::null());
    }
    if (name == "android.listen" || name == "ios.listen") {
        (name == "android.listen" ? t_host->intents : t_host->urls) = done;
        return Answer::of(value::null());
    }
    // A name not handled above is answered with null rather than a failure.
    return Answer::of(value::null());
}

// True means the key was taken, even if no listener is registered; false leaves the key to the
// caller.
bool inject(std::string_view key, const DVal& value) {
    if (key == "phone.reset") {
        reset();
        // Clears the simulated values as well, "phone.platform" among them, so platform() reports
        // no phone until a test sets it again.
        clear_simulated();
        return true;
    }
    if (key == "phone.intent") {
        push_log("native incoming intent " + json::encode(value));
        // The value is passed whole as a single argument, even when it is a list, unlike the URL
        // case below.
        post_opt(t_host->intents, {value});
        return true;
    }
    if (key == "phone.keyboard") {
        push_log("native incoming keyboard " + json::encode(value));
        post_opt(t_host->keyboard, {value});
        return true;
    }
    if (key == "phone.url") {
        push_log("native incoming url " + json::encode(value));
        // A list is spread over the arguments: [URL, kind] calls the listener with two, a plain
        // URL with one.
        DList args = value.kind() == DVal::LIST ? *value.as<DList>() : DList{value};
        post_opt(t_host->urls, std::move(args));
        return true;
    }
    return false;
}

// Leaves the simulated values alone; the "phone.reset" key clears those separately.
void reset() { *t_host = Host{}; }

}  // namespace tavun::device::phone
