// The X11 hot-key backend of global shortcuts (see hotkeys.h).
#include "device/hotkeys.h"

#include <dlfcn.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavun::device::hotkeys {

namespace {

using Conn = void;  // xcb_connection_t
struct Cookie {
    unsigned int sequence;
};
struct ScreenIter {  // xcb_screen_iterator_t
    const void* data;
    int rem;
    int index;
};

// The libxcb entry points used here, with their C prototypes.
struct Lib {
    Conn* (*connect)(const char*, int*);
    int (*connection_has_error)(Conn*);
    void (*disconnect)(Conn*);
    const void* (*get_setup)(Conn*);
    ScreenIter (*setup_roots_iterator)(const void*);
    void (*screen_next)(ScreenIter*);
    Cookie (*get_keyboard_mapping)(Conn*, uint8_t, uint8_t);
    void* (*get_keyboard_mapping_reply)(Conn*, Cookie, void**);
    Cookie (*grab_key_checked)(Conn*, uint8_t, uint32_t, uint16_t, uint8_t, uint8_t, uint8_t);
    Cookie (*ungrab_key)(Conn*, uint8_t, uint32_t, uint16_t);
    void* (*request_check)(Conn*, Cookie);
    int (*flush)(Conn*);
    void* (*poll_for_event)(Conn*);
    int (*get_file_descriptor)(Conn*);
};

template <class F>
bool bind(void* h, const char* name, F& slot) {
    void* p = ::dlsym(h, name);
    slot = reinterpret_cast<F>(p);
    return p != nullptr;
}

const Lib* lib() {
    static const Lib* l = []() -> const Lib* {
        void* h = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        Lib* t = new Lib{};
        bool ok = bind(h, "xcb_connect", t->connect) && bind(h, "xcb_connection_has_error", t->connection_has_error) &&
                  bind(h, "xcb_disconnect", t->disconnect) && bind(h, "xcb_get_setup", t->get_setup) &&
                  bind(h, "xcb_setup_roots_iterator", t->setup_roots_iterator) &&
                  bind(h, "xcb_screen_next", t->screen_next) &&
                  bind(h, "xcb_get_keyboard_mapping", t->get_keyboard_mapping) &&
                  bind(h, "xcb_get_keyboard_mapping_reply", t->get_keyboard_mapping_reply) &&
                  bind(h, "xcb_grab_key_checked", t->grab_key_checked) && bind(h, "xcb_ungrab_key", t->ungrab_key) &&
                  bind(h, "xcb_request_check", t->request_check) && bind(h, "xcb_flush", t->flush) &&
                  bind(h, "xcb_poll_for_event", t->poll_for_event) &&
                  bind(h, "xcb_get_file_descriptor", t->get_file_descriptor);
        if (!ok) {
            delete t;
            return nullptr;
        }
        return t;  // lives for the rest of the process, as the library does
    }();
    return l;
}

// Offsets of the wire records read here.
constexpr size_t SETUP_MIN_KEYCODE = 34, SETUP_MAX_KEYCODE = 35;  // xcb_setup_t
constexpr size_t MAPPING_PER_KEYCODE = 1, MAPPING_LENGTH = 4, MAPPING_KEYSYMS = 32;  // keyboard mapping reply
constexpr size_t KEY_DETAIL = 1, KEY_STATE = 28;                                      // key press event
constexpr uint8_t KEY_PRESS = 2;
constexpr uint8_t GRAB_MODE_ASYNC = 1;

// X modifier masks.
constexpr uint16_t SHIFT = 1, LOCK = 2, CONTROL = 4, MOD1 = 8, MOD2 = 16, MOD4 = 64;
// Caps Lock and Num Lock (Mod2 on the usual keyboard maps) do not change
// which shortcut a press is: each combination is grabbed with all four.
constexpr uint16_t IGNORED[] = {0, LOCK, MOD2, LOCK | MOD2};

template <class T>
T field(const void* p, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char*>(p) + offset, sizeof v);
    return v;
}

using Combo = std::pair<uint8_t, uint16_t>;  // key code, modifier mask

struct State {
    std::mutex mu;  // guards everything below
    Conn* conn = nullptr;
    uint32_t root = 0;
    uint8_t min_keycode = 0;
    uint8_t per_keycode = 0;
    std::vector<uint32_t> keysyms;  // per_keycode symbols per key code from min_keycode
    std::map<Combo, std::vector<int32_t>> holders;
    std::map<int32_t, Combo> by_id;
    bool reading = false;  // the reader thread runs
};

State& state() {
    static State* s = new State;  // read by the detached reader; never destroyed
    return *s;
}

void disconnect(State& s) {
    if (s.conn) lib()->disconnect(s.conn);
    s.conn = nullptr;
    s.holders.clear();
    s.by_id.clear();
    s.keysyms.clear();
}

// Opens the connection and reads the keyboard map; under the lock.
bool open(State& s) {
    if (s.conn) return true;
    const Lib* x = lib();
    const char* display = std::getenv("DISPLAY");
    if (!x || !display || !*display) return false;
    int screen = 0;
    Conn* c = x->connect(nullptr, &screen);
    if (!c) return false;
    if (x->connection_has_error(c)) {
        x->disconnect(c);
        return false;
    }
    const void* setup = x->get_setup(c);
    ScreenIter it = x->setup_roots_iterator(setup);
    for (int k = 0; k < screen && it.rem > 0; ++k) x->screen_next(&it);
    if (!it.data) {
        x->disconnect(c);
        return false;
    }
    s.root = field<uint32_t>(it.data, 0);
    s.min_keycode = field<uint8_t>(setup, SETUP_MIN_KEYCODE);
    const uint8_t max_keycode = field<uint8_t>(setup, SETUP_MAX_KEYCODE);
    void* reply = x->get_keyboard_mapping_reply(
        c, x->get_keyboard_mapping(c, s.min_keycode, static_cast<uint8_t>(max_keycode - s.min_keycode + 1)), nullptr);
    if (!reply) {
        x->disconnect(c);
        return false;
    }
    s.per_keycode = field<uint8_t>(reply, MAPPING_PER_KEYCODE);
    const uint32_t words = field<uint32_t>(reply, MAPPING_LENGTH);
    s.keysyms.resize(words);
    std::memcpy(s.keysyms.data(), static_cast<const char*>(reply) + MAPPING_KEYSYMS, words * sizeof(uint32_t));
    std::free(reply);
    s.conn = c;
    return true;
}

// The first key code whose unshifted or shifted symbol is `sym`; 0 if none.
uint8_t keycode_of(const State& s, uint32_t sym) {
    if (s.per_keycode == 0) return 0;
    for (size_t k = 0; k * s.per_keycode < s.keysyms.size(); ++k)
        for (size_t col = 0; col < std::min<size_t>(2, s.per_keycode); ++col)
            if (s.keysyms[k * s.per_keycode + col] == sym) return static_cast<uint8_t>(s.min_keycode + k);
    return 0;
}

uint16_t mask_of(uint32_t modifiers) {
    uint16_t m = 0;
    if (modifiers & 1) m |= MOD1;
    if (modifiers & 2) m |= CONTROL;
    if (modifiers & 4) m |= SHIFT;
    if (modifiers & 8) m |= MOD4;
    return m;
}

void read_presses() {
    State& s = state();
    const Lib* x = lib();
    for (;;) {
        Conn* c = nullptr;
        {
            std::lock_guard lock(s.mu);
            if (!s.conn || s.holders.empty() || x->connection_has_error(s.conn)) {
                // Nothing held any more, or the server went away: the
                // registrations stay, their presses just stop coming.
                disconnect(s);
                s.reading = false;
                return;
            }
            c = s.conn;
        }
        // The connection stays open while this thread runs: only this
        // thread closes it.
        pollfd p{x->get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, 100);
        while (void* ev = x->poll_for_event(c)) {
            std::vector<int32_t> ids;
            if ((field<uint8_t>(ev, 0) & 0x7f) == KEY_PRESS) {
                const Combo combo{field<uint8_t>(ev, KEY_DETAIL),
                                  static_cast<uint16_t>(field<uint16_t>(ev, KEY_STATE) & 0xff & ~(LOCK | MOD2))};
                std::lock_guard lock(s.mu);
                if (auto it = s.holders.find(combo); it != s.holders.end()) ids = it->second;
            }
            std::free(ev);
            for (int32_t id : ids) global_shortcut::dispatch(id);
        }
    }
}

}  // namespace

uint32_t keysym_of(uint32_t key) {
    if (key >= 'A' && key <= 'Z') return key + 32;  // the lower-case letter's symbol
    if ((key >= '0' && key <= '9') || key == ' ') return key;
    if (key >= 112 && key <= 123) return 0xffbe + (key - 112);  // F1 to F12
    switch (key) {
    case 8: return 0xff08;   // BackSpace
    case 9: return 0xff09;   // Tab
    case 13: return 0xff0d;  // Return
    case 27: return 0xff1b;  // Escape
    case 33: return 0xff55;  // Prior
    case 34: return 0xff56;  // Next
    case 35: return 0xff57;  // End
    case 36: return 0xff50;  // Home
    case 37: return 0xff51;  // Left
    case 38: return 0xff52;  // Up
    case 39: return 0xff53;  // Right
    case 40: return 0xff54;  // Down
    case 45: return 0xff63;  // Insert
    case 46: return 0xffff;  // Delete
    default: return 0;
    }
}

bool available() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.conn) return true;
    if (!open(s)) return false;
    if (s.holders.empty() && !s.reading) disconnect(s);  // opened only to ask
    return true;
}

std::optional<std::string> grab(int32_t id, const global_shortcut::ParsedShortcut& shortcut) {
    State& s = state();
    const Lib* x = lib();
    std::lock_guard lock(s.mu);
    if (!open(s)) return std::string("GlobalShortcut is not available on this platform yet");
    const uint8_t code = keycode_of(s, keysym_of(shortcut.key));
    auto drop_if_idle = [&] {
        if (s.holders.empty() && !s.reading) disconnect(s);
    };
    if (code == 0) {
        drop_if_idle();
        return std::string("GlobalShortcut: the key is not on this keyboard");
    }
    const Combo combo{code, mask_of(shortcut.modifiers)};
    auto held = s.holders.find(combo);
    if (held == s.holders.end()) {
        size_t done = 0;
        for (uint16_t extra : IGNORED) {
            void* err = x->request_check(
                s.conn, x->grab_key_checked(s.conn, 1, s.root, static_cast<uint16_t>(combo.second | extra), code,
                                            GRAB_MODE_ASYNC, GRAB_MODE_ASYNC));
            if (err) {
                std::free(err);
                for (size_t k = 0; k < done; ++k)
                    x->ungrab_key(s.conn, code, s.root, static_cast<uint16_t>(combo.second | IGNORED[k]));
                x->flush(s.conn);
                drop_if_idle();
                return std::string("GlobalShortcut: the combination is taken by another application");
            }
            ++done;
        }
        held = s.holders.emplace(combo, std::vector<int32_t>{}).first;
    }
    held->second.push_back(id);
    s.by_id[id] = combo;
    if (!s.reading) {
        try {
            std::thread(read_presses).detach();
            s.reading = true;
        } catch (const std::system_error&) {
            held->second.pop_back();
            s.by_id.erase(id);
            if (held->second.empty()) {
                for (uint16_t extra : IGNORED)
                    x->ungrab_key(s.conn, code, s.root, static_cast<uint16_t>(combo.second | extra));
                s.holders.erase(held);
            }
            drop_if_idle();
            return std::string("GlobalShortcut: cannot start the key reader");
        }
    }
    return std::nullopt;
}

void release(int32_t id) {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.by_id.find(id);
    if (it == s.by_id.end() || !s.conn) return;
    const Combo combo = it->second;
    s.by_id.erase(it);
    auto held = s.holders.find(combo);
    if (held == s.holders.end()) return;
    std::erase(held->second, id);
    if (!held->second.empty()) return;
    for (uint16_t extra : IGNORED)
        lib()->ungrab_key(s.conn, combo.first, s.root, static_cast<uint16_t>(combo.second | extra));
    lib()->flush(s.conn);
    s.holders.erase(held);
}

}  // namespace tavun::device::hotkeys
