// The input methods of the X11 presenter (see presenter.h): libxkbcommon's
// compose machine for dead keys and the Multi key, and Xlib's XIM client
// for the input-method server XMODIFIERS names.
//
// When XMODIFIERS names an input-method server, each window has an input
// context on it. Every event but a key press passes XFilterEvent first
// (the protocol's own messages, the key releases the server watches). A
// key press goes to the toolkit's key entry first, unless a composition is
// under way, and is then handed to the server where the view sends keys to
// the input method (interpret_key), along with any key held with Control,
// which may be the server's own switch; the server takes the keys it
// composes with and hands the others back as the same press, which then
// types without reaching the key entry a second time. Its
// compositions arrive through the preedit callbacks and become the
// view's marked text; committed text arrives as a key press without a
// key code, read with Xutf8LookupString, and is inserted. Before a key
// goes to the server the caret is given as the spot location, where the
// server puts its candidate window. Keys it does not take, and every key
// when no server is there, go the keyboard's own way (key symbols and
// libxkbcommon's compose machine). A server that starts later, or again
// after it went away, is picked up through Xlib's instantiate callback.
#include "ui/window_system/x11/presenter.h"

#include <cctype>
#include <clocale>
#include <langinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ui/cocoa/cocoa.h"
#include "value/utf8.h"

namespace tavun::ui::ws::x11 {

namespace {

// The input-method server XMODIFIERS names ("@im=NAME"); empty when it
// names none, or Xlib's own local one (its Compose machine, which
// libxkbcommon's stands for here).
std::string im_server_name() {
    const char* mods = std::getenv("XMODIFIERS");
    if (!mods) return {};
    std::string_view m(mods);
    const size_t at = m.find("@im=");
    if (at == std::string_view::npos) return {};
    std::string_view name = m.substr(at + 4);
    name = name.substr(0, name.find('@'));
    if (name == "none" || name == "local") return {};
    return std::string(name);
}

// Runs `f` with LC_CTYPE set to a UTF-8 locale, which Xlib's input method
// takes at its opening as the encoding of what it hands over (compositions
// and committed text); the runtime itself stays in the C locale, which
// Xlib cannot carry CJK text in. The environment's locale is used when it
// is a UTF-8 one, else C.UTF-8; the process's locale is put back at once.
template <class F>
auto with_utf8_ctype(F f) {
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = now ? now : "C";
    const char* codeset = ::nl_langinfo(CODESET);
    bool switched = false;
    if (!(codeset && (std::strcmp(codeset, "UTF-8") == 0))) {
        std::vector<std::string> candidates;
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = std::getenv(name);
            if (v && *v) {
                std::string lower(v);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos)
                    candidates.emplace_back(v);
                break;
            }
        }
        candidates.emplace_back("C.UTF-8");
        for (const std::string& c : candidates)
            if (std::setlocale(LC_CTYPE, c.c_str())) {
                switched = true;
                break;
            }
    }
    auto result = f();
    if (switched) std::setlocale(LC_CTYPE, saved.c_str());
    return result;
}

// The locale whose Compose table applies: the environment's, or en_US.UTF-8
// (the common one) for C and POSIX.
std::string compose_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            if (std::strcmp(v, "C") == 0 || std::strcmp(v, "POSIX") == 0 || std::strncmp(v, "C.", 2) == 0) break;
            return v;
        }
    }
    return "en_US.UTF-8";
}

// What a composition shows while it waits: the dead key's spacing mark.
std::string composing_text(unsigned long sym) {
    static constexpr std::pair<unsigned long, const char*> MARKS[] = {
        {0xfe50, "`"},        {0xfe51, "\u00b4"}, {0xfe52, "^"},        {0xfe53, "~"},        {0xfe54, "\u00af"},
        {0xfe55, "\u02d8"},  {0xfe56, "\u02d9"}, {0xfe57, "\u00a8"},  {0xfe58, "\u02da"},  {0xfe59, "\u02dd"},
        {0xfe5a, "\u02c7"},  {0xfe5b, "\u00b8"}, {0xfe5c, "\u02db"},
    };
    for (const auto& [s, text] : MARKS)
        if (s == sym) return text;
    return "\u00b7";  // the Multi key, and a sequence past its first key
}

}  // namespace

void X11WindowSystem::interpret_key(Handle view, const KeyEvent& e) {
    if (XEventBuf* raw = std::exchange(key_event_, nullptr))
        if (Win* rec = find(view); rec && rec->ic && hand_to_server(*rec, *raw)) return;  // the server's
    if (compose_state() && last_sym_ && last_sym_ <= 0xffffffff &&
        compose_->feed(compose_state_, static_cast<uint32_t>(last_sym_)) == COMPOSE_ACCEPTED) {
        switch (compose_->status(compose_state_)) {
        case COMPOSE_COMPOSING:
            composing_ += composing_text(last_sym_);
            cocoa::view_set_marked_text(view, composing_);
            return;
        case COMPOSE_COMPOSED: {
            char buf[64] = {};
            const int n = compose_->utf8(compose_state_, buf, sizeof buf);
            compose_->reset(compose_state_);
            composing_.clear();
            cocoa::view_unmark_text(view);
            if (n > 0 && static_cast<size_t>(n) < sizeof buf) cocoa::view_insert_text(view, std::string(buf, static_cast<size_t>(n)));
            return;
        }
        case COMPOSE_CANCELLED:
            // A sequence the table does not know types nothing.
            compose_->reset(compose_state_);
            composing_.clear();
            cocoa::view_unmark_text(view);
            return;
        case COMPOSE_NOTHING:  // an ordinary key
        default: break;
        }
    }
    if (e.chars.empty()) return;
    unsigned char c0 = static_cast<unsigned char>(e.chars[0]);
    if (c0 < 0x20 || c0 == 0x7f)
        cocoa::view_do_command(view, c0 == '\r' ? "insertNewline:" : "noop:");
    else
        cocoa::view_insert_text(view, e.chars);
}

void* X11WindowSystem::compose_state() {
    if (compose_tried_) return compose_state_;
    compose_tried_ = true;
    compose_ = compose_lib();
    if (!compose_) return nullptr;
    compose_context_ = compose_->context_new(0);
    if (compose_context_) compose_table_ = compose_->table_new_from_locale(compose_context_, compose_locale().c_str(), 0);
    if (compose_context_ && !compose_table_)
        compose_table_ = compose_->table_new_from_locale(compose_context_, "en_US.UTF-8", 0);
    compose_state_ = compose_table_ ? compose_->state_new(compose_table_, 0) : nullptr;
    return compose_state_;
}

void X11WindowSystem::open_input_method() {
    const XimLib* lib = load_xim();
    if (!lib || im_server_name().empty()) return;
    xim_ = lib;
    if (!connect_im()) watch_for_im();
}

bool X11WindowSystem::connect_im() {
    Xim* im = with_utf8_ctype([&]() -> Xim* {
        if (!xim_->SupportsLocale()) return nullptr;
        xim_->SetLocaleModifiers("");  // from XMODIFIERS
        return xim_->OpenIM(d_, nullptr, nullptr, nullptr);
    });
    if (!im) return false;
    unsigned long style = 0;
    void* styles = nullptr;
    if (xim_->GetIMValues(im, "queryInputStyle", &styles, static_cast<char*>(nullptr)) == nullptr && styles) {
        // Xlib's XIMStyles: a count, then a pointer to the styles.
        unsigned short count = 0;
        const unsigned long* list = nullptr;
        std::memcpy(&count, styles, sizeof count);
        std::memcpy(&list, static_cast<const char*>(styles) + 8, sizeof list);
        // The composition drawn by the view, else by the server in a
        // window of its own, else none.
        static constexpr unsigned long PREFERRED[] = {
            XIMPreeditCallbacks | XIMStatusNothing, XIMPreeditCallbacks | XIMStatusNone,
            XIMPreeditNothing | XIMStatusNothing,   XIMPreeditNothing | XIMStatusNone,
            XIMPreeditNone | XIMStatusNone,
        };
        for (unsigned long want : PREFERRED) {
            for (unsigned short k = 0; k < count && list && !style; ++k)
                if (list[k] == want) style = want;
            if (style) break;
        }
        x_->Free(styles);
    }
    if (!style) {
        xim_->CloseIM(im);
        return false;
    }
    im_ = im;
    im_style_ = style;
    im_destroy_ = XimCallback{reinterpret_cast<char*>(this), reinterpret_cast<void*>(&im_destroyed)};
    xim_->SetIMValues(im_, "destroyCallback", &im_destroy_, static_cast<char*>(nullptr));
    for (auto& [h, rec] : windows_) create_ic(h, rec);
    return true;
}

void X11WindowSystem::watch_for_im() {
    if (watching_im_ || !xim_) return;
    watching_im_ = with_utf8_ctype([&] {
        xim_->SetLocaleModifiers("");
        return xim_->RegisterIMInstantiateCallback(d_, nullptr, nullptr, nullptr, &im_instantiated,
                                                   reinterpret_cast<char*>(this)) != 0;
    });
}

void X11WindowSystem::unwatch_im() {
    if (!watching_im_) return;
    watching_im_ = false;
    // Xlib finds the registration by the locale and modifiers it was made under.
    with_utf8_ctype([&] {
        xim_->SetLocaleModifiers("");
        return xim_->UnregisterIMInstantiateCallback(d_, nullptr, nullptr, nullptr, &im_instantiated,
                                                     reinterpret_cast<char*>(this));
    });
}

void X11WindowSystem::im_instantiated(XDisplay*, char* self, char*) {
    auto* me = reinterpret_cast<X11WindowSystem*>(self);
    if (!me->im_ && me->connect_im()) me->unwatch_im();
}

void X11WindowSystem::im_destroyed(Xim*, char* self, char*) {
    auto* me = reinterpret_cast<X11WindowSystem*>(self);
    me->im_ = nullptr;
    for (auto& [h, rec] : me->windows_) {
        rec.ic = nullptr;
        rec.ic_focused = false;
        if (rec.im_client && !rec.im_client->preedit.empty()) cocoa::view_unmark_text(h);
        rec.im_client.reset();
    }
    me->im_lost_ = true;  // watched again from the loop, outside Xlib's call
}

void X11WindowSystem::create_ic(Handle h, Win& rec) {
    if (!im_ || rec.ic) return;
    auto client = std::make_unique<ImClient>();
    client->self = this;
    client->window = h;
    char* data = reinterpret_cast<char*>(client.get());
    client->start = XimCallback{data, reinterpret_cast<void*>(static_cast<XimStartProc>(&preedit_start))};
    client->done = XimCallback{data, reinterpret_cast<void*>(static_cast<XimProc>(&preedit_done))};
    client->draw = XimCallback{data, reinterpret_cast<void*>(static_cast<XimProc>(&preedit_draw))};
    client->caret = XimCallback{data, reinterpret_cast<void*>(static_cast<XimProc>(&preedit_caret))};
    Xic* ic = nullptr;
    char* const end = nullptr;
    if (im_style_ & XIMPreeditCallbacks) {
        // With the spot location, so that the server's candidate window
        // comes at the caret; without it where Xlib refuses one.
        for (bool spot : {true, false}) {
            void* preedit =
                spot ? xim_->VaCreateNestedList(0, "preeditStartCallback", &client->start, "preeditDoneCallback",
                                                &client->done, "preeditDrawCallback", &client->draw,
                                                "preeditCaretCallback", &client->caret, "spotLocation",
                                                &client->spot, end)
                     : xim_->VaCreateNestedList(0, "preeditStartCallback", &client->start, "preeditDoneCallback",
                                                &client->done, "preeditDrawCallback", &client->draw,
                                                "preeditCaretCallback", &client->caret, end);
            if (!preedit) continue;
            ic = xim_->CreateIC(im_, "inputStyle", im_style_, "clientWindow", static_cast<Xid>(h), "focusWindow",
                                static_cast<Xid>(h), "preeditAttributes", preedit, end);
            x_->Free(preedit);
            if (ic) {
                client->spot_known = spot;
                break;
            }
        }
    } else {
        ic = xim_->CreateIC(im_, "inputStyle", im_style_, "clientWindow", static_cast<Xid>(h), "focusWindow",
                            static_cast<Xid>(h), end);
    }
    if (!ic) return;  // this window types without the server
    rec.ic = ic;
    rec.im_client = std::move(client);
    // The events the server wants to see too (key releases, as a rule).
    unsigned long wanted = 0;
    xim_->GetICValues(ic, "filterEvents", &wanted, end);
    x_->SelectInput(d_, h, WINDOW_EVENTS | static_cast<long>(wanted));
}

void X11WindowSystem::drop_ic(Win& rec) {
    if (rec.ic && im_) xim_->DestroyIC(rec.ic);
    rec.ic = nullptr;
    rec.ic_focused = false;
    rec.im_client.reset();
}

bool X11WindowSystem::filter(XEventBuf& e) {
    if (!xim_ || (!im_ && !watching_im_)) return false;
    if (e.type() == KeyPress && e.at<unsigned>(OFF_DETAIL) != 0)
        if (Win* rec = find(e.at<Xid>(OFF_WINDOW)); rec && rec->ic) return false;  // the key path's
    return xim_->FilterEvent(&e, 0) != 0;
}

bool X11WindowSystem::hand_to_server(Win& rec, XEventBuf& e) {
    // A key reaches this window: it has the keyboard.
    if (!rec.ic_focused) {
        xim_->SetICFocus(rec.ic);
        rec.ic_focused = true;
    }
    place_candidates(e.at<Xid>(OFF_WINDOW), rec);
    if (xim_->FilterEvent(&e, 0) == 0) return false;
    handed_ = HandedKey{e.at<Xid>(OFF_WINDOW), e.at<unsigned>(OFF_DETAIL), e.at<unsigned>(OFF_STATE),
                        e.at<unsigned long>(OFF_TIME), false};
    return true;
}

void X11WindowSystem::place_candidates(Handle w, Win& rec) {
    ImClient* c = rec.im_client.get();
    if (!c || !c->spot_known) return;
    const cocoa::Caret caret = cocoa::view_caret(w);
    auto clamp = [](double v) {
        return static_cast<short>(std::clamp(std::lround(v), -32768L, 32767L));
    };
    const XPoint p{clamp(caret.x * scale_), clamp((caret.y + caret.height) * scale_)};
    if (p.x == c->spot.x && p.y == c->spot.y) return;
    c->spot = p;
    char* const end = nullptr;
    if (void* list = xim_->VaCreateNestedList(0, "spotLocation", &c->spot, end)) {
        xim_->SetICValues(rec.ic, "preeditAttributes", list, end);
        x_->Free(list);
    }
}

std::string X11WindowSystem::lookup_text(Xic* ic, XEventBuf& e, Xid& sym) {
    char small[64];
    int status = 0;
    int n = xim_->Utf8LookupString(ic, &e, small, sizeof small, &sym, &status);
    std::string out;
    if (status == XBufferOverflow && n > 0) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        n = xim_->Utf8LookupString(ic, &e, big.data(), n, &sym, &status);
        if ((status == XLookupChars || status == XLookupBoth) && n > 0) out.assign(big.data(), static_cast<size_t>(n));
    } else if ((status == XLookupChars || status == XLookupBoth) && n > 0) {
        out.assign(small, static_cast<size_t>(n));
    }
    if (status != XLookupKeySym && status != XLookupBoth) sym = 0;
    return out;
}

int X11WindowSystem::preedit_start(Xic*, char* data, char*) {
    reinterpret_cast<ImClient*>(data)->preedit.clear();
    return -1;  // no length limit
}

void X11WindowSystem::preedit_done(Xic*, char* data, char*) {
    auto* c = reinterpret_cast<ImClient*>(data);
    if (c->preedit.empty()) return;
    c->preedit.clear();
    cocoa::view_unmark_text(c->window);
}

void X11WindowSystem::preedit_draw(Xic*, char* data, char* call) {
    auto* c = reinterpret_cast<ImClient*>(data);
    if (!call) return;
    int first = 0, length = 0;
    const char* text = nullptr;
    std::memcpy(&first, call + DRAW_CHG_FIRST, sizeof first);
    std::memcpy(&length, call + DRAW_CHG_LENGTH, sizeof length);
    std::memcpy(&text, call + DRAW_TEXT, sizeof text);
    std::vector<uint32_t> inserted;
    if (text) {
        unsigned short count = 0;
        int wide = 0;
        const void* str = nullptr;
        std::memcpy(&count, text + TEXT_LENGTH, sizeof count);
        std::memcpy(&wide, text + TEXT_IS_WCHAR, sizeof wide);
        std::memcpy(&str, text + TEXT_STRING, sizeof str);
        if (!str) return;  // the feedback only
        if (wide) {
            const wchar_t* w = static_cast<const wchar_t*>(str);
            for (unsigned short k = 0; k < count; ++k) inserted.push_back(static_cast<uint32_t>(w[k]));
        } else {
            // The locale's multibyte text, which is UTF-8 here.
            value::utf8::decode(std::string(static_cast<const char*>(str)), inserted);
            if (inserted.size() > count) inserted.resize(count);
        }
    }
    const std::string marked = apply_preedit_change(c->preedit, first, length, inserted);
    if (c->preedit.empty())
        cocoa::view_unmark_text(c->window);
    else
        cocoa::view_set_marked_text(c->window, marked);
}

}  // namespace tavun::ui::ws::x11

namespace tavun::ui::ws {

std::string apply_preedit_change(std::vector<uint32_t>& p, int first, int length, const std::vector<uint32_t>& text) {
    const size_t at = std::min(p.size(), static_cast<size_t>(std::max(0, first)));
    const size_t gone = std::min(p.size() - at, static_cast<size_t>(std::max(0, length)));
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + gone));
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), text.begin(), text.end());
    std::string out;
    for (uint32_t cp : p)
        if (cp && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) value::utf8::append(out, cp);
    return out;
}

}  // namespace tavun::ui::ws
