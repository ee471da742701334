#include "secure_storage/keyring.h"

#include <variant>
#include <vector>

#include "device/dbus.h"
#include "support/env.h"

namespace tavun::secure_storage::keyring {

namespace {

namespace dbus = tavun::device::dbus;

constexpr const char* NAME = "org.freedesktop.secrets";
constexpr const char* PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE = "org.freedesktop.Secret.Service";
constexpr int CALL_MS = 5000;

dbus::Value attributes(const std::string& folder) {
    return dbus::Value::dict("s", "s",
                             {{dbus::Value::string("xdg:schema"), dbus::Value::string(ITEM_SCHEMA)},
                              {dbus::Value::string("folder"), dbus::Value::string(folder)}});
}

std::vector<std::string> paths_of(const dbus::Value& v) {
    std::vector<std::string> out;
    for (const dbus::Value& item : v.items())
        if (auto p = item.str(); p && dbus::valid_object_path(*p)) out.push_back(*p);
    return out;
}

// A session with the keyring: the bus connection and the plain session.
class Session {
public:
    // Unavailable (no bus, no keyring) or Failed (the keyring refused a session).
    std::optional<Lookup> open() {
        const std::optional<std::string> address = support::env_get("DBUS_SESSION_BUS_ADDRESS");
        if (!address || address->empty()) return Lookup{Lookup::Unavailable, "", "there is no session bus"};
        if (auto err = bus_.open(*address, 2000))
            return Lookup{Lookup::Unavailable, "", "the session bus does not answer (" + *err + ")"};
        auto owner = bus_.call(dbus::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 {dbus::Value::string(NAME)}),
                               CALL_MS);
        auto* reply = std::get_if<dbus::Message>(&owner);
        if (!reply || reply->body.empty() || !reply->body[0].as_bool().value_or(false))
            return Lookup{Lookup::Unavailable, "", "no keyring (Secret Service) runs on the session bus"};
        auto opened = call(PATH, SERVICE, "OpenSession",
                           {dbus::Value::string("plain"), dbus::Value::variant(dbus::Value::string(""))});
        if (auto* err = std::get_if<std::string>(&opened)) return Lookup{Lookup::Failed, "", *err};
        const auto& body = std::get<dbus::Message>(opened).body;
        std::optional<std::string> path = body.size() == 2 ? body[1].str() : std::nullopt;
        if (!path || !dbus::valid_object_path(*path))
            return Lookup{Lookup::Failed, "", "the keyring gave no session"};
        session_ = *path;
        return std::nullopt;
    }
    ~Session() {
        if (!session_.empty()) (void)call(session_, "org.freedesktop.Secret.Session", "Close", {});
    }

    std::variant<dbus::Message, std::string> call(const std::string& path, const char* interface, const char* member,
                                                  std::vector<dbus::Value> body) {
        return bus_.call(dbus::method_call(NAME, path, interface, member, std::move(body)), CALL_MS);
    }

    // Runs a prompt the keyring asked for; its result, or the error.
    std::variant<dbus::Value, std::string> prompt(const std::string& path) {
        if (!dbus::valid_object_path(path)) return std::string("the keyring gave a bad prompt");
        if (auto err = bus_.add_match("type='signal',interface='org.freedesktop.Secret.Prompt',member='Completed',"
                                      "path='" + path + "'"))
            return *err;
        auto started = call(path, "org.freedesktop.Secret.Prompt", "Prompt", {dbus::Value::string("")});
        if (auto* err = std::get_if<std::string>(&started)) return *err;
        for (int waited = 0; waited < PROMPT_WAIT_MS; waited += 500) {
            std::optional<dbus::Message> sig = bus_.next_signal(500);
            if (!sig || sig->path != path || sig->member != "Completed") continue;
            if (sig->body.size() != 2) return std::string("the keyring's prompt ended without an answer");
            if (sig->body[0].as_bool().value_or(true)) return std::string("the keyring's prompt was dismissed");
            return sig->body[1].inner();
        }
        (void)call(path, "org.freedesktop.Secret.Prompt", "Dismiss", {});
        return std::string("the keyring's prompt was not answered in time");
    }

    // Unlocks the objects (through a prompt when the keyring asks); the
    // unlocked ones, or the error.
    std::variant<std::vector<std::string>, std::string> unlock(const std::vector<std::string>& objects) {
        std::vector<dbus::Value> items;
        for (const std::string& o : objects) items.push_back(dbus::Value::object_path(o));
        auto r = call(PATH, SERVICE, "Unlock", {dbus::Value::array("o", std::move(items))});
        if (auto* err = std::get_if<std::string>(&r)) return *err;
        const auto& body = std::get<dbus::Message>(r).body;
        if (body.size() != 2) return std::string("the keyring's unlock answer is malformed");
        std::vector<std::string> done = paths_of(body[0]);
        const std::string p = body[1].str().value_or("/");
        if (p == "/") return done;
        auto answered = prompt(p);
        if (auto* err = std::get_if<std::string>(&answered)) return *err;
        return paths_of(std::get<dbus::Value>(answered));
    }

    const std::string& session() const { return session_; }

private:
    dbus::Connection bus_;
    std::string session_;
};

}  // namespace

Lookup lookup(const std::string& folder) {
    Session s;
    if (auto bad = s.open()) return *bad;
    auto found = s.call(PATH, SERVICE, "SearchItems", {attributes(folder)});
    if (auto* err = std::get_if<std::string>(&found)) return Lookup{Lookup::Failed, "", *err};
    const auto& body = std::get<dbus::Message>(found).body;
    if (body.size() != 2) return Lookup{Lookup::Failed, "", "the keyring's search answer is malformed"};
    std::vector<std::string> items = paths_of(body[0]);
    if (items.empty()) {
        const std::vector<std::string> locked = paths_of(body[1]);
        if (locked.empty()) return Lookup{Lookup::Missing, "", ""};
        auto unlocked = s.unlock({locked.front()});
        if (auto* err = std::get_if<std::string>(&unlocked))
            return Lookup{Lookup::Failed, "", "the keyring is locked: " + *err};
        items = std::get<std::vector<std::string>>(unlocked);
        if (items.empty()) return Lookup{Lookup::Failed, "", "the keyring is locked"};
    }
    auto got = s.call(PATH, SERVICE, "GetSecrets",
                      {dbus::Value::array("o", {dbus::Value::object_path(items.front())}),
                       dbus::Value::object_path(s.session())});
    if (auto* err = std::get_if<std::string>(&got)) return Lookup{Lookup::Failed, "", *err};
    const auto& secrets = std::get<dbus::Message>(got).body;
    if (secrets.size() == 1)
        for (const auto& [path, secret] : secrets[0].entries())
            if (path.str() == items.front() && secret.items().size() == 4)
                return Lookup{Lookup::Found, secret.items()[2].bytes(), ""};
    return Lookup{Lookup::Failed, "", "the keyring gave no secret for its item"};
}

std::optional<std::string> store(const std::string& folder, const std::string& secret) {
    Session s;
    if (auto bad = s.open()) return bad->error;
    auto alias = s.call(PATH, SERVICE, "ReadAlias", {dbus::Value::string("default")});
    if (auto* err = std::get_if<std::string>(&alias)) return *err;
    const auto& body = std::get<dbus::Message>(alias).body;
    const std::string collection = body.size() == 1 ? body[0].str().value_or("/") : "/";
    if (collection == "/" || !dbus::valid_object_path(collection)) return std::string("the keyring has no default collection");
    std::vector<std::pair<std::string, dbus::Value>> props = {
        {"org.freedesktop.Secret.Item.Label", dbus::Value::string("Tavun secure storage key (" + folder + ")")},
        {"org.freedesktop.Secret.Item.Attributes", attributes(folder)}};
    auto create = [&] {
        return s.call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
                      {dbus::Value::dict(props),
                       dbus::Value::structure({dbus::Value::object_path(s.session()), dbus::Value::bytes_of(""),
                                               dbus::Value::bytes_of(secret), dbus::Value::string("text/plain")}),
                       dbus::Value::boolean(true)});
    };
    auto made = create();
    if (auto* err = std::get_if<std::string>(&made); err && err->find("IsLocked") != std::string::npos) {
        auto unlocked = s.unlock({collection});
        if (auto* why = std::get_if<std::string>(&unlocked)) return "the keyring is locked: " + *why;
        made = create();
    }
    if (auto* err = std::get_if<std::string>(&made)) return *err;
    const auto& reply = std::get<dbus::Message>(made).body;
    if (reply.size() != 2) return std::string("the keyring's answer to storing is malformed");
    if (reply[0].str().value_or("/") != "/") return std::nullopt;
    auto answered = s.prompt(reply[1].str().value_or("/"));
    if (auto* err = std::get_if<std::string>(&answered)) return *err;
    return std::nullopt;
}

}  // namespace tavun::secure_storage::keyring
