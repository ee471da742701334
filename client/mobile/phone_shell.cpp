// The phone shell: the back handling `MobileBack` (a root handler per shell,
// a page handler per screen and named panels for open overlays; the one in
// force goes to the UI layer's back hook), the shell view `Mobile\MainView`
// with its bottom navigation, and the phone controller's construction, the
// shell rebuild `base`, the notice bar, the page heading and the keyboard
// listener that hides the tab bar while the soft keyboard is shown.
#include "phone_support.h"

#include <string>
#include <utility>
#include <vector>

namespace halvex::phone {

using namespace detail;
namespace kit = halvex::ui;

namespace {

// Names handed to closure(), with the parameters of the callbacks behind them; captured values
// come last, so KEYBOARD gets the visibility from the listener and then self.
constexpr char NAV_CLICK[] = "__halvex_phone_nav_click";          // (on section, key)
constexpr char NAVIGATE[] = "__halvex_phone_navigate";            // (key, self)
constexpr char ROOT_BACK[] = "__halvex_phone_root_back";          // (signed in, self)
constexpr char KEYBOARD[] = "__halvex_phone_keyboard";            // (visible, self)

// ---- MobileBack's state: one set for the process, used by the UI thread ----

struct BackState {
    // While this is false, reset, page and panel return without storing or binding a handler.
    bool enabled = false;
    Pval root{};
    Pval page{};
    // name, handler; in the order of their latest registration
    std::vector<std::pair<std::string, Pval>> panels;
    Pval bound{};  // the handler last handed to the UI layer (kept alive)
};
// Sets the three handlers to null and then registers their addresses as collector roots, once. The
// state is a function-local static, so those addresses stay valid. A new Pval field needs the same
// two steps.
BackState& back_state() {
    static BackState s;
    static bool rooted = false;
    if (!rooted) {
        rooted = true;
        s.root = null();
        s.page = null();
        s.bound = null();
        tavun_gc_roots_static(&s.root);
        tavun_gc_roots_static(&s.page);
        tavun_gc_roots_static(&s.bound);
    }
    return s;
}
// The panels' handlers are held in one PHP array (a collector root) keyed
// by position, rebuilt on each change.
Pval& panel_handlers() {
    static Pval v = null();
    static bool rooted = false;
    if (!rooted) {
        rooted = true;
        tavun_gc_roots_static(&v);
    }
    return v;
}
// Call this after a change to the panels: the vector's own memory is not a registered root, so
// this array is what keeps the handlers alive.
void store_panels() {
    BackState& s = back_state();
    Pval a = tavun_new_array();
    for (auto& p : s.panels) a = tavun_array_push(a, p.second);
    panel_handlers() = a;
}

}  // namespace

// ---- Halvex\Client\Controller\MobileBack ----

Pval back_enable() {
    back_state().enabled = true;
    return null();
}

namespace {

Pval own_class() { return integer(MOBILE_BACK_CLASS); }

// static::bind(): this class's bind directly, a subclass's through the
// class table.
Pval bind_as(Pval called) {
    // A called value that is not a class id is treated as this class itself.
    if (type_of(called) != TAVUN_T_INT || called.payload == MOBILE_BACK_CLASS) return back_bind();
    return tavun_static_call_dyn(called, str("bind"), nullptr, 0);
}

}  // namespace

// Starts a new shell: the new root handler replaces the old one, and the page and panels of the
// previous screen are dropped. A screen must therefore register its page handler after this call.
Pval back_reset_as(Pval called, Pval back) {
    BackState& s = back_state();
    if (!s.enabled) return null();
    s.root = or_default(back, null());
    s.page = null();
    s.panels.clear();
    store_panels();
    return bind_as(called);
}

// A null handler removes the page's own handling, and back falls through to the root unless a
// panel is open.
Pval back_page_as(Pval called, Pval handler) {
    BackState& s = back_state();
    if (!s.enabled) return null();
    s.page = or_default(handler, null());
    return bind_as(called);
}

// Registering a name again moves it to the end, which puts it in force. With menu and export
// registered in that order, registering menu once more leaves export, menu, and back_handler
// returns the menu's handler.
Pval back_panel_as(Pval called, Pval name, Pval handler) {
    BackState& s = back_state();
    if (!s.enabled) return null();
    const std::string key(bytes(strval(name)));
    for (auto it = s.panels.begin(); it != s.panels.end(); ++it)
        if (it->first == key) {
            // Erasing invalidates the iterator, so the loop has to stop here. One match is enough,
            // as this step keeps names unique.
            s.panels.erase(it);
            break;
        }
    // A null handler just removes the panel, which is how closing the export sheet gives back
    // control to what lies beneath.
    if (!is_null(handler)) s.panels.emplace_back(key, handler);
    store_panels();
    return bind_as(called);
}

// Forms for native callers, which have no called class to pass on; they bind through this class
// directly.
Pval back_reset(Pval back) { return back_reset_as(own_class(), back); }
Pval back_page(Pval handler) { return back_page_as(own_class(), handler); }
Pval back_panel(Pval name, Pval handler) { return back_panel_as(own_class(), name, handler); }

// The latest panel wins over the page and the page over the root. The result is null when none of
// them is set.
Pval back_handler() {
    BackState& s = back_state();
    if (!s.panels.empty()) return s.panels.back().second;
    if (!is_null(s.page)) return s.page;
    return s.root;
}

bool back_enabled() { return back_state().enabled; }

Pval back_bind() {
    Frame<1> f;
    f.enter_with({back_handler()});
    // Stored in a rooted field before the UI layer receives it, so the handler stays alive after a
    // later change drops it from the page, root or panels.
    back_state().bound = f[0];
    call_static("App", "onBack", {f[0]});
    return f.leave(null());
}

// Turns the handling off and gives the UI layer null directly instead of going through bind. Later
// registrations are ignored until back_enable runs again.
void back_forget() {
    BackState& s = back_state();
    s.enabled = false;
    s.root = null();
    s.page = null();
    s.panels.clear();
    store_panels();
    s.bound = null();
    call_static("App", "onBack", {null()});
}

// Nothing to set up: the state belongs to the process, not to an instance.
Pval back_construct(Pval) { return null(); }

// ---- Halvex\Client\View\Mobile\MainView ----

namespace {

// One entry of the bottom navigation. The key is compared with the current section, passed to the
// section callback and used in the widget id, as in nav-apps; the label is the visible and
// accessible text.
struct Section {
    const char* key;
    const char* icon;
    const char* label;
};
constexpr Section SECTIONS[] = {{"apps", "grid", "应用"}, {"creation", "edit", "创作"}, {"account", "user", "账户"}};

Pval nav_click(Pval on_section, Pval key) {
    call(on_section, {key});
    return null();
}

// A divider: a container of height 1 in the hairline colour.
Pval divider() {
    Pval w = widget("Container", {});
    wcall(w, "setHeight", {integer(1)});
    wcall(w, "setBackgroundColor", {str(HAIRLINE)});
    return w;
}

}  // namespace

// Returns an array read by position: 0 root, 1 page, 2 notice, 3 overlay, 4 tab bar. The places
// stay fixed and hold null for a part that was not built, so a signed-out shell without overlay
// gives root, page, notice, null, null. Changing the order means changing phone_base too.
Pval main_build(Pval signed_in, Pval section, Pval on_section, Pval with_overlay, Pval compact) {
    // 0 signed in, 1 section, 2 on section, 3 overlay flag, 4 compact, 5 root,
    // 6 widget, 7 page, 8 notice, 9 tab bar, 10 nav row, 11 item, 12 box,
    // 13 overlay, 14 layers, 15 outer, 16 result
    Frame<17> f;
    f.enter_with({signed_in, section, on_section, or_default(with_overlay, boolean(false)),
                  or_default(compact, boolean(false))});
    const bool in = truthy(f[0]), small = truthy(f[4]);
    f[5] = column(0);
    wcall(f[5], "setBackgroundColor", {str(PAGE_BG)});
    if (in && !small && !is_text(f[1], "account")) {
        f[6] = row(0);
        wcall(f[6], "setPadding", {integer(8), integer(18)});
        wcall(f[6], "setBackgroundColor", {str(SURFACE)});
        add(f[6], m_text(str("◈ Halvex"), 20));
        add(f[5], f[6]);
        add(f[5], divider());
    }
    f[7] = column(small ? 6 : 14);
    // Compact is tested first, so a compact screen gets the tight padding whether or not the user
    // is signed in.
    if (small) wcall(f[7], "setPadding", {integer(6), integer(12)});
    else if (in) wcall(f[7], "setPadding", {integer(21), integer(18)});
    else wcall(f[7], "setPadding", {integer(28), integer(24)});
    // The page takes the free height, which keeps the notice and the tab bar at the bottom.
    wcall(f[7], "setFlex", {integer(1)});
    add(f[5], f[7]);
    f[8] = m_muted(str(""), 12);
    wcall(f[8], "setId", {str("notice")});
    // Hidden until phone_flash gives it a text.
    wcall(f[8], "setVisible", {boolean(false)});
    wcall(f[8], "setPadding", {integer(11), integer(16)});
    wcall(f[8], "setBackgroundColor", {str(SOFT_ACCENT)});
    add(f[5], f[8]);
    f[9] = null();
    if (in && !small) {
        f[9] = column(0);
        wcall(f[9], "setFlex", {integer(0)});
        add(f[9], divider());
        f[10] = row(0);
        wcall(f[10], "setId", {str("mobile-bottom-nav")});
        wcall(f[10], "setBackgroundColor", {str(SURFACE)});
        wcall(f[10], "setHeight", {integer(56)});
        for (const Section& s : SECTIONS) {
            const bool active = is_text(f[1], s.key);
            const char* colour = active ? ACCENT : INACTIVE;
            f[11] = column(1);
            wcall(f[11], "setFlex", {integer(1)});
            wcall(f[11], "setAlignItems", {str("center")});
            wcall(f[11], "setJustify", {str("center")});
            wcall(f[11], "setId", {cat({"nav-", s.key})});
            wcall(f[11], "setRole", {str("button")});
            wcall(f[11], "setAccessibilityLabel", {str(s.label)});
            f[6] = widget("Icon", {str(s.icon), integer(19), str(colour)});
            f[12] = widget("Container", {f[6]});
            wcall(f[12], "setWidth", {integer(44)});
            wcall(f[12], "setHeight", {integer(25)});
            wcall(f[12], "setCornerRadius", {integer(13)});
            if (active) wcall(f[12], "setBackgroundColor", {str(SOFT_ACCENT)});
            add(f[11], f[12]);
            f[6] = m_text(str(s.label), 12, colour);
            wcall(f[6], "setHeight", {integer(20)});
            add(f[11], f[6]);
            // The key is captured per item, so one callback serves the three sections.
            wcall(f[11], "onClick", {closure(NAV_CLICK, {f[2], str(s.key)})});
            add(f[10], f[11]);
        }
        add(f[9], f[10]);
        add(f[5], f[9]);
    }
    f[16] = tavun_new_array();
    if (!truthy(f[3])) {
        for (int i : {5, 7, 8}) f[16] = tavun_array_push(f[16], f[i]);
        f[16] = tavun_array_push(f[16], null());
        f[16] = tavun_array_push(f[16], f[9]);
        return f.leave(f[16]);
    }
    f[13] = widget("Stack", {});
    wcall(f[13], "setVisible", {boolean(false)});
    f[14] = widget("Stack", {});
    wcall(f[14], "setFlex", {integer(1)});
    add(f[14], f[5]);
    // Added after the shell so that it lies on top of it; it stays hidden until something opens in
    // it.
    add(f[14], f[13]);
    f[15] = column(0);
    add(f[15], f[14]);
    // The outer column takes the root's place here, because the shell column is now one layer
    // inside the stack.
    for (int i : {15, 7, 8, 13, 9}) f[16] = tavun_array_push(f[16], f[i]);
    return f.leave(f[16]);
}

// ---- Halvex\Client\Controller\MobileController: construction and shell ----

namespace {

Pval navigate_handler(Pval key, Pval self) {
    call_method(self, "navigate", {key});
    return null();
}

// The signed-in state is captured when the shell is built, so back leads to the applications or to
// the login form according to that shell.
Pval root_back(Pval signed_in, Pval self) {
    if (truthy(signed_in)) call_method(self, "navigate", {str("apps")});
    else call_method(self, "auth", {str("login")});
    return null();
}

Pval keyboard(Pval visible, Pval self) {
    Frame<2> f;
    f.enter_with({self, or_default(visible, null())});
    // Recorded even when there is no tab bar, because phone_base reads it to decide whether the
    // next bar starts visible.
    put(f[0], P_KEYBOARD_VISIBLE, f[1]);
    if (!is_null(get(f[0], P_TAB_BAR))) wcall(get(f[0], P_TAB_BAR), "setVisible", {boolean(!truthy(f[1]))});
    return f.leave(null());
}

}  // namespace

// The parent's slots are filled first. The loop then gives this class's slots null, and the typed
// defaults follow it because the loop would overwrite them.
Pval phone_initialize(Pval self) {
    Frame<1> f;
    f.enter_with({self});
    controller_initialize(f[0]);
    for (uint32_t s = CONTROLLER_SLOTS; s < PHONE_SLOTS; s++) put(f[0], s, null());
    for (uint32_t s : {P_KEYBOARD_VISIBLE, P_MARKET_TITLE_REQUESTED, P_RELEASE_READ_FAILED, P_EXPORT_SHEET_OPEN,
                       P_SHOWING_RESULTS})
        put(f[0], s, boolean(false));
    put(f[0], P_DELIVERY_CARD_KEY, str(""));
    put(f[0], P_MARKET_TITLE, str("市场上架"));
    put(f[0], P_EDITOR_HEIGHT, integer(0));
    put(f[0], P_LIBRARY_TAB, str("mine"));
    put(f[0], P_LIBRARY_QUERIES, tavun_new_array());
    return f.leave(null());
}

Pval phone_construct(Pval self, Pval config) {
    // 0 self, 1 config, 2 platform
    Frame<3> f;
    f.enter_with({self, config});
    // Comes before the parent's construction: back registrations are ignored until this has run,
    // so a shell built during construction would be left without a handler.
    if (is_text(halvex::app::prop(f[1], "platform"), "android")) back_enable();
    controller_construct(f[0], f[1]);
    f[2] = call_static("Device", "platform", {});
    // On other platforms no listener is requested and the keyboard flag keeps its initial false.
    // The call name is built from the platform, for example android.keyboard.listen.
    if (is_text(f[2], "android") || is_text(f[2], "ios"))
        call_static("Device", "native",
                    {cat({bytes(f[2]), ".keyboard.listen"}), tavun_new_array(), closure(KEYBOARD, {f[0]})});
    return f.leave(null());
}

Pval phone_run(Pval self) { return controller_run(self); }

// Replaces the whole shell. What belongs to the old screen is closed or saved first, while its
// widgets are still reachable through the properties; then back handling and revision are renewed,
// and the new parts are stored and shown.
Pval phone_base(Pval self, Pval signed_in, Pval overlay, Pval compact) {
    // 0 self, 1 signed in, 2 overlay, 3 compact, 4 scratch, 5 parts, 6 queries
    Frame<7> f;
    f.enter_with({self, or_default(signed_in, boolean(true)), or_default(overlay, boolean(false)),
                  or_default(compact, boolean(false))});
    // Has to precede the new overlay's assignment below, since it hides and clears the overlay the
    // property points to now.
    call_method(f[0], "closeExportSheet");
    // A reference camera never runs under another screen.
    stop_reference_camera(f[0]);
    f[4] = get(f[0], P_LIBRARY_SEARCH);
    if (!is_null(f[4])) {
        f[6] = tavun_share(get(f[0], P_LIBRARY_QUERIES));
        if (!is_arr(f[6])) f[6] = tavun_new_array();
        // Keeps the typed search per tab before the widget is let go: the text "shop" on the tab
        // "mine" is stored as queries["mine"] = "shop".
        f[6] = tavun_array_set(f[6], strval(get(f[0], P_LIBRARY_TAB)), strval(wcall(f[4], "getText", {})));
        put(f[0], P_LIBRARY_QUERIES, f[6]);
        put(f[0], P_LIBRARY_SEARCH, null());
    }
    // Comes after the save above, so a signed-out shell discards that text too and the next user
    // starts with empty searches.
    if (!truthy(f[1])) put(f[0], P_LIBRARY_QUERIES, tavun_new_array());
    f[4] = get(f[0], P_APP_LIBRARY);
    if (!is_null(f[4])) {
        call_method(f[4], "closeMenu");
        put(f[0], P_APP_LIBRARY, null());
    }
    call_static(MOBILE_BACK, "reset", {closure(ROOT_BACK, {boolean(truthy(f[1])), f[0]})});
    // Marks replies to requests of the previous screen as stale; callbacks such as the market
    // listing compare the revision they captured with this one.
    put(f[0], C_REVISION, integer(intval(get(f[0], C_REVISION)) + 1));
    f[5] = main_build(f[1], get(f[0], C_SECTION), closure(NAVIGATE, {f[0]}), f[2], f[3]);
    put(f[0], P_MENU_OVERLAY, tavun_array_get_quiet(f[5], integer(3)));
    put(f[0], P_TAB_BAR, tavun_array_get_quiet(f[5], integer(4)));
    // A shell rebuilt while the keyboard is up must start with its bar hidden, as the listener
    // reports changes and not the current state.
    if (!is_null(get(f[0], P_TAB_BAR)))
        wcall(get(f[0], P_TAB_BAR), "setVisible", {boolean(!truthy(get(f[0], P_KEYBOARD_VISIBLE)))});
    put(f[0], C_ROOT, tavun_array_get_quiet(f[5], integer(0)));
    put(f[0], C_PAGE, tavun_array_get_quiet(f[5], integer(1)));
    put(f[0], C_NOTICE, tavun_array_get_quiet(f[5], integer(2)));
    wcall(get(f[0], C_WINDOW), "setContent", {get(f[0], C_ROOT)});
    f[4] = get(f[0], C_API);
    // The API object gets the new root as well, so it must be set again on each rebuild. The 10 is
    // the length of the property name.
    tavun_object_set_named(f[4], "mobileRoot", 10, get(f[0], C_ROOT));
    return f.leave(null());
}

// An empty or null message hides the notice. Without ok the text takes the failure colour, so a
// success has to be passed explicitly.
Pval phone_flash(Pval self, Pval message, Pval ok) {
    Frame<3> f;
    f.enter_with({self, strval(or_default(message, str(""))), or_default(ok, boolean(false))});
    Pval notice = get(f[0], C_NOTICE);
    if (is_null(notice)) return f.leave(null());
    wcall(notice, "setVisible", {boolean(!identical(f[1], str("")))});
    wcall(get(f[0], C_NOTICE), "setText", {f[1]});
    wcall(get(f[0], C_NOTICE), "setColor", {str(truthy(f[2]) ? PHONE_SUCCESS : PHONE_FAILURE)});
    return f.leave(null());
}


Pval phone_heading(Pval self, Pval title, Pval subtitle) {
    Frame<3> f;
    f.enter_with({self, title, or_default(subtitle, str(""))});
    add(get(f[0], C_PAGE), m_text(strval(f[1]), 24));
    if (!identical(f[2], str(""))) add(get(f[0], C_PAGE), m_muted(strval(f[2])));
    return f.leave(null());
}

// Called on each shell rebuild and each switch of the results, often with no sheet open. The flag
// test makes that harmless: the overlay also serves other menus, and without the test this would
// clear them.
Pval phone_close_export_sheet(Pval self) {
    Frame<2> f;
    f.enter_with({self});
    if (!truthy(get(f[0], P_EXPORT_SHEET_OPEN))) return f.leave(null());
    put(f[0], P_EXPORT_SHEET_OPEN, boolean(false));
    f[1] = get(f[0], P_MENU_OVERLAY);
    if (!is_null(f[1])) {
        wcall(f[1], "setVisible", {boolean(false)});
        wcall(f[1], "clear", {});
    }
    // Removes the back panel registered when the sheet opened, so the next back action reaches the
    // page or root again.
    call_static(MOBILE_BACK, "panel", {str("export"), null()});
    return f.leave(null());
}

Pval phone_mobile_topup(Pval self) {
    call_method(self, "paymentForm");
    return null();
}

namespace detail {

// Must have run before closures with these names are called; the counts include the captured
// values.
void register_shell_callbacks() {
    using tavun::compiled::register_function;
    register_function(NAV_CLICK, nav_click, 2);
    register_function(NAVIGATE, navigate_handler, 2);
    register_function(ROOT_BACK, root_back, 2);
    register_function(KEYBOARD, keyboard, 2);
}

}  // namespace detail

}  // namespace halvex::phone
