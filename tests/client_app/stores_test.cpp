// The session store and the draft store over the runtime's secure storage
// in a temporary folder: the keys (their origin and user hashes from
// sha256sum), the persistence matrix per platform, the carry-over from the
// former brand's keys, and the drafts document checked member by member.
#include "app_test.h"

using namespace app_test;
namespace app = halvex::app;

namespace {

class Stores : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_client(); }
    TempDir dir;
    EnvScope env{{"TAVUN_SECURE_DIR", dir / "secure"},
                 {"TAVUN_SECURE_KEY_DIR", dir / "keys"},
                 {"HALVEX_NO_RESTORE", std::nullopt},
                 {"PEMTOR_NO_RESTORE", std::nullopt}};
    const std::string origin = "https://api.example";

    // SecureStorage as scripts reach it.
    static Pval secure(const char* method, std::initializer_list<Pval> args) {
        return tavun_call_static_dynamic("SecureStorage", 13, method, std::strlen(method), std::data(args),
                                         static_cast<uint32_t>(args.size()));
    }
    static std::string get(const std::string& key) { return text(secure("get", {S(key), S("")})); }
    static void set(const std::string& key, const std::string& v) { secure("set", {S(key), S(v)}); }
    static bool has(const std::string& key) {
        return tavun::compiled::type_of(secure("get", {S(key), tavun_pval_null()})) == TAVUN_T_STRING;
    }
    Pval store(const std::string& name, const std::string& platform = "windows", bool mobile = false) {
        return app::session_store_new(config_of(origin, platform, mobile), S(name));
    }
    std::string key(const std::string& brand, const std::string& name) const {
        return brand + "." + name + "." + sha256sum(origin);
    }
};

TEST_F(Stores, SessionKeysAndPersistenceMatrix) {
    REQUIRE_TOOL("sha256sum");
    struct Case {
        const char* platform;
        bool mobile;
        std::optional<std::string> no_restore, pemtor_no_restore;
        bool persistent;
    };
    const Case cases[] = {
        {"windows", false, std::nullopt, std::nullopt, true},
        {"windows", true, std::nullopt, std::nullopt, false},
        {"android", false, std::nullopt, std::nullopt, true},
        {"android", true, std::nullopt, std::nullopt, true},
        {"macos", false, std::nullopt, std::nullopt, false},
        {"macos", true, std::nullopt, std::nullopt, false},
        // The Linux desktop keeps no session, as the macOS desktop it
        // stands in for.
        {"linux", false, std::nullopt, std::nullopt, false},
        {"linux", true, std::nullopt, std::nullopt, false},
        {"linux", false, "1", std::nullopt, false},
        {"ios", true, std::nullopt, std::nullopt, false},
        {"Windows", false, std::nullopt, std::nullopt, false},
        {"windows", false, "1", std::nullopt, false},
        {"android", true, "yes", std::nullopt, false},
        {"windows", false, "0", "1", true},  // "0" is false and hides the fallback
        {"windows", false, "", "1", true},   // so does the empty value
        {"windows", false, std::nullopt, "1", false},
    };
    const std::string k = key("halvex", "user");
    ASSERT_EQ(k.size(), 76u);
    for (const Case& c : cases) {
        EnvScope e{{"HALVEX_NO_RESTORE", c.no_restore}, {"PEMTOR_NO_RESTORE", c.pemtor_no_restore}};
        const std::string label = std::string(c.platform) + (c.mobile ? " mobile " : " desktop ") +
                                  c.no_restore.value_or("-") + "/" + c.pemtor_no_restore.value_or("-");
        set(k, "stored-token");
        Pval s = store("user", c.platform, c.mobile);
        EXPECT_EQ(text(app::session_store_get(s)), c.persistent ? "stored-token" : "") << label;
        app::session_store_save(s, S("new-token"));
        EXPECT_EQ(get(k), c.persistent ? "new-token" : "stored-token") << label;
        app::session_store_clear(s);
        EXPECT_EQ(has(k), !c.persistent) << label;
    }
    // The decision is taken at construction.
    Pval s = store("user");
    {
        EnvScope e{{"HALVEX_NO_RESTORE", "1"}};
        app::session_store_save(s, S("t"));
    }
    EXPECT_EQ(get(k), "t");
}

TEST_F(Stores, SessionCarryOverFromTheFormerKey) {
    REQUIRE_TOOL("sha256sum");
    const std::string k = key("halvex", "user"), legacy = key("pemtor", "user");
    Pval s = store("user");
    // Only the legacy entry: read, copied, legacy kept until save or clear.
    set(legacy, "old");
    EXPECT_EQ(text(app::session_store_get(s)), "old");
    EXPECT_EQ(get(k), "old");
    EXPECT_EQ(get(legacy), "old");
    app::session_store_save(s, S("new"));
    EXPECT_EQ(get(k), "new");
    EXPECT_FALSE(has(legacy));
    // Both, differing: the current one wins and nothing changes.
    set(legacy, "old");
    EXPECT_EQ(text(app::session_store_get(s)), "new");
    EXPECT_EQ(get(legacy), "old");
    // An empty current entry counts as none.
    set(k, "");
    EXPECT_EQ(text(app::session_store_get(s)), "old");
    app::session_store_clear(s);
    EXPECT_FALSE(has(k));
    EXPECT_FALSE(has(legacy));
    app::session_store_clear(s);  // twice: nothing to delete, no error
    EXPECT_EQ(text(app::session_store_get(s)), "");

    // Other origins and other names never meet.
    Pval other = app::session_store_new(config_of(origin + ":444", "windows", false), S("user"));
    Pval draft = store("draft.x");
    app::session_store_save(s, S("a"));
    app::session_store_save(other, S("b"));
    app::session_store_save(draft, S("c"));
    EXPECT_EQ(text(app::session_store_get(s)), "a");
    EXPECT_EQ(text(app::session_store_get(other)), "b");
    EXPECT_EQ(get(key("halvex", "draft.x")), "c");
}

// ---- drafts ----

class Drafts : public Stores {
protected:
    const std::string user = "42";
    std::string draft_key() const { return key("halvex", "draft." + sha256sum(user)); }
    Pval drafts(const std::string& platform = "windows") {
        return app::draft_store_new(config_of(origin, platform, false));
    }
    // The loaded map as JSON text, after `stored` was put under the key.
    std::string load_of(const std::string& stored) {
        set(draft_key(), stored);
        return text(tavun_json_encode_flags(app::draft_store_load(drafts(), S(user)), tavun_pval_int(256)));
    }
};

TEST_F(Drafts, LoadChecksTheDocument) {
    REQUIRE_TOOL("sha256sum");
    ASSERT_EQ(draft_key().size(), 142u);
    struct Case {
        const char* stored;
        const char* loaded;
    };
    const Case cases[] = {
        // Documents that load as an empty map.
        {"", "[]"},
        {"{not json", "[]"},
        {"[1,2]", "[]"},
        {"{\"version\":\"1\",\"conversations\":{}}", "[]"},
        {"{\"version\":1.0,\"conversations\":{\"c\":{\"text\":\"x\"}}}", "[]"},
        {"{\"version\":2,\"conversations\":{\"c\":{\"text\":\"x\"}}}", "[]"},
        {"{\"conversations\":{\"c\":{\"text\":\"x\"}}}", "[]"},
        {"{\"version\":1}", "[]"},
        {"{\"version\":1,\"conversations\":null}", "[]"},
        {"{\"version\":1,\"conversations\":\"c\"}", "[]"},
        // Conversations.
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"\"}}}",
         "{\"c\":{\"text\":\"\",\"picked\":[],\"pending\":[]}}"},
        {"{\"version\":1,\"conversations\":{\"a\":{\"text\":null},\"b\":{\"text\":5},\"c\":\"x\",\"d\":{\"text\":\"t\","
         "\"extra\":1}},\"other\":true}",
         "{\"d\":{\"text\":\"t\",\"picked\":[],\"pending\":[]}}"},
        {"{\"version\":1,\"conversations\":[{\"text\":\"zero\"}]}", "[{\"text\":\"zero\",\"picked\":[],\"pending\":[]}]"},
        // Picked images: incomplete ones removed (ids kept), states settled.
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"t\",\"picked\":{"
         "\"p1\":{\"path\":\"/a.png\",\"key\":\"k1\",\"state\":\"uploading\"},"
         "\"p2\":{\"path\":\"/b.png\"},"
         "\"p3\":{\"path\":7,\"key\":\"k3\"},"
         "\"p4\":{\"path\":\"/d.png\",\"key\":\"k4\"},"
         "\"p5\":{\"path\":\"/e.png\",\"key\":\"k5\",\"state\":\"uploaded\",\"id\":9},"
         "\"p6\":{\"path\":\"/f.png\",\"key\":\"k6\",\"state\":\"failed\"},"
         "\"p7\":\"x\"}}}}",
         "{\"c\":{\"text\":\"t\",\"picked\":{"
         "\"p1\":{\"path\":\"\\/a.png\",\"key\":\"k1\",\"state\":\"failed\"},"
         "\"p4\":{\"path\":\"\\/d.png\",\"key\":\"k4\",\"state\":\"failed\"},"
         "\"p5\":{\"path\":\"\\/e.png\",\"key\":\"k5\",\"state\":\"uploaded\",\"id\":9},"
         "\"p6\":{\"path\":\"\\/f.png\",\"key\":\"k6\",\"state\":\"failed\"}},\"pending\":[]}}"},
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"t\",\"picked\":[{\"path\":\"/a\"},{\"path\":\"/b\",\"key\":\"k\"}]}}}",
         "{\"c\":{\"text\":\"t\",\"picked\":{\"1\":{\"path\":\"\\/b\",\"key\":\"k\",\"state\":\"failed\"}},\"pending\":[]}}"},
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"t\",\"picked\":\"x\",\"pending\":5}}}",
         "{\"c\":{\"text\":\"t\",\"picked\":[],\"pending\":[]}}"},
        // Pending messages: whole when complete, emptied otherwise.
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"t\",\"pending\":{\"draft\":{\"text\":\"hi\"},"
         "\"client_message_id\":\"m\",\"key\":\"k\",\"more\":[1]}}}}",
         "{\"c\":{\"text\":\"t\",\"picked\":[],\"pending\":{\"draft\":{\"text\":\"hi\"},\"client_message_id\":\"m\","
         "\"key\":\"k\",\"more\":[1]}}}"},
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"t\",\"pending\":{\"draft\":{},\"client_message_id\":5,"
         "\"key\":\"k\"}}}}",
         "{\"c\":{\"text\":\"t\",\"picked\":[],\"pending\":[]}}"},
        {"{\"version\":1,\"conversations\":{\"c\":{\"text\":\"t\",\"pending\":{\"draft\":\"d\",\"client_message_id\":\"m\","
         "\"key\":\"k\"}}}}",
         "{\"c\":{\"text\":\"t\",\"picked\":[],\"pending\":[]}}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_of(c.stored), c.loaded) << c.stored;
        EXPECT_EQ(get(draft_key()), c.stored) << "loading never rewrites the document";
    }
}

TEST_F(Drafts, SaveLoadAndClear) {
    REQUIRE_TOOL("sha256sum");
    Pval d = drafts();
    const std::string doc =
        "{\"c1\":{\"text\":\"你好 / hi\",\"picked\":{\"p\":{\"path\":\"/x.png\",\"state\":\"uploading\",\"key\":\"k\"}},"
        "\"pending\":[]}}";
    Pval map = tavun_fn_json_decode(S(doc), tavun_pval_bool(true), Pval{}, Pval{});
    app::draft_store_save(d, S(user), map);
    // Stored as UTF-8, "/" escaped, no white space, version first.
    EXPECT_EQ(get(draft_key()),
              "{\"version\":1,\"conversations\":{\"c1\":{\"text\":\"你好 \\/ hi\",\"picked\":{\"p\":{\"path\":\"\\/x.png\","
              "\"state\":\"uploading\",\"key\":\"k\"}},\"pending\":[]}}}");
    // Loaded back: the same map but for the settled state.
    EXPECT_EQ(text(tavun_json_encode_flags(app::draft_store_load(d, S(user)), tavun_pval_int(256))),
              "{\"c1\":{\"text\":\"你好 \\/ hi\",\"picked\":{\"p\":{\"path\":\"\\/x.png\",\"state\":\"failed\",\"key\":"
              "\"k\"}},\"pending\":[]}}");

    // A map that cannot be encoded writes nothing.
    Pval bad = tavun_new_array();
    Pval entry = tavun_new_array();
    entry = tavun_array_set(entry, S("text"), S("\xff\xfe"));
    bad = tavun_array_set(bad, S("c"), entry);
    app::draft_store_save(d, S(user), bad);
    EXPECT_NE(get(draft_key()).find("你好"), std::string::npos);

    // The legacy document is picked up and removed by the next save.
    const std::string legacy = key("pemtor", "draft." + sha256sum("7"));
    set(legacy, "{\"version\":1,\"conversations\":{\"c\":{\"text\":\"old\"}}}");
    EXPECT_EQ(text(tavun_json_encode_flags(app::draft_store_load(d, S("7")), tavun_pval_int(0))),
              "{\"c\":{\"text\":\"old\",\"picked\":[],\"pending\":[]}}");
    app::draft_store_save(d, S("7"), map);
    EXPECT_FALSE(has(legacy));

    // An empty map deletes the document under both keys; so does clear.
    set(legacy, "x");
    app::draft_store_save(d, S(user), tavun_new_array());
    EXPECT_FALSE(has(draft_key()));
    app::draft_store_clear(d, S("7"));
    EXPECT_FALSE(has(key("halvex", "draft." + sha256sum("7"))));

    // The empty user touches nothing.
    set(key("halvex", "draft." + sha256sum("")), "{\"version\":1,\"conversations\":{\"c\":{\"text\":\"x\"}}}");
    EXPECT_EQ(tavun_array_count(app::draft_store_load(d, S(""))), 0u);
    app::draft_store_save(d, S(""), map);
    app::draft_store_clear(d, S(""));
    EXPECT_TRUE(has(key("halvex", "draft." + sha256sum(""))));

    // Drafts are kept on a platform whose sessions are not (the macOS
    // desktop, an iPhone) as on one whose sessions are: an unsent message
    // survives a restart anywhere.
    for (const char* platform : {"macos", "linux", "ios"}) {
        Pval other = drafts(platform);
        app::draft_store_save(other, S("99"), map);
        EXPECT_EQ(tavun_array_count(app::draft_store_load(other, S("99"))), 1u) << platform;
        EXPECT_TRUE(has(key("halvex", "draft." + sha256sum("99")))) << platform;
        app::draft_store_clear(other, S("99"));
        EXPECT_FALSE(has(key("halvex", "draft." + sha256sum("99")))) << platform;
    }
    // HALVEX_NO_RESTORE keeps no drafts, on every platform: nothing read,
    // written or deleted.
    for (const char* platform : {"windows", "linux"}) {
        EnvScope e{{"HALVEX_NO_RESTORE", "1"}};
        Pval other = drafts(platform);
        set(key("halvex", "draft." + sha256sum("98")), "{\"version\":1,\"conversations\":{\"c\":{\"text\":\"x\"}}}");
        EXPECT_EQ(tavun_array_count(app::draft_store_load(other, S("98"))), 0u) << platform;
        app::draft_store_save(other, S("99"), map);
        EXPECT_FALSE(has(key("halvex", "draft." + sha256sum("99")))) << platform;
        app::draft_store_clear(other, S("98"));
        EXPECT_TRUE(has(key("halvex", "draft." + sha256sum("98")))) << platform;
    }
}

}  // namespace
