// The client configuration and its environment: the lookup with its
// fallback to the former brand's names, the origin rules, the data
// directory per origin (its hash from sha256sum), the device id, the
// trusted keys and the phone-layout constants, with a temporary HOME.
#include <sys/utsname.h>

#include "app_test.h"
#include "support/child.h"

using namespace app_test;
namespace app = halvex::app;

namespace {

// The platform and processor this machine's kernel reports (uname), in the
// client's names: the ones a build for this machine reports.
std::string machine_platform() {
    utsname u{};
    ::uname(&u);
    const std::string name = u.sysname;
    return name == "Linux" ? "linux" : name == "Darwin" ? "macos" : name;
}
std::string machine_arch() {
    utsname u{};
    ::uname(&u);
    const std::string name = u.machine;
    return name == "aarch64" || name == "arm64" ? "arm64" : name;
}

class Config : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_client(); }
    // A clean client environment below a temporary HOME.
    TempDir home;
    EnvScope env{{"HOME", home.path()},
                 {"TAVUN_SECURE_DIR", home / "secure"},
                 {"TAVUN_SECURE_KEY_DIR", home / "keys"},
                 {"HALVEX_CLIENT_ORIGIN", std::nullopt},
                 {"PEMTOR_CLIENT_ORIGIN", std::nullopt},
                 {"HALVEX_CLIENT_DATA", std::nullopt},
                 {"PEMTOR_CLIENT_DATA", std::nullopt},
                 {"LOCALAPPDATA", std::nullopt},
                 {"TAVUN_WEBVIEW_DATA_DIR", std::nullopt},
                 {"TMPDIR", home / "tmp"}};
    void SetUp() override { make_dirs(home / "tmp"); }

    // The configuration, or the exception's "Class: message".
    static Result build() {
        static const char NAME[] = "Halvex\\Shared\\ClientConfig";
        Pval c = tavun_new_object(app::CLIENT_CONFIG_CLASS, app::CONFIG_SLOTS, NAME, sizeof NAME - 1);
        Result r = call(app::client_config_construct, {c, Pval{0, 0}});
        if (!r.threw) r.value = c;
        return r;
    }
    static std::string data_directory_for(const std::string& base, const std::string& origin) {
        return base + "/Halvex/client/" + sha256sum(origin).substr(0, 16);
    }
};

TEST_F(Config, EnvironmentLookupFallsBackOnlyForUnsetHalvexNames) {
    struct Case {
        const char* name;
        std::optional<std::string> halvex, pemtor;
        const char* want;
    };
    // HALVEX_T_X / PEMTOR_T_X stand for any pair of names.
    const Case cases[] = {
        {"HALVEX_T_X", "a", "b", "a"},
        {"HALVEX_T_X", "", "b", ""},  // set to empty hides the fallback
        {"HALVEX_T_X", std::nullopt, "b", "b"},
        {"HALVEX_T_X", std::nullopt, "", ""},
        {"HALVEX_T_X", std::nullopt, std::nullopt, ""},
        {"halvex_T_X", std::nullopt, "b", ""},  // the prefix is case-sensitive
        {"HALVEX_T_X", "\xff\xfe", "b", "b"},  // not UTF-8: counts as unset
    };
    for (const Case& c : cases) {
        EnvScope e{{"HALVEX_T_X", c.halvex}, {"PEMTOR_T_X", c.pemtor}, {"halvex_T_X", std::nullopt}};
        Result r = call(app::environment_get, {S(c.name)});
        ASSERT_FALSE(r.threw);
        EXPECT_EQ(text(r.value), c.want) << c.name << " " << c.halvex.value_or("(unset)") << " "
                                         << c.pemtor.value_or("(unset)");
    }
    EnvScope other{{"T_PLAIN_NAME", std::nullopt}};
    EXPECT_EQ(text(call(app::environment_get, {S("T_PLAIN_NAME")}).value), "");
}

TEST_F(Config, OriginRules) {
    REQUIRE_TOOL("sha256sum");
    struct Case {
        std::optional<std::string> halvex, pemtor;
        const char* origin;  // the configured origin, or null when it is refused
        const char* departure = nullptr;
    };
    const char* def = app::build_settings().default_origin;
    const Case cases[] = {
        {std::nullopt, std::nullopt, def},
        {"", "https://pemtor.example", def},  // empty: the default, no fallback
        {std::nullopt, "https://pemtor.example", "https://pemtor.example"},
        {"https://api.example", "https://pemtor.example", "https://api.example"},
        {"https://api.example//", std::nullopt, "https://api.example"},
        {"https://api.example:8443/", std::nullopt, "https://api.example:8443"},
        {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
        {"http://127.9.8.7", std::nullopt, "http://127.9.8.7"},
        {"http://localhost:3000", std::nullopt, "http://localhost:3000"},
        {"http://[::1]:3000", std::nullopt, "http://[::1]:3000"},
        {"https://api.example/v1", std::nullopt, nullptr},
        {"https://user@api.example", std::nullopt, nullptr},
        {"https://u:p@api.example", std::nullopt, nullptr},
        {"https://api.example?x=1", std::nullopt, nullptr},
        {"https://api.example#f", std::nullopt, nullptr},
        {"HTTPS://api.example", std::nullopt, nullptr},
        {"ftp://api.example", std::nullopt, nullptr},
        {"https://0", std::nullopt, nullptr},
        {"api.example", std::nullopt, nullptr},
        {"http://10.0.0.5:8080", std::nullopt, nullptr, "plain HTTP only to a loopback host: the token would travel in clear"},
        {"http://api.example", std::nullopt, nullptr, "plain HTTP only to a loopback host"},
        {"http://128.0.0.1", std::nullopt, nullptr, "plain HTTP only to a loopback host"},
        {"http://127.0.0.256", std::nullopt, nullptr, "plain HTTP only to a loopback host"},
        {"http://127.0.0.1.example", std::nullopt, nullptr, "plain HTTP only to a loopback host"},
    };
    for (const Case& c : cases) {
        EnvScope e{{"HALVEX_CLIENT_ORIGIN", c.halvex}, {"PEMTOR_CLIENT_ORIGIN", c.pemtor}};
        const std::string label = c.halvex.value_or("(unset)") + " / " + c.pemtor.value_or("(unset)") +
                                  (c.departure ? std::string(" (departure: ") + c.departure + ")" : "");
        const auto before = listing(home.path());
        Result r = build();
        if (!c.origin) {
            EXPECT_EQ(r.exception(), "RuntimeException: Invalid Halvex backend origin") << label;
            EXPECT_EQ(listing(home.path()), before) << label << ": nothing is written for a refused origin";
            continue;
        }
        ASSERT_FALSE(r.threw) << label << " " << r.exception();
        EXPECT_EQ(prop_text(r.value, "origin"), c.origin) << label;
        EXPECT_EQ(prop_text(r.value, "dataDirectory"), data_directory_for(home.path(), c.origin)) << label;
    }
    // backendOrigin gives the value before trimming.
    EnvScope e{{"HALVEX_CLIENT_ORIGIN", "https://api.example//"}};
    EXPECT_EQ(text(call(app::client_config_backend_origin, {}).value), "https://api.example//");
}

TEST_F(Config, BaseDirectoryChoice) {
    REQUIRE_TOOL("sha256sum");
    struct Case {
        std::optional<std::string> halvex_data, pemtor_data, localappdata;
        bool home;
        std::string base;  // relative to the temporary HOME
    };
    const Case cases[] = {
        {"d1", std::nullopt, "d2", true, "d1"},
        {std::nullopt, "p1", "d2", true, "p1"},
        {"", "p1", "d2", true, "d2"},  // empty hides the fallback, LOCALAPPDATA decides
        {"0", std::nullopt, "d2", true, "d2"},  // "0" is empty in PHP's sense
        {std::nullopt, std::nullopt, std::nullopt, true, ""},
        {std::nullopt, std::nullopt, "0", true, ""},
        {std::nullopt, std::nullopt, std::nullopt, false, "tmp"},
        {"d1///", std::nullopt, std::nullopt, true, "d1"},
    };
    const std::string origin = app::build_settings().default_origin;
    for (const Case& c : cases) {
        auto abs = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v || v->empty() || *v == "0") return v;
            return home / *v;
        };
        EnvScope e{{"HALVEX_CLIENT_DATA", abs(c.halvex_data)},
                   {"PEMTOR_CLIENT_DATA", abs(c.pemtor_data)},
                   {"LOCALAPPDATA", abs(c.localappdata)},
                   {"HOME", c.home ? std::optional<std::string>(home.path()) : std::nullopt}};
        Result r = build();
        ASSERT_FALSE(r.threw) << r.exception();
        const std::string base = c.base.empty() ? home.path() : home / c.base;
        const std::string want = data_directory_for(base, origin);
        EXPECT_EQ(prop_text(r.value, "dataDirectory"), want) << c.base;
        EXPECT_TRUE(is_directory(want)) << want;
    }
}

// The web engine's store goes under the data directory of the origin, unless
// the environment already names one.
TEST_F(Config, WebViewStoreFollowsTheDataDirectory) {
    REQUIRE_TOOL("sha256sum");
    const std::string want = data_directory_for(home.path(), app::build_settings().default_origin) + "/webview";
    {
        EnvScope e{{"TAVUN_WEBVIEW_DATA_DIR", std::nullopt}};
        Result r = build();
        ASSERT_FALSE(r.threw) << r.exception();
        const char* set = std::getenv("TAVUN_WEBVIEW_DATA_DIR");
        EXPECT_EQ(set ? std::string(set) : "", want);
    }
    {
        EnvScope e{{"TAVUN_WEBVIEW_DATA_DIR", home / "mine"}};
        Result r = build();
        ASSERT_FALSE(r.threw) << r.exception();
        const char* set = std::getenv("TAVUN_WEBVIEW_DATA_DIR");
        EXPECT_EQ(set ? std::string(set) : "", home / "mine");
    }
}

// Without HALVEX_CLIENT_DATA, LOCALAPPDATA and HOME the data directory lies
// under the shared temporary directory at a path anyone can guess: a part
// of it made first by someone else, or a link in its place, is refused
// instead of used.
TEST_F(Config, SharedTemporaryBaseMustBeOurs) {
    REQUIRE_TOOL("sha256sum");
    const std::string origin = app::build_settings().default_origin;
    TempDir elsewhere;
    EnvScope e{{"HALVEX_CLIENT_DATA", std::nullopt}, {"PEMTOR_CLIENT_DATA", std::nullopt},
               {"LOCALAPPDATA", std::nullopt}, {"HOME", std::nullopt}};
    make_dirs(elsewhere / "planted");
    ASSERT_EQ(::symlink((elsewhere / "planted").c_str(), (home / "tmp/Halvex").c_str()), 0);
    Result r = build();
    ASSERT_TRUE(r.threw);
    EXPECT_NE(r.exception().find("不属于当前用户"), std::string::npos) << r.exception();
    EXPECT_EQ(::rmdir((elsewhere / "planted").c_str()), 0);  // still empty
    ::unlink((home / "tmp/Halvex").c_str());
    r = build();
    ASSERT_FALSE(r.threw) << r.exception();
    EXPECT_EQ(prop_text(r.value, "dataDirectory"), data_directory_for(home / "tmp", origin));
    EXPECT_EQ(mode_of(home / "tmp/Halvex"), 0700u);
}

TEST_F(Config, FixedMembersAndTrustedKeys) {
    Result r = build();
    ASSERT_FALSE(r.threw) << r.exception();
    // The build's own platform and processor.
    EXPECT_EQ(prop_text(r.value, "platform"), machine_platform());
    EXPECT_EQ(prop_text(r.value, "arch"), machine_arch());
    EXPECT_FALSE(tavun_is_truthy(app::prop(r.value, "mobile")));
    // The shipped key set is empty: nothing is trusted until a deployment
    // sets one.
    EXPECT_EQ(tavun_array_count(app::prop(r.value, "publicKeys")), 0u);

    struct KeyCase {
        const char* base64;
        const char* json;  // of the decoded set, or null for the empty array
    };
    const KeyCase keys[] = {
        // {"k":"PEM"}
        {"eyJrIjoiUEVNIn0=", "{\"k\":\"PEM\"}"},
        // the same with characters outside the alphabet, skipped
        {"eyJrIjo*iUEVNIn0\n=", "{\"k\":\"PEM\"}"},
        {"bm90IGpzb24=", nullptr},  // "not json"
        {"", nullptr},
    };
    const char* shipped = app::build_settings().trusted_keys;
    for (const KeyCase& k : keys) {
        app::build_settings().trusted_keys = k.base64;
        Result c = build();
        ASSERT_FALSE(c.threw) << c.exception();
        Pval set = app::prop(c.value, "publicKeys");
        ASSERT_EQ(tavun::compiled::type_of(set), TAVUN_T_ARRAY) << k.base64;
        if (k.json)
            EXPECT_EQ(text(tavun_json_encode_flags(set, tavun_pval_int(0))), k.json) << k.base64;
        else
            EXPECT_EQ(tavun_array_count(set), 0u) << k.base64;
    }
    app::build_settings().trusted_keys = shipped;
}

TEST_F(Config, DeviceIdIsKeptOrReplaced) {
    Result first = build();
    ASSERT_FALSE(first.threw) << first.exception();
    const std::string dir = prop_text(first.value, "dataDirectory");
    const std::string file = dir + "/device-id";
    const std::string id = prop_text(first.value, "deviceId");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(read_file(file), id);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(prop_text(build().value, "deviceId"), id) << "read back unchanged";

    struct Case {
        std::string contents;
        bool kept;
    };
    const std::string good = "0123456789abcdef0123456789abcdef";
    const Case cases[] = {
        {good + "\n", true},
        {" \t" + good + "\r\n", true},
        {"0123456789ABCDEF0123456789ABCDEF", false},
        {good.substr(1), false},
        {good + "0", false},
        {"device", false},
        {"", false},
    };
    for (const Case& c : cases) {
        write_file(file, c.contents);
        const std::string got = prop_text(build().value, "deviceId");
        if (c.kept) {
            EXPECT_EQ(got, good) << c.contents;
            EXPECT_EQ(read_file(file), c.contents) << "a kept id is not rewritten";
        } else {
            EXPECT_NE(got, good) << c.contents;
            EXPECT_EQ(got.size(), 32u);
            EXPECT_EQ(read_file(file), got) << c.contents;
        }
    }

    // Another origin: another directory and id; back again finds the first.
    const std::string kept = read_file(file);
    {
        EnvScope e{{"HALVEX_CLIENT_ORIGIN", "https://other.example"}};
        Result o = build();
        EXPECT_NE(prop_text(o.value, "dataDirectory"), dir);
        EXPECT_NE(prop_text(o.value, "deviceId"), kept);
    }
    EXPECT_EQ(prop_text(build().value, "deviceId"), kept);

    // A "device-id" that is a folder: a new id each run, and the write fails.
    std::remove(file.c_str());
    make_dirs(file);
    const std::string a = prop_text(build().value, "deviceId");
    const std::string b = prop_text(build().value, "deviceId");
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_directory(file));
}

// The phone-layout constants cannot be undefined again, so each case runs
// in a child of its own.
TEST_F(Config, PhoneLayoutConstants) {
    REQUIRE_TOOL("sha256sum");
    struct Case {
        std::optional<bool> halvex_mobile, pemtor_mobile;
        bool data_set;
        std::string want;  // mobile, platform, base ("home", "tmp" or "data")
    };
    // Without the phone layout the build's own platform; with it "android",
    // whatever the build's platform.
    const std::string desktop = "0 " + machine_platform() + " home";
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, desktop},
        {true, std::nullopt, false, "1 android tmp"},
        {true, std::nullopt, true, "1 android data"},
        {false, true, false, desktop},
        {std::nullopt, true, false, "1 android tmp"},
    };
    const std::string origin = app::build_settings().default_origin;
    for (const Case& c : cases) {
        auto end = tavun_test::run_in_child([&] {
            EnvScope e{{"HALVEX_CLIENT_DATA", c.data_set ? std::optional<std::string>(home / "data") : std::nullopt}};
            if (c.halvex_mobile) tavun_fn_define(S("HALVEX_MOBILE"), tavun_pval_bool(*c.halvex_mobile));
            if (c.pemtor_mobile) tavun_fn_define(S("PEMTOR_MOBILE"), tavun_pval_bool(*c.pemtor_mobile));
            Result r = build();
            if (r.threw) {
                std::fprintf(stderr, "%s", r.exception().c_str());
                return;
            }
            const std::string dd = prop_text(r.value, "dataDirectory");
            const char* base = dd == data_directory_for(home.path(), origin)       ? "home"
                               : dd == data_directory_for(home / "tmp", origin)   ? "tmp"
                               : dd == data_directory_for(home / "data", origin)  ? "data"
                                                                                  : dd.c_str();
            std::fprintf(stderr, "%d %s %s", tavun_is_truthy(app::prop(r.value, "mobile")) ? 1 : 0,
                         prop_text(r.value, "platform").c_str(), base);
        });
        EXPECT_EQ(end.err, c.want);
    }
}

// The executable with a configuration it cannot start with: a line on
// standard error that names what failed, the rule it broke and what to do,
// then the release line of an uncaught exception, and status 255. A bad
// origin leaves nothing on disk; a password in the origin is never repeated.
TEST(ConfigExecutable, AStartUpFailureSaysWhatFailedAndWhatToDo) {
    const std::string RELEASE = "应用运行出错，请重新打开。（runtime.uncaught）\n";
    const std::string SET_ORIGIN = ". Set HALVEX_CLIENT_ORIGIN to an origin such as https://example.com or "
                                   "http://127.0.0.1:8000 and start again.\n";
    auto origin_line = [&](const std::string& shown, const char* from, const std::string& rule) {
        return "halvex: cannot start: the backend origin \"" + shown + "\" (from " + from + ") is not usable: " + rule +
               SET_ORIGIN + RELEASE;
    };
    const std::string LOOPBACK = "plain http is allowed only to a loopback host (127.0.0.1, [::1] or localhost), so "
                                 "that the sign-in never travels unencrypted; use https";
    struct Case {
        const char* variable;
        const char* origin;
        std::string want;
    };
    const Case cases[] = {
        {"HALVEX_CLIENT_ORIGIN", "http://192.168.1.10:8080",
         origin_line("http://192.168.1.10:8080", "HALVEX_CLIENT_ORIGIN", LOOPBACK)},
        {"HALVEX_CLIENT_ORIGIN", "nonsense",
         origin_line("nonsense", "HALVEX_CLIENT_ORIGIN", "its scheme must be http or https (in lower case)")},
        {"HALVEX_CLIENT_ORIGIN", "HTTPS://x.example",
         origin_line("HTTPS://x.example", "HALVEX_CLIENT_ORIGIN", "its scheme must be http or https (in lower case)")},
        {"HALVEX_CLIENT_ORIGIN", "https://api.example/path",
         origin_line("https://api.example/path", "HALVEX_CLIENT_ORIGIN",
                     "it must not carry a path: the client adds /api/v1/ itself")},
        {"HALVEX_CLIENT_ORIGIN", "https://ada:s3cret@x.example",
         origin_line("https://***@x.example", "HALVEX_CLIENT_ORIGIN", "it must not carry a user name or password")},
        {"HALVEX_CLIENT_ORIGIN", "https://x.example#top",
         origin_line("https://x.example#top", "HALVEX_CLIENT_ORIGIN", "it must not carry a fragment (#...)")},
        {"PEMTOR_CLIENT_ORIGIN", "https://x.example?q",
         origin_line("https://x.example?q", "PEMTOR_CLIENT_ORIGIN", "it must not carry a query (?...)")},
        // A URL whose port is past the range is not "not a URL".
        {"HALVEX_CLIENT_ORIGIN", "https://x.example:99999",
         origin_line("https://x.example:99999", "HALVEX_CLIENT_ORIGIN", "its port must be a number from 1 to 65535")},
        {"HALVEX_CLIENT_ORIGIN", "http://[::1]:1000000",
         origin_line("http://[::1]:1000000", "HALVEX_CLIENT_ORIGIN", "its port must be a number from 1 to 65535")},
        {"HALVEX_CLIENT_ORIGIN", "https://x.example:80a", origin_line("https://x.example:80a", "HALVEX_CLIENT_ORIGIN",
                                                                      "it is not a URL")},
        // A host no transport can reach: a space (kept by parse_url), a
        // tab (which parse_url turns into "_"), other characters.
        {"HALVEX_CLIENT_ORIGIN", "https://exa mple.com",
         origin_line("https://exa mple.com", "HALVEX_CLIENT_ORIGIN", "it must not hold spaces or control characters")},
        {"HALVEX_CLIENT_ORIGIN", "https://exa\tmple.com",
         origin_line("https://exa?mple.com", "HALVEX_CLIENT_ORIGIN", "it must not hold spaces or control characters")},
        {"HALVEX_CLIENT_ORIGIN", "https://ex<a>.com",
         origin_line("https://ex<a>.com", "HALVEX_CLIENT_ORIGIN",
                     "its host may hold only letters, digits, \"-\", \".\" and \"_\", or an IPv6 address in brackets")},
    };
    for (const Case& c : cases) {
        TempDir home;
        ClientRun r = run_client({}, {{"HOME", home.path()}, {c.variable, c.origin}});
        EXPECT_EQ(r.status, 255) << c.origin;
        EXPECT_EQ(r.err, c.want) << c.origin;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
        EXPECT_TRUE(listing(home.path()).empty()) << c.origin;
    }
    // A data folder that cannot be made because a file stands where it or
    // a folder above it should be (which no user, root included, can make a
    // folder in): the folder, the file in the way, the carry-over's own
    // message and what to do; the same for the data variable naming a file.
    TempDir home;
    write_file(home / "file", "x");
    const std::string hashed = "/Halvex/client/" + sha256sum("https://x.example").substr(0, 16);
    for (const std::string& data : {home / "file/data", home / "file"}) {
        ClientRun r = run_client({}, {{"HOME", home.path()},
                                      {"TAVUN_UI_HEADLESS", "1"},
                                      {"HALVEX_CLIENT_DATA", data},
                                      {"HALVEX_CLIENT_ORIGIN", "https://x.example"}});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.substr(r.err.find("halvex: cannot start:")),
                  "halvex: cannot start: the data folder \"" + data + hashed + "\" cannot be made: \"" +
                      (home / "file") +
                      "\" is a file, not a folder (无法保存客户端迁移状态). Move that file away, or set "
                      "HALVEX_CLIENT_DATA to a folder you can write, and start again.\n" + RELEASE)
            << r.err;
    }
}

// The executable's bad origin, fallback name and good origin.
TEST(ConfigExecutable, BadOriginEndsStartUp) {
    TempDir home;
    // The fallback name counts too, and so does a good origin (run headless:
    // without a display the executable would refuse to start the client).
    ClientRun bad = run_client({}, {{"HOME", home.path()}, {"PEMTOR_CLIENT_ORIGIN", "https://x.example?q"}});
    EXPECT_EQ(bad.status, 255);
    ClientRun good = run_client({}, {{"HOME", home.path()},
                                     {"TAVUN_UI_HEADLESS", "1"},
                                     {"PEMTOR_CLIENT_ORIGIN", "https://x.example/"},
                                     {"TAVUN_SECURE_DIR", home / "secure"},
                                     {"TAVUN_SECURE_KEY_DIR", home / "keys"}});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(is_directory(home / ("Halvex/client/" + sha256sum("https://x.example").substr(0, 16))));
}

}  // namespace
