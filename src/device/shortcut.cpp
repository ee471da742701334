// Global shortcuts: the registry, the parser and the press delivery.
#include "device/shortcut.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "device/events.h"
#include "device/hotkeys.h"
#include "device/release.h"
#include "device/virtual.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::device::global_shortcut {

namespace {

struct Entry {
    std::string text;
    Callback callback;
    int32_t id;
    ParsedShortcut parsed;
};

// Guards g_entries alone. Hotkey grabs and releases, callback calls and cancels are made after it
// is let go, since std::mutex is not recursive and a callback may come back into the registry.
std::mutex g_mu;
std::vector<Entry> g_entries;
// fetch_add hands out the old value, so the first id is 1. A registration whose grab fails still
// uses its id up, which leaves a gap.
std::atomic<int32_t> g_next{1};

// A row names either a modifier or a key and holds 0 in the other column; the parser takes a key
// of 0 as "leave the key as it is".
struct KeyRow {
    const char* name;
    uint32_t modifier;
    uint32_t key;
};
// Names are in lower case because the parser lowers each part before it compares. Single letters,
// digits and f1 to f12 are computed there instead of listed.
constexpr KeyRow KEYS[] = {
    {"alt", 1, 0},        {"option", 1, 0},    {"ctrl", 2, 0},     {"control", 2, 0},  {"shift", 4, 0},
    {"win", 8, 0},        {"cmd", 8, 0},       {"super", 8, 0},    {"command", 8, 0},  {"backspace", 0, 8},
    {"tab", 0, 9},        {"enter", 0, 13},    {"return", 0, 13},  {"esc", 0, 27},     {"escape", 0, 27},
    {"space", 0, 32},     {"pageup", 0, 33},   {"pagedown", 0, 34}, {"end", 0, 35},    {"home", 0, 36},
    {"left", 0, 37},      {"up", 0, 38},       {"right", 0, 39},   {"down", 0, 40},    {"insert", 0, 45},
    {"del", 0, 46},       {"delete", 0, 46},
};

// A missing and a nullish argument both give empty text, which register refuses and is_registered
// answers with false.
std::string text_arg(Args args) {
    if (args.empty() || value::is_nullish(args[0])) return {};
    return value::to_string_lossy(args[0]);
}

}  // namespace

// Splits the text at '+' and merges the parts into one modifier mask and one key. "Ctrl+Shift+F5"
// gives modifiers 2 | 4 = 6 and key 111 + 5 = 116. The string alternative of the result is the
// error message.
std::variant<ParsedShortcut, std::string> parse_shortcut(std::string_view text) {
    ParsedShortcut p;
    size_t start = 0;
    // The bound is inclusive so that the part after the last '+' is visited even when it is empty;
    // substr at size() is valid and gives an empty view. With no further '+', start becomes size()
    // + 1 and ends the loop.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
        while (!raw.empty() && ws(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && ws(raw.back())) raw.remove_suffix(1);
        // Empty parts are skipped, so "ctrl++a" reads like "ctrl+a"; a text with nothing but
        // pluses and blanks falls through to the check for a missing key.
        if (raw.empty()) continue;
        std::string part;
        for (char c : raw) part += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        bool found = false;
        for (const KeyRow& k : KEYS)
            if (part == k.name) {
                // Modifiers add up, while a later key replaces an earlier one: "a+b" ends with the
                // key of b, 66.
                p.modifiers |= k.modifier;
                if (k.key) p.key = k.key;
                found = true;
                break;
            }
        if (!found && part.size() == 1 && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= '0' && part[0] <= '9'))) {
            // Digits sort below 'a' in ASCII, so one comparison tells the two apart: 'a' (97)
            // becomes 65, '7' stays 55.
            p.key = part[0] >= 'a' ? static_cast<uint32_t>(part[0] - 32) : static_cast<uint32_t>(part[0]);
            found = true;
        }
        if (!found && part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
            int n = 0;
            bool digits = true;
            for (size_t k = 1; k < part.size(); ++k) {
                digits &= part[k] >= '0' && part[k] <= '9';
                // Runs for non-digits too, whose result the digits flag then discards; with two
                // characters at most, n cannot overflow.
                n = n * 10 + (part[k] - '0');
            }
            // The test on part[1] refuses a leading zero, so "f01" is unknown although n is 1.
            // "f1" maps to 112 and "f12" to 123; "f13" fails the range.
            if (digits && part[1] != '0' && n >= 1 && n <= 12) {
                p.key = static_cast<uint32_t>(111 + n);
                found = true;
            }
        }
        if (!found) return "unknown key in shortcut: " + part;
    }
    // Reached with modifiers alone, such as "ctrl+shift", or with no parts. The message quotes the
    // caller's text, not the lowered parts.
    if (p.key == 0) return "invalid shortcut without key: " + std::string(text);
    return p;
}

void dispatch(int32_t id) {
    // The callback is copied out under the lock, so it stays usable here even if its entry is
    // removed before the call below.
    std::optional<Callback> cb;
    {
        std::lock_guard lock(g_mu);
        for (const Entry& e : g_entries)
            if (e.id == id) {
                cb = e.callback;
                break;
            }
    }
    if (!cb || !cb->accepting()) return;
    // On the callback's own thread the press is delivered at once; a
    // backend's thread queues it for that thread.
    if (cb->target() == Target::current()) cb->invoke_now({});
    else post_callback(*cb, {});
}

void unregister_all() {
    std::vector<Entry> gone;
    {
        std::lock_guard lock(g_mu);
        // Swapping empties the registry in one step; the slower releases then work on a private
        // list, and a press arriving meanwhile finds no entry.
        gone.swap(g_entries);
    }
    for (const Entry& e : gone) {
        hotkeys::release(e.id);
        // Cancelling a callback of another target ends the process, so such an entry only leaves
        // the registry and its grab is released.
        if (e.callback.target() == Target::current()) e.callback.cancel();
    }
}

void drop_thread_shortcuts() {
    std::vector<Entry> gone;
    {
        std::lock_guard lock(g_mu);
        std::optional<Target> me = Target::current();
        for (auto it = g_entries.begin(); it != g_entries.end();) {
            if (it->callback.target() == me) {
                // The entry is moved out before erase, which returns the next position; only the
                // other branch advances the iterator. The remaining entries keep their order.
                gone.push_back(std::move(*it));
                it = g_entries.erase(it);
            } else ++it;
        }
    }
    for (const Entry& e : gone) {
        hotkeys::release(e.id);
        e.callback.cancel();
    }
}

size_t registered_count() {
    std::lock_guard lock(g_mu);
    return g_entries.size();
}

namespace {
// Once cb_arg has yielded a callback, each failure path cancels it before returning, so a refused
// registration leaves no live callback behind.
Answer register_shortcut(std::string_view, Args args) {
    std::string text = text_arg(args);
    std::optional<Callback> cb = cb_arg(args, 1);
    if (!cb || text.empty()) {
        if (cb) cb->cancel();
        return Answer::fail("GlobalShortcut::register expects string shortcut and callable");
    }
    auto parsed = parse_shortcut(text);
    if (auto* e = std::get_if<std::string>(&parsed)) {
        cb->cancel();
        return Answer::fail(*e);
    }
    int32_t id = g_next.fetch_add(1);
    if (!is_virtual()) {
        // The entry is in the registry before the grab, so a press that
        // comes at once finds it.
        {
            std::lock_guard lock(g_mu);
            g_entries.push_back({text, *cb, id, std::get<ParsedShortcut>(parsed)});
        }
        if (auto err = hotkeys::grab(id, std::get<ParsedShortcut>(parsed))) {
            {
                std::lock_guard lock(g_mu);
                // Searches by id instead of dropping the last entry, because another thread may
                // have appended one while the lock was free during the grab.
                std::erase_if(g_entries, [id](const Entry& e) { return e.id == id; });
            }
            cb->cancel();
            return Answer::fail(*err);
        }
        return Answer::of(value::integer(id));
    }
    // Virtual mode grabs nothing, so there is no failure to undo and the entry can go in directly.
    push_log("shortcut: register " + text + " (id " + std::to_string(id) + ")");
    std::lock_guard lock(g_mu);
    g_entries.push_back({text, *cb, id, std::get<ParsedShortcut>(parsed)});
    return Answer::of(value::integer(id));
}
// A string argument removes the first entry with the same canonical text, so of two equal
// registrations the older goes and the newer stays. Other arguments are taken as an id. The answer
// says whether an entry was removed.
Answer unregister(std::string_view, Args args) {
    std::optional<Entry> gone;
    {
        std::lock_guard lock(g_mu);
        auto it = g_entries.end();
        if (!args.empty() && value::is_string(args[0])) {
            std::string want = canonical_shortcut(value::to_string_lossy(args[0]));
            it = std::find_if(g_entries.begin(), g_entries.end(),
                              [&](const Entry& e) { return canonical_shortcut(e.text) == want; });
        } else {
            // Ids start at 1, so an id of 0 matches no entry.
            int64_t id = i_arg(args, 0, 0);
            it = std::find_if(g_entries.begin(), g_entries.end(), [&](const Entry& e) { return e.id == id; });
        }
        if (it != g_entries.end()) {
            gone = std::move(*it);
            g_entries.erase(it);
        }
    }
    if (!gone) return Answer::of(value::boolean(false));
    hotkeys::release(gone->id);
    if (is_virtual()) push_log("shortcut: unregister (id " + std::to_string(gone->id) + ")");
    if (gone->callback.target() == Target::current()) gone->callback.cancel();
    return Answer::of(value::boolean(true));
}
Answer is_registered(std::string_view, Args args) {
    std::string text = text_arg(args);
    if (text.empty()) return Answer::of(value::boolean(false));
    std::string want = canonical_shortcut(text);
    std::lock_guard lock(g_mu);
    bool any = std::any_of(g_entries.begin(), g_entries.end(), [&](const Entry& e) { return canonical_shortcut(e.text) == want; });
    return Answer::of(value::boolean(any));
}
Answer unregister_every(std::string_view, Args) {
    unregister_all();
    if (is_virtual()) push_log("shortcut: unregisterAll");
    return Answer::of(value::null());
}
// In virtual mode the answer is true without asking the hotkey backend.
Answer supported(std::string_view, Args) { return Answer::of(value::boolean(is_virtual() || hotkeys::available())); }

// Two spellings of a name may share one handler, as the unregister-all and the support rows do.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"register", register_shortcut},
    {"unregister", unregister},
    {"isregistered", is_registered},
    {"unregisterall", unregister_every},
    {"unregister_all", unregister_every},
    {"issupported", supported},
    {"isavailable", supported},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

// The class name is ignored, so the classes answer to the same table. This three-argument dispatch
// is the table lookup, not the press delivery above.
Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::global_shortcut
