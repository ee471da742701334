// Halvex\Client\Model\PlatformProcess: starting, recognising and closing
// the desktop builds the client launches, and the verified launch that
// checks a downloaded build before it starts it. The operating system is
// reached through shell commands (shell_exec): PowerShell with an encoded
// script on Windows, the POSIX shell elsewhere. No value enters a command
// unquoted: process ids are written as decimal integers, every other value
// goes through escapeshellarg (POSIX) or a base64 expression (PowerShell).
// A process counts as the one recorded only when its id and its start
// stamp agree; the id alone is never trusted, since the system hands a
// freed id to later processes. The executable is not compared: a started
// script runs as its interpreter.
#include "app.h"
#include "apps.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;
using halvex::app::throw_runtime;

namespace {

constexpr char NOT_STARTED[] = "应用未能启动，请重试";
constexpr char STILL_RUNNING[] = "新版本已准备好，请保存当前工作并关闭应用后重新打开";

bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
Pval member(Pval array, std::string_view key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent();
}
Pval member_or(Pval array, std::string_view key, Pval fallback) {
    Pval v = member(array, key);
    return present(v) ? v : fallback;
}
Pval shell(Pval command) { return tavun_trim(strval(tavun_fn_shell_exec(command)), absent()); }
Pval quoted(Pval value) { return call("Tavun\\Std\\escapeshellarg", {strval(value)}); }
Pval slashes_to_backslashes(Pval v) { return tavun_fn_strtr(strval(v), str("/"), str("\\")); }
std::string_view pid_text(int64_t pid, char (&buf)[24]) { return decimal(pid, buf); }

// The start stamp of a process on the POSIX forms.
Pval posix_stamp(int64_t pid) {
    char b[24];
    return shell(cat({"LC_ALL=C ps -p ", pid_text(pid, b), " -o lstart="}));
}

}  // namespace

Pval platform_process_ps(Pval value) {
    Frame<1> f;
    f.enter_with({strval(value)});
    return f.leave(cat({"([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('",
                        bytes(tavun_base64_encode(f[0])), "')))"}));
}

Pval platform_process_powershell(Pval script) {
    Frame<2> f;
    f.enter_with({strval(script)});
    // UTF-16LE of an ASCII script: every byte followed by a zero byte.
    const std::string_view s = bytes(f[0]);
    f[1] = str("");
    for (size_t i = 0; i < s.size();) {
        char buf[1024];
        size_t n = 0;
        for (; i < s.size() && n + 2 <= sizeof buf; i++) {
            buf[n++] = s[i];
            buf[n++] = '\0';
        }
        f[1] = tavun_concat(f[1], str(std::string_view(buf, n)));
    }
    f[1] = cat({"powershell -NoProfile -NonInteractive -EncodedCommand ", bytes(tavun_base64_encode(f[1]))});
    return f.leave(strval(tavun_fn_shell_exec(f[1])));
}

Pval platform_process_alive(Pval pid_value, Pval platform) {
    Frame<2> f;
    f.enter_with({pid_value, platform});
    const int64_t pid = intval(f[0]);
    if (pid < 1) return f.leave(boolean(false));
    char b[24];
    if (bytes(strval(f[1])) == "windows") {
        f[1] = platform_process_powershell(
            cat({"if(Get-Process -Id ", pid_text(pid, b), " -ErrorAction SilentlyContinue){'1'}else{'0'}"}));
        return f.leave(boolean(bytes(tavun_trim(f[1], absent())) == "1"));
    }
    f[1] = shell(cat({"kill -0 ", pid_text(pid, b), " 2>/dev/null && echo 1"}));
    return f.leave(boolean(bytes(f[1]) == "1"));
}

Pval platform_process_stamp(Pval pid_value, Pval platform) {
    Frame<2> f;
    f.enter_with({pid_value, strval(platform)});
    const int64_t pid = intval(f[0]);
    if (pid < 1) return f.leave(str(""));
    char b[24];
    if (bytes(f[1]) == "windows") {
        f[1] = platform_process_powershell(cat({"$p=Get-Process -Id ", pid_text(pid, b),
                                                " -ErrorAction SilentlyContinue; if($p){$p.StartTime.ToFileTimeUtc()}"}));
        return f.leave(tavun_trim(f[1], absent()));
    }
    return f.leave(posix_stamp(pid));
}

Pval platform_process_running(Pval process, Pval platform) {
    Frame<3> f;
    f.enter_with({process, strval(platform)});
    const int64_t pid = intval(member_or(f[0], "pid", integer(0)));
    if (pid < 1) return f.leave(boolean(false));
    f[2] = platform_process_stamp(integer(pid), f[1]);
    return f.leave(boolean(!bytes(f[2]).empty() && identical(f[2], strval(member_or(f[0], "stamp", str(""))))));
}

Pval platform_process_close_for_update(Pval process, Pval platform) {
    // 0 process, 1 platform, 2 stamp, 3 scratch
    Frame<4> f;
    f.enter_with({process, strval(platform)});
    const int64_t pid = intval(member_or(f[0], "pid", integer(0)));
    if (pid < 1) return f.leave(boolean(false));
    f[2] = strval(member_or(f[0], "stamp", str("")));
    char b[24];
    if (bytes(f[1]) == "windows") {
        // One script, so that the process compared is the one asked to
        // close.
        f[3] = cat({"$p=Get-Process -Id ", pid_text(pid, b),
                    " -ErrorAction SilentlyContinue; if(!$p){ \"closed\"; exit }; "
                    "if($p.StartTime.ToFileTimeUtc().ToString() -ne "});
        f[3] = tavun_concat(f[3], platform_process_ps(f[2]));
        f[3] = tavun_concat(f[3], str("){ \"closed\"; exit }; if($p.CloseMainWindow() -and $p.WaitForExit(8000)){ "
                                      "\"stopped\" } elseif($p.HasExited){ \"closed\" }"));
        f[3] = tavun_trim(platform_process_powershell(f[3]), absent());
        if (bytes(f[3]) == "stopped") return f.leave(boolean(true));
        if (bytes(f[3]) == "closed") return f.leave(boolean(false));
        throw_runtime(STILL_RUNNING);
    }
    if (!truthy(platform_process_running(f[0], f[1]))) return f.leave(boolean(false));
    shell(cat({"kill -TERM ", pid_text(pid, b), " 2>/dev/null"}));
    for (int pass = 0; pass < 80; pass++) {
        if (!truthy(platform_process_alive(integer(pid), f[1]))) return f.leave(boolean(true));
        tavun_thread_sleep(integer(100));
    }
    throw_runtime(STILL_RUNNING);
}

// A started application runs without the client's headless and inspection
// settings and without its web-engine store (TAVUN_WEBVIEW_DATA_DIR, which
// the client sets for its own sign-in and payment views): an application
// built on the runtime keeps cookies and site storage of its own.
Pval platform_process_spawn(Pval file, Pval context, Pval platform, Pval working) {
    // 0 file, 1 context, 2 platform, 3 working, 4 command, 5 output, 6 stamp,
    // 7 record, 8 resources
    Frame<9> f;
    f.enter_with({strval(file), strval(context), strval(platform), strval(working)});
    f[8] = tavun_dirname(f[0], integer(1));
    int64_t pid = 0;
    if (bytes(f[2]) == "windows") {
        f[5] = cat({"--halvex-launch-context \"", bytes(slashes_to_backslashes(f[1])), "\""});
        f[4] = str("$ErrorActionPreference='Stop'; $env:RERUVID_SELF_TEST='0'; $env:UI_HEADLESS=$null; "
                   "$env:TAVUN_HEADLESS=$null; $env:TAVUN_UI_HEADLESS=$null; $env:TAVUN_UI_CHECK_EXPORT=$null; "
                   "$env:TAVUN_UI_SITES=$null; $env:TAVUN_WEBVIEW_DATA_DIR=$null; $env:HALVEX_APP_DATA_DIR=");
        f[4] = tavun_concat(f[4], platform_process_ps(f[3]));
        f[4] = tavun_concat(f[4], str("; $env:HALVEX_APP_RESOURCE_DIR="));
        f[4] = tavun_concat(f[4], platform_process_ps(f[8]));
        f[4] = tavun_concat(f[4], str("; $p=Start-Process -WindowStyle Normal -FilePath "));
        f[4] = tavun_concat(f[4], platform_process_ps(f[0]));
        f[4] = tavun_concat(f[4], str(" -ArgumentList "));
        f[4] = tavun_concat(f[4], platform_process_ps(f[5]));
        f[4] = tavun_concat(f[4], str(" -WorkingDirectory "));
        f[4] = tavun_concat(f[4], platform_process_ps(f[3]));
        f[4] = tavun_concat(f[4], str(" -PassThru; $p.Id; $p.StartTime.ToFileTimeUtc()"));
        f[5] = platform_process_powershell(f[4]);
        // "^\s*(\d+)\s+(\d+)\s*$": the id and the start file time.
        const std::string_view out = bytes(f[5]);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        size_t i = 0;
        while (i < out.size() && blank(out[i])) i++;
        const size_t a = i;
        while (i < out.size() && out[i] >= '0' && out[i] <= '9') i++;
        const size_t a_end = i;
        while (i < out.size() && blank(out[i])) i++;
        const size_t b = i;
        while (i < out.size() && out[i] >= '0' && out[i] <= '9') i++;
        const size_t b_end = i;
        while (i < out.size() && blank(out[i])) i++;
        if (a_end == a || b == a_end || b_end == b || i != out.size()) throw_runtime(NOT_STARTED);
        pid = intval(str(out.substr(a, a_end - a)));
        f[6] = str(bytes(f[5]).substr(b, b_end - b));
    } else if (bytes(f[2]) == "linux" || bytes(f[2]) == "macos") {
        tavun_silence_begin();
        tavun_silence_end(tavun_fn_chmod(f[0], integer(0500)));
        f[4] = cat({"(cd ", bytes(quoted(f[3])),
                    " && exec env -u UI_HEADLESS -u TAVUN_HEADLESS -u TAVUN_UI_HEADLESS -u TAVUN_UI_CHECK_EXPORT "
                    "-u TAVUN_UI_SITES -u TAVUN_WEBVIEW_DATA_DIR RERUVID_SELF_TEST=0 HALVEX_APP_DATA_DIR="});
        f[4] = tavun_concat(f[4], quoted(f[3]));
        f[4] = tavun_concat(f[4], str(" HALVEX_APP_RESOURCE_DIR="));
        f[4] = tavun_concat(f[4], quoted(f[8]));
        f[4] = tavun_concat(f[4], str(" "));
        f[4] = tavun_concat(f[4], quoted(f[0]));
        f[4] = tavun_concat(f[4], str(" --halvex-launch-context "));
        f[4] = tavun_concat(f[4], quoted(f[1]));
        f[4] = tavun_concat(f[4], str(") >/dev/null 2>&1 & echo $!"));
        pid = intval(shell(f[4]));
        f[6] = posix_stamp(pid);
    } else {
        throw_runtime("当前设备不支持启动桌面程序");
    }
    if (pid < 1 || bytes(f[6]).empty()) throw_runtime(NOT_STARTED);
    f[7] = tavun_new_array();
    f[7] = tavun_array_set(f[7], str("pid"), integer(pid));
    f[7] = tavun_array_set(f[7], str("stamp"), f[6]);
    f[7] = tavun_array_set(f[7], str("file"), f[0]);
    f[7] = tavun_array_set(f[7], str("context"), f[1]);
    f[7] = tavun_array_set(f[7], str("working"), f[3]);
    return f.leave(f[7]);
}

namespace {

// A result record of up to three members, in order; the values are rooted
// before anything is allocated.
struct Member {
    const char* key;
    Pval value;
};
Pval result_record(Member a, Member b, Member c = {nullptr, Pval{}}) {
    Frame<4> f;
    f.enter_with({a.value, b.value, c.value});
    f[3] = tavun_new_array();
    const char* keys[] = {a.key, b.key, c.key};
    for (int i = 0; i < 3 && keys[i]; i++) f[3] = tavun_array_set(f[3], str(keys[i]), tavun_share(f[i]));
    return f.leave(f[3]);
}

// The file is there, of the signed size (strictly) and the signed digest.
bool artifact_intact(Pval file, Pval byte_size, Pval sha256) {
    Frame<4> f;
    f.enter_with({file, byte_size, sha256});
    if (!truthy(tavun_is_file(f[0]))) return f.leave(boolean(false)).payload != 0;
    if (!identical(tavun_fn_filesize(f[0]), f[1])) return f.leave(boolean(false)).payload != 0;
    f[3] = application_archive_digest(f[0], str("sha256"));
    return f.leave(boolean(truthy(tavun_fn_hash_equals(f[2], f[3])))).payload != 0;
}

}  // namespace

Pval platform_process_launch_verified(Pval request) {
    // 0 request, 1 start file, 2 working, 3 artifact, 4 previous, 5 record,
    // 6 caught, 7 result, 8 platform, 9 scratch
    Frame<10> f;
    f.enter_with({request});
    Try guard;
    TAVUN_TRY(guard) {
        f[9] = member(f[0], "file");
        if (!artifact_intact(f[9], member(f[0], "byte_size"), member(f[0], "sha256"))) {
            f[7] = result_record({"ok", boolean(false)},
                                  {"code", str("artifact_invalid")},
                                  {"message", str("应用文件校验失败，未启动应用")});
            guard.close();
            return f.leave(f[7]);
        }
        f[1] = strval(f[9]);
        f[2] = tavun_dirname(f[1], integer(1));
        f[3] = member(f[0], "artifact");
        f[8] = member(f[0], "platform");
        // A package is installed and started in its data directory; any
        // other artifact starts in the directory that holds it, and no data
        // directory is made for it.
        if (identical(member_or(f[3], "format", str("")), str("tavun-app-zip-v1"))) {
            f[1] = application_package_prepare(f[1], f[3], f[8]);
            f[2] = strval(member(f[0], "data_directory"));
            if (!truthy(tavun_is_dir(f[2])) && !truthy(tavun_mkdir(f[2], integer(0700), boolean(true), absent())))
                throw_runtime("无法创建应用数据目录");
        }
        if (truthy(member(f[0], "dry_run"))) {
            f[7] = result_record({"ok", boolean(true)}, {"pid", integer(0)});
            guard.close();
            return f.leave(f[7]);
        }
        f[4] = member_or(f[0], "previous", tavun_new_array());
        if (truthy(member(f[0], "replacing")) && !truthy(platform_process_close_for_update(f[4], f[8]))) {
            f[7] = result_record({"ok", boolean(true)}, {"closed", boolean(true)});
            guard.close();
            return f.leave(f[7]);
        }
        Try start;
        TAVUN_TRY(start) {
            f[5] = platform_process_spawn(f[1], member(f[0], "context"), f[8], f[2]);
            f[9] = member_or(f[3], "entry_sha256", member(f[0], "sha256"));
            f[5] = tavun_array_set(f[5], str("digest"), tavun_share(f[9]));
            f[7] = result_record({"ok", boolean(true)}, {"pid", member(f[5], "pid")}, {"process", f[5]});
            start.close();
        } else {
            f[6] = start.caught();
            // The earlier version is started again only while its file is
            // still the one it was started from.
            const bool restorable = is_arr(f[4]) && tavun_array_count(f[4]) > 0 &&
                                    truthy(tavun_is_file(strval(member_or(f[4], "file", str(""))))) &&
                                    truthy(tavun_fn_hash_equals(
                                        member(f[4], "digest"),
                                        application_archive_digest(member(f[4], "file"), str("sha256"))));
            if (!restorable) rethrow(f[6]);
            f[5] = platform_process_spawn(member(f[4], "file"), member(f[4], "context"), f[8], member(f[4], "working"));
            f[5] = tavun_array_set(f[5], str("digest"), tavun_share(member(f[4], "digest")));
            f[7] = result_record({"ok", boolean(false)},
                                  {"restored", f[5]},
                                  {"message", str("更新启动失败，已重新打开原版本")});
        }
        guard.close();
    } else {
        f[6] = guard.caught();
        f[7] = result_record({"ok", boolean(false)},
                              {"code", str("launch_failed")},
                              {"message", strval(tavun_exception_get_message(f[6]))});
    }
    return f.leave(f[7]);
}

}  // namespace halvex::apps
