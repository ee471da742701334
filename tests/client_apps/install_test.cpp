// Installation beside the package file in each state it may find (absent,
// valid, damaged, a link, a file), desktop processes with a real child
// that records its arguments and environment and traps TERM, the
// PowerShell and macOS command texts through stand-in commands on PATH,
// and the verified launch's outcomes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "apps_test.h"
#include "support/eventually.h"

using namespace apps_test;
namespace apps = halvex::apps;

namespace {

// The start file has to stay the first element: artifact() and the upper-case digest case both
// hash FILES[0].data. The second file is four bytes long, which lets one damage case change its
// content and keep its size.
const std::vector<Payload> FILES = {{"bin/app", "#!/bin/sh\necho app\n"}, {"lib/data.txt", "data"}};

// GoogleTest builds a new fixture object per test, so every test starts with its own scratch
// directory, an intact package in it and no install directory yet.
class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_all(); }
    void SetUp() override {
        archive_ = dir_ / "app.pkg";
        write_file(archive_, zip_bytes(package_entries(FILES, manifest_json(FILES, "bin/app"))));
    }
    // Describes the build the way a matching request would, with the digest taken from the same
    // bytes that went into the package. The text in members is spliced in just before the closing
    // brace, so it has to begin with a comma.
    std::string artifact(const std::string& members = "") const {
        return "{\"arch\":\"x86_64\",\"entry_file\":\"bin/app\",\"entry_sha256\":\"" + sha256_hex(FILES[0].data) +
               "\"" + members + "}";
    }
    // Runs one prepare for linux and flattens its outcome to text: the returned value as JSON, or
    // the exception as "Class: message". Success and refusal can therefore be compared with the
    // same EXPECT_EQ.
    std::string prepare(const std::string& artifact_json) {
        return outcome([&] { return apps::application_package_prepare(S(archive_), J(artifact_json), S("linux")); });
    }
    // The install directory is the package path with a suffix. The test spells the rule out
    // itself, so a change of the naming in prepare shows up as a different start path.
    std::string installed() const { return archive_ + ".installed"; }
    // Lists temporary names directly inside the scratch directory, without descending. That is
    // enough for temporaries made as siblings of the package and its install; one made deeper down
    // would not be seen.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().filename());
        return out;
    }
    Scratch dir_;
    std::string archive_;
};

}  // namespace

TEST_F(Install, EachStateOfTheInstallDirectory) {
    // The success value is the JSON string of the start file's full path inside the install. Each
    // later success in this test is compared with it, because neither reuse nor a rebuild may move
    // the start file.
    const std::string start = json(S(installed() + "/bin/app"));
    EXPECT_EQ(prepare(artifact()), start);
    // The start file ends as 0500 and the data file as 0400, so neither is writable even by the
    // owner. This is why the damage loop has to widen the modes before it can change anything.
    EXPECT_EQ(sh("stat -c %a '" + installed() + "/bin/app' '" + installed() + "/lib/data.txt'"), "500\n400\n");
    // A valid install is reused: nothing is written (the inode stays).
    const std::string inode = sh("stat -c %i '" + installed() + "/lib/data.txt'");
    // Same path and same content would also result from an identical rebuild; the inode number
    // taken before this call is what tells reuse from rewriting.
    EXPECT_EQ(prepare(artifact()), start);
    EXPECT_EQ(sh("stat -c %i '" + installed() + "/lib/data.txt'"), inode);
    // An empty directory inside does not make it invalid; modes do not count.
    std::filesystem::create_directories(installed() + "/empty/deeper");
    chmod((installed() + "/lib/data.txt").c_str(), 0600);
    EXPECT_EQ(prepare(artifact()), start);
    EXPECT_EQ(sh("stat -c %i '" + installed() + "/lib/data.txt'"), inode);

    // Damage of every kind: the install is removed whole and rebuilt.
    struct Damage {
        // The label is printed with each failed expectation, since the cases share one loop and
        // would otherwise look alike.
        const char* label;
        // Runs later, inside the loop, on the install the preceding prepare left intact. A case
        // can therefore rely on finding the full set of files, but on nothing an earlier case
        // added.
        std::function<void()> apply;
    };
    // The first two cases separate the checks: "DATA" has the same four bytes of length as "data",
    // so a size comparison alone would accept it, while "data!" has five. The linked directory
    // case moves lib out of the install, and the link is replaced by a real directory in the
    // rebuild that follows.
    const Damage damages[] = {
        {"a changed byte", [&] { write_file(installed() + "/lib/data.txt", "DATA"); }},
        {"a changed size", [&] { write_file(installed() + "/lib/data.txt", "data!"); }},
        {"a deleted file", [&] { std::filesystem::remove(installed() + "/lib/data.txt"); }},
        {"an extra file",
         [&] {
             // The directories are made again because the rebuild after the previous case dropped
             // them. The added file is empty on purpose: zero bytes still count as an extra file,
             // whereas the same directories without it were accepted above.
             std::filesystem::create_directories(installed() + "/empty/deeper");
             write_file(installed() + "/empty/deeper/x", "");
         }},
        {"a manifest.json at the top", [&] { write_file(installed() + "/manifest.json", "{}"); }},
        {"a symbolic link",
         [&] {
             // The link sits in a directory the manifest does not name, so looking at the listed
             // files alone would miss it. Its target is read again after the loop, to show that
             // removing the install did not reach through the link.
             std::filesystem::create_directories(installed() + "/empty");
             std::filesystem::create_symlink("/etc/passwd", installed() + "/empty/link");
         }},
        {"a linked directory on the way",
         [&] {
             // lib/data.txt still opens through the link and still has the right bytes and size.
             // Only a check of the directories along the path can notice that the file really lies
             // outside the install.
             std::filesystem::rename(installed() + "/lib", dir_ / "elsewhere");
             std::filesystem::create_directory_symlink(dir_ / "elsewhere", installed() + "/lib");
         }},
    };
    for (const Damage& d : damages) {
        // Deleting an entry needs write permission on the directory, and moving lib under another
        // parent needs it on lib itself. The file's own mode is widened next because an installed
        // data.txt is 0400 and could not be opened for writing by an ordinary user.
        chmod((installed() + "/lib").c_str(), 0700);
        chmod((installed() + "/lib/data.txt").c_str(), 0600);
        d.apply();
        // One call has to do everything: detect the damage, remove the old tree and return the
        // same start path from the new one.
        EXPECT_EQ(prepare(artifact()), start) << d.label;
        EXPECT_EQ(read_file(installed() + "/lib/data.txt"), "data") << d.label;
        // The package carries its manifest, but the install must not. This holds after every case,
        // not just after the one that plants such a file.
        EXPECT_FALSE(std::filesystem::exists(installed() + "/manifest.json")) << d.label;
        EXPECT_FALSE(std::filesystem::is_symlink(installed() + "/lib")) << d.label;
        // A rebuild that succeeds must also have moved or removed its temporary directory, so
        // nothing with ".tmp." in its name may remain beside the package.
        EXPECT_TRUE(leftovers().empty()) << d.label;
    }
    EXPECT_EQ(read_file("/etc/passwd").empty(), false) << "a link is deleted, never followed";

    // A link at the install path is refused and left alone; a file there
    // makes every prepare fail without leaving a temporary directory.
    std::filesystem::remove_all(dir_ / "elsewhere");
    const std::string real = dir_ / "real-install";
    // The moved directory is still a complete, valid install, so the refusal below can come from
    // nothing but the link at the install path.
    std::filesystem::rename(installed(), real);
    std::filesystem::create_directory_symlink(real, installed());
    EXPECT_EQ(prepare(artifact()), "RuntimeException: 应用缓存目录无效");
    EXPECT_TRUE(std::filesystem::exists(real + "/bin/app"));
    // This removes the link itself and not the directory it points to. It has to go first, because
    // opening the path for writing would otherwise follow the link to a directory and fail.
    std::filesystem::remove(installed());
    write_file(installed(), "a file");
    // The message differs from the one for a link. A link is rejected as an invalid cache
    // directory, while a plain file makes the installation step itself fail.
    EXPECT_EQ(prepare(artifact()), "RuntimeException: 无法安装应用文件");
    EXPECT_TRUE(leftovers().empty());
}

// Every case here must be refused before anything is installed, which the one check after the loop
// confirms for all of them together.
TEST_F(Install, PlatformAndStartFileChecks) {
    struct Case {
        const char* label;
        std::string artifact;
        std::string platform;
        std::string result;
    };
    // Both spellings stand for the same digest value, so this case fails only if the comparison is
    // made on the text, where lower case is required.
    std::string upper = sha256_hex(FILES[0].data);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Which message appears shows the order of the checks. The other-arch case also has the digest
    // "x", which could not match, yet the platform message is expected: platform, arch and entry
    // file are judged before the entry digest.
    const Case cases[] = {
        {"another platform", artifact(), "macos", "RuntimeException: 安装包与平台签名不一致"},
        {"another arch", "{\"arch\":\"arm64\",\"entry_file\":\"bin/app\",\"entry_sha256\":\"x\"}", "linux",
         "RuntimeException: 安装包与平台签名不一致"},
        {"no entry file", "{\"arch\":\"x86_64\"}", "linux", "RuntimeException: 安装包与平台签名不一致"},
        {"no entry digest", "{\"arch\":\"x86_64\",\"entry_file\":\"bin/app\"}", "linux",
         "RuntimeException: 启动文件签名不一致"},
        {"the entry digest in upper case",
         "{\"arch\":\"x86_64\",\"entry_file\":\"bin/app\",\"entry_sha256\":\"" + upper + "\"}", "linux",
         "RuntimeException: 启动文件签名不一致"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] {
                      return apps::application_package_prepare(S(archive_), J(c.artifact), S(c.platform));
                  }),
                  c.result)
            << c.label;
    // No case may leave an install directory. Since nothing in the loop removes one, a single
    // refusal that came too late would still be visible here.
    EXPECT_FALSE(std::filesystem::exists(installed()));
}

// ---- desktop processes ----

namespace {

// A program (a real executable, so that /proc names it and not an
// interpreter) that records its arguments, working directory and the
// launch environment next to itself and waits; TERM makes it write "term"
// and end. Built with cc from the source below.
std::string recorder(const Scratch& dir) {
    const std::string src = dir / "recorder.c", path = dir / "recorder";
    // The program writes record.tmp and renames it to record when complete, so a test that sees
    // record can read it whole. The TERM handler is set before that, so a signal sent after record
    // appears is always caught. It finds its directory by cutting argv[0] at the last slash, which
    // means it must be started by a path that contains one.
    write_file(src, R"(#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <unistd.h>
static char out[4096];
static void term(int s) { (void)s; FILE* f = fopen(out, "a"); fputs("term\n", f); fclose(f); _exit(0); }
extern char** environ;
int main(int argc, char** argv) {
    char tmp[4200], cwd[4096];
    snprintf(out, sizeof out, "%s", argv[0]);
    strcpy(strrchr(out, '/') + 1, "record");
    snprintf(tmp, sizeof tmp, "%s.tmp", out);
    signal(SIGTERM, term);
    FILE* f = fopen(tmp, "w");
    fputs("args:", f);
    for (int i = 1; i < argc; i++) fprintf(f, " [%s]", argv[i]);
    fprintf(f, "\n%s\n", getcwd(cwd, sizeof cwd));
    const char* names[] = {"HALVEX_APP_DATA_DIR", "HALVEX_APP_RESOURCE_DIR", "RERUVID_SELF_TEST", "UI_HEADLESS",
                           "TAVUN_UI_SITES", "TAVUN_WEBVIEW_DATA_DIR", 0};
    for (int i = 0; names[i]; i++) if (getenv(names[i])) fprintf(f, "%s=%s\n", names[i], getenv(names[i]));
    fclose(f);
    rename(tmp, out);
    for (;;) pause();
}
)");
    // Single quotes keep a scratch path with spaces as one argument each. The result is a native
    // executable, so /proc/<pid>/exe names this very file.
    sh("cc -o '" + path + "' '" + src + "' 2>&1");
    return path;
}
// Spawning returns before the child has written anything, so tests must wait before reading its
// file. The result is false if the file never appears in time; callers assert on it, so that they
// do not go on to read a missing file.
bool wait_for(const std::string& path) {
    return tavun_test::eventually([&] { return std::filesystem::exists(path); }, std::chrono::milliseconds(25));
}

}  // namespace

TEST_F(Install, SpawnRecogniseAndCloseARealProcess) {
    const std::string program = recorder(dir_);
    // The space here and the quotes in the context file's name below check the quoting: both must
    // reach the child unchanged, as one directory and one argument.
    const std::string work = dir_ / "data dir";
    std::filesystem::create_directory(work);
    // These are set in the test's own process, where a child would normally inherit them. The
    // recorder prints each of them if present, so their absence from the expected record proves
    // that the spawn removed them.
    setenv("UI_HEADLESS", "1", 1);
    setenv("TAVUN_UI_SITES", "x", 1);
    // The client's web-engine store stays the client's.
    setenv("TAVUN_WEBVIEW_DATA_DIR", (dir_ / "webview").c_str(), 1);
    Pval record = apps::platform_process_spawn(S(program), S(dir_ / "ctx 'q'.json"), S("linux"), S(work));
    unsetenv("UI_HEADLESS");
    unsetenv("TAVUN_UI_SITES");
    unsetenv("TAVUN_WEBVIEW_DATA_DIR");
    const int64_t pid = static_cast<int64_t>(tavun_array_get(record, S("pid")).payload);
    // Stops the test before the id is used any further: to kill, zero and negative ids mean
    // process groups, not one process.
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(dir_ / "record"));
    // The order is the recorder's own: arguments, working directory, then the variables in the
    // order of its names array. The resource directory is the one that holds the program, while
    // the data directory is the working directory passed to the spawn.
    EXPECT_EQ(read_file(dir_ / "record"),
              "args: [--halvex-launch-context] [" + dir_ / "ctx 'q'.json" + "]\n" + work + "\n" +
                  "HALVEX_APP_DATA_DIR=" + work + "\nHALVEX_APP_RESOURCE_DIR=" + dir_.path() +
                  "\nRERUVID_SELF_TEST=0\n");
    // The test never changes the mode of the built program, so 0500 was set by the spawn.
    EXPECT_EQ(mode_of(program), 0500);
    EXPECT_TRUE(tavun_is_truthy(apps::platform_process_alive(tavun_pval_int(pid), S("linux"))));
    // The stamp is the start time as ps prints it, without trailing blanks. For "Mon Dec 28
    // 10:00:00 2026" and a newline, the last character kept is at index 23, so 24 characters
    // remain. LC_ALL=C fixes the language of day and month names, without which the two texts
    // could differ by locale.
    EXPECT_EQ(json(tavun_array_get(record, S("stamp"))),
              json(S(sh("LC_ALL=C ps -p " + std::to_string(pid) + " -o lstart=").substr(
                  0, sh("LC_ALL=C ps -p " + std::to_string(pid) + " -o lstart=").find_last_not_of(" \n") + 1))));

    // Another start stamp: the id was handed to another process, and
    // nothing is sent to it.
    Pval wrong_stamp = J(json(record));
    // The copy was made by going through JSON text, so the real record keeps its stamp and can
    // still close the process further down.
    wrong_stamp = tavun_array_set(wrong_stamp, S("stamp"), S("Thu Jan  1 00:00:00 1970"));
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(wrong_stamp, S("linux")); }), "false");
    EXPECT_FALSE(tavun_is_truthy(apps::platform_process_running(wrong_stamp, S("linux"))));
    // The alive check takes a bare id and has no stamp to compare, so it still says yes for the id
    // that the running check has just rejected. Code that must know whether it is the same process
    // needs the full record.
    EXPECT_TRUE(tavun_is_truthy(apps::platform_process_alive(tavun_pval_int(pid), S("linux"))));
    // The recorder appends "term" when it is signalled, so this shows that no TERM arrived and not
    // merely that the process survived one.
    EXPECT_EQ(read_file(dir_ / "record").find("term\n"), std::string::npos);
    EXPECT_TRUE(tavun_is_truthy(apps::platform_process_running(record, S("linux"))));
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(record, S("linux")); }), "true");
    // Read without waiting: a true result means that the process has already ended, so its
    // handler's line is in the file and the id is no longer alive.
    EXPECT_NE(read_file(dir_ / "record").find("term\n"), std::string::npos);
    EXPECT_FALSE(tavun_is_truthy(apps::platform_process_alive(tavun_pval_int(pid), S("linux"))));
    // Gone: false, and no record, no pid: false.
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(record, S("linux")); }), "false");
    // A record without an id is an ordinary "nothing to close" and gives false. An unknown
    // platform, in contrast, is an error and throws.
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(J("{}"), S("linux")); }), "false");
    EXPECT_EQ(outcome([&] { return apps::platform_process_spawn(S(program), S("c"), S("beos"), S(work)); }),
              "RuntimeException: 当前设备不支持启动桌面程序");
}

// A build whose entry is a script runs as its interpreter: the update still
// knows the running copy by its id and start stamp, closes it and starts the
// new build.
TEST_F(Install, AnUpdateClosesARunningScriptEntry) {
    const std::string old_entry = dir_ / "old.sh", new_entry = dir_ / "new.sh";
    // The loop puts sleep in the background and waits for it, because a shell runs a trap only
    // after its foreground command ends, while wait returns at once on a trapped signal. $0 is the
    // script's path, so the record lands beside the script.
    write_file(old_entry, "#!/bin/sh\ntrap 'echo term > \"$0.record\"; exit 0' TERM\n"
                          "while :; do sleep 1 & wait $!; done\n");
    // This script sets no trap, so TERM ends it by default. Closing it at the end of the test must
    // work without any help from the program.
    write_file(new_entry, "#!/bin/sh\necho started > \"$0.record\"\nwhile :; do sleep 1 & wait $!; done\n");
    Pval previous = apps::platform_process_spawn(S(old_entry), S(dir_ / "ctx.json"), S("linux"), S(dir_.path()));
    EXPECT_TRUE(tavun_is_truthy(apps::platform_process_running(previous, S("linux"))));
    const int64_t pid = static_cast<int64_t>(tavun_array_get(previous, S("pid")).payload);
    // The copy is not left behind when a check below fails.
    struct Reap {
        Pval process;
        ~Reap() {
            // The running check compares the start stamp first, so an id that was reused after the
            // normal close is not killed. SIGKILL is used because the script traps TERM. As a
            // destructor this also runs when an ASSERT leaves the test early.
            if (tavun_is_truthy(apps::platform_process_running(process, S("linux"))))
                ::kill(static_cast<pid_t>(tavun_array_get(process, S("pid")).payload), SIGKILL);
        }
    } reap{previous};
    // Confirms the premise of the test: the kernel reports the shell as the executable, so
    // comparing that path with the entry file could not recognise the running copy.
    EXPECT_NE(sh("readlink /proc/" + std::to_string(pid) + "/exe"), old_entry + "\n");

    const std::string bytes = read_file(new_entry);
    // Digest and size are computed from the file as it is on disk, since the launch refuses a
    // mismatch. Paths go through json() to be escaped; the previous record is added afterwards as
    // a value instead of text.
    Pval request = J("{\"file\":" + json(S(new_entry)) + ",\"sha256\":\"" + sha256_hex(bytes) +
                     "\",\"byte_size\":" + std::to_string(bytes.size()) +
                     ",\"artifact\":{},\"platform\":\"linux\",\"context\":" + json(S(dir_ / "ctx.json")) +
                     ",\"dry_run\":false,\"replacing\":true}");
    request = tavun_array_set(request, S("previous"), previous);
    Pval result = apps::platform_process_launch_verified(request);
    EXPECT_TRUE(tavun_is_truthy(tavun_array_get(result, S("ok")))) << json(result);
    // A "closed" member is the answer for a replacement that found nothing running. Its absence,
    // together with ok, means the old copy was recognised and the new build was started.
    EXPECT_EQ(json(result).find("\"closed\""), std::string::npos) << json(result);
    // No wait is needed here, because the old process has to be gone before the launch returns.
    // The new one starts on its own time and is waited for below.
    EXPECT_EQ(read_file(old_entry + ".record"), "term\n");
    EXPECT_FALSE(tavun_is_truthy(apps::platform_process_running(previous, S("linux"))));
    ASSERT_TRUE(wait_for(new_entry + ".record"));
    EXPECT_EQ(read_file(new_entry + ".record"), "started\n");
    // Uses the process record from the result, which checks that it is complete enough to close
    // the new copy, and leaves no script running after the test.
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(tavun_array_get(result, S("process")), S("linux")); }),
              "true");
}

TEST_F(Install, PowerShellAndMacosCommandTexts) {
    // Stand-ins on PATH record how they were called and answer as scripted.
    const std::string bin = dir_ / "bin";
    std::filesystem::create_directory(bin);
    // The fourth argument is the script in base64, following the three switches. It decodes to
    // UTF-16, where each ASCII character is followed by a zero byte; tr drops those so the text
    // can be compared directly. This holds only while the script is plain ASCII.
    write_file(bin + "/powershell", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ps-args\"\n"
                                    "printf '%s' \"$4\" | base64 -d | tr -d '\\000' > \"$(dirname \"$0\")/ps-script\"\n"
                                    "cat \"$(dirname \"$0\")/ps-answer\"\n");
    // Appends its arguments to a log instead of overwriting it, so the test can check both how it
    // was called and that it was called once.
    write_file(bin + "/ps", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ps-calls\"\n"
                            "case \"$*\" in *lstart*) echo 'Mon Dec 28 10:00:00 2026';; *comm*) echo /Apps/A.app/a;; esac\n");
    chmod((bin + "/powershell").c_str(), 0700);
    chmod((bin + "/ps").c_str(), 0700);
    const std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);

    // The stray blanks and CR LF line ends must not reach the record: the id comes out as the
    // integer 4242 and the stamp as a string without surrounding blanks.
    write_file(bin + "/ps-answer", " 4242\r\n133000000000000000 \r\n");
    Pval record =
        apps::platform_process_spawn(S("C:/Apps/My App/a.exe"), S("C:/ctx/l.json"), S("windows"), S("C:/data"));
    EXPECT_EQ(json(record), "{\"pid\":4242,\"stamp\":\"133000000000000000\",\"file\":\"C:/Apps/My App/a.exe\","
                            "\"context\":\"C:/ctx/l.json\",\"working\":\"C:/data\"}");
    // The three switches with their newlines take 11, 16 and 16 characters, 43 together. What
    // follows is the encoded script, which is compared in decoded form below.
    EXPECT_EQ(read_file(bin + "/ps-args").substr(0, 43), "-NoProfile\n-NonInteractive\n-EncodedCommand\n");
    const std::string script = read_file(bin + "/ps-script");
    // The expected text quotes its values with the function under test, so this comparison alone
    // could not find an error in the quoting. The fixed example "a'b" further down pins that part.
    const auto ps = [](const std::string& v) { return text(apps::platform_process_ps(S(v))); };
    EXPECT_EQ(script, "$ErrorActionPreference='Stop'; $env:RERUVID_SELF_TEST='0'; $env:UI_HEADLESS=$null; "
                      "$env:TAVUN_HEADLESS=$null; $env:TAVUN_UI_HEADLESS=$null; $env:TAVUN_UI_CHECK_EXPORT=$null; "
                      "$env:TAVUN_UI_SITES=$null; $env:TAVUN_WEBVIEW_DATA_DIR=$null; $env:HALVEX_APP_DATA_DIR=" + ps("C:/data") +
                      "; $env:HALVEX_APP_RESOURCE_DIR=" + ps("C:/Apps/My App") +
                      "; $p=Start-Process -WindowStyle Normal -FilePath " + ps("C:/Apps/My App/a.exe") +
                      " -ArgumentList " + ps("--halvex-launch-context \"C:\\ctx\\l.json\"") +
                      " -WorkingDirectory " + ps("C:/data") + " -PassThru; $p.Id; $p.StartTime.ToFileTimeUtc()");
    // A value travels as base64 inside the script, so a quote in it can never end the PowerShell
    // string around it.
    EXPECT_EQ(ps("a'b"), "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('YSdi')))");
    write_file(bin + "/ps-answer", "stopped\n");
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(record, S("windows")); }), "true");
    // The script has three ends: "closed" if the process is gone or has another start time,
    // "stopped" if its window closed and it ended within 8000 milliseconds, and no output if it is
    // still running.
    EXPECT_EQ(read_file(bin + "/ps-script"),
              "$p=Get-Process -Id 4242 -ErrorAction SilentlyContinue; if(!$p){ \"closed\"; exit }; "
              "if($p.StartTime.ToFileTimeUtc().ToString() -ne " + ps("133000000000000000") +
                  "){ \"closed\"; exit }; if($p.CloseMainWindow() -and $p.WaitForExit(8000)){ \"stopped\" } "
                  "elseif($p.HasExited){ \"closed\" }");
    // An empty answer stands for an application that stayed open, perhaps with unsaved work. It is
    // not killed; the user is asked to save and close it.
    write_file(bin + "/ps-answer", "");
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(record, S("windows")); }),
              "RuntimeException: 新版本已准备好，请保存当前工作并关闭应用后重新打开");
    write_file(bin + "/ps-answer", "garbage\n");
    EXPECT_EQ(outcome([&] { return apps::platform_process_spawn(S("a.exe"), S("c"), S("windows"), S("w")); }),
              "RuntimeException: 应用未能启动，请重试");

    // macOS: the process is known by its start stamp; one that started at
    // another time is left alone.
    Pval mac = J("{\"pid\":999999,\"stamp\":\"Mon Dec 28 09:59:59 2026\",\"file\":\"/Apps/A.app/a\"}");
    EXPECT_EQ(outcome([&] { return apps::platform_process_close_for_update(mac, S("macos")); }), "false");
    EXPECT_EQ(read_file(bin + "/ps-calls"), "-p 999999 -o lstart=\n");
    setenv("PATH", old_path.c_str(), 1);
}

// ---- the verified launch ----

TEST_F(Install, VerifiedLaunchOutcomes) {
    const std::string program = recorder(dir_);
    // Digest and size are taken from the built file because its bytes depend on the local
    // toolchain.
    const std::string digest = sha256_hex(read_file(program));
    const std::string size = std::to_string(read_file(program).size());
    // Extra members go at the end and must begin with a comma. One may repeat an earlier name: the
    // dry-run requests below contain dry_run twice, and the later value, true, is the one that
    // counts.
    const auto request = [&](const std::string& members) {
        return J("{\"file\":\"" + program + "\",\"sha256\":\"" + digest + "\",\"byte_size\":" + size +
                 ",\"artifact\":{},\"platform\":\"linux\",\"context\":\"" + dir_ / "ctx.json" + "\",\"dry_run\":false" +
                 members + "}");
    };
    const auto launch = [&](Pval r) { return json(apps::platform_process_launch_verified(r)); };
    const std::string invalid = "{\"ok\":false,\"code\":\"artifact_invalid\",\"message\":\"应用文件校验失败，未启动应用\"}";
    EXPECT_EQ(launch(J("{\"file\":\"" + dir_ / "missing" + "\",\"sha256\":\"x\",\"byte_size\":1}")), invalid);
    Pval as_text = request("");
    // The same digits as a string instead of an integer are refused, so the size is compared with
    // its type and not loosely.
    as_text = tavun_array_set(as_text, S("byte_size"), S(size));
    EXPECT_EQ(launch(as_text), invalid);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Pval upper_req = request("");
    upper_req = tavun_array_set(upper_req, S("sha256"), S(upper));
    EXPECT_EQ(launch(upper_req), invalid);

    // A plain executable starts in the directory that holds it, whatever
    // data directory the request names, and none is made for it.
    const std::string data = dir_ / "appdata";
    Pval started = apps::platform_process_launch_verified(request(",\"data_directory\":\"" + data + "\""));
    ASSERT_TRUE(tavun_is_truthy(tavun_array_get(started, S("ok")))) << json(started);
    Pval process = tavun_array_get(started, S("process"));
    // The digest is kept in the process record so that a later update can check the old file
    // before reopening it.
    EXPECT_EQ(json(tavun_array_get(process, S("digest"))), "\"" + digest + "\"");
    EXPECT_EQ(json(tavun_array_get(process, S("working"))), json(S(dir_.path())));
    ASSERT_TRUE(wait_for(dir_ / "record"));
    // The newline on both sides restricts the match to the working directory line; the same path
    // after "HALVEX_APP_RESOURCE_DIR=" is preceded by an equals sign.
    EXPECT_NE(read_file(dir_ / "record").find("\n" + dir_.path() + "\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(data));

    // Replacing with nothing running: closed, nothing started.
    EXPECT_EQ(launch(request(",\"replacing\":true")), "{\"ok\":true,\"closed\":true}");
    // A dry run starts nothing.
    EXPECT_EQ(launch(request(",\"dry_run\":true")), "{\"ok\":true,\"pid\":0}");
    // A data directory that cannot be made is no matter for it either.
    EXPECT_EQ(launch(request(",\"data_directory\":\"/proc/1/no-such-dir\",\"dry_run\":true")),
              "{\"ok\":true,\"pid\":0}");
    // The recorder waits for a signal without end, so it would outlive the test if it were not
    // closed here.
    apps::platform_process_close_for_update(process, S("linux"));
}

TEST_F(Install, AFailedUpdateReopensThePreviousVersion) {
    // Through the PowerShell stand-in, which answers in turn: the running
    // version closes, the new build does not start, the previous one does.
    const std::string bin = dir_ / "bin";
    std::filesystem::create_directory(bin);
    // Keeps a call counter in the file n and prints answer-1, answer-2 and so on, one per call.
    // With no counter file it starts at 1, and a call with no answer file prints nothing.
    write_file(bin + "/powershell", "#!/bin/sh\nd=\"$(dirname \"$0\")\"; n=$(cat \"$d/n\" 2>/dev/null || echo 0)\n"
                                    "n=$((n + 1)); echo $n > \"$d/n\"; cat \"$d/answer-$n\" 2>/dev/null\n");
    chmod((bin + "/powershell").c_str(), 0700);
    write_file(bin + "/answer-1", "stopped\n");
    // Not an id and a stamp, so the start of the new build counts as failed even though the
    // command itself ran.
    write_file(bin + "/answer-2", "not a process\n");
    write_file(bin + "/answer-3", "77 130000000000000000\n");
    const std::string old_path = getenv("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    write_file(dir_ / "new.exe", "new build");
    write_file(dir_ / "old.exe", "old build");
    // The digest must match the contents of old.exe, as the old version is reopened only if its
    // file is still the one that was running.
    const std::string previous = "{\"pid\":12,\"stamp\":\"1\",\"file\":\"" + dir_ / "old.exe" +
                                 "\",\"context\":\"old.json\",\"working\":\"" + dir_.path() + "\",\"digest\":\"" +
                                 sha256_hex("old build") + "\"}";
    const std::string req = "{\"file\":\"" + dir_ / "new.exe" + "\",\"sha256\":\"" + sha256_hex("new build") +
                            "\",\"byte_size\":9,\"artifact\":{},\"platform\":\"windows\",\"context\":\"new.json\","
                            "\"dry_run\":false,\"replacing\":true,\"previous\":" + previous + "}";
    EXPECT_EQ(json(apps::platform_process_launch_verified(J(req))),
              "{\"ok\":false,\"restored\":{\"pid\":77,\"stamp\":\"130000000000000000\",\"file\":\"" + dir_ / "old.exe" +
                  "\",\"context\":\"old.json\",\"working\":\"" + dir_.path() + "\",\"digest\":\"" +
                  sha256_hex("old build") + "\"},\"message\":\"更新启动失败，已重新打开原版本\"}");
    // The previous file changed since: nothing is reopened, the start's
    // failure is reported.
    write_file(dir_ / "old.exe", "changed!!");
    // Starts the answers again from the first. Without this the next call would be the fourth and
    // find no answer. If the changed file were reopened after all, answer-3 would show up as a
    // restored process 77.
    std::filesystem::remove(bin + "/n");
    EXPECT_EQ(json(apps::platform_process_launch_verified(J(req))),
              "{\"ok\":false,\"code\":\"launch_failed\",\"message\":\"应用未能启动，请重试\"}");
    setenv("PATH", old_path.c_str(), 1);
}
