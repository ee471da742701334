// The status-bar tray icons (see tray.h).
#include "device/apple/tray.h"

#include <map>
#include <utility>

#include "callable/callable.h"
#include "device/apple/bridge.h"
#include "device/apple/notify.h"
#include "device/apple/pool.h"
#include "sandbox/sandbox.h"
#include "device/values.h"
#include "image_codec/codec.h"
#include "value/array.h"
#include "value/convert.h"
#include "support/script_local.h"

namespace tavun::device::apple::tray::imp {
namespace {

struct NSSize {
    double width, height;
};

struct Tray {
    std::map<int64_t, Callback> items;  // menu item tag -> callback
    std::vector<int64_t> tags;          // every tag of the attached menu
    id item = nullptr;                  // the status item (+1)
    id menu = nullptr;                  // the attached menu (+1) or nil
    std::optional<Callback> click, double_click;
};

// The thread's trays, and for every menu tag in use the tray that owns it.
struct Table {
    std::map<uint32_t, Tray> trays;
    std::map<int64_t, uint32_t> tag_owner;
    int64_t next_tag = 1;

    void forget_tags(const Tray& t) {
        for (int64_t tag : t.tags) tag_owner.erase(tag);
    }
    // Drops a record's AppKit objects (its callbacks go with the record).
    static void release_objects(Tray& t) {
        release(t.item);
        release(t.menu);
        t.item = t.menu = nullptr;
    }
    ~Table() {
        for (auto& [k, t] : trays) release_objects(t);
    }
};

// The script thread's, as its tray objects are: a status item a fiber adds
// stays with the thread when the fiber's own thread ends.
const support::ScriptLocal<Table> t_table;
Table& table() { return *t_table; }

Class target_class() {
    return make_class("TavunTrayTarget", "NSObject",
                      {method("iconClicked:", icon_clicked, "v@:@"), method("menuClicked:", menu_clicked, "v@:@")}, {});
}

id target() {
    thread_local id t = alloc_init(target_class());  // kept for the thread's life
    return t;
}

id button_of(uint32_t k) {
    auto it = table().trays.find(k);
    return it == table().trays.end() || !it->second.item ? nullptr : send(it->second.item, "button");
}

// The first Unicode scalar of the text, UTF-8 encoded.
std::string first_scalar(std::string_view text) {
    if (text.empty()) return "\xE2\x97\x8F";  // U+25CF
    auto lead = static_cast<unsigned char>(text[0]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::string(text.substr(0, std::min(n, text.size())));
}

std::variant<id, std::string> load_icon(std::string_view path) {
    if (auto refused = sandbox::check_access(path, sandbox::Access::Read)) return *refused;
    id image = send(send(cls("NSImage"), "alloc"), "initWithContentsOfFile:", nsstring(path));
    if (!image) return "cannot read icon " + std::string(path);
    send<void>(image, "setSize:", NSSize{ICON_POINTS, ICON_POINTS});
    return image;
}

void show_menu(id item, id menu, id button) {
    send<void>(item, "setMenu:", menu);
    send<void>(button, "performClick:", static_cast<id>(nullptr));
    send<void>(item, "setMenu:", static_cast<id>(nullptr));
}

bool is_string_key(Pval key) { return type_code(key) == TAVUN_T_STRING; }

id build_menu(Pval description, Table& tbl, uint32_t k, Tray& record) {
    id menu = alloc_init(cls("NSMenu"));
    send<void>(menu, "setAutoenablesItems:", rt::NO);
    if (type_code(description) != TAVUN_T_ARRAY || !description.payload) return menu;
    const TavunArray& a = *value::array_block(description);
    for (const Entry& e : a.entries) {
        bool string_key = is_string_key(e.key);
        std::string label =
            string_key ? std::string(value::string_bytes(e.key)) : value::to_string_lossy(e.value);
        if (!string_key && (label.empty() || label == "-")) {
            send<void>(menu, "addItem:", send(cls("NSMenuItem"), "separatorItem"));
            continue;
        }
        bool checked = label.rfind("[x] ", 0) == 0;
        if (checked) label.erase(0, 4);
        int64_t tag = tbl.next_tag++;
        record.tags.push_back(tag);
        tbl.tag_owner[tag] = k;
        id item = send(send(cls("NSMenuItem"), "alloc"), "initWithTitle:action:keyEquivalent:", nsstring(label),
                       sel("menuClicked:"), nsstring(""));
        send<void>(item, "setTag:", static_cast<long>(tag));
        send<void>(item, "setTarget:", target());
        bool callable = callable::is_callable(e.value);
        if (type_code(e.value) == TAVUN_T_ARRAY && !callable) {
            id sub = build_menu(e.value, tbl, k, record);
            send<void>(item, "setSubmenu:", sub);
            release(sub);
        } else if (string_key) {
            if (callable)
                record.items.insert_or_assign(tag, Callback::capture(keep(e.value)));
            else
                send<void>(item, "setEnabled:", rt::NO);
        }
        if (checked) send<void>(item, "setState:", 1L);
        send<void>(menu, "addItem:", item);
        release(item);
    }
    return menu;
}

}  // namespace

Status add(uint32_t k, std::string_view tooltip_text, std::string_view icon_path) {
    ensure_app();
    Pool pool;
    id item = send(send(cls("NSStatusBar"), "systemStatusBar"), "statusItemWithLength:", -1.0);
    if (item) retain(item);
    id button = send(item, "button");
    if (!icon_path.empty()) {
        auto loaded = load_icon(icon_path);
        if (auto* err = std::get_if<std::string>(&loaded)) {
            // The item would stay in the bar without tooltip or target.
            send<void>(send(cls("NSStatusBar"), "systemStatusBar"), "removeStatusItem:", item);
            release(item);
            return *err;
        }
        id image = std::get<id>(loaded);
        send<void>(button, "setImage:", image);
        release(image);
    } else {
        send<void>(button, "setTitle:", nsstring(first_scalar(tooltip_text)));
    }
    send<void>(button, "setToolTip:", nsstring(tooltip_text));
    send<void>(button, "setTag:", static_cast<long>(k));
    send<void>(button, "setTarget:", target());
    send<void>(button, "setAction:", sel("iconClicked:"));
    send<long>(button, "sendActionOn:", CLICK_MASK);
    Table& tbl = table();
    auto old = tbl.trays.find(k);
    if (old != tbl.trays.end()) {
        // The earlier item stays in the status bar; only its record goes.
        tbl.forget_tags(old->second);
        Table::release_objects(old->second);
        tbl.trays.erase(old);
    }
    Tray& t = tbl.trays[k];
    t.item = item;
    return std::nullopt;
}

Status icon(uint32_t k, std::string_view path) {
    Pool pool;
    id button = button_of(k);
    if (!button) return "TrayIcon was removed";
    send<void>(button, "setTitle:", nsstring(""));
    auto loaded = load_icon(path);
    if (auto* err = std::get_if<std::string>(&loaded)) return *err;
    send<void>(button, "setImage:", std::get<id>(loaded));
    release(std::get<id>(loaded));
    return std::nullopt;
}

Status icon_pixels(uint32_t k, int32_t w, int32_t h, const std::vector<uint32_t>& pixels) {
    if (w < 1 || h < 1 || pixels.size() / static_cast<uint64_t>(w) < static_cast<uint64_t>(h))
        return "TrayIcon: empty icon";
    Pool pool;
    id button = button_of(k);
    if (!button) return "TrayIcon was removed";
    image_codec::RgbaImage img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.pixels.assign(pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(img.width) * img.height);
    auto png = image_codec::encode_png(img);
    if (!png) return "TrayIcon: cannot build the image";
    id image = send(send(cls("NSImage"), "alloc"), "initWithData:", nsdata(*png));
    if (!image) return "TrayIcon: cannot build the image";
    send<void>(image, "setSize:", NSSize{ICON_POINTS, ICON_POINTS});
    send<void>(button, "setTitle:", nsstring(""));
    send<void>(button, "setImage:", image);
    release(image);
    return std::nullopt;
}

void menu(uint32_t k, Pval description) {
    Pool pool;
    Table& tbl = table();
    auto it = tbl.trays.find(k);
    Tray fresh;
    id built = build_menu(description, tbl, k, fresh);
    if (it == tbl.trays.end()) {
        tbl.forget_tags(fresh);
        release(built);
        return;
    }
    Tray& t = it->second;
    tbl.forget_tags(t);
    release(t.menu);
    t.menu = built;
    t.items = std::move(fresh.items);
    t.tags = std::move(fresh.tags);
}

void tooltip(uint32_t k, std::string_view text) {
    Pool pool;
    if (id button = button_of(k)) send<void>(button, "setToolTip:", nsstring(text));
}

void on_click(uint32_t k, std::optional<Callback> callback, bool double_click) {
    auto it = table().trays.find(k);
    if (it == table().trays.end()) return;
    (double_click ? it->second.double_click : it->second.click) = std::move(callback);
}

void remove(uint32_t k) {
    Table& tbl = table();
    auto it = tbl.trays.find(k);
    if (it == tbl.trays.end()) return;
    Tray t = std::move(it->second);
    tbl.trays.erase(it);
    tbl.forget_tags(t);
    Pool pool;
    send<void>(send(cls("NSStatusBar"), "systemStatusBar"), "removeStatusItem:", t.item);
    Table::release_objects(t);
}

Status notify(uint64_t id, std::string_view title, std::string_view body, std::optional<Callback> on_click) {
    return apple::notify::show_notification(id, title, body, std::move(on_click));
}

void icon_clicked(id, SEL, id sender) {
    auto k = static_cast<uint32_t>(send<long>(sender, "tag"));
    id event = send(send(cls("NSApplication"), "sharedApplication"), "currentEvent");
    bool right = event && send<unsigned long>(event, "type") == RIGHT_MOUSE_UP;
    bool twice = event && send<long>(event, "clickCount") >= 2;
    std::optional<Callback> click, twice_cb;
    id item = nullptr, menu = nullptr;
    {
        auto it = table().trays.find(k);
        if (it == table().trays.end()) return;
        click = it->second.click;
        twice_cb = it->second.double_click;
        item = it->second.item;
        menu = it->second.menu;
    }
    if (right) {
        if (menu) show_menu(item, menu, sender);
    } else if (twice && twice_cb) {
        post_opt(twice_cb, {});
    } else if (click) {
        post_opt(click, {});
    } else if (menu) {
        show_menu(item, menu, sender);
    }
}

void menu_clicked(id, SEL, id sender) {
    auto tag = static_cast<int64_t>(send<long>(sender, "tag"));
    std::optional<Callback> callback;
    {
        Table& tbl = table();
        auto owner = tbl.tag_owner.find(tag);
        if (owner == tbl.tag_owner.end()) return;
        auto tray = tbl.trays.find(owner->second);
        if (tray == tbl.trays.end()) return;
        auto cb = tray->second.items.find(tag);
        if (cb == tray->second.items.end()) return;
        callback = cb->second;
    }
    post_callback(*callback, {});
}

id attached_menu(uint32_t k) {
    auto it = table().trays.find(k);
    return it == table().trays.end() ? nullptr : it->second.menu;
}
id status_button(uint32_t k) { return button_of(k); }
id action_target() { return target(); }
size_t tray_count() { return table().trays.size(); }
size_t tag_count() { return table().tag_owner.size(); }

}  // namespace tavun::device::apple::tray::imp
