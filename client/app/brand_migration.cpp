// Halvex\Shared\BrandMigration: the one-time carry-over of the former
// brand's data directory (and, on Windows, its secure-storage file) into the
// current client's places. Nothing is moved or deleted, links in the source
// are never followed or recreated, a file is never written through a link
// in the target (a dangling one too), a target folder that is a link to a
// folder is copied into, and a file already present in the target is kept.
#include "app.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

Pval brand_migration_copy_tree(Pval source, Pval target) {
    // 0 source, 1 target, 2 names, 3 source path, 4 target path
    Frame<5> f;
    f.enter_with({strval(source), strval(target)});
    // A link in the target (even a dangling one) is never written through.
    // A target folder that is a link to a folder is copied into (a data
    // directory kept elsewhere through a link still gets its files).
    if (truthy(tavun_fn_is_link(f[0])) || !truthy(tavun_is_dir(f[0]))) return f.leave(null());
    if (!truthy(tavun_is_dir(f[1])) && !make_directory(f[1])) throw_runtime("无法迁移旧客户端缓存");
    f[2] = call("scandir", {f[0]});
    if (!is_arr(f[2])) return f.leave(null());
    const uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) {
        Pval name = strval(tavun_array_iter_val(f[2], i));
        std::string_view nm = bytes(name);
        if (nm == "." || nm == "..") continue;
        f[3] = cat({bytes(f[0]), "/", nm});
        f[4] = cat({bytes(f[1]), "/", nm});
        if (truthy(tavun_fn_is_link(f[3]))) continue;
        if (truthy(tavun_is_dir(f[3]))) {
            brand_migration_copy_tree(f[3], f[4]);
            continue;
        }
        if (!truthy(tavun_file_exists(f[4])) && !truthy(tavun_fn_is_link(f[4])) &&
            !truthy(tavun_fn_copy(f[3], f[4], absent())))
            throw_runtime("无法迁移旧客户端文件");
    }
    return f.leave(null());
}

Pval brand_migration_client_data(Pval base, Pval edition, Pval origin, Pval data_directory, Pval platform) {
    // 0 base, 1 edition, 2 origin, 3 data directory, 4 platform, 5 former
    // data directory, 6 marker, 7 APPDATA, 8 former file, 9 current folder,
    // 10 current file
    Frame<11> f;
    f.enter_with({strval(base), strval(edition), strval(origin), strval(data_directory), strval(platform)});
    f[5] = sha256_hex(f[2]);
    f[6] = tavun_rtrim(f[0], str("/\\"));
    f[5] = cat({bytes(f[6]), "/Pemtor/", bytes(f[1]), "/", bytes(f[5]).substr(0, 16)});
    f[6] = cat({bytes(f[3]), "/.brand-migrated"});
    if (!truthy(tavun_is_file(f[6]))) {
        brand_migration_copy_tree(f[5], f[3]);
        if (!truthy(tavun_is_dir(f[3]))) make_directory(f[3]);
        if (is_false(tavun_file_put_contents(f[6], str("halvex-v1"), integer(0))))
            throw_runtime("无法保存客户端迁移状态");
    }

    if (bytes(f[4]) != "windows") return f.leave(null());
    if (!is_false(tavun_fn_getenv(str("TAVUN_SECURE_DIR")))) return f.leave(null());
    if (!bytes(environment_get(str("HALVEX_NO_RESTORE"))).empty()) return f.leave(null());
    if (!bytes(environment_get(str("HALVEX_CLIENT_DATA"))).empty()) return f.leave(null());
    f[7] = strval(tavun_fn_getenv(str("APPDATA")));
    if (bytes(f[7]).empty()) return f.leave(null());
    const std::string_view store_edition = bytes(f[1]) == "admin" ? "admin" : "client";
    f[8] = cat({bytes(f[7]), "/pemtor-", store_edition, "/secure.dat"});
    f[9] = cat({bytes(f[7]), "/halvex-", store_edition});
    f[10] = cat({bytes(f[9]), "/secure.dat"});
    if (truthy(tavun_is_file(f[8])) && !truthy(tavun_fn_is_link(f[8])) && !truthy(tavun_file_exists(f[10])) &&
        !truthy(tavun_fn_is_link(f[10]))) {
        if (!truthy(tavun_is_dir(f[9]))) make_directory(f[9]);
        if (!truthy(tavun_fn_copy(f[8], f[10], absent()))) throw_runtime("无法迁移原登录安全存储");
    }
    return f.leave(null());
}

}  // namespace halvex::app
