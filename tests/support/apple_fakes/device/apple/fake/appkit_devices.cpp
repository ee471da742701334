// Fake AppKit of the device backends: the status bar with its items and
// buttons, menus and menu items, images, the current event, windows, the
// sharing service picker and print operations; and fake PDFKit. Every call
// is recorded; the answers come from the script ("appkit.keywindow",
// "appkit.windows", "print.run", "pdf.unreadable", "pdf.no_operation").
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "device/apple/fake/device_fakes.h"
#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Passed by value through message sends, so its two doubles must keep the layout that the
// {CGSize=dd} encoding describes.
struct NSSize {
    double w, h;
};
// Four doubles in a row have the same layout as the nested origin and size in the CGRect encoding,
// so the flat form can receive one.
struct NSRect {
    double x, y, w, h;
};

std::string yes_no(BOOL b) { return b ? "YES" : "NO"; }
std::string num(double d) {
    std::string s = std::to_string(d);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Owns only the image. The target is held without a retain, and so is the item: the item owns the
// button, so a retain back would keep both alive for good.
struct Button : State {
    std::string title, tooltip;
    long tag = 0;
    id target = nullptr;
    SEL action = nullptr;
    id image = nullptr;
    id item = nullptr;  // the status item that owns the button
    ~Button() override { rt::objc_release(image); }
};
// Owns both members: the button through the reference that make returned, the menu through the
// retain in item_set_menu.
struct StatusItem : State {
    id button = nullptr;
    id menu = nullptr;
    ~StatusItem() override {
        rt::objc_release(button);
        rt::objc_release(menu);
    }
};
// Holds one reference to each item, taken in menu_add and given back here.
struct Menu : State {
    std::vector<id> items;
    ~Menu() override {
        for (id i : items) rt::objc_release(i);
    }
};
// Owns entry.submenu but not the target. The entry is what menu_entries copies out to tests, so
// the setters write straight into it.
struct MenuItem : State {
    MenuEntry entry;
    id target = nullptr;
    SEL action = nullptr;
    ~MenuItem() override { rt::objc_release(entry.submenu); }
};
struct Image : State {};
struct Event : State {
    unsigned long type = 0;
    long clicks = 0;
};
// The view stays null until window_view is first asked for it, and from then on belongs to the
// window.
struct Window : State {
    id view = nullptr;
    ~Window() override { rt::objc_release(view); }
};
struct Picker : State {
    id delegate = nullptr;
};
struct Service : State {
    std::string title;
};
struct Doc : State {};
struct PrintOp : State {};

// Points at the Event on the stack of click() and is set only while that call runs. Being per
// thread, it leaves other threads with no current event.
thread_local Event* t_event = nullptr;
id last_picker = nullptr;  // retained, the latest picker

// ---- status bar ----
id bar_shared(id, SEL) {
    static id bar = make("NSStatusBar", nullptr);  // for the process
    return bar;
}
// The item is made first because the button needs its pointer. The item comes back autoreleased,
// so the caller must retain it to keep it, and with it the button, alive.
id bar_item(id, SEL, double length) {
    record("NSStatusBar statusItemWithLength: " + num(length));
    auto* s = new StatusItem;
    id item = make("NSStatusItem", s);
    auto* b = new Button;
    b->item = item;
    s->button = make("NSStatusBarButton", b);
    return rt::objc_autorelease(item);
}
void bar_remove(id, SEL, id) { record("NSStatusBar removeStatusItem:"); }
id item_button(id self, SEL) { return state<StatusItem>(self)->button; }
void item_set_menu(id self, SEL, id menu) {
    auto* s = state<StatusItem>(self);
    record(std::string("NSStatusItem setMenu: ") + (menu ? "menu" : "nil"));
    // Retain before release: if the same menu is set again, releasing first could destroy it. A
    // nil menu passes through both calls and clears the slot.
    rt::objc_retain(menu);
    rt::objc_release(s->menu);
    s->menu = menu;
}
void button_title_set(id self, SEL, id t) {
    state<Button>(self)->title = string_of(t);
    record("button setTitle: " + string_of(t));
}
void button_tooltip(id self, SEL, id t) {
    state<Button>(self)->tooltip = string_of(t);
    record("button setToolTip: " + string_of(t));
}
void button_tag_set(id self, SEL, long tag) {
    state<Button>(self)->tag = tag;
    record("button setTag: " + std::to_string(tag));
}
long button_tag(id self, SEL) { return state<Button>(self)->tag; }
void button_target(id self, SEL, id t) {
    state<Button>(self)->target = t;
    record("button setTarget:");
}
void button_action(id self, SEL, SEL a) {
    state<Button>(self)->action = a;
    record(std::string("button setAction: ") + rt::sel_getName(a));
}
// The mask is recorded but not stored, so click() delivers an event of whatever type it is given,
// even one outside the mask.
long button_send_on(id, SEL, unsigned long long mask) {
    record("button sendActionOn: " + std::to_string(mask));
    return 0;
}
void button_image(id self, SEL, id image) {
    auto* b = state<Button>(self);
    // Same order as in item_set_menu, for the case where the image is already the current one.
    rt::objc_retain(image);
    rt::objc_release(b->image);
    b->image = image;
    record(std::string("button setImage: ") + (image ? "image" : "nil"));
}
// Records what the user would see and runs no action. Titles are joined with "|", so "Open", an
// entry with an empty title and "Quit" read "Open||Quit". "none" means there is no menu, while a
// menu without items records an empty list.
void button_perform(id self, SEL, id) {
    auto* item = state<StatusItem>(state<Button>(self)->item);
    std::string shown;
    if (item && item->menu)
        for (const MenuEntry& e : menu_entries(item->menu)) shown += (shown.empty() ? "" : "|") + e.title;
    record("button performClick: menu " + (item && item->menu ? shown : std::string("none")));
}

// ---- menus ----
id menu_init(id self, SEL) {
    // The state is attached in init, so menu_add and menu_entries have a list to work on only
    // after init has run.
    attach(self, new Menu);
    return self;
}
void menu_autoenables(id, SEL, BOOL b) { record("NSMenu setAutoenablesItems: " + yes_no(b)); }
void menu_add(id self, SEL, id item) {
    state<Menu>(self)->items.push_back(rt::objc_retain(item));
}
// Has neither target nor action, so choose() does nothing with it.
id item_separator(id, SEL) {
    auto* m = new MenuItem;
    m->entry.separator = true;
    return rt::objc_autorelease(make("NSMenuItem", m));
}
id item_init(id self, SEL, id title, SEL action, id key) {
    auto* m = new MenuItem;
    m->entry.title = string_of(title);
    m->action = action;
    record("NSMenuItem initWithTitle: " + m->entry.title + " action: " + rt::sel_getName(action) +
           " keyEquivalent: " + string_of(key));
    attach(self, m);
    return self;
}
void mi_tag_set(id self, SEL, long tag) { state<MenuItem>(self)->entry.tag = tag; }
long mi_tag(id self, SEL) { return state<MenuItem>(self)->entry.tag; }
void mi_target(id self, SEL, id t) { state<MenuItem>(self)->target = t; }
void mi_submenu(id self, SEL, id sub) {
    auto* m = state<MenuItem>(self);
    // Retained before the old one is released, as the two may be the same menu.
    rt::objc_retain(sub);
    rt::objc_release(m->entry.submenu);
    m->entry.submenu = sub;
}
void mi_enabled(id self, SEL, BOOL b) { state<MenuItem>(self)->entry.enabled = b != rt::NO; }
void mi_state(id self, SEL, long s) { state<MenuItem>(self)->entry.state = s; }

// ---- images ----
id image_file(id self, SEL, id path) {
    std::string p = string_of(path);
    record("NSImage initWithContentsOfFile: " + p);
    struct stat st{};
    // A missing path, a directory and an empty file all fail, but the content is not looked at: a
    // regular file with a single byte counts as an image.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        // A failing init uses up the reference it was called on, so self is released here and the
        // caller must use only the returned nil.
        rt::objc_release(self);
        return nullptr;
    }
    attach(self, new Image);
    return self;
}
id image_data(id self, SEL, id data) {
    auto len = send<unsigned long>(data, "length");
    const auto* bytes = static_cast<const unsigned char*>(send<const void*>(data, "bytes"));
    record("NSImage initWithData: " + std::to_string(len) + " bytes");
    // The length is tested first so that short or empty data is not read. Past that, only the
    // first two bytes of the PNG signature are compared, so other image formats are refused.
    if (len < 8 || bytes[0] != 0x89 || bytes[1] != 'P') {
        rt::objc_release(self);
        return nullptr;
    }
    attach(self, new Image);
    return self;
}
void image_size(id, SEL, NSSize size) { record("NSImage setSize: " + num(size.w) + "x" + num(size.h)); }

// ---- the application's event and windows ----
id app_current_event(id, SEL) {
    if (!t_event) return nullptr;
    // Copies the event, because the original lives on the stack of click() while the handler may
    // retain the returned object for longer.
    auto* e = new Event(*t_event);
    return rt::objc_autorelease(make("NSEvent", e));
}
// An event without state, such as one from app_next_event, answers 0 here and in event_clicks.
unsigned long event_type(id self, SEL) { return state<Event>(self) ? state<Event>(self)->type : 0; }
long event_clicks(id self, SEL) { return state<Event>(self) ? state<Event>(self)->clicks : 0; }
id app_key_window(id, SEL) {
    if (!number("appkit.keywindow")) return nullptr;
    static id w = make("NSWindow", new Window);  // for the process
    return w;
}
// Puts the same window in the array as many times as scripted: with 3, the array has three
// references to one object.
id app_windows(id, SEL) {
    std::vector<id> ws;
    static id hidden = make("NSWindow", new Window);  // for the process
    for (int64_t i = 0; i < number("appkit.hiddenwindows"); ++i) ws.push_back(hidden);
    return ns_array(ws);
}
id window_init(id self, SEL, NSRect r, unsigned long style, unsigned long backing, BOOL defer) {
    record("NSWindow initWithContentRect: " + num(r.x) + "," + num(r.y) + "," + num(r.w) + "," + num(r.h) +
           " styleMask: " + std::to_string(style) + " backing: " + std::to_string(backing) + " defer: " + yes_no(defer));
    attach(self, new Window);
    return self;
}
void window_title(id, SEL, id t) { record("NSWindow setTitle: " + string_of(t)); }
void window_released(id, SEL, BOOL b) { record("NSWindow setReleasedWhenClosed: " + yes_no(b)); }
void window_center(id, SEL) { record("NSWindow center"); }
void window_front(id, SEL, id) { record("NSWindow makeKeyAndOrderFront:"); }
// The answer is fixed, so a window reports itself hidden even after makeKeyAndOrderFront:.
BOOL window_visible(id, SEL) { return rt::NO; }
// Makes the view on the first request and returns the same one afterwards. The caller gets it
// without a reference of its own.
id window_view(id self, SEL) {
    auto* w = state<Window>(self);
    if (!w->view) w->view = make("NSView", nullptr);
    return w->view;
}

// ---- sharing ----
id picker_init(id self, SEL, id items) {
    std::string what;
    for (id i : array_of(items)) {
        // Compares the exact runtime class name: an NSURL is shown by its path, and anything else
        // is read as a string. Each item is written as class name, space and text, with nothing
        // between one item and the next.
        std::string c = rt::class_getName(rt::object_getClass(i));
        what += c + " " + (c == "NSURL" ? string_of(send<id>(i, "path")) : string_of(i));
    }
    record("NSSharingServicePicker initWithItems: " + what);
    attach(self, new Picker);
    // Keeps the picker alive for share_choose even if the code under test lets go of it. The new
    // one is retained before the previous one is released.
    rt::objc_retain(self);
    rt::objc_release(last_picker);
    last_picker = self;
    return self;
}
void picker_delegate(id self, SEL, id d) { state<Picker>(self)->delegate = d; }
void picker_show(id, SEL, NSRect r, id view, unsigned long edge) {
    record("NSSharingServicePicker showRelativeToRect: " + num(r.x) + "," + num(r.y) + "," + num(r.w) + "," +
           num(r.h) + " ofView: " + (view ? "view" : "nil") + " preferredEdge: " + std::to_string(edge));
}
id service_title(id self, SEL) { return ns_string(state<Service>(self)->title); }
// A colon is the only thing checked: "notes" gives nil, "notes:1" is accepted. The accepted text
// is handed over whole as a file path, scheme included.
id url_with_string(id, SEL, id text) {
    std::string t = string_of(text);
    record("NSURL URLWithString: " + t);
    if (t.find(':') == std::string::npos) return nullptr;
    return send<id>(as_id(rt::objc_getClass("NSURL")), "fileURLWithPath:", text);
}

// ---- printing ----
id print_info(id, SEL) {
    static id info = make("NSPrintInfo", nullptr);  // for the process
    return info;
}
id doc_init(id self, SEL, id url) {
    std::string path = string_of(send<id>(url, "path"));
    std::ifstream in(path, std::ios::binary);
    // Starts as four zero bytes, so a missing file or one shorter than four bytes cannot compare
    // equal to "%PDF".
    std::string head(4, '\0');
    in.read(head.data(), 4);
    // Zeroed because the result of stat is not checked: a missing file is then recorded with mode
    // 0.
    struct stat st{};
    ::stat(path.c_str(), &st);
    char mode[8];
    // Octal, as in chmod: a file readable and writable by its owner alone is recorded as "600".
    // The mask leaves at most three digits, which fit the buffer.
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
    record("PDFDocument initWithURL: " + std::string(head == "%PDF" ? "pdf" : "not pdf") + " mode " + mode);
    // Decided only after the record is written, so a refused document still shows its kind and
    // mode there.
    if (number("pdf.unreadable") || head != "%PDF") {
        rt::objc_release(self);
        return nullptr;
    }
    attach(self, new Doc);
    return self;
}
id doc_operation(id, SEL, id, long scaling, BOOL rotate) {
    record("PDFDocument printOperationForPrintInfo: scalingMode: " + std::to_string(scaling) +
           " autoRotate: " + yes_no(rotate));
    if (number("pdf.no_operation")) return nullptr;
    return rt::objc_autorelease(make("NSPrintOperation", new PrintOp));
}
void op_panel(id, SEL, BOOL b) { record("NSPrintOperation setShowsPrintPanel: " + yes_no(b)); }
void op_title(id, SEL, id t) { record("NSPrintOperation setJobTitle: " + string_of(t)); }
BOOL op_run(id, SEL) {
    record("NSPrintOperation runOperation");
    // Succeeds unless the script sets "print.run" to 0.
    return number("print.run", 1) ? rt::YES : rt::NO;
}

// Extends classes that are already registered, so they must exist by the time it runs.
// class_addMethod does not replace a method the class itself already has.
void add_methods(const char* cls, bool meta, std::initializer_list<MethodRow> rows) {
    rt::Class c = rt::objc_getClass(cls);
    // Class methods live on the metaclass, which is the class of the class object.
    if (meta) c = rt::object_getClass(as_id(c));
    for (const MethodRow& m : rows) rt::class_addMethod(c, rt::sel_registerName(m.selector), m.imp, m.types);
}

}  // namespace

// Plays a user's click: publishes the event, sends the button's action synchronously with the
// button as sender, then withdraws the event. click(b, 3, 1) lets the handler read type 3 and
// clickCount 1 from currentEvent, while type 0 runs the action with no current event. Without a
// target or an action nothing is sent.
void click(id button, unsigned long type, long clicks) {
    Event e;
    e.type = type;
    e.clicks = clicks;
    t_event = type ? &e : nullptr;
    auto* b = state<Button>(button);
    if (b && b->target && b->action)
        reinterpret_cast<void (*)(id, SEL, id)>(rt::objc_msgSend)(b->target, b->action, button);
    t_event = nullptr;
}

// Returns copies in menu order, with item filled in so that an entry can be passed to choose().
// The item and submenu pointers are not retained and last only as long as the menu holds them. An
// object without menu state gives an empty list.
std::vector<MenuEntry> menu_entries(id menu) {
    std::vector<MenuEntry> out;
    if (auto* m = state<Menu>(menu))
        for (id i : m->items) {
            MenuEntry e = state<MenuItem>(i)->entry;
            e.item = i;
            out.push_back(e);
        }
    return out;
}

// Sends the action with the item as sender. The enabled flag is not consulted, so a test that
// cares must read it from menu_entries.
void choose(id item) {
    auto* m = state<MenuItem>(item);
    if (m && m->target && m->action) reinterpret_cast<void (*)(id, SEL, id)>(rt::objc_msgSend)(m->target, m->action, item);
}

std::string button_title(id button) { return state<Button>(button) ? state<Button>(button)->title : ""; }

// Answers for the user on the latest picker. A title makes a service that the delegate can ask for
// its title, and no title sends a nil service, as when the picker is dismissed. Without a picker
// or a delegate nothing is sent.
void share_choose(std::optional<std::string> title) {
    if (!last_picker) return;
    id delegate = state<Picker>(last_picker)->delegate;
    id service = nullptr;
    if (title) {
        auto* s = new Service;
        s->title = *title;
        // Autoreleased, since it has to last only for the delegate call unless the delegate
        // retains it.
        service = rt::objc_autorelease(make("FakeSharingService", s));
    }
    if (delegate)
        send<void>(delegate, "sharingServicePicker:didChooseSharingService:", last_picker, service);
}

// Needs NSApplication, NSEvent and NSURL to be registered already, because the end of this
// function looks them up to add methods. The encodings must agree with the C++ signatures above,
// down to the struct arguments.
void install_appkit_devices(Symbols& s) {
    make_class(s, "NSStatusBar", "NSObject",
               {method("removeStatusItem:", bar_remove, "v@:@"), method("statusItemWithLength:", bar_item, "@@:d")},
               {method("systemStatusBar", bar_shared, "@@:")});
    make_class(s, "NSStatusItem", "NSObject",
               {method("button", item_button, "@@:"), method("setMenu:", item_set_menu, "v@:@")});
    make_class(s, "NSStatusBarButton", "NSObject",
               {method("setTitle:", button_title_set, "v@:@"), method("setToolTip:", button_tooltip, "v@:@"),
                method("setTag:", button_tag_set, "v@:q"), method("tag", button_tag, "q@:"),
                method("setTarget:", button_target, "v@:@"), method("setAction:", button_action, "v@::"),
                method("sendActionOn:", button_send_on, "q@:Q"), method("setImage:", button_image, "v@:@"),
                method("performClick:", button_perform, "v@:@")});
    make_class(s, "NSMenu", "NSObject",
               {method("init", menu_init, "@@:"), method("setAutoenablesItems:", menu_autoenables, "v@:c"),
                method("addItem:", menu_add, "v@:@")});
    make_class(s, "NSMenuItem", "NSObject",
               {method("initWithTitle:action:keyEquivalent:", item_init, "@@:@:@"), method("setTag:", mi_tag_set, "v@:q"),
                method("tag", mi_tag, "q@:"), method("setTarget:", mi_target, "v@:@"),
                method("setSubmenu:", mi_submenu, "v@:@"), method("setEnabled:", mi_enabled, "v@:c"),
                method("setState:", mi_state, "v@:q")},
               {method("separatorItem", item_separator, "@@:")});
    make_class(s, "NSImage", "NSObject",
               {method("initWithContentsOfFile:", image_file, "@@:@"), method("initWithData:", image_data, "@@:@"),
                method("setSize:", image_size, "v@:{CGSize=dd}")});
    make_class(s, "NSWindow", "NSObject",
               {method("initWithContentRect:styleMask:backing:defer:", window_init, "@@:{CGRect={CGPoint=dd}{CGSize=dd}}QQc"),
                method("setTitle:", window_title, "v@:@"), method("setReleasedWhenClosed:", window_released, "v@:c"),
                method("center", window_center, "v@:"), method("makeKeyAndOrderFront:", window_front, "v@:@"),
                method("isVisible", window_visible, "c@:"), method("contentView", window_view, "@@:")});
    make_class(s, "NSSharingServicePicker", "NSObject",
               {method("initWithItems:", picker_init, "@@:@"), method("setDelegate:", picker_delegate, "v@:@"),
                method("showRelativeToRect:ofView:preferredEdge:", picker_show, "v@:{CGRect={CGPoint=dd}{CGSize=dd}}@Q")});
    make_class(s, "FakeSharingService", "NSObject", {method("title", service_title, "@@:")});
    make_class(s, "NSPrintInfo", "NSObject", {}, {method("sharedPrintInfo", print_info, "@@:")});
    make_class(s, "NSPrintOperation", "NSObject",
               {method("setShowsPrintPanel:", op_panel, "v@:c"), method("setJobTitle:", op_title, "v@:@"),
                method("runOperation", op_run, "c@:")});
    // Instance methods, as they are sent to the shared application object and not to its class.
    add_methods("NSApplication", false,
                {method("currentEvent", app_current_event, "@@:"), method("keyWindow", app_key_window, "@@:"),
                 method("windows", app_windows, "@@:")});
    rt::class_addMethod(rt::objc_getClass("NSEvent"), rt::sel_registerName("type"), reinterpret_cast<rt::IMP>(event_type),
                        "Q@:");
    rt::class_addMethod(rt::objc_getClass("NSEvent"), rt::sel_registerName("clickCount"),
                        reinterpret_cast<rt::IMP>(event_clicks), "q@:");
    // Added to the metaclass, since URLWithString: is sent to the class.
    add_methods("NSURL", true, {method("URLWithString:", url_with_string, "@@:@")});
}

void install_pdfkit(Symbols& s) {
    // Opening a document sends "path" to an NSURL, and the print operation is an NSPrintOperation,
    // so both classes must be registered before these methods are used.
    make_class(s, "PDFDocument", "NSObject",
               {method("initWithURL:", doc_init, "@@:@"),
                method("printOperationForPrintInfo:scalingMode:autoRotate:", doc_operation, "@@:@qc")});
}

}  // namespace tavun::device::apple::fake
