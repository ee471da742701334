// Halvex\Client\Model\AppletStorage: the per-user storage of applets, one
// directory per application with its installed package ("app.qvo"), its
// downloads ("download-" + SHA-256 + ".qvo") and its own data
// ("app/runtime"). It is found, measured and cleared of packages here;
// symbolic links are never followed: a link counts nothing, and a link in
// place of the root, the per-user directory or an application's directory
// makes that part unusable.
//
// The root is base + "/" + SHA-256 of the origin + "/" + the user id +
// "/applets": the digest names the backend, the user id (checked as an id,
// so it is one plain path component) the user.
#include "app.h"
#include "export.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;
using halvex::app::throw_runtime;

namespace {

constexpr char UNAVAILABLE[] = "应用缓存目录不可用";
constexpr char NOT_CLEARED[] = "部分安装包未能清理，请刷新后重试";

bool is_link(Pval path) { return truthy(tavun_fn_is_link(path)); }
bool is_dir(Pval path) { return truthy(tavun_is_dir(path)); }
bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// Tavun\Std\scandir(directory) with its warnings: the sorted names, or an
// empty list.
Pval names_of(Pval directory) {
    Frame<1> f;
    f.enter_with({directory});
    f[0] = call("Tavun\\Std\\scandir", {f[0]});
    return f.leave(is_arr(f[0]) ? f[0] : tavun_new_array());
}

bool is_hex_lower(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
// "app.qvo" or "download-" + 64 lower-case hex digits + ".qvo".
bool package_name(std::string_view name) {
    if (name == "app.qvo") return true;
    constexpr std::string_view head = "download-", tail = ".qvo";
    return name.size() == head.size() + 64 + tail.size() && name.substr(0, head.size()) == head &&
           name.substr(name.size() - tail.size()) == tail && is_hex_lower(name.substr(head.size(), 64));
}

// The file's size as an int; 0 (after filesize's warning) when unreadable.
int64_t file_size(Pval path) { return intval(tavun_fn_filesize(path)); }

Pval id_text(Pval id) { return is_str(id) || is_int(id) ? strval(id) : str(""); }

}  // namespace

Pval applet_storage_root(Pval config, Pval user) {
    // 0 config, 1 user, 2 base, 3 scratch
    Frame<4> f;
    f.enter_with({config, user});
    f[1] = id_text(f[1]);
    if (!valid_id(bytes(f[1]))) throw_runtime(UNAVAILABLE);
    f[3] = halvex::app::prop(f[0], "platform");
    if (identical(f[3], str("ios"))) {
        f[3] = tavun_fn_getenv(str("HOME"));
        f[2] = cat({bytes(f[3] = is_str(f[3]) ? f[3] : str("")), "/Library/Application Support"});
    } else {
        f[3] = tavun_fn_getcwd();
        f[2] = is_str(f[3]) ? f[3] : str("");
    }
    f[3] = halvex::app::sha256_hex(halvex::app::prop(f[0], "origin"));
    return f.leave(cat({bytes(f[2]), "/", bytes(f[3]), "/", bytes(f[1]), "/applets"}));
}

Pval applet_storage_scope(Pval config, Pval user, Pval app) {
    // 0 config, 1 user, 2 app, 3 hash
    Frame<4> f;
    f.enter_with({config, user, app});
    f[1] = id_text(f[1]);
    f[2] = id_text(f[2]);
    if (!valid_id(bytes(f[1])) || !valid_id(bytes(f[2]))) throw_runtime(UNAVAILABLE);
    f[3] = halvex::app::sha256_hex(halvex::app::prop(f[0], "origin"));
    return f.leave(cat({bytes(f[3]), "/", bytes(f[1]), "/", bytes(f[2])}));
}

Pval applet_storage_size(Pval path) {
    // 0 path, 1 names, 2 name, 3 child
    Frame<4> f;
    f.enter_with({strval(path)});
    if (!is_dir(f[0]) || is_link(f[0])) return f.leave(integer(0));
    f[1] = names_of(f[0]);
    int64_t total = 0;
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = strval(tavun_array_iter_val(f[1], i));
        if (is_dot(bytes(f[2]))) continue;
        f[3] = cat({bytes(f[0]), "/", bytes(f[2])});
        if (is_link(f[3])) continue;
        if (is_dir(f[3])) total += int_of(applet_storage_size(f[3]));
        else if (truthy(tavun_is_file(f[3]))) total += file_size(f[3]);
    }
    return f.leave(integer(total));
}

Pval applet_storage_packages(Pval directory) {
    // 0 directory, 1 names, 2 name, 3 path, 4 kept
    Frame<5> f;
    f.enter_with({strval(directory)});
    f[1] = names_of(f[0]);
    f[4] = tavun_new_array();
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = strval(tavun_array_iter_val(f[1], i));
        if (!package_name(bytes(f[2]))) continue;
        f[3] = cat({bytes(f[0]), "/", bytes(f[2])});
        if (!is_link(f[3]) && truthy(tavun_is_file(f[3]))) f[4] = tavun_array_push(f[4], f[3]);
    }
    return f.leave(f[4]);
}

Pval applet_storage_inspect(Pval root) {
    // 0 root, 1 names, 2 name, 3 path, 4 packages, 5 row, 6 rows, 7 scratch
    Frame<8> f;
    f.enter_with({strval(root)});
    f[6] = tavun_new_array();
    if (is_link(tavun_dirname(f[0], absent())) || is_link(f[0]) || !is_dir(f[0])) return f.leave(f[6]);
    f[1] = names_of(f[0]);
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = strval(tavun_array_iter_val(f[1], i));
        if (!valid_id(bytes(f[2]))) continue;
        f[3] = cat({bytes(f[0]), "/", bytes(f[2])});
        if (is_link(f[3]) || !is_dir(f[3])) continue;
        f[4] = applet_storage_packages(f[3]);
        int64_t cache = 0;
        const uint64_t m = tavun_array_iter_len(f[4]);
        for (uint64_t k = 0; k < m; k++) cache += file_size(tavun_array_iter_val(f[4], k));
        f[5] = tavun_new_array();
        f[5] = tavun_array_set(f[5], str("id"), f[2]);
        f[5] = tavun_array_set(f[5], str("total"), applet_storage_size(f[3]));
        f[5] = tavun_array_set(f[5], str("cache"), integer(cache));
        f[7] = cat({bytes(f[3]), "/app"});
        f[7] = is_link(f[7]) ? integer(0) : applet_storage_size(cat({bytes(f[3]), "/app/runtime"}));
        f[5] = tavun_array_set(f[5], str("data"), f[7]);
        f[6] = tavun_array_push(f[6], f[5]);
    }
    return f.leave(f[6]);
}

Pval applet_storage_clear_packages(Pval root, Pval id) {
    // 0 root, 1 id, 2 path, 3 packages
    Frame<4> f;
    f.enter_with({strval(root), id_text(id)});
    if (!valid_id(bytes(f[1])) || is_link(tavun_dirname(f[0], absent())) || is_link(f[0])) throw_runtime(UNAVAILABLE);
    f[2] = cat({bytes(f[0]), "/", bytes(f[1])});
    if (is_link(f[2]) || !is_dir(f[2])) throw_runtime(UNAVAILABLE);
    f[3] = applet_storage_packages(f[2]);
    const uint64_t n = tavun_array_iter_len(f[3]);
    for (uint64_t i = 0; i < n; i++)
        if (!truthy(tavun_unlink(tavun_array_iter_val(f[3], i), absent()))) throw_runtime(NOT_CLEARED);
    return f.leave(null());
}

}  // namespace halvex::apps
