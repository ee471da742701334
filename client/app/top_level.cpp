// The client's top-level script, the code outside every class: it registers
// the compiled code (the library's functions, the modules' functions and
// closures, ten runtime built-ins, then every class in id order), switches
// the runtime to release diagnostics, sets up the global slots, defines the
// library's constants, builds the client configuration and, in run-once
// mode, starts the client. It runs once per run, and once per request in
// serve mode, where it stops after the configuration: a request never
// creates windows or enters the UI loop.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app.h"
#include "entry.h"
#include "program.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

namespace {

std::atomic<ClientStart> g_start{&start_client_stores};
std::atomic<ClientModules> g_modules{nullptr};

// ---- the ten runtime built-ins, through adapters of the older registration ----

// An omitted argument arrives with type code 0; the entries that take it as
// "not given" want the absent value with a zero payload word.
Pval omitted_as_absent(Pval v) { return type_of(v) == TAVUN_T_ABSENT ? Pval{0, 0} : v; }

Pval adapt_current(Pval array) { return tavun_fn_current(array); }
Pval adapt_date(Pval format, Pval timestamp) {
    return tavun_date(format, type_of(timestamp) == TAVUN_T_ABSENT ? null() : timestamp);
}
Pval adapt_hash(Pval algo, Pval data, Pval binary) { return tavun_fn_hash(algo, data, omitted_as_absent(binary)); }
Pval adapt_iconv(Pval from, Pval to, Pval text) { return tavun_fn_iconv(from, to, text); }
Pval adapt_key(Pval array) { return tavun_fn_key(array); }
Pval adapt_session_id(Pval id) { return tavun_fn_session_id(omitted_as_absent(id)); }
Pval adapt_sha1(Pval text, Pval binary) { return tavun_fn_sha1(text, omitted_as_absent(binary)); }
Pval adapt_strlen(Pval text) { return tavun_strlen(text); }
Pval adapt_strval(Pval v) { return tavun_strval(v); }
Pval adapt_time() { return tavun_time(); }

template <class F>
void builtin(const char* name, F* adapter, uint32_t arity) {
    tavun_register_function(name, std::strlen(name), reinterpret_cast<const void*>(adapter), arity);
}

void register_builtins() {
    builtin("current", adapt_current, 1);
    builtin("date", adapt_date, 2);
    builtin("hash", adapt_hash, 3);
    builtin("iconv", adapt_iconv, 3);
    builtin("key", adapt_key, 1);
    builtin("session_id", adapt_session_id, 1);
    builtin("sha1", adapt_sha1, 2);
    builtin("strlen", adapt_strlen, 1);
    builtin("strval", adapt_strval, 1);
    builtin("time", adapt_time, 0);
}

// ---- global slots and the library's constants ----

Pval empty_array() { return tavun_new_array(); }

// Slots 5 to 37: the static properties of the connectors, the phone's back
// handling and the native channels, then the library's own state.
void set_up_slots() {
    GlobalsBlock* g = current_globals();
    Pval* s = g->slots;
    // Halvex\Client\Connect\AlipayLogin
    s[5] = boolean(false);
    s[6] = boolean(false);
    s[7] = empty_array();
    s[8] = str("");
    // Halvex\Client\Connect\AlipayPay
    s[9] = boolean(false);
    s[10] = null();
    s[11] = str("");
    // Halvex\Client\Connect\WeChatLogin and WeChatPay
    for (int first : {12, 17}) {
        s[first] = null();
        s[first + 1] = empty_array();
        s[first + 2] = boolean(false);
        s[first + 3] = boolean(false);
        s[first + 4] = null();
    }
    // Halvex\Client\Controller\MobileBack
    s[22] = boolean(false);
    s[23] = null();
    s[24] = empty_array();
    s[25] = null();
    // Tavun\Native\Android, Ios and Plist
    s[26] = empty_array();
    s[27] = boolean(false);
    s[28] = empty_array();
    s[29] = boolean(false);
    s[30] = empty_array();
    // The library's state.
    s[31] = null();
    s[32] = boolean(true);
    s[33] = str(".:/usr/share/php");
    Pval mb = empty_array();
    s[34] = mb;
    mb = tavun_array_set_cow(mb, str("internal"), str("UTF-8"));
    s[34] = mb;
    mb = tavun_array_set_cow(mb, str("http_output"), str("UTF-8"));
    s[34] = mb;
    mb = tavun_array_set_cow(mb, str("language"), str("neutral"));
    s[34] = mb;
    mb = tavun_array_set_cow(mb, str("substitute"), integer(63));
    s[34] = mb;
    Pval order = empty_array();
    s[35] = order;
    order = tavun_array_push_cow(order, str("ASCII"));
    s[35] = order;
    order = tavun_array_push_cow(order, str("UTF-8"));
    s[35] = order;
    mb = tavun_array_set_cow(mb, str("detect_order"), order);
    s[34] = mb;
    s[35] = empty_array();
    s[36] = empty_array();
    s[37] = str("C");
}

void define_constant(const char* name, Pval value) {
    static const char PREFIX[] = "Tavun\\Std\\";
    Frame<2> f;
    f.enter_with({value});
    {
        const std::string full = std::string(PREFIX) + name;
        f[1] = tavun_pval_string(full.data(), full.size());
    }
    // A script run once per request (serve mode) finds them defined by the
    // earlier runs: defining again would only warn.
    if (!truthy(tavun_fn_defined(f[1]))) tavun_fn_define(f[1], f[0]);
    f.leave();
}

void define_constants() {
    static const char NUL[] = {'\0'};
    // 0 the array being built, 1 an element
    Frame<2> f;
    f.enter();
    Pval& built = f[0];
    auto set = [&](Pval key, Pval value) { built = tavun_array_set_cow(built, key, value); };
    // __ADDSLASHES
    built = empty_array();
    set(str(std::string_view(NUL, 1)), str("\\0"));
    set(str("'"), str("\\'"));
    set(str("\""), str("\\\""));
    set(str("\\"), str("\\\\"));
    define_constant("__ADDSLASHES", built);
    // __PREG_QUOTE
    built = empty_array();
    for (char c : std::string_view(".\\+*?[^]$(){}=!<>|:-#")) {
        const char key[] = {c};
        const char escaped[] = {'\\', c};
        set(str(std::string_view(key, 1)), str(std::string_view(escaped, 2)));
    }
    set(str(std::string_view(NUL, 1)), str("\\000"));
    define_constant("__PREG_QUOTE", built);
    // __IMAGE_MIMES
    static const struct {
        int type;
        const char* mime;
        const char* ext;
    } MIMES[] = {{1, "image/gif", ".gif"},  {2, "image/jpeg", ".jpeg"},
                 {3, "image/png", ".png"},  {6, "image/bmp", ".bmp"},
                 {17, "image/vnd.microsoft.icon", ".ico"}, {18, "image/webp", ".webp"}};
    built = empty_array();
    for (const auto& m : MIMES) {
        f[1] = tavun_array_push_cow(empty_array(), str(m.mime));
        f[1] = tavun_array_push_cow(f[1], str(m.ext));
        set(integer(m.type), f[1]);
    }
    define_constant("__IMAGE_MIMES", built);
    // __EXTENSIONS
    static const char* const EXTENSIONS[] = {
        "Core", "date", "pcre",    "json",     "hash",   "random",     "standard", "SPL",  "Reflection",
        "ctype", "mbstring", "filter", "zlib", "openssl", "curl", "PDO", "pdo_sqlite", "pdo_mysql", "sqlite3",
        "gd",   "sockets", "zip",  "session",  "fileinfo", "xml", "iconv"};
    built = empty_array();
    for (const char* e : EXTENSIONS) built = tavun_array_push_cow(built, str(e));
    define_constant("__EXTENSIONS", built);
        define_constant("__UPPER", str("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    define_constant("__LOWER", str("abcdefghijklmnopqrstuvwxyz"));
    define_constant("__DIGIT", str("0123456789"));
    std::string punct;
    for (char c = '!'; c <= '~'; c++)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) punct += c;
    define_constant("__PUNCT", str(punct));
    // __FILTERS
    static const struct {
        const char* name;
        int id;
    } FILTERS[] = {{"int", 257},           {"boolean", 258},         {"bool", 258},
                   {"float", 259},         {"validate_regexp", 272}, {"validate_domain", 277},
                   {"validate_url", 273},  {"validate_email", 274},  {"validate_ip", 275},
                   {"validate_mac", 276},  {"string", 513},          {"stripped", 513},
                   {"encoded", 514},       {"special_chars", 515},   {"full_special_chars", 522},
                   {"unsafe_raw", 516},    {"email", 517},           {"url", 518},
                   {"number_int", 519},    {"number_float", 520},    {"add_slashes", 523},
                   {"callback", 1024}};
    built = empty_array();
    for (const auto& fl : FILTERS) set(str(fl.name), integer(fl.id));
    define_constant("__FILTERS", built);
    }

// The configuration, built as the top-level script builds it. A failure
// that the user can mend (a bad origin, a data folder that cannot be
// written) is said on standard error first, with what to do; every failure
// then ends start-up as an uncaught exception does, before any window
// opens: the release line last and status 255.
Pval configuration_or_explained_failure() {
    Frame<2> f;
    f.enter();
    Try t;
    TAVUN_TRY(t) {
        f[0] = client_config_new(absent());
        t.close();
    } else {
        f[1] = t.caught();
        {
            // The text ends with this block: nothing with a destructor is
            // live when the exception travels on.
            Pval message = tavun_exception_get_message(f[1]);
            const std::string text = is_a(f[1], "RuntimeException") && is_str(message)
                                         ? start_up_failure_text(bytes(message))
                                         : std::string();
            if (!text.empty()) {
                std::fprintf(stderr, "%s\n", text.c_str());
                std::fflush(stderr);
            }
        }
        rethrow(f[1]);
    }
    return f.leave(f[0]);
}

}  // namespace

void set_client_start(ClientStart start) { g_start.store(start ? start : &start_client_stores); }
void set_client_modules(ClientModules modules) { g_modules.store(modules); }

void start_client_stores(Pval config) {
    // What the controller's constructor does with the stores: the session
    // store named "user", read at once to restore a session, and the draft
    // store.
    Frame<3> f;
    f.enter_with({config});
    f[1] = session_store_new(f[0], str("user"));
    session_store_get(f[1]);
    f[2] = draft_store_new(f[0]);
    f.leave();
}

void register_client_code() {
    // The library's functions, each under its namespaced and its bare name.
    register_functions();
    // The modules register their functions and closures at once and hand
    // their classes to the collection, which registers them in id order
    // after the built-ins.
    open_class_collection();
    register_start_up_classes();
    if (ClientModules modules = g_modules.load()) modules();
    register_builtins();
    close_class_collection();
}

void top_level_script() {
    static const char MAIN[] = "{main}";
    register_program();
    tavun_enable_release_diagnostics();
    register_client_code();
    tavun_push_call_frame(MAIN, sizeof MAIN - 1, "", 0, 0);
    // $_SERVER, $_GET and $_POST, held until the script ends.
    Frame<3> f;
    f.enter();
    f[0] = tavun_get_global_server();
    f[1] = tavun_get_global_get();
    f[2] = tavun_get_global_post();
    GlobalsBlock* g = current_globals();
    for (int i = GLOBAL_FIRST_SCRIPT_SLOT; i < PROGRAM_GLOBAL_SLOTS; i++) g->slots[i] = null();
    tavun_init_superglobals();
    set_up_slots();
    define_constants();
    Pval config = configuration_or_explained_failure();
    current_globals()->slots[GLOBAL_CONFIG] = config;
    if (!serve_mode() && client_may_start()) g_start.load()(current_globals()->slots[GLOBAL_CONFIG]);
    tavun_pop_call_frame();
    f.leave();
}

}  // namespace halvex::app
