// Halvex\Client\Model\ApplicationPackage: a verified application package
// installed beside its package file. Nothing on disk is trusted: every
// prepare inspects the package again, checks it against the platform and
// the signed artifact record, and either reuses an install that still
// matches the package file for file or deletes it whole and builds a new
// one under a temporary name, moved into place by one rename. Symbolic
// links are never followed when an install is compared or deleted.
#include "app.h"
#include "apps.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;
using halvex::app::throw_runtime;

namespace {

constexpr int64_t INSTALL_MAX_BYTES = 268435456;
constexpr int64_t INSTALL_MAX_FILES = 5000;

bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
Pval member(Pval array, std::string_view key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent();
}
Pval member_or(Pval array, std::string_view key, Pval fallback) {
    Pval v = member(array, key);
    return present(v) ? v : fallback;
}
// Tavun\Std\scandir(directory): the sorted names, or an empty list.
Pval names_of(Pval directory) {
    Frame<1> f;
    f.enter_with({directory});
    tavun_silence_begin();
    f[0] = tavun_silence_end(call("Tavun\\Std\\scandir", {f[0]}));
    return f.leave(is_arr(f[0]) ? f[0] : tavun_new_array());
}
bool is_dot(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

Pval application_package_listed(Pval directory, Pval prefix, Pval expected) {
    // 0 directory, 1 prefix, 2 expected, 3 names, 4 path, 5 relative
    Frame<6> f;
    f.enter_with({strval(directory), strval(prefix), expected});
    f[3] = names_of(f[0]);
    const uint64_t n = tavun_array_iter_len(f[3]);
    for (uint64_t i = 0; i < n; i++) {
        const std::string_view name = bytes(f[4] = strval(tavun_array_iter_val(f[3], i)));
        if (is_dot(name)) continue;
        f[5] = cat({bytes(f[1]), name});
        f[4] = cat({bytes(f[0]), "/", name});
        if (truthy(tavun_fn_is_link(f[4]))) return f.leave(boolean(false));
        if (truthy(tavun_is_dir(f[4]))) {
            if (!truthy(application_package_listed(f[4], tavun_concat(f[5], str("/")), f[2])))
                return f.leave(boolean(false));
        } else if (!tavun_array_isset(f[2], f[5])) {
            return f.leave(boolean(false));
        }
    }
    return f.leave(boolean(true));
}

Pval application_package_valid(Pval directory, Pval inspection) {
    // 0 directory, 1 inspection, 2 expected, 3 files, 4 record, 5 payload
    // path, 6 path, 7 scratch
    Frame<8> f;
    f.enter_with({strval(directory), inspection});
    f[2] = tavun_new_array();
    f[3] = member(f[1], "files");
    const uint64_t n = is_arr(f[3]) ? tavun_array_iter_len(f[3]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[4] = tavun_array_iter_val(f[3], i);
        f[7] = strval(member(f[4], "name"));
        if (bytes(f[7]) == "manifest.json") continue;
        f[5] = tavun_substr(f[7], integer(8), absent());
        f[2] = tavun_array_set(f[2], f[5], boolean(true));
        // No component on the way to the file, the file included, may be a
        // symbolic link.
        const std::string_view rel = bytes(f[5]);
        size_t at = 0;
        for (;;) {
            const size_t slash = rel.find('/', at);
            const size_t end = slash == std::string_view::npos ? rel.size() : slash;
            f[6] = cat({bytes(f[0]), "/", bytes(f[5]).substr(0, end)});
            if (truthy(tavun_fn_is_link(f[6]))) return f.leave(boolean(false));
            if (slash == std::string_view::npos) break;
            at = slash + 1;
        }
        if (!truthy(tavun_is_file(f[6])) || !identical(tavun_fn_filesize(f[6]), member(f[4], "size")))
            return f.leave(boolean(false));
        f[7] = application_archive_digest(f[6], str("sha256"));
        if (!truthy(tavun_fn_hash_equals(member(f[4], "sha256"), f[7]))) return f.leave(boolean(false));
    }
    return f.leave(application_package_listed(f[0], str(""), f[2]));
}

Pval application_package_remove(Pval directory) {
    // 0 directory, 1 names, 2 path, 3 name
    Frame<4> f;
    f.enter_with({strval(directory)});
    f[1] = names_of(f[0]);
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[3] = strval(tavun_array_iter_val(f[1], i));
        if (is_dot(bytes(f[3]))) continue;
        f[2] = cat({bytes(f[0]), "/", bytes(f[3])});
        const bool link = truthy(tavun_fn_is_link(f[2]));
        if (!link && truthy(tavun_is_dir(f[2]))) {
            application_package_remove(f[2]);
            continue;
        }
        if (!link) {
            tavun_silence_begin();
            tavun_silence_end(tavun_fn_chmod(f[2], integer(0600)));
        }
        tavun_silence_begin();
        const bool gone = truthy(tavun_silence_end(tavun_unlink(f[2], absent())));
        if (!gone) throw_runtime("无法修复应用缓存");
    }
    tavun_silence_begin();
    const bool removed = truthy(tavun_silence_end(tavun_rmdir(f[0], absent())));
    if (!removed) throw_runtime("无法修复应用缓存");
    return f.leave(null());
}

Pval application_package_prepare(Pval archive, Pval artifact, Pval platform) {
    // 0 archive, 1 artifact, 2 platform, 3 inspection, 4 manifest, 5 entry
    // path, 6 install directory, 7 temporary directory, 8 scratch, 9 caught
    Frame<10> f;
    f.enter_with({strval(archive), artifact, platform});
    f[3] = application_archive_inspect(f[0], integer(INSTALL_MAX_BYTES), integer(INSTALL_MAX_FILES));
    f[4] = member(f[3], "manifest");
    if (!identical(member_or(f[4], "format", str("")), str("tavun-app-zip-v1")) ||
        !identical(member_or(f[4], "os", str("")), f[2]) ||
        !identical(member_or(f[4], "arch", str("")), member_or(f[1], "arch", absent())) ||
        !identical(member_or(f[4], "entry_file", str("")), member_or(f[1], "entry_file", null())))
        throw_runtime("安装包与平台签名不一致");
    f[5] = application_archive_path(member(f[1], "entry_file"));
    f[8] = tavun_strtolower(cat({"payload/", bytes(f[5])}));
    f[8] = tavun_array_get_quiet(member(f[3], "files"), f[8]);
    if (!is_arr(f[8]) || !identical(member(f[8], "sha256"), member_or(f[1], "entry_sha256", str(""))))
        throw_runtime("启动文件签名不一致");
    f[6] = cat({bytes(f[0]), ".installed"});
    if (truthy(tavun_fn_is_link(f[6]))) throw_runtime("应用缓存目录无效");
    if (truthy(tavun_is_dir(f[6])) && !truthy(application_package_valid(f[6], f[3]))) application_package_remove(f[6]);
    if (!truthy(tavun_is_dir(f[6]))) {
        f[7] = cat({bytes(f[6]), ".tmp.", bytes(tavun_fn_bin2hex(tavun_fn_random_bytes(integer(8))))});
        Try t;
        TAVUN_TRY(t) {
            application_archive_extract(f[0], f[7], f[3]);
            if (!truthy(application_package_valid(f[7], f[3]))) throw_runtime("无法安装应用文件");
            tavun_silence_begin();
            const bool moved = truthy(tavun_silence_end(tavun_fn_rename(f[7], f[6], absent())));
            if (!moved) throw_runtime("无法安装应用文件");
            t.close();
        } else {
            f[9] = t.caught();
            if (truthy(tavun_is_dir(f[7]))) application_package_remove(f[7]);
            rethrow(f[9]);
        }
        if (truthy(tavun_is_dir(f[7]))) application_package_remove(f[7]);
    }
    return f.leave(cat({bytes(f[6]), "/", bytes(f[5])}));
}

}  // namespace halvex::apps
