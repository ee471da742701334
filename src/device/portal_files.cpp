#include "device/portal_files.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "crypto/crypto.h"
#include "stdlib_math/random.h"

namespace tavun::device::files::portal {

namespace {

namespace fd = ui::file_dialog;
using dbus::Value;

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
// The portal may be started by the bus on the first call.
constexpr int CALL_TIMEOUT_MS = 25000;

// A handle token no other program on the bus can guess: the Request's path
// is made of it and our unique name, so a guessed one would let a program
// wait on (or answer for) a request it did not make.
std::string fresh_token() {
    unsigned char bytes[16];
    stdlib_math::os_random(bytes, sizeof bytes);
    return "tavun_" + crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A relative start folder is taken from the working folder, as the chooser
// runs in another process.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return path;
    std::string out = cwd;
    std::free(cwd);
    if (out.empty() || out.back() != '/') out += '/';
    return out + path;
}

// A match rule's quoted value: the path holds only [A-Za-z0-9_/].
std::string response_rule(const std::string& path) {
    return "type='signal',interface='" + std::string(REQUEST) + "',member='Response',path='" + path + "'";
}

}  // namespace

std::optional<Value> filters(const fd::Request& request) {
    if (request.mode == fd::Mode::Folder) return std::nullopt;
    std::vector<Value> list;
    for (const fd::Filter& f : request.filters) {
        std::vector<Value> patterns;
        std::string named;
        for (const std::string& e : f.extensions) {
            if (e.empty() || e == "*") continue;
            patterns.push_back(Value::structure({Value::uint32(0), Value::string("*." + e)}));
            named += (named.empty() ? "*." : ", *.") + e;
        }
        if (patterns.empty()) continue;
        list.push_back(Value::structure(
            {Value::string(f.name.empty() ? named : f.name), Value::array("(us)", std::move(patterns))}));
    }
    if (list.empty()) return std::nullopt;
    return Value::array("(sa(us))", std::move(list));
}

std::optional<std::string> path_of_uri(std::string_view uri) {
    constexpr std::string_view SCHEME = "file://";
    if (uri.size() < SCHEME.size()) return std::nullopt;
    for (size_t i = 0; i < SCHEME.size(); i++)
        if (std::tolower(static_cast<unsigned char>(uri[i])) != SCHEME[i]) return std::nullopt;
    uri.remove_prefix(SCHEME.size());
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    uri.remove_prefix(slash);
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); i++) {
        char c = uri[i];
        if (c == '%') {
            if (i + 2 >= uri.size()) return std::nullopt;
            const int hi = hex(uri[i + 1]), lo = hex(uri[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '?' || c == '#') {
            break;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
    std::string sender;
    for (char c : unique_name) {
        if (c == ':') continue;
        sender += c == '.' ? '_' : c;
    }
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + std::string(token);
}

std::optional<fd::Ending> choose(const fd::Request& request) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::nullopt;
    dbus::Connection bus;
    if (bus.open(address, 2000)) return std::nullopt;

    const std::string token = fresh_token();
    const std::string expected = request_path(bus.unique_name(), token);
    if (!dbus::valid_object_path(expected) || bus.add_match(response_rule(expected))) return std::nullopt;
    // The portal leaving while its chooser is open ends the wait.
    if (bus.add_match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                      "member='NameOwnerChanged',arg0='" + std::string(PORTAL) + "'"))
        return std::nullopt;

    const bool save = request.mode == fd::Mode::Save;
    std::vector<std::pair<std::string, Value>> options;
    options.emplace_back("handle_token", Value::string(token));
    options.emplace_back("modal", Value::boolean(true));
    if (!save) {
        options.emplace_back("multiple", Value::boolean(request.mode == fd::Mode::OpenMultiple));
        options.emplace_back("directory", Value::boolean(request.mode == fd::Mode::Folder));
    }
    if (std::optional<Value> f = filters(request)) options.emplace_back("filters", std::move(*f));
    if (!request.directory.empty()) {
        std::string folder = absolute(request.directory);
        folder.push_back('\0');  // the portal's byte strings end in NUL
        options.emplace_back("current_folder", Value::bytes_of(folder));
    }
    if (save && !request.default_name.empty()) options.emplace_back("current_name", Value::string(request.default_name));

    auto reply = bus.call(dbus::method_call(PORTAL, PORTAL_PATH, CHOOSER, save ? "SaveFile" : "OpenFile",
                                            {Value::string(""), Value::string(request.title), Value::dict(std::move(options))}),
                          CALL_TIMEOUT_MS);
    // No portal, or one without a file chooser: another chooser is tried.
    auto* answered = std::get_if<dbus::Message>(&reply);
    if (!answered || answered->body.empty()) return std::nullopt;
    // The Response counts only from the connection that answered the call
    // (the portal's owner: the connection takes no reply from any other):
    // any program on the bus can send a signal on the request's path.
    const std::string owner = answered->sender.value_or("");
    if (owner.empty()) return fd::Ending{fd::Ending::Failed, {}, "the desktop's file chooser did not say who it is"};
    std::string handle = answered->body[0].str().value_or("");
    if (handle != expected) {
        // An older portal names the request its own way.
        if (!dbus::valid_object_path(handle) || bus.add_match(response_rule(handle)))
            return fd::Ending{fd::Ending::Failed, {}, "the desktop's file chooser gave no request to wait on"};
    }

    for (;;) {
        std::optional<dbus::Message> m = bus.next_signal(1000);
        if (!m) {
            if (!bus.is_open()) return fd::Ending{fd::Ending::Failed, {}, "the session bus closed while the chooser was open"};
            continue;
        }
        // Only the bus says who owns a name; anyone can send a signal of
        // that name to us.
        if (m->member == "NameOwnerChanged" && m->sender == "org.freedesktop.DBus" && m->body.size() >= 3 &&
            m->body[0].str() == PORTAL && m->body[2].str().value_or("").empty())
            return fd::Ending{fd::Ending::Failed, {}, "the desktop's file chooser went away"};
        if (m->member != "Response" || m->interface != REQUEST || m->sender != owner ||
            (m->path != handle && m->path != expected))
            continue;
        if (m->body.empty() || m->body[0].kind() != Value::UINT32 || m->body[0].raw() != 0)
            return fd::Ending{fd::Ending::Cancelled, {}, {}};
        std::vector<std::string> paths;
        if (m->body.size() >= 2)
            if (const Value* uris = m->body[1].get("uris"))
                for (const Value& u : uris->items()) {
                    std::string text = u.str().value_or("");
                    std::optional<std::string> path = path_of_uri(text);
                    if (!path) return fd::Ending{fd::Ending::Failed, {}, "the desktop's file chooser answered " + text + ", which is not a local file"};
                    paths.push_back(std::move(*path));
                }
        return fd::Ending{fd::Ending::Chosen, std::move(paths), {}};
    }
}

}  // namespace tavun::device::files::portal
