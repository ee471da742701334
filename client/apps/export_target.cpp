// Halvex\Shared\ExportTarget: the six targets a release can be exported to
// as an installable package, and which of them a release offers.
#include "app.h"
#include "export.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;

namespace {

struct Target {
    const char* key;
    const char* os;
    const char* arch;
    const char* label;
    const char* kind;
    const char* ext;
};
constexpr Target TARGETS[] = {
    {"windows-x64", "windows", "x86_64", "Windows x64", "desktop_zip", "zip"},
    {"macos-arm64", "macos", "arm64", "macOS · Apple 芯片", "desktop_zip", "zip"},
    {"macos-x64", "macos", "x86_64", "macOS · Intel", "desktop_zip", "zip"},
    {"linux-x64", "linux", "x86_64", "Linux x64", "desktop_zip", "zip"},
    {"apk", "android", "arm64", "Android（APK）", "apk", "apk"},
    {"ipa", "ios", "arm64", "iOS（IPA）", "ipa", "ipa"},
};

bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }

}  // namespace

Pval export_target_row(Pval key) {
    if (!is_str(key)) return null();
    const std::string_view k = bytes(key);
    for (const Target& t : TARGETS) {
        if (k != t.key) continue;
        Frame<1> f;
        f.enter();
        f[0] = tavun_new_array();
        f[0] = tavun_array_set(f[0], str("os"), str(t.os));
        f[0] = tavun_array_set(f[0], str("arch"), str(t.arch));
        f[0] = tavun_array_set(f[0], str("label"), str(t.label));
        f[0] = tavun_array_set(f[0], str("kind"), str(t.kind));
        f[0] = tavun_array_set(f[0], str("ext"), str(t.ext));
        return f.leave(f[0]);
    }
    return null();
}

Pval export_target_offered(Pval release) {
    // 0 release, 1 wanted, 2 table keys, 3 kept
    Frame<4> f;
    f.enter_with({release});
    f[1] = is_arr(f[0]) ? tavun_array_get_quiet(f[0], str("export_targets")) : absent();
    if (!present(f[1])) f[1] = is_arr(f[0]) ? tavun_array_get_quiet(f[0], str("export_formats")) : absent();
    // A reply whose list is not an array offers nothing: its value decides
    // no target, and a malformed reply must not end the panel it is shown in.
    if (!is_arr(f[1])) f[1] = tavun_new_array();
    f[2] = tavun_new_array();
    for (const Target& t : TARGETS) f[2] = tavun_array_push(f[2], str(t.key));
    // array_intersect compares both sides as strings.
    f[3] = call("Tavun\\Std\\array_intersect", {f[2], f[1]});
    return f.leave(tavun_array_values(f[3]));
}

}  // namespace halvex::apps
