// The launcher's verification gate: Launcher::prepare turns a release
// answer (a fresh launch ticket or a stored install receipt) into the
// install plan only when every signed document verifies, every unsigned
// field equals its signed copy, the artifact is for this device and every
// id that becomes part of a path is a plain identifier. Launcher::runtime
// checks a runtime configuration and its service address, and the
// runtime-configuration answer of the 30-second refresh applies a newer one.
#include "apps.h"
#include "export.h"
#include "launcher.h"
#include "launcher_support.h"

namespace halvex::launcher {

using namespace detail;
using halvex::app::prop;
using halvex::app::throw_runtime;

namespace {

// Checks a release answer step by step and returns a plan naming the file, directory, artifact and
// service configuration to launch with. launcher_prepare reads the verified payloads, picks the
// signed artifact description, calls launcher_runtime if the release needs a backend, and builds
// paths once the ids have passed. A failed check throws, so the caller gets a complete plan or
// none. launcher_runtime_answer puts the configuration of a running application through the same
// check, then updates its L_RUNNING entry and posts the result to its applet; there a failure is
// swallowed.
constexpr int64_t MAX_ARTIFACT_BYTES = 268435456;

Pval verify(Pval self, Pval envelope) {
    // Callers read their fields from the value returned here and compare the unsigned answer
    // against it, not the other way round.
    return halvex::apps::trusted_envelope_verify(get(self, L_TRUST), envelope);
}

// 64 lower-case hex digits and nothing else.
bool digest_form(Pval v) {
    if (!is_str(v)) return false;
    const std::string_view s = bytes(v);
    // The form matters beyond comparison, because the digest becomes part of the download file
    // name; hex digits alone keep path separators out of it.
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The grant's or the configuration's expiry has passed (an expiry that does
// not parse counts as passed).
bool expired(Pval when) {
    Frame<1> f;
    f.enter_with({tavun_fn_strtotime(strval(when), absent())});
    // strtotime gives false for text it cannot parse, which is no integer. The limit itself counts
    // as passed: an expiry of 1000 is expired when the clock reads 1000.
    const bool passed = !is_int(f[0]) || int_of(f[0]) <= now();
    f.leave();
    return passed;
}

}  // namespace

bool runtime_scheme_allowed(Pval scheme, Pval host) {
    if (!is_str(scheme)) return false;
    // The comparison is exact, so "HTTPS" in capitals does not match and is refused.
    if (bytes(scheme) == "https") return true;
    if (bytes(scheme) != "http" || !is_str(host)) return false;
    const std::string_view h = bytes(host);
    constexpr std::string_view LOCAL = ".localhost";
    // Something must stand before the suffix: "u1.localhost" with 12 characters passes, while the
    // bare 10 characters of ".localhost" go on to the loopback check.
    if (h.size() > LOCAL.size() && h.substr(h.size() - LOCAL.size()) == LOCAL) return true;
    Frame<1> f;
    f.enter_with({cat({"http://", h})});
    const bool loopback = halvex::app::origin_carries_secrets(f[0]);
    f.leave();
    return loopback;
}

Pval launcher_runtime(Pval self, Pval config, Pval app_id, Pval user_id) {
    // 0 self, 1 config, 2 app, 3 user, 4 payload, 5 url parts, 6 scratch
    Frame<7> f;
    f.enter_with({self, config, app_id, user_id});
    f[4] = verify(f[0], member_or(f[1], "signed_config", tavun_new_array()));
    // The function returns the unsigned configuration, which may stand in for the signed one
    // because these six fields are equal. A field that is newly read from the result has to join
    // this list.
    for (const char* key : {"app_id", "deployment_id", "config_revision", "api_base_url", "expires_at", "compatibility"})
        if (!identical(member_or(f[4], key, null()), member_or(f[1], key, null())))
            throw_runtime("运行配置与签名不一致");
    constexpr char BAD_ADDRESS[] = "运行地址无效或已过期";
    f[5] = tavun_fn_parse_url(strval(member_or(f[4], "api_base_url", str(""))), absent());
    // A field missing on both sides passes the comparison above as null against null; a missing
    // app_id or address is caught here.
    if (!identical(member_or(f[4], "app_id", str("")), f[2]) || !is_arr(f[5])) throw_runtime(BAD_ADDRESS);
    // Plain HTTP only to this machine: the application's own requests carry
    // the user's grant.
    f[6] = member_or(f[5], "scheme", str(""));
    if (!runtime_scheme_allowed(f[6], member_or(f[5], "host", str("")))) throw_runtime(BAD_ADDRESS);
    // The host must be the user id followed directly by the configured suffix, which ties the
    // address to this user.
    f[6] = cat({bytes(strval(f[3])), launcher_settings().app_domain_suffix});
    if (!identical(member_or(f[5], "host", str("")), f[6])) throw_runtime(BAD_ADDRESS);
    // An exact match as well: for app a1 the path is /apps/a1/api, and a trailing slash is
    // refused.
    f[6] = cat({"/apps/", bytes(strval(f[2])), "/api"});
    if (!identical(member_or(f[5], "path", str("")), f[6])) throw_runtime(BAD_ADDRESS);
    // Presence alone is enough to refuse, even with an empty value. A port is not in the list and
    // may be given.
    for (const char* key : {"user", "query", "fragment"})
        if (tavun_array_key_exists(str(key), f[5])) throw_runtime(BAD_ADDRESS);
    if (expired(member_or(f[4], "expires_at", str("")))) throw_runtime(BAD_ADDRESS);
    return f.leave(f[1]);
}

Pval launcher_prepare(Pval self, Pval answer, Pval app_id, Pval user_id, Pval name, Pval local) {
    // 0 self, 1 answer, 2 app, 3 user, 4 name, 5 local, 6 release R,
    // 7 context C, 8 artifact A, 9 chosen S, 10 build B, 11 runtime,
    // 12 directory, 13 file, 14 scratch, 15 scratch, 16 receipt, 17 plan
    Frame<18> f;
    f.enter_with({self, answer, app_id, user_id, name, local});
    const bool phone = mobile(f[0]);
    f[6] = verify(f[0], member_or(f[1], "signed_release", null()));
    f[7] = verify(f[0], member_or(f[1], "launch_context", null()));
    f[8] = member_or(f[1], "artifact", null());
    f[9] = null();

    // A release without ui_profiles skips this check; one that has them must state "ready" for the
    // current kind of device.
    f[14] = member_or(f[6], "ui_profiles", null());
    if (present(f[14])) {
        f[15] = member_or(member(f[14], phone ? "mobile" : "desktop"), "state", str(""));
        if (!identical(f[15], str("ready"))) throw_runtime("此交付版本尚未验证当前设备布局");
    }

    // A stored install may outlive its grant if the signed context permits it, the release says
    // outright that it needs no backend, and it names no source app. A missing requires_backend
    // counts as true here, so it rules offline use out.
    const bool offline = truthy(f[5]) && identical(member_or(f[7], "offline_install", boolean(false)), boolean(true)) &&
                         identical(member_or(f[6], "requires_backend", boolean(true)), boolean(false)) &&
                         !truthy(member(f[6], "source_app_id"));
    constexpr char BAD_GRANT[] = "启动授权无效或已过期";
    // Release and context must name the same app, release and artifact, and the context this user.
    // These comparisons also hold for an offline start, which is excused from the expiry alone.
    if (!identical(member_or(f[6], "app_id", str("")), f[2]) || !identical(member_or(f[7], "app_id", str("")), f[2]) ||
        !identical(member_or(f[7], "user_id", str("")), f[3]) ||
        !identical(member_or(f[7], "release_id", str("")), member_or(f[6], "release_id", str(""))) ||
        !identical(member_or(f[7], "artifact_id", str("")), member_or(f[8], "id", str(""))))
        throw_runtime(BAD_GRANT);
    if (!offline && expired(member_or(f[7], "expires_at", str("")))) throw_runtime(BAD_GRANT);

    // A missing schema_version counts as 1. Schema 2 takes the artifact description from a
    // separately signed build; otherwise it comes from the release's own list.
    if (identical(member_or(f[6], "schema_version", integer(1)), integer(2))) {
        f[10] = verify(f[0], member_or(f[1], "signed_build", tavun_new_array()));
        if (phone && !identical(member_or(f[10], "scope_app_id", str("")), f[2])) throw_runtime("小程序构建不属于此应用");
        f[14] = member(f[6], "source");
        // The digest is taken over the JSON text, so the flags are part of it: "a/b" must stay
        // "a/b" and not become "a\/b", or a correct recipe would no longer match. A recipe that
        // cannot be encoded throws instead of being hashed.
        f[15] = tavun_json_encode_flags(member_or(f[14], "recipe", null()),
                                        integer(JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR));
        f[15] = tavun_fn_hash(str("sha256"), f[15], boolean(false));
        // These comparisons bind the build to this release, its source and its recipe. The
        // defaults "" and null differ, so a source digest missing on both sides does not match.
        if (!identical(member_or(f[10], "type", str("")), str("platform_build")) ||
            !identical(member_or(f[10], "release_id", str("")), member_or(f[6], "release_id", str(""))) ||
            !identical(member_or(f[10], "source_sha256", str("")), member_or(f[14], "source_sha256", null())) ||
            !identical(member_or(f[10], "recipe_sha256", str("")), f[15]))
            throw_runtime("平台构建与源码版本不一致");
        f[9] = member_or(f[10], "artifact", null());
    } else {
        f[14] = member(f[6], "artifacts");
        f[15] = member_or(f[8], "id", null());
        // If no entry has the wanted id, the choice stays null and the array test below refuses
        // it.
        if (is_arr(f[14]))
            for (uint64_t i = 0, n = tavun_array_iter_len(f[14]); i < n; i++)
                if (identical(member_or(tavun_array_iter_val(f[14], i), "id", null()), f[15])) {
                    f[9] = tavun_share(tavun_array_iter_val(f[14], i));
                    break;
                }
    }

    f[14] = phone ? str("wasm32") : config_field(f[0], "arch");
    f[15] = member_or(f[9], "byte_size", null());
    // The unsigned artifact must equal the signed description as a whole, not just by id. The size
    // must be an integer from 1 to 268435456 bytes, which is 256 MiB; one byte more is refused.
    if (!is_arr(f[9]) || !identical(f[9], f[8]) ||
        !identical(member_or(f[9], "kind", null()), str(phone ? "applet" : "desktop")) ||
        !identical(member_or(f[9], "os", null()), config_field(f[0], "platform")) ||
        !identical(member_or(f[9], "arch", null()), f[14]) || !digest_form(member_or(f[9], "sha256", null())) ||
        !is_int(f[15]) || int_of(f[15]) < 1 || int_of(f[15]) > MAX_ARTIFACT_BYTES)
        throw_runtime("交付文件与当前设备不匹配");

    // Stays null for a release without a backend, and goes into both receipt and plan that way.
    f[11] = null();
    if (truthy(member(f[6], "requires_backend"))) {
        f[14] = member_or(f[1], "runtime_config", null());
        if (!is_arr(f[14])) throw_runtime("应用服务尚未发布");
        f[11] = launcher_runtime(f[0], f[14], f[2], f[3]);
    }
    // "network" is the one permission accepted on the phone: a list of "network" and "camera"
    // throws at its second entry, while an empty list passes.
    if (phone) {
        f[14] = member_or(f[6], "permissions", tavun_new_array());
        if (is_arr(f[14]))
            for (uint64_t i = 0, n = tavun_array_iter_len(f[14]); i < n; i++)
                if (!identical(tavun_array_iter_val(f[14], i), str("network")))
                    throw_runtime("此应用需要当前小程序宿主尚不支持的设备权限");
    }
    // Has to come before the paths below, since these four ids become directory and file names and
    // directories are created from them.
    if (!valid_identifier(f[2]) || !valid_identifier(f[3]) || !valid_identifier(member(f[6], "release_id")) ||
        !valid_identifier(member(f[9], "id")))
        throw_runtime("应用标识无效");

    f[12] = cat({bytes(strval(config_field(f[0], "dataDirectory"))), "/apps/", bytes(f[2]), "/",
                 bytes(member(f[6], "release_id"))});
    if (!truthy(tavun_is_dir(f[12]))) halvex::app::make_directory(f[12]);
    // The order decides: the zip format wins on any device, then the phone's .qvo, then .exe on
    // Windows, and .bin for the rest.
    const char* ext = identical(member_or(f[9], "format", str("")), str("tavun-app-zip-v1")) ? ".zip"
                      : phone                                                               ? ".qvo"
                      : bytes(strval(config_field(f[0], "platform"))) == "windows"          ? ".exe"
                                                                                            : ".bin";
    f[13] = cat({bytes(f[12]), "/", bytes(member(f[9], "id")), ext});
    if (phone) {
        f[14] = cat({bytes(halvex::apps::applet_storage_root(config_of(f[0]), f[3])), "/", bytes(f[2])});
        f[15] = cat({bytes(f[14]), "/installed.json"});
        // With no record file this is null, the digest below reads as "" and the installed package
        // is not taken.
        f[15] = truthy(tavun_is_file(f[15]))
                    ? tavun_fn_json_decode(strval(tavun_file_get_contents(f[15])), boolean(true), absent(), absent())
                    : null();
        f[16] = cat({bytes(f[14]), "/app.qvo"});
        // The installed package is taken by its size and the record's
        // digest alone: its contents are not hashed here (the applet host
        // checks the package's signers when it prepares it), so a reopen
        // costs no pass over the package on the UI thread.
        if (truthy(tavun_is_file(f[16])) && identical(tavun_fn_filesize(f[16]), member(f[9], "byte_size")) &&
            identical(member_or(f[15], "sha256", str("")), member(f[9], "sha256"))) {
            // The installed package comes first, then a file already in the release directory, and
            // last the download path below.
            f[13] = f[16];
        } else if (!truthy(tavun_is_file(f[13]))) {
            if (!truthy(tavun_is_dir(f[14]))) halvex::app::make_directory(f[14]);
            // The file need not exist yet. launcher_start_applet recognises this exact name and
            // deletes the copy after opening, so the two patterns must change together.
            f[13] = cat({bytes(f[14]), "/download-", bytes(member(f[9], "sha256")), ".qvo"});
        }
    }

    // The receipt keeps the signed envelopes as they came, under the same keys this function reads
    // from an answer, so a stored receipt can be passed in again and verified afresh.
    f[16] = tavun_new_array();
    f[16] = with(f[16], "signed_release", member(f[1], "signed_release"));
    f[16] = with(f[16], "signed_build", member_or(f[1], "signed_build", null()));
    f[16] = with(f[16], "artifact", f[9]);
    f[16] = with(f[16], "launch_context", member(f[1], "launch_context"));
    f[16] = with(f[16], "runtime_config", f[11]);
    f[17] = tavun_new_array();
    f[17] = with(f[17], "receipt", f[16]);
    f[17] = with(f[17], "local", f[5]);
    f[17] = with(f[17], "file", f[13]);
    f[17] = with(f[17], "directory", f[12]);
    f[17] = with(f[17], "artifact", f[9]);
    f[17] = with(f[17], "runtime", f[11]);
    // The plan carries the context as its signed envelope, while "release" is the verified
    // payload.
    f[17] = with(f[17], "launch_context", member(f[1], "launch_context"));
    f[17] = with(f[17], "release", f[6]);
    f[17] = with(f[17], "user_id", f[3]);
    f[17] = with(f[17], "name", f[4]);
    return f.leave(f[17]);
}

Pval launcher_runtime_answer(Pval result, Pval app_id, Pval self) {
    // 0 result, 1 app, 2 self, 3 entry, 4 config, 5 applet, 6 message
    Frame<7> f;
    f.enter_with({result, app_id, self});
    // The application may have been closed while the request was under way; the answer then has no
    // entry to update.
    if (!truthy(member(f[0], "ok")) || !table_has(f[2], L_RUNNING, f[1])) return f.leave(null());
    // A refresh that fails in any way is dropped: the application keeps
    // the configuration it has.
    Try t;
    TAVUN_TRY(t) {
        f[3] = tavun_share(table_get(f[2], L_RUNNING, f[1]));
        // The user id comes from the running entry and not from the answer, so the service address
        // is checked against the user who opened the application.
        f[4] = launcher_runtime(f[2], member_or(f[0], "data", tavun_new_array()), f[1], member(f[3], "user_id"));
        const int64_t revision = intval(member_or(f[4], "config_revision", null()));
        const int64_t current = intval(member_or(member(f[3], "runtime"), "config_revision", integer(0)));
        // An equal revision is applied too, which lets a renewed expiry through: with revision 5
        // in use, 5 and 6 are taken and 4 is dropped. The API major version must match that of the
        // running release.
        const bool apply =
            revision >= current &&
            identical(member_or(member(f[4], "compatibility"), "api_major", null()),
                      member_or(member(member(f[3], "release"), "compatibility"), "api_major", null()));
        if (apply) {
            f[3] = with(f[3], "runtime", f[4]);
            // Written before the table is updated, so if writing throws, the running entry still
            // holds the old configuration.
            launcher_write_context(f[2], f[3]);
            table_set(f[2], L_RUNNING, f[1], f[3]);
            f[5] = member(f[3], "applet");
            // An entry without an applet object gets no message.
            if (type_of(f[5]) == TAVUN_T_OBJECT) {
                f[6] = tavun_new_array();
                f[6] = tavun_array_set(f[6], str("type"), str("runtime_config"));
                f[6] = tavun_array_set(f[6], str("config"), tavun_share(f[4]));
                Pval message[1] = {f[6]};
                // The number 11 is the length of "postMessage" and has to follow any change of
                // that name.
                tavun_call_method_dynamic(f[5], "postMessage", 11, message, 1);
            }
        }
        t.close();
    } else {
        t.caught();
    }
    return f.leave(null());
}

}  // namespace halvex::launcher
