// Tray icons as StatusNotifierItems (see sni.h).
#include "device/sni.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "device/dbus.h"
#include "device/misc.h"
#include "image_codec/codec.h"
#include "image_codec/image.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/script_local.h"

namespace tavun::device::sni {

namespace {

using dbus::Message;
using dbus::Value;

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
constexpr const char* PROPS_IFACE = "org.freedesktop.DBus.Properties";
// Separators take ids of their own above every item's tag.
constexpr int32_t SEPARATOR_IDS = 0x40000000;
// Icons larger than this a side are scaled down: hosts draw them at a few
// dozen pixels, and the whole pixmap travels in every property read.
constexpr uint32_t ICON_MAX = 64;

// State of one tray icon, shared by the script thread, which changes it, and the detached reader
// in serve, which answers the bus from it. Each side holds a shared_ptr, so the item lives until
// both have let go.
struct Item {
    std::mutex mu;  // guards everything below but `stop`
    dbus::Connection bus;
    std::string name;
    std::string text;  // title and tooltip
    std::vector<uint32_t> pixels;
    // Zero means no pixmap: pixmaps then sends an empty array and item_properties names a stock
    // icon instead.
    int32_t width = 0, height = 0;
    std::vector<tray::MenuItem> menu;
    // The pointers hold only while `menu` keeps its elements, so a change of the menu must rebuild
    // or clear this map under the same lock.
    std::map<int32_t, const tray::MenuItem*> by_id;  // into `menu`; separators included
    // Raised with each new menu and sent both with the layout and with LayoutUpdated, so a host
    // can tell which layout it holds.
    uint32_t revision = 1;
    std::optional<Callback> click, double_click;
    // Atomic because add sets it on a replaced item without taking that item's lock.
    std::atomic<bool> stop{false};
};

// Keyed by tray number. The reader does not look in here; it works from the pointer it was started
// with.
const support::ScriptLocal<std::map<uint32_t, std::shared_ptr<Item>>> t_items;

// Returns a counted copy, so the item stays alive for the caller even after its entry is erased.
std::shared_ptr<Item> find(uint32_t tray) {
    auto it = t_items->find(tray);
    return it == t_items->end() ? nullptr : it->second;
}

// Accepts an empty optional. Callers run it after dropping the item's lock, on a callback they
// have already swapped out of the item.
void release(std::optional<Callback>& cb) {
    if (cb) cb->cancel();
    cb.reset();
}

// Numbers the separators and indexes the tree; under the lock.
void index_menu(Item& item) {
    item.by_id.clear();
    int32_t next_separator = SEPARATOR_IDS;
    // A lambda cannot name itself, so it gets itself as an argument to recurse. The separator
    // counter runs on through submenus: the first separator gets 0x40000001, the next 0x40000002,
    // wherever they stand.
    auto walk = [&](auto& self, std::vector<tray::MenuItem>& items) -> void {
        for (tray::MenuItem& m : items) {
            if (m.separator) m.tag = ++next_separator;
            // With two entries of the same tag, the one later in the walk takes the place of the
            // earlier.
            item.by_id[m.tag] = &m;
            self(self, m.submenu);
        }
    };
    walk(walk, item.menu);
}

// Gives an array of (width, height, bytes) with one element, or none without an icon. The shifts
// fix the byte order whatever the machine's own: the word 0xFF102030 becomes the bytes FF 10 20
// 30.
Value pixmaps(const Item& item) {
    std::vector<Value> out;
    if (item.width > 0 && item.height > 0) {
        std::string bytes;
        bytes.reserve(item.pixels.size() * 4);
        for (uint32_t w : item.pixels) {  // ARGB32 in network byte order
            bytes += static_cast<char>(w >> 24);
            bytes += static_cast<char>(w >> 16);
            bytes += static_cast<char>(w >> 8);
            bytes += static_cast<char>(w);
        }
        out.push_back(Value::structure({Value::int32(item.width), Value::int32(item.height), Value::bytes_of(bytes)}));
    }
    return Value::array("(iiay)", std::move(out));
}

// Built afresh for each property request, so a host reads the current text and pixels. The text
// serves as both title and tooltip, and Menu gives the path at which handle answers for the menu.
std::vector<std::pair<std::string, Value>> item_properties(const Item& item) {
    return {
        {"Category", Value::string("ApplicationStatus")},
        {"Id", Value::string("tavun")},
        {"Title", Value::string(item.text)},
        {"Status", Value::string("Active")},
        {"WindowId", Value::int32(0)},
        {"IconName", Value::string(item.width > 0 ? "" : "application-x-executable")},
        {"IconPixmap", pixmaps(item)},
        {"IconThemePath", Value::string("")},
        {"OverlayIconName", Value::string("")},
        {"OverlayIconPixmap", Value::array("(iiay)", {})},
        {"AttentionIconName", Value::string("")},
        {"AttentionIconPixmap", Value::array("(iiay)", {})},
        {"AttentionMovieName", Value::string("")},
        {"ToolTip", Value::structure({Value::string(""), Value::array("(iiay)", {}), Value::string(item.text),
                                      Value::string("")})},
        {"ItemIsMenu", Value::boolean(false)},
        {"Menu", Value::object_path(MENU_PATH)},
    };
}

std::vector<std::pair<std::string, Value>> menu_properties() {
    return {
        {"Version", Value::uint32(3)},
        {"TextDirection", Value::string("ltr")},
        {"Status", Value::string("normal")},
        {"IconThemePath", Value::array("s", {})},
    };
}

// The dbusmenu properties of one entry (the root when null).
std::vector<std::pair<std::string, Value>> entry_properties(const tray::MenuItem* m) {
    if (!m) return {{"children-display", Value::string("submenu")}};
    if (m->separator) return {{"type", Value::string("separator")}};
    std::vector<std::pair<std::string, Value>> p = {
        {"label", Value::string(m->label)},
        {"enabled", Value::boolean(m->enabled)},
        {"visible", Value::boolean(true)},
    };
    // An unchecked entry carries no toggle properties at all, so it is sent as a plain entry and
    // not as an empty check box.
    if (m->checked) {
        p.emplace_back("toggle-type", Value::string("checkmark"));
        p.emplace_back("toggle-state", Value::int32(1));
    }
    if (!m->submenu.empty()) p.emplace_back("children-display", Value::string("submenu"));
    return p;
}

// The (ia{sv}av) layout node of an entry and its children to `depth`
// levels (-1: all).
Value layout(const tray::MenuItem* m, const std::vector<tray::MenuItem>& children, int depth) {
    std::vector<Value> kids;
    // Depth 0 sends the node without its children, and 1 sends them without theirs. From -1 the
    // count goes to -2, -3 and so on without meeting 0, so the recursion runs until submenus are
    // empty.
    if (depth != 0)
        for (const tray::MenuItem& c : children) kids.push_back(Value::variant(layout(&c, c.submenu, depth - 1)));
    // Id 0 stands for the root, which has no MenuItem of its own; its children come in through the
    // separate parameter.
    return Value::structure({Value::int32(m ? m->tag : 0), Value::dict(entry_properties(m)),
                             Value::array("v", std::move(kids))});
}

std::optional<Value> property(const std::vector<std::pair<std::string, Value>>& props, std::string_view name) {
    for (const auto& [k, v] : props)
        if (k == name) return v;
    return std::nullopt;
}

// Answers one method call; the callbacks it fires go to `fire`. Under the lock.
void handle(Item& item, const Message& m, std::vector<Callback>& fire) {
    dbus::Connection& bus = item.bus;
    const std::string path = m.path.value_or(""), iface = m.interface.value_or(""), member = m.member.value_or("");
    // Arguments are read leniently: a missing or non-string one becomes an empty string, and below
    // a missing number becomes 0, so a short message cannot index past the body.
    auto arg_str = [&](size_t k) { return k < m.body.size() ? m.body[k].str().value_or("") : std::string(); };
    auto arg_int = [&](size_t k) { return k < m.body.size() ? static_cast<int32_t>(m.body[k].raw()) : 0; };
    auto unknown = [&] {
        bus.reply_error(m, "org.freedesktop.DBus.Error.UnknownMethod", "no method " + iface + "." + member);
    };
    // Ping is answered on any path, before the paths are told apart.
    if (iface == "org.freedesktop.DBus.Peer") {
        if (member == "Ping") bus.reply(m, {});
        else unknown();
        return;
    }
    if (iface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
        std::string xml = "<node>";
        // The root lists the two child nodes, and each of those names its interface; another path
        // gets an empty node.
        if (path == "/") xml += "<node name=\"StatusNotifierItem\"/><node name=\"MenuBar\"/>";
        else if (path == ITEM_PATH) xml += std::string("<interface name=\"") + ITEM_IFACE + "\"/>";
        else if (path == MENU_PATH) xml += std::string("<interface name=\"") + MENU_IFACE + "\"/>";
        bus.reply(m, {Value::string(xml + "</node>")});
        return;
    }
    const bool at_item = path == ITEM_PATH, at_menu = path == MENU_PATH;
    if (iface == PROPS_IFACE && (at_item || at_menu)) {
        const auto props = at_item ? item_properties(item) : menu_properties();
        const char* own = at_item ? ITEM_IFACE : MENU_IFACE;
        if (member == "GetAll") {
            // GetAll for an interface not served at this path gives an empty dictionary, whereas
            // Get answers with an error.
            bus.reply(m, {Value::dict(arg_str(0) == own ? props : std::vector<std::pair<std::string, Value>>{})});
        } else if (member == "Get") {
            std::optional<Value> v = arg_str(0) == own ? property(props, arg_str(1)) : std::nullopt;
            if (v) bus.reply(m, {Value::variant(std::move(*v))});
            else bus.reply_error(m, "org.freedesktop.DBus.Error.UnknownProperty", "no property " + arg_str(1));
        } else if (member == "Set") {
            bus.reply_error(m, "org.freedesktop.DBus.Error.PropertyReadOnly", "the properties are read-only");
        } else {
            unknown();
        }
        return;
    }
    if (at_item && iface == ITEM_IFACE) {
        // An activation fires one callback at most: the click handler if set, else the
        // double-click handler. With neither set the call still gets its empty reply.
        if (member == "Activate") {
            if (item.click) fire.push_back(*item.click);
            else if (item.double_click) fire.push_back(*item.double_click);
        } else if (member != "SecondaryActivate" && member != "ContextMenu" && member != "Scroll" &&
                   member != "ProvideXdgActivationToken") {
            unknown();
            return;
        }
        bus.reply(m, {});
        return;
    }
    if (at_menu && iface == MENU_IFACE) {
        // The root is not in the index, so the handlers below treat id 0 apart from an id that is
        // not found.
        auto entry = [&](int32_t id) -> const tray::MenuItem* {
            auto it = item.by_id.find(id);
            return it == item.by_id.end() ? nullptr : it->second;
        };
        // The result says whether the id exists, not whether something fired: a disabled entry, or
        // an event other than "clicked", returns true and adds nothing to `fire`.
        auto clicked = [&](int32_t id, const std::string& event) {
            const tray::MenuItem* e = entry(id);
            if (!e) return false;
            if (event == "clicked" && e->enabled && e->callback) fire.push_back(*e->callback);
            return true;
        };
        if (member == "GetLayout") {
            const int32_t parent = arg_int(0);
            const int depth = arg_int(1);
            // A null entry here means the root, whose children are the top-level menu; the next
            // check turns away other ids that were not found.
            const tray::MenuItem* e = parent == 0 ? nullptr : entry(parent);
            if (parent != 0 && !e) {
                bus.reply_error(m, "org.freedesktop.DBus.Error.InvalidArgs", "no menu item " + std::to_string(parent));
                return;
            }
            // Every negative depth becomes -1, the value layout takes as unlimited.
            bus.reply(m, {Value::uint32(item.revision), layout(e, e ? e->submenu : item.menu, depth < 0 ? -1 : depth)});
        } else if (member == "GetGroupProperties") {
            std::vector<Value> out;
            std::vector<int32_t> ids;
            if (!m.body.empty())
                for (const Value& v : m.body[0].items()) ids.push_back(static_cast<int32_t>(v.raw()));
            // An empty or missing id list asks for everything: the root first, then the entries in
            // id order, which puts separators after the lower tags.
            if (ids.empty()) {
                ids.push_back(0);
                for (const auto& [id, e] : item.by_id) ids.push_back(id);
            }
            for (int32_t id : ids) {
                const tray::MenuItem* e = entry(id);
                // Ids no longer in the menu are left out of the answer instead of failing the
                // whole request.
                if (id != 0 && !e) continue;
                out.push_back(Value::structure({Value::int32(id), Value::dict(entry_properties(e))}));
            }
            bus.reply(m, {Value::array("(ia{sv})", std::move(out))});
        } else if (member == "GetProperty") {
            const tray::MenuItem* e = entry(arg_int(0));
            // Id 0 reads the root's properties through the null entry; another id without an entry
            // yields no value and so the error below.
            std::optional<Value> v =
                arg_int(0) == 0 || e ? property(entry_properties(e), arg_str(1)) : std::nullopt;
            if (v) bus.reply(m, {Value::variant(std::move(*v))});
            else bus.reply_error(m, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu property");
        } else if (member == "Event") {
            if (clicked(arg_int(0), arg_str(1))) bus.reply(m, {});
            else bus.reply_error(m, "org.freedesktop.DBus.Error.InvalidArgs", "no menu item " + std::to_string(arg_int(0)));
        } else if (member == "EventGroup") {
            // Collects the ids that matched no entry, which form the reply; the events for known
            // entries are still carried out.
            std::vector<Value> errors;
            if (!m.body.empty())
                for (const Value& ev : m.body[0].items()) {
                    const std::vector<Value>& f = ev.items();
                    if (f.size() < 2) continue;
                    const auto id = static_cast<int32_t>(f[0].raw());
                    if (!clicked(id, f[1].str().value_or(""))) errors.push_back(Value::int32(id));
                }
            bus.reply(m, {Value::array("i", std::move(errors))});
        } else if (member == "AboutToShow") {
            // False tells the host that it need not fetch the layout again: menu announces each
            // change itself with LayoutUpdated.
            bus.reply(m, {Value::boolean(false)});
        } else if (member == "AboutToShowGroup") {
            bus.reply(m, {Value::array("i", {}), Value::array("i", {})});
        } else {
            unknown();
        }
        return;
    }
    unknown();
}

// The reader thread's loop: take the lock, answer one message at most, let go, then post what was
// clicked. It ends when the item is stopped or the bus has closed, and its shared_ptr goes with
// it.
void serve(std::shared_ptr<Item> item) {
    for (;;) {
        std::vector<Callback> fire;
        {
            std::unique_lock lock(item->mu);
            // Tested at the start of each round, before a message is read, so a stopped item
            // answers nothing more. The connection is closed here, on the thread that reads from
            // it.
            if (item->stop.load() || !item->bus.is_open()) {
                item->bus.close();
                return;
            }
            std::optional<Message> m = item->bus.next_incoming(50);
            if (!m) {
                // Must come before the sleep. std::mutex gives waiting threads no turn, and a loop
                // that took it again at once could keep the script thread out.
                lock.unlock();
                // A pause, so the script thread's changes take the lock soon.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // Messages other than method calls are dropped.
            if (m->msg_type == Message::METHOD_CALL) handle(*item, *m, fire);
        }
        // Posted after the lock is gone, so a callback that changes the tray or its menu does not
        // meet a lock held by this round.
        for (const Callback& cb : fire) post_callback(cb, {});
    }
}

// Sends a change signal of the item; under the lock.
void changed(Item& item, const char* member) { item.bus.emit(ITEM_PATH, ITEM_IFACE, member, {}); }

// Scales outside the lock, so the reader can go on answering with the former icon; on failure that
// icon stays in place.
std::optional<std::string> set_pixels(Item& item, image_codec::RgbaImage image) {
    if (image.width > ICON_MAX || image.height > ICON_MAX) {
        // One factor for both sides keeps the proportions: 256 by 128 gives 0.25 and so 64 by 32.
        // A very thin image, 1000 by 1, would round down to a height of 0, which the lower bound
        // of 1 prevents.
        const double k = static_cast<double>(ICON_MAX) / std::max(image.width, image.height);
        auto w = std::max<uint32_t>(1, static_cast<uint32_t>(image.width * k));
        auto h = std::max<uint32_t>(1, static_cast<uint32_t>(image.height * k));
        auto scaled = image_codec::resize_bilinear(image, w, h);
        if (!scaled) return std::string("TrayIcon: cannot build the image");
        image = std::move(scaled.value());
    }
    std::lock_guard lock(item.mu);
    // Pixels and both sides change under one lock, so a property read cannot pair new pixels with
    // an old size.
    item.pixels = std::move(image.pixels);
    item.width = static_cast<int32_t>(image.width);
    item.height = static_cast<int32_t>(image.height);
    changed(item, "NewIcon");
    return std::nullopt;
}

std::optional<std::string> load_icon(Item& item, std::string_view path_view) {
    const std::string path(path_view);
    // A true result means access is refused; the check comes before the file is opened.
    if (sandbox::check_access(path, sandbox::Access::Read)) return "cannot read icon " + path;
    int err = 0;
    const std::optional<std::string> bytes = storage::read_script_file(path, err);
    if (!bytes) return "cannot read icon " + path;
    auto image = image_codec::decode(*bytes);
    // A zero side counts as unreadable, since pixmaps would send no icon for it.
    if (!image || image.value().width == 0 || image.value().height == 0) return "cannot read icon " + path;
    return set_pixels(item, std::move(image.value()));
}

// The bus name and the icon are set up before the watcher hears of the item, and the reader starts
// only after the registration call has its reply, so the two do not read the connection at once.
// The table changes last, so a failed add leaves an earlier item of this number working.
tray::Backend::Status add(uint32_t tray, std::string_view text, std::string_view icon_path) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::string(NO_TRAY);
    auto item = std::make_shared<Item>();
    if (item->bus.open(address, 2000)) return std::string(NO_TRAY);
    // The process id and tray number keep names apart: process 4321 with tray 2 gets the ending
    // "-4321-2".
    item->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(tray);
    item->text = std::string(text);
    if (auto err = item->bus.request_name(item->name)) return "TrayIcon: " + *err;
    if (!icon_path.empty())
        if (auto err = load_icon(*item, icon_path)) return err;
    auto r = item->bus.call(dbus::method_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                              "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                              {Value::string(item->name)}),
                            5000);
    if (auto* err = std::get_if<std::string>(&r)) {
        // No watcher on the bus means the desktop shows no such icons, which is reported as having
        // no tray; other errors keep their own text.
        if (err->starts_with("org.freedesktop.DBus.Error.ServiceUnknown") ||
            err->starts_with("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return std::string(NO_TRAY);
        return "TrayIcon: " + *err;
    }
    try {
        // The thread is detached, so nothing joins it; setting `stop` is how the script side ends
        // it.
        std::thread(serve, item).detach();
    } catch (const std::system_error&) {
        return std::string("TrayIcon: cannot start the item's reader");
    }
    // An item already under this number is told to stop before its place is taken; its reader
    // still owns a reference and closes the old connection.
    if (auto old = find(tray)) old->stop = true;
    (*t_items)[tray] = std::move(item);
    return std::nullopt;
}

tray::Backend::Status icon(uint32_t tray, std::string_view path) {
    std::shared_ptr<Item> item = find(tray);
    if (!item) return std::string(tray::REMOVED);
    return load_icon(*item, path);
}

tray::Backend::Status icon_pixels(uint32_t tray, int32_t width, int32_t height, const std::vector<uint32_t>& pixels) {
    // The sides are widened before multiplying, as 65536 by 65536 would overflow 32 bits. Surplus
    // pixels are allowed and are not copied.
    if (width < 1 || height < 1 || pixels.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
        return std::string("TrayIcon: empty icon");
    std::shared_ptr<Item> item = find(tray);
    if (!item) return std::string(tray::REMOVED);
    auto image = image_codec::RgbaImage::create(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (!image) return std::string("TrayIcon: cannot build the image");
    std::copy(pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(image.value().pixels.size()),
              image.value().pixels.begin());
    return set_pixels(*item, std::move(image.value()));
}

void menu(uint32_t tray, Pval description) {
    std::shared_ptr<Item> item = find(tray);
    if (!item) return;
    // Parsed before the lock is taken, so the reader is not held up while the script's description
    // is walked.
    std::vector<tray::MenuItem> items = tray::parse_menu(description);
    {
        std::lock_guard lock(item->mu);
        // The swap leaves the former menu in `items` for release below. Index and revision follow
        // under the same lock, so a host that asks for the layout on hearing the signal gets the
        // new tree.
        item->menu.swap(items);
        index_menu(*item);
        ++item->revision;
        // Parent 0 names the root, so the host reloads the whole tree.
        item->bus.emit(MENU_PATH, MENU_IFACE, "LayoutUpdated", {Value::uint32(item->revision), Value::int32(0)});
    }
    tray::release_menu(items);  // the previous menu's callbacks, on this thread
}

void tooltip(uint32_t tray, std::string_view text) {
    std::shared_ptr<Item> item = find(tray);
    if (!item) return;
    std::lock_guard lock(item->mu);
    item->text = std::string(text);
    // One text feeds both properties, so each of the two needs its own signal.
    changed(*item, "NewTitle");
    changed(*item, "NewToolTip");
}

void on_click(uint32_t tray, std::optional<Callback> callback, bool double_click) {
    std::shared_ptr<Item> item = find(tray);
    if (!item) {
        // With no item to hold it, the new callback is cancelled here, so it does not stay live
        // without an owner.
        release(callback);
        return;
    }
    {
        std::lock_guard lock(item->mu);
        (double_click ? item->double_click : item->click).swap(callback);
    }
    // After the swap this holds the former handler, if there was one. Passing an empty callback
    // thus removes the handler.
    release(callback);
}

void remove(uint32_t tray) {
    std::shared_ptr<Item> item = find(tray);
    if (!item) return;
    // Erased first, so later calls for this number find nothing and a second remove does nothing;
    // the local pointer keeps the item alive to the end.
    t_items->erase(tray);
    std::vector<tray::MenuItem> items;
    std::optional<Callback> click, twice;
    {
        std::lock_guard lock(item->mu);
        item->stop = true;
        items.swap(item->menu);
        // Cleared along with the swap, because its pointers lead into the tree now held by
        // `items`, which is about to be released.
        item->by_id.clear();
        click.swap(item->click);
        twice.swap(item->double_click);
    }
    tray::release_menu(items);
    release(click);
    release(twice);
}

// Notifications do not go through a tray item or its connection, so they need no earlier add.
tray::Backend::Status notify(uint64_t id, std::string_view title, std::string_view body, std::optional<Callback> cb) {
    return misc::show(static_cast<int64_t>(id), std::string(title), std::string(body), std::move(cb));
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of tray::Backend.
const tray::Backend BACKEND = {add, icon, icon_pixels, menu, tooltip, on_click, remove, notify};

}  // namespace tavun::device::sni
