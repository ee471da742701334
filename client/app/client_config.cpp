// Halvex\Shared\Environment and Halvex\Shared\ClientConfig: the environment
// lookup with its fallback to the former brand's names, and the client
// configuration built once at start: origin, layout, platform, processor,
// data directory, device id and trusted keys.
#include <algorithm>
#include <filesystem>
#include <string>

#include "app.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

// ---- Environment ----

Pval environment_get(Pval name) {
    Frame<2> f;
    f.enter_with({name});
    f[0] = strval(f[0]);
    f[1] = tavun_fn_getenv(f[0]);
    if (!is_false(f[1])) return f.leave(strval(f[1]));
    std::string_view n = bytes(f[0]);
    if (n.substr(0, 7) != "HALVEX_") return f.leave(str(""));
    f[1] = tavun_fn_getenv(cat({"PEMTOR_", n.substr(7)}));
    return f.leave(is_false(f[1]) ? str("") : strval(f[1]));
}

// ---- origin rules ----

namespace {

bool is_dotted_loopback(std::string_view h) {
    // Four decimal parts of 0 to 255, the first 127.
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        unsigned v = 0;
        while (i < h.size() && h[i] >= '0' && h[i] <= '9' && i - start < 3) v = v * 10 + unsigned(h[i++] - '0');
        if (i == start || v > 255) return false;
        if (parts == 0 && v != 127) return false;
        parts++;
        if (parts < 4) {
            if (i >= h.size() || h[i] != '.') return false;
            i++;
        }
    }
    return i == h.size();
}

bool is_loopback_host(std::string_view h) {
    if (h.size() == 9) {
        bool local = true;
        for (size_t i = 0; i < 9; i++) local = local && (h[i] | 0x20) == "localhost"[i];
        if (local) return true;
    }
    return h == "[::1]" || is_dotted_loopback(h);
}

bool member_is(Pval parts, const char* key, std::string_view want) {
    Pval v = tavun_array_get_quiet(parts, str(key));
    return is_str(v) && bytes(v) == want;
}

}  // namespace

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

Pval path_segment(Pval id) {
    if (!is_str(id) && !is_int(id)) return null();
    Frame<1> f;
    f.enter_with({strval(id)});
    const std::string_view s = bytes(f[0]);
    if (s.empty() || s == "." || s == "..") return f.leave(null());
    return f.leave(tavun_fn_rawurlencode(f[0]));
}

bool origin_carries_secrets(Pval origin) {
    Frame<3> f;
    f.enter_with({origin});
    f[1] = tavun_fn_parse_url(strval(f[0]), absent());
    bool ok = false;
    if (is_arr(f[1]) && member_is(f[1], "scheme", "https")) {
        ok = true;
    } else if (is_arr(f[1]) && member_is(f[1], "scheme", "http")) {
        f[2] = tavun_array_get_quiet(f[1], str("host"));
        ok = is_str(f[2]) && is_loopback_host(bytes(f[2]));
    }
    f.leave();
    return ok;
}

namespace {

// Whether the text holds a space, another blank or a control character,
// which no origin holds (parse_url keeps a space in the host and turns a
// control character into "_").
bool has_blank_or_control(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return true;
    return false;
}

// Whether an origin parse_url refused names a port after its host that is
// digits but past 65535 (or too long to be one), which deserves its own
// message rather than "not a URL".
bool port_out_of_range(std::string_view s) {
    const size_t scheme_end = s.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const size_t from = scheme_end + 3;
    const size_t end = std::min(s.find_first_of("/?#", from), s.size());
    std::string_view authority = s.substr(from, end - from);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return false;
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const size_t first = port.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? std::string_view() : port.substr(first);
    return digits.size() > 5 || (digits.size() == 5 && digits > "65535");
}

// A host as the transport can reach it: a name of letters, digits, "-",
// "." and "_", or an IPv6 address in brackets.
bool is_host_name(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        for (char c : h.substr(1, h.size() - 2))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return false;
        return h.size() > 2;
    }
    for (char c : h)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

// The origin's form: http or https, a host, no user, password, query,
// fragment or path; and plain http only to a loopback host, so that the
// bearer token never travels in clear over the network. Answers the rule the
// origin breaks, or null when it keeps them all.
const char* origin_problem(Pval origin) {
    Frame<3> f;
    f.enter_with({origin});
    f[1] = tavun_fn_parse_url(f[0], absent());
    const char* problem = nullptr;
    if (has_blank_or_control(bytes(f[0]))) {
        problem = "it must not hold spaces or control characters";
    } else if (!is_arr(f[1])) {
        problem = port_out_of_range(bytes(f[0])) ? "its port must be a number from 1 to 65535" : "it is not a URL";
    } else {
        f[2] = tavun_array_get_quiet(f[1], str("scheme"));
        const std::string_view scheme = is_str(f[2]) ? bytes(f[2]) : std::string_view();
        if (scheme != "http" && scheme != "https") problem = "its scheme must be http or https (in lower case)";
        else if (!truthy(tavun_array_get_quiet(f[1], str("host")))) problem = "it names no host";
        else if (!is_host_name(bytes(strval(tavun_array_get(f[1], str("host"))))))
            problem = "its host may hold only letters, digits, \"-\", \".\" and \"_\", or an IPv6 address in "
                      "brackets";
        else if (tavun_array_key_exists(str("user"), f[1]) || tavun_array_key_exists(str("pass"), f[1]))
            problem = "it must not carry a user name or password";
        else if (tavun_array_key_exists(str("query"), f[1])) problem = "it must not carry a query (?...)";
        else if (tavun_array_key_exists(str("fragment"), f[1])) problem = "it must not carry a fragment (#...)";
        else if (tavun_array_key_exists(str("path"), f[1]) &&
                 !bytes(strval(tavun_array_get(f[1], str("path")))).empty())
            problem = "it must not carry a path: the client adds /api/v1/ itself";
        else if (!origin_carries_secrets(f[0]))
            problem = "plain http is allowed only to a loopback host (127.0.0.1, [::1] or localhost), so that the "
                      "sign-in never travels unencrypted; use https";
    }
    f.leave();
    return problem;
}

bool origin_valid(Pval origin) { return origin_problem(origin) == nullptr; }

// The data directory the constructor is settling, for the start-up failure
// text: set before the carry-over writes into it, cleared once the
// configuration is built.
thread_local std::string t_settling_data_directory;

// The origin as the user wrote it, with any user information (which may
// hold a password) replaced, for a message.
std::string shown_origin(std::string_view origin) {
    const size_t scheme_end = origin.find("://");
    const size_t from = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const size_t authority_end = origin.find_first_of("/?#", from);
    const size_t at = origin.substr(0, authority_end).rfind('@');
    std::string out(origin);
    if (at != std::string_view::npos && at >= from) out.replace(from, at - from, "***");
    // Control characters would garble the terminal line.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

bool is_device_id(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool constant_defined(const char* name) { return truthy(tavun_fn_defined(str(name))); }
Pval constant(std::string_view name) { return tavun_constant_get(name.data(), name.size()); }

}  // namespace

// ---- ClientConfig ----

Pval client_config_backend_origin() {
    Frame<1> f;
    f.enter();
    f[0] = environment_get(str("HALVEX_CLIENT_ORIGIN"));
    if (!bytes(f[0]).empty()) return f.leave(f[0]);
    return f.leave(str(build_settings().default_origin));
}

// Makes the levels of the directory `dir` past its first `from` bytes (mode
// 0700) and answers the length of the first that is a link, no directory,
// or not the current user's; 0 when every level is sound. `slot` (a frame
// slot) holds each level's path.
static size_t first_foreign_level(const Pval& dir, size_t from, Pval& slot) {
    const size_t n = bytes(dir).size();
    for (size_t at = from + 1; at <= n; at++) {
        if (at < n && bytes(dir)[at] != '/') continue;
        slot = str(bytes(dir).substr(0, at));
        if (truthy(tavun_fn_is_link(slot))) return at;
        // Made one level at a time, so nothing is ever made through a level
        // that is not ours.
        if (!truthy(tavun_is_dir(slot))) tavun_mkdir(slot, integer(0700), boolean(false), absent());
        if (truthy(tavun_fn_is_link(slot)) || !truthy(tavun_is_dir(slot))) return at;
        const Pval owner = tavun_fn_fileowner(slot);
        if (!is_int(owner) || int_of(owner) != int_of(tavun_fn_getmyuid())) return at;
    }
    return 0;
}

Pval client_config_construct(Pval self, Pval edition) {
    // 0 self, 1 edition, 2 origin, 3 platform, 4 mobile, 5 keys, 6 base,
    // 7 data directory, 8 device-id path, 9 candidate, 10 scratch
    Frame<11> f;
    f.enter_with({self, or_default(edition, str("client"))});
    f[1] = strval(f[1]);
    f[2] = tavun_rtrim(client_config_backend_origin(), str("/"));
    if (!origin_valid(f[2])) throw_runtime("Invalid Halvex backend origin");

    f[3] = str(build_settings().platform);
    std::string_view platform = bytes(f[3]);
    bool mobile = platform == "android" || platform == "ios";
    if (!mobile && constant_defined("HALVEX_MOBILE"))
        mobile = truthy(constant("HALVEX_MOBILE"));
    else if (!mobile && constant_defined("PEMTOR_MOBILE"))
        mobile = truthy(constant("PEMTOR_MOBILE"));
    if (mobile && platform != "android" && platform != "ios") f[3] = str("android");
    f[4] = boolean(mobile);

    f[5] = tavun_fn_json_decode(tavun_base64_decode(str(build_settings().trusted_keys)), boolean(true), absent(),
                                absent());
    if (!is_arr(f[5])) f[5] = tavun_new_array();

    f[6] = environment_get(str("HALVEX_CLIENT_DATA"));
    if (!truthy(f[6])) f[6] = tavun_fn_getenv(str("LOCALAPPDATA"));
    if (!truthy(f[6])) f[6] = tavun_fn_getenv(str("HOME"));
    const bool shared_base = !truthy(f[6]);  // the temporary directory, which other users share
    if (shared_base) f[6] = tavun_fn_sys_get_temp_dir();
    f[6] = strval(f[6]);
    if (mobile && !truthy(environment_get(str("HALVEX_CLIENT_DATA")))) f[6] = tavun_fn_sys_get_temp_dir();

    f[7] = sha256_hex(f[2]);
    f[10] = tavun_rtrim(f[6], str("/\\"));
    f[7] = cat({bytes(f[10]), "/Halvex/", bytes(f[1]), "/", bytes(f[7]).substr(0, 16)});

    if (shared_base && !mobile) {
        // Under the shared temporary directory the path can be guessed, so
        // another user could have made a part of it first (or a link in its
        // place): every level is made with mode 0700 and must be ours and no
        // link, before anything is read from it or written to it.
        if (const size_t bad = first_foreign_level(f[7], bytes(f[10]).size(), f[8])) {
            f[8] = cat({"客户端数据目录不安全：", bytes(f[7]).substr(0, bad), " 不属于当前用户"});
            throw_new("RuntimeException", f[8]);
        }
    }
    t_settling_data_directory = std::string(bytes(f[7]));
    brand_migration_client_data(f[6], f[1], f[2], f[7], f[3]);
    t_settling_data_directory.clear();
    if (!truthy(tavun_is_dir(f[7]))) make_directory(f[7]);
    // The web engine keeps its cookies and site storage in this data
    // directory, one store per backend origin, never in the user's default
    // profile; a store the environment names already stays.
    if (!truthy(tavun_fn_getenv(str("TAVUN_WEBVIEW_DATA_DIR"))))
        tavun_fn_putenv(cat({"TAVUN_WEBVIEW_DATA_DIR=", bytes(f[7]), "/webview"}));

    f[8] = cat({bytes(f[7]), "/device-id"});
    f[9] = str("");
    if (truthy(tavun_is_file(f[8]))) f[9] = tavun_trim(strval(tavun_file_get_contents(f[8])), absent());
    if (!is_device_id(bytes(f[9]))) {
        f[9] = tavun_fn_bin2hex(tavun_fn_random_bytes(integer(16)));
        tavun_file_put_contents(f[8], f[9], integer(0));
        tavun_silence_begin();
        tavun_silence_end(tavun_fn_chmod(f[8], integer(0600)));
    }

    const uint64_t p = f[0].payload, t = f[0].tag;
    tavun_object_set_prop(p, t, CONFIG_ORIGIN, f[2]);
    tavun_object_set_prop(p, t, CONFIG_MOBILE, f[4]);
    tavun_object_set_prop(p, t, CONFIG_PLATFORM, f[3]);
    tavun_object_set_prop(p, t, CONFIG_ARCH, str(build_settings().arch));
    tavun_object_set_prop(p, t, CONFIG_DATA_DIRECTORY, f[7]);
    tavun_object_set_prop(p, t, CONFIG_DEVICE_ID, f[9]);
    tavun_object_set_prop(p, t, CONFIG_PUBLIC_KEYS, f[5]);
    return f.leave(null());
}

namespace {

// The nearest existing level of `dir` (itself included) when it is not a
// folder, else the empty string.
std::string file_in_the_way(const std::string& dir) {
    if (dir.empty()) return "";
    std::error_code ec;
    for (std::filesystem::path p(dir); !p.empty(); p = p.parent_path()) {
        const std::filesystem::file_status st = std::filesystem::status(p, ec);
        if (std::filesystem::exists(st))
            return std::filesystem::is_directory(st) ? std::string() : p.string();
        if (p == p.parent_path()) break;
    }
    return "";
}

}  // namespace

std::string start_up_failure_text(std::string_view message) {
    if (message == "Invalid Halvex backend origin") {
        // Which setting the origin came from: the variable, its former
        // name, or the build's default.
        Frame<2> f;
        f.enter();
        f[0] = tavun_fn_getenv(str("HALVEX_CLIENT_ORIGIN"));
        f[1] = tavun_fn_getenv(str("PEMTOR_CLIENT_ORIGIN"));
        const char* from = !is_false(f[0]) && !bytes(strval(f[0])).empty() ? "HALVEX_CLIENT_ORIGIN"
                           : is_false(f[0]) && !is_false(f[1]) && !bytes(strval(f[1])).empty()
                               ? "PEMTOR_CLIENT_ORIGIN"
                               : "the built-in default";
        f[0] = tavun_rtrim(client_config_backend_origin(), str("/"));
        const char* problem = origin_problem(f[0]);
        std::string text = "halvex: cannot start: the backend origin \"" + shown_origin(bytes(f[0])) + "\" (from " +
                           from + ") is not usable: " + (problem ? problem : "it is invalid") +
                           ". Set HALVEX_CLIENT_ORIGIN to an origin such as https://example.com or "
                           "http://127.0.0.1:8000 and start again.";
        f.leave();
        return text;
    }
    if (message.substr(0, std::string_view("客户端数据目录不安全").size()) == "客户端数据目录不安全")
        return "halvex: cannot start: " + std::string(message) +
               ". Set HALVEX_CLIENT_DATA (or HOME) to a folder of your own and start again.";
    if (message == "无法保存客户端迁移状态" || message == "无法迁移旧客户端缓存" || message == "无法迁移旧客户端文件") {
        const std::string dir = t_settling_data_directory.empty() ? "the client's data folder"
                                                                  : "\"" + t_settling_data_directory + "\"";
        // A file where the folder or one above it should be: no permission
        // mends that, so it is named.
        const std::string file = file_in_the_way(t_settling_data_directory);
        if (!file.empty())
            return "halvex: cannot start: the data folder " + dir + " cannot be made: \"" + file +
                   "\" is a file, not a folder (" + std::string(message) +
                   "). Move that file away, or set HALVEX_CLIENT_DATA to a folder you can write, and start again.";
        return "halvex: cannot start: the data folder " + dir + " cannot be written (" + std::string(message) +
               "). Make it, or the folder above it, writable, or set HALVEX_CLIENT_DATA to a folder you can "
               "write, and start again.";
    }
    if (message == "无法迁移原登录安全存储")
        return "halvex: cannot start: the former sign-in storage cannot be copied (" + std::string(message) +
               "). Make the APPDATA folder writable, or set HALVEX_NO_RESTORE=1 to start without it.";
    return "";
}

Pval client_config_new(Pval edition) {
    static const char NAME[] = "Halvex\\Shared\\ClientConfig";
    Frame<2> f;
    f.enter_with({edition});
    f[1] = tavun_new_object(CLIENT_CONFIG_CLASS, CONFIG_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[1]);
    client_config_construct(f[1], f[0]);
    return f.leave(f[1]);
}

}  // namespace halvex::app
