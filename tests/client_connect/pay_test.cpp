// The payment connectors AlipayPay and WeChatPay: the entry checks and
// their messages, the result codes and records, the QR payment dialog on
// the virtual clock with its image read back by zbarimg, the phone
// requests decoded by python3 (the payV2 intent, the SafePay URL, the
// PayReq intent, the WeChat iOS pay URL) on the virtual phone host, and
// the replies: the status is the one of the app's result code (a reply that
// names another order or prepay id is not this payment's; a WeChat iOS
// "ret" must be an integer text).
#include <sys/stat.h>

#include "connect_test.h"
#include "phone_host.h"

namespace connect_test {
namespace {

namespace ph = phone_host;

// The class names double their backslashes because these are C++ literals; the runtime sees single
// ones, as in Halvex\Client\Connect\AlipayPay.
constexpr const char* ALIPAY = "Halvex\\Client\\Connect\\AlipayPay";
constexpr const char* WECHAT = "Halvex\\Client\\Connect\\WeChatPay";
// The orders and reply URLs below spell this AppID out inside their JSON text, so a change here
// has to be made in those strings as well.
constexpr const char* APPID = "wx0123456789abcdef";

// Calls a static method of a connector class directly, so that a parsing or formatting step can be
// checked without a payment or a phone host around it.
Pval st(const char* cls, const char* method, std::initializer_list<Pval> args) {
    return ph::static_of(cls, method, args);
}

// Every record a payment hands to its callback, as JSON.
std::vector<std::string>& results() {
    // A function-local static, because the callback is a plain registered function with no object
    // to write to. It outlives the single test, which is why Fresh clears it.
    static std::vector<std::string> r;
    return r;
}
// Turns the record into JSON at the moment of the callback, so the expectations compare the exact
// fields, their order and their types (0 and "0" differ), and the size of the list tells how often
// the callback ran.
Pval record(Pval result) {
    results().push_back(json(result));
    return tavun_pval_null();
}

// The poll's answer (JSON), and whether it throws instead.
std::string& poll_answer() {
    // Holds JSON text, not a plain word: "null" is a null answer, and a string answer needs its
    // own quotes, as in "\"paid\"".
    static std::string a = "null";
    return a;
}
bool& poll_throws() {
    static bool t = false;
    return t;
}
// Counts the poll's calls, including the ones that throw. Comparing it before and after an advance
// of the clock shows whether a finished dialog still polls.
int& polls() {
    static int n = 0;
    return n;
}
// Reads the answer anew on each call, so a test can change poll_answer() or poll_throws() while a
// dialog is open and the next tick sees the change.
Pval poll() {
    polls()++;
    if (poll_throws()) halvex::app::throw_runtime("the status is not known yet");
    return J(poll_answer());
}

void register_helpers() {
    // The flag lets recorder() and poller() call this freely: the two names are registered on the
    // first use and later calls return at once.
    static bool done = false;
    if (done) return;
    done = true;
    tavun::compiled::register_function("__pay_test_record", record, 1);
    tavun::compiled::register_function("__pay_test_poll", poll, 0);
}
// Registers before it makes the closure, since the closure is looked up by the registered name.
Pval recorder() {
    register_helpers();
    return closure_of("__pay_test_record");
}
Pval poller() {
    register_helpers();
    return closure_of("__pay_test_poll");
}

// Runs the class constructor with the parsed configuration. A rejected configuration therefore
// throws out of this function, and callers that expect that wrap it in thrown().
Pval make(const char* cls, const std::string& config_json) {
    Pval config = J(config_json);
    return tavun_new_dyn(S(cls), &config, 1);
}
void pay(Pval connector, Pval order) {
    // The 3 is the length of "pay" and the 2 the number of arguments. The temporary array lives
    // until the end of the full expression, so the pointer from data() stays valid for the whole
    // call.
    tavun_call_method_dynamic(connector, "pay", 3, std::array<Pval, 2>{order, recorder()}.data(), 2);
}

// The message of what `f` throws, or "" when it returns.
template <class F>
std::string thrown(F&& f) {
    // Carries the address of the callable through the guarded call, which takes a plain function
    // pointer and runtime values and so has no room for a C++ capture.
    struct Ctx {
        F* f;
    } ctx{&f};
    // The lambda captures nothing, so the unary plus can turn it into a function pointer. It gets
    // the context back by casting the integer payload to the pointer that was stored there.
    auto entry = +[](Pval c) -> Pval {
        (*reinterpret_cast<Ctx*>(c.payload)->f)();
        return tavun_pval_null();
    };
    // The context's address travels as an integer value. That works because ctx sits in this stack
    // frame and the guarded call returns before the frame ends; the address must not be kept
    // beyond it.
    const auto r = tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(entry),
                                                       {Pval{reinterpret_cast<uint64_t>(&ctx), TAVUN_T_INT}});
    // An empty text stands for "nothing was thrown", which is how the configuration table can list
    // accepted and rejected inputs in one column.
    if (!r.threw) return "";
    return text(tavun_exception_get_message(r.value));
}

// Passes the program and its input through files, so quotes, percent signs and line breaks in them
// need no shell quoting. Both files are overwritten by the next call. The error output is merged
// into the result, so a Python traceback shows up in the failed comparison instead of getting
// lost.
std::string python(const std::string& program, const std::string& input) {
    static api_test::Scratch dir;
    api_test::write_file(dir / "p.py", program);
    api_test::write_file(dir / "in.txt", input);
    return ph::run("python3 '" + dir / "p.py" + "' < '" + dir / "in.txt" + "' 2>&1");
}
// Splits at line breaks without adding an empty entry for the last one: "a\nb\n" gives two lines.
// The tests rely on this when they compare the count with the expected lines.
std::vector<std::string> lines_of(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
// A logged call is its name, a space and its payload; this keeps the part before the first space.
// An entry without a space is kept whole, because substr then runs to the end.
std::vector<std::string> call_names() {
    std::vector<std::string> out;
    for (const std::string& c : ph::calls()) out.push_back(c.substr(0, c.find(' ')));
    return out;
}
// Joins the payloads of one call into a JSON array for the Python decoders, "[]" when there are
// none. The space added to the name matters: without it "android.start" would also match the
// entries of "android.startForResult".
std::string payloads(const std::string& name) {
    std::string out = "[";
    for (const std::string& c : ph::calls(name + " ")) out += (out.size() > 1 ? "," : "") + c.substr(name.size() + 1);
    return out + "]";
}

// Makes the key and certificate on the first use and keeps them for the process, so the
// certificate that trust_signer() sets as trusted and the one the simulated app presents are the
// same.
const ph::Certificate& rsa_certificate() {
    static const ph::Certificate c = [] {
        static api_test::Scratch dir;
        return ph::make_certificate(dir.path(), "signer", "rsa:1024");
    }();
    return c;
}
// Puts the generated certificate in the place of the vendors' own: Alipay's setting takes the RSA
// modulus, WeChat's the whole DER certificate as hex. A test that expects an Android payment to
// get past the signature check calls this before pay().
void trust_signer() {
    auto& v = halvex::connect::vendor_settings();
    v.alipay_signing_modulus = rsa_certificate().modulus;
    v.wechat_signing_certificate = ph::hex(rsa_certificate().der);
}

// A fresh program on the desktop or on a phone.
struct Fresh {
    // Declared as a member, so it is built before the constructor body runs and destroyed after
    // the destructor body.
    Connect app;
    explicit Fresh(bool phone = false) : app(phone ? Connect::phone() : Connect::Options{}) {
        // The log, the records and the poll's state are shared by the whole process. Without these
        // resets a test, or the next round of a loop that makes a new Fresh, would see what the
        // previous one left.
        ph::reset();
        results().clear();
        poll_answer() = "null";
        poll_throws() = false;
        polls() = 0;
    }
    // Drops the held value while the program still exists, because the destructor body runs before
    // the member app is destroyed.
    ~Fresh() { g_held = tavun_pval_null(); }
    // Moves the virtual clock. Phone answers and injected replies arrive while it advances, so the
    // phone tests check right after pay() that nothing has come yet and look for the record only
    // after a tick.
    void tick(int64_t ms = 100) { app.client().advance(ms); }
};

// ---- entry and configuration ----

TEST(PayEntry, ConfigurationOrderChecksAndTheirMessages) {
    Fresh d;
    struct Config {
        const char* cls;
        std::string config;
        const char* message;
    };
    // The two sides of the length limit: s61 is one "a" and 60 "b", 61 characters, and passes; s62
    // has 62 and is refused.
    const std::string s61 = "a" + std::string(60, 'b'), s62 = "a" + std::string(61, 'b');
    // A null or empty scheme counts as not given and passes here; iOS asks for it later, in pay().
    // A given one starts with a lower-case letter and has at least two characters, so "a" and "1a"
    // fail while "a0+.-z" passes. "ab\n" fails because the whole text must match, a line break at
    // the end included.
    const std::vector<Config> configs = {
        {ALIPAY, "{}", ""},
        {ALIPAY, "{\"scheme\":null}", ""},
        {ALIPAY, "{\"scheme\":\"\"}", ""},
        {ALIPAY, "{\"scheme\":\"a\"}", "Invalid URL scheme"},
        {ALIPAY, "{\"scheme\":\"aB\"}", "Invalid URL scheme"},
        {ALIPAY, "{\"scheme\":\"1a\"}", "Invalid URL scheme"},
        {ALIPAY, "{\"scheme\":\"a0+.-z\"}", ""},
        {ALIPAY, "{\"scheme\":\"" + s61 + "\"}", ""},
        {ALIPAY, "{\"scheme\":\"" + s62 + "\"}", "Invalid URL scheme"},
        {ALIPAY, "{\"scheme\":\"ab\\n\"}", "Invalid URL scheme"},
        {WECHAT, "{}", ""},
        {WECHAT, "{\"universal_link\":\"https://l.example/p/\"}", ""},
        {WECHAT, "{\"universal_link\":\"http://l.example/p/\"}",
         "The Universal Link must be https, end with \"/\" and have no query"},
        {WECHAT, "{\"universal_link\":\"https://l.example/p\"}",
         "The Universal Link must be https, end with \"/\" and have no query"},
        {WECHAT, "{\"universal_link\":\"https://l.example/?q/\"}",
         "The Universal Link must be https, end with \"/\" and have no query"},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(thrown([&] { make(c.cls, c.config); }), c.message);
    }
    // Compared as a JSON text, so the order of the declarations is part of what is expected, not
    // only their presence.
    EXPECT_EQ(json(st(ALIPAY, "declarations", {})),
              "[\"tavun.android.query=com.eg.android.AlipayGphone\",\"tavun.ios.query=alipay\","
              "\"tavun.ios.query=alipays\"]");
    EXPECT_EQ(json(st(WECHAT, "declarations", {})),
              "[\"tavun.android.query=com.tencent.mm\",\"tavun.android.entry=.wxapi.WXEntryActivity\","
              "\"tavun.android.entry=.wxapi.WXPayEntryActivity\",\"tavun.ios.query=weixin\","
              "\"tavun.ios.query=weixinULAPI\",\"tavun.ios.query=weixinURLParamsAPI\"]");

    // The order must fit the mode; nothing starts and no callback runs.
    const char* desk_alipay = "On desktop AlipayPay needs qr_code (precreate order) and poll";
    // Expected texts are written out in full, since callers see them as the exception's message; a
    // reworded message has to be changed here too.
    const char* phone_alipay = "On phones AlipayPay needs order_string (the signed alipay.trade.app.pay order)";
    const char* signed_alipay = "Expected the signed order string of alipay.trade.app.pay";
    const char* desk_wechat = "On desktop WeChatPay needs code_url (Native order) and poll";
    // One wrong order, the platform it is tried on and the message of the exception that pay()
    // must throw for it.
    struct Order {
        bool phone;
        const char* cls;
        const char* order;  // "POLL" in place of a poll callable
        const char* message;
    };
    // Each entry breaks one rule. "no_such_function" and "text" are given as poll but cannot be
    // called. "SIGN=x" shows that the parameter name is case-sensitive. An order that already has
    // a bizcontext is refused, as the connector appends its own. The last two AppIDs fail for
    // upper-case hex digits and for a path behind a valid beginning.
    const Order orders[] = {
        {false, ALIPAY, "{\"order_string\":\"a=1&sign=x\"}", desk_alipay},
        {false, ALIPAY, "{\"qr_code\":\"\",\"poll\":\"POLL\"}", desk_alipay},
        {false, ALIPAY, "{\"qr_code\":\"https://qr.example/x\",\"poll\":\"no_such_function\"}", desk_alipay},
        {false, WECHAT, "{\"code_url\":\"weixin://wxpay/x\",\"poll\":\"text\"}", desk_wechat},
        {false, WECHAT, "{\"poll\":\"POLL\"}", desk_wechat},
        {true, ALIPAY, "{\"qr_code\":\"q\",\"poll\":\"POLL\"}", phone_alipay},
        {true, ALIPAY, "{\"order_string\":\"a=1&SIGN=x\"}", signed_alipay},
        {true, ALIPAY, "{\"order_string\":\"a=1&sign=x&bizcontext=y\"}", signed_alipay},
        {true, WECHAT, "{\"appId\":\"wx0123456789abcdef\",\"partnerId\":\"p\",\"prepayId\":\"w\",\"nonceStr\":\"n\","
                       "\"timeStamp\":\"1\",\"packageValue\":\"Sign=WXPay\"}",
         "WeChat Pay order lacks sign"},
        {true, WECHAT, "{\"appid\":\"wx0123456789ABCDEF\",\"partnerid\":\"p\",\"prepayid\":\"w\",\"noncestr\":\"n\","
                       "\"timestamp\":\"1\",\"package\":\"Sign=WXPay\",\"sign\":\"s\"}",
         "WeChat Pay order has an invalid appid"},
        {true, WECHAT, "{\"appid\":\"wx0123456789abcdef/../x\",\"partnerid\":\"p\",\"prepayid\":\"w\",\"noncestr\":\"n\","
                       "\"timestamp\":\"1\",\"package\":\"Sign=WXPay\",\"sign\":\"s\"}",
         "WeChat Pay order has an invalid appid"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.order);
        // The reset puts the host back to the desktop and empties the log, so that an Android
        // entry does not leave its platform to the next one.
        ph::reset();
        if (o.phone) ph::android(rsa_certificate());
        Pval order = J(o.order);
        // JSON cannot hold a closure, so the marker "POLL" is swapped for the real one here. Other
        // texts stay as they are and reach pay() as values that cannot be called.
        if (text(ph::get(order, "poll")) == "POLL") order = tavun_array_set(order, S("poll"), poller());
        // Made outside thrown(), so the message compared below can come only from pay().
        const Pval connector = make(o.cls, "{}");
        EXPECT_EQ(thrown([&] { pay(connector, order); }), o.message);
        EXPECT_TRUE(results().empty());
        // An empty log shows that the order is checked before the phone is asked anything, even
        // whether the app is installed.
        EXPECT_TRUE(ph::calls().empty());
    }
    // Desktop: no probe, "qr" mode.
    ph::reset();
    EXPECT_EQ(text(st(ALIPAY, "mode", {})), "qr");
    EXPECT_EQ(text(st(WECHAT, "mode", {})), "qr");
    // 11 is the length of "isAvailable". On the desktop the answer is yes without asking a host,
    // since the QR dialog needs no installed app.
    EXPECT_TRUE(tavun_is_truthy(tavun_call_method_dynamic(make(ALIPAY, "{}"), "isAvailable", 11, nullptr, 0)));
    EXPECT_TRUE(ph::calls().empty());
    // The two flags say that Alipay is missing and WeChat is installed. mode() still answers "app"
    // for Alipay: it depends on being on a phone, while isAvailable() depends on the app.
    ph::android(rsa_certificate(), false, true);
    EXPECT_EQ(text(st(ALIPAY, "mode", {})), "app");
    EXPECT_FALSE(tavun_is_truthy(tavun_call_method_dynamic(make(ALIPAY, "{}"), "isAvailable", 11, nullptr, 0)));
    EXPECT_TRUE(tavun_is_truthy(tavun_call_method_dynamic(make(WECHAT, "{}"), "isAvailable", 11, nullptr, 0)));
}

TEST(PayEntry, PayFieldsTakeEitherKeyInTheirOrder) {
    Fresh d;
    // All spellings end up under one set of names: paySign becomes sign, sign_type becomes
    // signType and extdata becomes extData. Numbers become text, and an extdata of 0 stays as "0",
    // so a falsy value is not taken for a missing one.
    EXPECT_EQ(json(st(WECHAT, "payFields",
                      {J("{\"appId\":\"wx0123456789abcdef\",\"partnerId\":\"P\",\"prepayId\":\"W\",\"nonceStr\":\"N\","
                         "\"timeStamp\":1700000000,\"packageValue\":\"Sign=WXPay\",\"paySign\":\"S\",\"sign_type\":"
                         "\"RSA\",\"extdata\":0}")})),
              "{\"appId\":\"wx0123456789abcdef\",\"partnerId\":\"P\",\"prepayId\":\"W\",\"nonceStr\":\"N\","
              "\"timeStamp\":\"1700000000\",\"packageValue\":\"Sign=WXPay\",\"sign\":\"S\",\"signType\":\"RSA\","
              "\"extData\":\"0\"}");
    // The lower-case key wins; an empty one does not count.
    EXPECT_EQ(json(st(WECHAT, "payFields",
                      {J("{\"appid\":\"wx1\",\"appId\":\"wx2\",\"partnerid\":\"\",\"partnerId\":\"P\",\"prepayid\":\"W\","
                         "\"noncestr\":\"N\",\"timestamp\":\"1\",\"package\":\"K\",\"sign\":\"S\"}")})),
              "{\"appId\":\"wx1\",\"partnerId\":\"P\",\"prepayId\":\"W\",\"nonceStr\":\"N\",\"timeStamp\":\"1\","
              "\"packageValue\":\"K\",\"sign\":\"S\",\"signType\":null,\"extData\":null}");
    // The fields are checked in a fixed order and the first missing one is named. The second case
    // gets past the appid and stops at partnerid, because null counts as missing. Its appid "x" is
    // not objected to: payFields checks presence, tokenKey the form.
    EXPECT_EQ(thrown([] { st(WECHAT, "payFields", {J("{}")}); }), "WeChat Pay order lacks appid");
    EXPECT_EQ(thrown([] { st(WECHAT, "payFields", {J("{\"appid\":\"x\",\"partnerid\":null}")}); }),
              "WeChat Pay order lacks partnerid");
    // The AppID becomes part of a storage key, so the match must cover the whole text; a valid id
    // followed by a line break is refused.
    EXPECT_EQ(thrown([] { st(WECHAT, "tokenKey", {S("wx0123456789abcdef\n")}); }),
              "WeChat Pay order has an invalid appid");
    EXPECT_EQ(text(st(WECHAT, "tokenKey", {S(APPID)})), "tavun.connect.wechat.wx0123456789abcdef.token");
}

TEST(PayEntry, TheResultCodesAndRecords) {
    Fresh d;
    // The code must be exactly the expected text. "9000 " with a space and the integer 9000 both
    // count as failed, so nothing but the string "9000" reads as paid. Unknown codes and null are
    // failed as well.
    const std::pair<const char*, const char*> codes[] = {
        {"\"9000\"", "paid"},     {"\"8000\"", "processing"}, {"\"6004\"", "processing"}, {"\"6001\"", "cancelled"},
        {"\"5000\"", "duplicate"}, {"\"4000\"", "failed"},    {"\"9000 \"", "failed"},    {"null", "failed"},
        {"6001", "failed"},       {"9000", "failed"},
    };
    // The code is printed with a mismatch, since all entries share this line.
    for (const auto& [code, word] : codes) EXPECT_EQ(text(st(ALIPAY, "payStatus", {J(code)})), word) << code;
    EXPECT_EQ(json(st(ALIPAY, "payResult", {S("paid"), S("9000"), S("m"), S("r")})),
              "{\"type\":\"pay\",\"status\":\"paid\",\"resultStatus\":\"9000\",\"memo\":\"m\",\"result\":\"r\"}");
    struct W {
        const char* code;
        const char* status;
        const char* expected;
    };
    // With a null status the word comes from the integer code: 0 is paid, -2 cancelled, others
    // failed. The text "0" is failed too and stays a text in the record. A given status such as
    // launch_failed wins over the code, and errCode is then null, so that a payment that never
    // reached the app does not show a 0.
    const W wechat[] = {
        {"0", "null", "{\"type\":\"pay\",\"status\":\"paid\",\"errCode\":0,\"errStr\":\"e\",\"prepayId\":\"w\","
                      "\"returnKey\":\"k\",\"extData\":\"x\"}"},
        {"-2", "null", "{\"type\":\"pay\",\"status\":\"cancelled\",\"errCode\":-2,\"errStr\":\"e\",\"prepayId\":\"w\","
                       "\"returnKey\":\"k\",\"extData\":\"x\"}"},
        {"-1", "null", "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":-1,\"errStr\":\"e\",\"prepayId\":\"w\","
                       "\"returnKey\":\"k\",\"extData\":\"x\"}"},
        {"\"0\"", "null", "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":\"0\",\"errStr\":\"e\",\"prepayId\":"
                          "\"w\",\"returnKey\":\"k\",\"extData\":\"x\"}"},
        {"0", "\"launch_failed\"", "{\"type\":\"pay\",\"status\":\"launch_failed\",\"errCode\":null,\"errStr\":\"e\","
                                   "\"prepayId\":\"w\",\"returnKey\":\"k\",\"extData\":\"x\"}"},
    };
    for (const W& w : wechat)
        EXPECT_EQ(json(st(WECHAT, "payResult", {J(w.code), S("e"), S("w"), S("k"), S("x"), J(w.status)})), w.expected);
    // deliver without a waiting payment does nothing.
    st(WECHAT, "deliver", {st(WECHAT, "payResult", {tavun_pval_int(0), tavun_pval_null(), tavun_pval_null(),
                                                    tavun_pval_null(), tavun_pval_null(), tavun_pval_null()})});
    EXPECT_TRUE(results().empty());
}

// ---- the QR payment dialog ----

// The files the open dialogs' images show, from the window's tree.
std::vector<std::string> image_files(Connect& app) {
    // Takes one snapshot of the tree and searches that, so all paths belong to the same moment.
    const std::string tree = app.tree();
    std::vector<std::string> out;
    for (size_t at = tree.find("/connect_"); at != std::string::npos; at = tree.find("/connect_", at + 1)) {
        // From a hit on "/connect_" it goes back to the opening quote and forward to .png with its
        // closing quote. With the quote at 10 and ".png" at 50, the text taken starts at 11 and is
        // 50 + 4 - 10 - 1 = 43 characters long, the extension included and the quotes not. Two
        // dialogs showing one file give its path twice.
        const size_t start = tree.rfind('"', at), end = tree.find(".png\"", at);
        if (end != std::string::npos) out.push_back(tree.substr(start + 1, end + 4 - start - 1));
    }
    return out;
}
// The image's path as php-cli names it for the QR text.
std::string php_image_path(const std::string& prefix, const std::string& code) {
    // Quotes the text for the shell: it stands in single quotes, and a single quote within it
    // closes them, adds an escaped quote and opens them again. Without this the "?" and "&" of a
    // payment URL would be read by the shell.
    std::string quoted = "'";
    for (char ch : code) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    // php-cli works out the temporary directory and the md5 on its own, so the connector's file
    // name is compared with a second source. echo adds no line break, so the result can be
    // compared directly.
    return ph::run("php -r 'echo sys_get_temp_dir(), \"/" + prefix + "\", md5($argv[1]), \".png\";' " + quoted + "'");
}
std::string image_file(Connect& app) {
    const std::vector<std::string> files = image_files(app);
    // The first image in the tree, or an empty text when no dialog shows one, so callers can
    // assert on it before they open the file.
    return files.empty() ? "" : files[0];
}
std::string countdown(Connect& app) {
    const std::string tree = app.tree();
    const size_t at = tree.find("二维码 ");
    if (at == std::string::npos) return "";
    // Cuts out the countdown up to and including its last two characters. They take three bytes
    // each in UTF-8, hence the 6; a smaller number would cut a character in half.
    return tree.substr(at, tree.find("有效", at) + 6 - at);
}

TEST(PayQrDialog, CountdownPollAndExpiryOnTheVirtualClock) {
    REQUIRE_TOOL("zbarimg");
    Fresh d;
    auto& c = d.app.client();
    // Contains "&" and double quotes on purpose: the text has to survive the JSON of the order,
    // the QR image and the file name without being changed or escaped twice.
    const std::string code = "https://qr.alipay.com/bax01234?x=1&y=\"2\"";
    Pval order = tavun_array_set(J("{\"qr_code\":" + ph::quoted(code) + ",\"title\":\"充值\",\"amount\":\"10.00\"}"),
                                 S("poll"), poller());
    pay(make(ALIPAY, "{}"), order);
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(d.app.shows("支付宝支付"));
    EXPECT_TRUE(d.app.shows("充值"));
    EXPECT_TRUE(d.app.shows("¥ 10.00"));
    EXPECT_TRUE(d.app.shows("请使用手机支付宝扫一扫"));
    EXPECT_EQ(countdown(d.app), "二维码 300 秒内有效");
    const std::string png = image_file(d.app);
    ASSERT_FALSE(png.empty()) << d.app.tree();
    // The image is named by the QR text in the temporary directory.
    EXPECT_EQ(png, php_image_path("connect_alipay_pay_", code));
    // zbarimg prints the decoded text and one line break, so equality shows that the picture
    // carries the whole code.
    EXPECT_EQ(ph::run("zbarimg -q --raw '" + png + "' 2>/dev/null"), code + "\n");

    // The first poll one interval after the start, before the countdown moves.
    c.advance(1950);
    // No interval is given, so the default of 2000 ms applies: nothing at 1950 ms, the first poll
    // at 2000 ms. The countdown then loses the interval's 2 s, from 300 to 298.
    EXPECT_EQ(polls(), 0);
    c.advance(50);
    EXPECT_EQ(polls(), 1);
    EXPECT_EQ(countdown(d.app), "二维码 298 秒内有效");
    // Answers that are not final keep it open.
    for (const char* answer : {"\"PAID\"", "true", "\"open\"", "\"Closed\"", "null"}) {
        // The final words are matched exactly: "PAID" and "Closed" differ from them in case, and
        // true is not a text.
        poll_answer() = answer;
        c.advance(2000);
    }
    // One poll at 2 s and five more up to 12 s make 6, and 300 - 12 leaves 288 seconds.
    EXPECT_EQ(polls(), 6);
    EXPECT_EQ(countdown(d.app), "二维码 288 秒内有效");
    EXPECT_TRUE(results().empty());

    // A second dialog for the same code shows the same file; 10 s (the
    // least) at 1 s a tick of 500 ms (the least) expire after 5 s, and the
    // first of the two to end deletes the file.
    pay(make(ALIPAY, "{}"), tavun_array_set(J("{\"qr_code\":" + ph::quoted(code) + ",\"timeout\":1,\"interval\":1}"),
                                            S("poll"), poller()));
    // The file name depends on the prefix and the QR text alone, so both dialogs point to the same
    // path. The open dialog's tree entry keeps the path even after the file is gone.
    EXPECT_EQ(image_files(d.app), (std::vector<std::string>{png, png}));
    EXPECT_EQ(access(png.c_str(), R_OK), 0);
    // The timeout of 1 is raised to 10 s and the interval of 1 to 500 ms, while a tick takes at
    // least 1 s off the countdown. Ten ticks of 500 ms make 5000 ms, so the dialog is still open
    // at 4950 ms and the last 50 ms end it.
    c.advance(4950);
    EXPECT_TRUE(results().empty());
    c.advance(50);
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"qr\",\"status\":\"expired\","
                                                  "\"detail\":null}"});
    EXPECT_NE(access(png.c_str(), F_OK), 0);
    EXPECT_EQ(image_files(d.app), std::vector<std::string>{png});
    // The first dialog is 17 s old here and ticks next at 18 s, which the following advance
    // covers. It then finds its image already deleted and must still finish normally. The
    // backend's word "closed" becomes the status cancelled.
    poll_answer() = "\"closed\"";
    c.advance(2000);
    ASSERT_EQ(results().size(), 2u);
    EXPECT_EQ(results()[1], "{\"provider\":\"alipay\",\"mode\":\"qr\",\"status\":\"cancelled\",\"detail\":null}");
    EXPECT_NE(access(png.c_str(), F_OK), 0);
    EXPECT_FALSE(d.app.shows("支付宝支付"));
    // 6 s would be three more intervals of the first dialog and twelve of the second, so an
    // unchanged count shows that both timers are stopped.
    const int asked = polls();
    c.advance(6000);
    EXPECT_EQ(polls(), asked);
    EXPECT_EQ(results().size(), 2u);
}

// A dialog a Fiber opens is its thread's: the thread's clock expires it
// once the fiber has ended.
Pval pay_in_fiber(Pval order) {
    pay(make(ALIPAY, "{}"), order);
    return tavun_pval_null();
}

TEST(PayQrDialog, ADialogAFiberOpensIsItsThreads) {
    Fresh d;
    auto& c = d.app.client();
    tavun::compiled::register_function("__pay_test_in_fiber", pay_in_fiber, 1);
    Pval fiber = tavun_fiber_create(S("__pay_test_in_fiber"));
    tavun_fiber_start(fiber, tavun_array_set(J("{\"qr_code\":\"https://qr.alipay.com/bax2\",\"timeout\":1,"
                                               "\"interval\":1}"),
                                             S("poll"), poller()));
    // The fiber is already finished here: pay() opens the dialog and returns without waiting, so
    // nothing that belongs to the fiber can drive the timer from now on.
    EXPECT_TRUE(tavun_is_truthy(tavun_fiber_is_terminated(fiber)));
    EXPECT_TRUE(d.app.shows("支付宝支付"));
    // The same lower limits as above apply, 10 ticks of 500 ms, so the dialog expires at 5000 ms.
    c.advance(5000);
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"qr\",\"status\":\"expired\","
                                                  "\"detail\":null}"});
    EXPECT_FALSE(d.app.shows("支付宝支付"));
}

// The tick does not catch what the poll throws: the exception goes on to
// the timer's caller, which ends the program as any uncaught one does. The
// ended program's dialog never finished, so its image is left in the
// temporary directory: the test removes it.
TEST(PayQrDialogDeathTest, WhatThePollThrowsIsNotCaughtByTheTick) {
    // In this style the child runs the test program anew instead of going on from a fork, which
    // matters because the process may have threads by now. The lines above EXPECT_EXIT run in the
    // child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string code = "https://qr.alipay.com/bax1";
    // Builds the path with the runtime's own functions, so parent and child name the same file. An
    // image left by an earlier run is removed first; otherwise the unlink at the end could succeed
    // on the old file.
    const std::string image = text(tavun_fn_sys_get_temp_dir()) + "/connect_alipay_pay_" +
                              text(tavun_fn_md5(S(code), tavun_pval_bool(false))) + ".png";
    ::unlink(image.c_str());
    // The child reaches _Exit(0) only if something swallowed the exception, and the predicate
    // refuses exactly that exit. A non-zero exit code or a signal passes, provided the error
    // output contains the poll's message.
    EXPECT_EXIT(
        {
            Fresh d;
            Pval order = tavun_array_set(J("{\"qr_code\":" + ph::quoted(code) + "}"), S("poll"), poller());
            pay(make(ALIPAY, "{}"), order);
            poll_throws() = true;
            d.app.client().advance(2000);
            std::_Exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "the status is not known yet");
    // unlink returns 0 only when the file was there, so this both cleans up and shows that the
    // child got as far as drawing the QR image.
    EXPECT_EQ(::unlink(image.c_str()), 0) << image;
}

TEST(PayQrDialog, TheButtonThePaidAnswerAndTheExpiryOfWeChatsDialog) {
    REQUIRE_TOOL("zbarimg");
    struct Case {
        const char* options;
        const char* action;  // "cancel", or the poll's answer from the first tick on
        int64_t advance;
        const char* status;
    };
    // A timeout that is no number falls back to the default 300 s, and with an interval of 300000
    // ms the first tick already ends the dialog. The advance column is the time of the deciding
    // tick; 0 belongs to the button, which needs no tick.
    const Case cases[] = {
        {"{}", "cancel", 0, "cancelled"},
        {"{}", "\"paid\"", 2000, "paid"},
        {"{}", "\"failed\"", 2000, "failed"},
        {"{\"timeout\":\"x\",\"interval\":300000}", "null", 300000, "expired"},
        // Paid on the tick that would expire it: the poll comes first.
        {"{\"timeout\":10,\"interval\":10000}", "\"paid\"", 10000, "paid"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.options) + " " + k.action);
        Fresh d;
        auto& c = d.app.client();
        const std::string code = "weixin://wxpay/bizpayurl?pr=AbCdEf1";
        // Starts from the options and adds the code and the poll, so the same steps serve default
        // and custom timings.
        Pval order = tavun_array_set(J(k.options), S("code_url"), S(code));
        pay(make(WECHAT, "{}"), tavun_array_set(order, S("poll"), poller()));
        EXPECT_TRUE(d.app.shows("微信支付"));
        EXPECT_TRUE(d.app.shows("请使用手机微信扫一扫"));
        // The order has no amount, so the dialog must leave out the amount line and not show an
        // empty one.
        EXPECT_FALSE(d.app.shows("¥ "));
        const std::string png = image_file(d.app);
        EXPECT_EQ(png, php_image_path("connect_wechat_pay_", code));
        EXPECT_EQ(ph::run("zbarimg -q --raw '" + png + "' 2>/dev/null"), code + "\n");
        // Pressing the button ends the payment at once: the record is expected without the clock
        // being moved.
        if (std::string(k.action) == "cancel") {
            ASSERT_TRUE(c.answer_dialog("取消支付"));
        } else {
            poll_answer() = k.action;
            // Stops 50 ms before the tick and then crosses it, so a dialog that finishes too early
            // fails as well as one that finishes too late.
            c.advance(k.advance - 50);
            EXPECT_TRUE(results().empty());
            c.advance(50);
        }
        EXPECT_EQ(results(), std::vector<std::string>{std::string("{\"provider\":\"wechat\",\"mode\":\"qr\",\"status\":\"") +
                                                      k.status + "\",\"detail\":null}"});
        EXPECT_NE(access(png.c_str(), F_OK), 0);
        EXPECT_FALSE(d.app.shows("微信支付"));
        const int asked = polls();
        c.advance(4000);
        EXPECT_EQ(polls(), asked);
        EXPECT_EQ(results().size(), 1u);
    }
}

// ---- Alipay on Android ----

// The signed order of out_trade_no `number` (its biz_content percent-encoded
// as the backend writes it).
std::string alipay_order(const std::string& number) {
    // Decoded, biz_content reads {"out_trade_no":"T-1","total_amount":"10.00"} for the number T-1.
    // The tests expect this text in the app request character for character; decoding and encoding
    // it again on the way could alter what was signed.
    return "app_id=2021000000000001&biz_content=%7B%22out_trade_no%22%3A%22" + number +
           "%22%2C%22total_amount%22%3A%2210.00%22%7D&method=alipay.trade.app.pay&sign=ab%2Bc%2F%3D";
}
// The order goes into the JSON text without escaping, which works because it holds no quote and no
// backslash; the number passed in must not bring any.
Pval alipay_order_value(const std::string& number) { return J("{\"order_string\":\"" + alipay_order(number) + "\"}"); }
// The result string of the Alipay app for `status` naming `number` ("" names none).
std::string alipay_result(const std::string& status, const std::string& number) {
    // The JSON object keeps its own braces inside the braces of the format: with no number the
    // text ends in result={{}}, and the parser has to give back "{}".
    const std::string result =
        number.empty() ? "{}" : "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"" + number + "\"},\"sign\":\"x\"}";
    return "resultStatus={" + status + "};memo={};result={" + result + "}";
}
// Sets what the next started window reports, so it is called before pay(). Payments started one
// after another keep the answer that was set at their own start.
void android_result(const std::string& result_string) {
    ph::simulate("phone.android.result", J("[\"ok\",null,{\"resultCode\":\"-1\",\"intent\":{\"extras\":[[\"result\","
                                           "\"string\"," + ph::quoted(result_string) + "]]}}]"));
}
std::string alipay_app(const std::string& status, const std::string& code, const std::string& memo,
                       const std::string& result) {
    // The text "null" stands for a JSON null and anything else becomes a quoted string, so an
    // empty memo ("") and a missing one ("null") can be told apart in the expected record.
    auto q = [](const std::string& v) { return v == "null" ? v : ph::quoted(v); };
    return "{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"" + status + "\",\"detail\":{\"type\":\"pay\","
           "\"status\":\"" + status + "\",\"resultStatus\":" + q(code) + ",\"memo\":" + q(memo) + ",\"result\":" +
           q(result) + "}}";
}

TEST(PayAlipayAndroid, ThePayV2IntentIsTheAppsFormat) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    trust_signer();
    Fresh d(true);
    ph::android(rsa_certificate());
    android_result(alipay_result("9000", "T-1"));
    pay(make(ALIPAY, "{}"), alipay_order_value("T-1"));
    // The signature check comes first, then the client's own package information for the request,
    // then the start. The exact list also shows that no listener is registered, since the result
    // comes back through the started window.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"android.package", "android.self", "android.startForResult"}));
    // Each print becomes one line compared below. The split at "&bizcontext=" unpacks to exactly
    // two parts, so a second context would fail. The "slashes escaped" line prints True when the
    // context holds no "\/". The token must be the same in both extras and end in the context's
    // start time; the 1 is the distance between the two timestamps.
    const std::string decoded = python(R"(import json, sys
intent = json.loads(sys.stdin.read())[0]
print(list(intent), intent["component"])
print([(n, t) for n, t, v in intent["extras"]])
order, local = intent["extras"][0][2], intent["extras"][1][2]
head, ctx = order.split("&bizcontext=")
print(head)
print("slashes escaped", "\\/" not in ctx)
c = json.loads(ctx)
print(list(c), c["appkey"], c["ty"], c["sv"], c["an"], c["av"], type(c["sdk_start_time"]).__name__, repr(c["act_info"]))
l = json.loads(local)
print(list(l), l["app_name"], l["sdk_ver"], l["call_type"], int(l["ts_intent"]) - int(l["ts_api_invoke"]))
print(l["token"] == c["extInfo"]["ap_link_token"], list(c["extInfo"]), l["token"][:3], len(l["token"]),
      l["token"].endswith("_" + str(c["sdk_start_time"])))
)", payloads("android.startForResult"));
    // Lists the keys in their order, because the script prints them in the order of the JSON text;
    // a reordered request fails even with the right values.
    const std::vector<std::string> expected = {
        "['component', 'extras'] com.eg.android.AlipayGphone/"
        "com.alipay.android.app.flybird.ui.window.FlyBirdWindowActivity",
        "[('order_info', 'string'), ('localInfo', 'string')]",
        alipay_order("T-1"),
        "slashes escaped True",
        "['appkey', 'ty', 'sv', 'an', 'av', 'sdk_start_time', 'extInfo', 'act_info'] 7391845277316459 and_lite "
        "h.a.3.8.42 com.halvex.client 1.0 int 'null'",
        "['app_name', 'ts_api_invoke', 'ts_intent', 'sdk_ver', 'call_type', 'token'] com.halvex.client 15.8.42 payV2 1",
        "True ['ap_link_token'] EP1 49 True",
    };
    const std::vector<std::string> got = lines_of(decoded);
    // Stops here on a different number of lines, as the loop below indexes both lists. The
    // decoder's whole output is printed then, a traceback included.
    ASSERT_EQ(got.size(), expected.size()) << decoded;
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{alipay_app("paid", "9000", "", "{\"alipay_trade_app_pay_response\":"
                                                             "{\"out_trade_no\":\"T-1\"},\"sign\":\"x\"}")});
}

TEST(PayAlipayAndroid, TheResultStringGivesThePaymentResult) {
    Fresh d;
    const std::string j = "{\"a\":[1,2]}";
    struct Case {
        const char* text;  // "NULL": no value
        const char* record;
    };
    // The record for a text that cannot be read: it looks like a cancellation by the user, with
    // code 6001 and a fixed memo. One malformed part discards the whole text, even when
    // resultStatus={9000} was read before it.
    const std::string cancelled =
        "{\"type\":\"pay\",\"status\":\"cancelled\",\"resultStatus\":\"6001\",\"memo\":\"用户取消\",\"result\":\"\"}";
    // The text is split at ";" before the braces are looked at, so a final ";" leaves an empty
    // part and memo={a;b} falls into two broken ones. A repeated name keeps its last value: 5000
    // followed by 6004 is processing. The match runs to the last "}", which makes "a\nb}" a valid
    // result. Missing memo and result read as empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"resultStatus={9000};memo={};result={" + j + "}",
         "{\"type\":\"pay\",\"status\":\"paid\",\"resultStatus\":\"9000\",\"memo\":\"\",\"result\":\"{\\\"a\\\":[1,2]}\"}"},
        {"resultStatus={9000};memo={};result={" + j + "};", cancelled},
        {"resultStatus={6001};memo={M}",
         "{\"type\":\"pay\",\"status\":\"cancelled\",\"resultStatus\":\"6001\",\"memo\":\"M\",\"result\":\"\"}"},
        {"resultStatus={4000}",
         "{\"type\":\"pay\",\"status\":\"failed\",\"resultStatus\":\"4000\",\"memo\":\"\",\"result\":\"\"}"},
        {"resultStatus={8000}",
         "{\"type\":\"pay\",\"status\":\"processing\",\"resultStatus\":\"8000\",\"memo\":\"\",\"result\":\"\"}"},
        {"memo={x};resultStatus={5000};resultStatus={6004}",
         "{\"type\":\"pay\",\"status\":\"processing\",\"resultStatus\":\"6004\",\"memo\":\"x\",\"result\":\"\"}"},
        {"resultStatus={9000};result={a\nb}}",
         "{\"type\":\"pay\",\"status\":\"paid\",\"resultStatus\":\"9000\",\"memo\":\"\",\"result\":\"a\\nb}\"}"},
        {"resultStatus={9000};memo={a;b}", cancelled},
        // "$" without D: a part may end in one line break after its "}".
        {"resultStatus={9000};memo={};result={x}\n",
         "{\"type\":\"pay\",\"status\":\"paid\",\"resultStatus\":\"9000\",\"memo\":\"\",\"result\":\"x\"}"},
        {"resultStatus={9000}\n;memo={m}",
         "{\"type\":\"pay\",\"status\":\"paid\",\"resultStatus\":\"9000\",\"memo\":\"m\",\"result\":\"\"}"},
        {"resultStatus={9000}\n\n", cancelled},
        {"result-Status={9000}", cancelled},
        {"resultStatus=9000", cancelled},
        {"", cancelled},
        {"NULL", cancelled},
    };
    for (const auto& [t, expected] : cases)
        EXPECT_EQ(json(st(ALIPAY, "parseAndroidPayResult", {t == "NULL" ? tavun_pval_null() : S(t)})), expected) << t;
    // The fields as php-cli's preg_match reads them, case by case.
    REQUIRE_TOOL("php");
    // From here the same texts go to php-cli, so that the expected values in the table are
    // themselves compared with PHP's own matching.
    api_test::Scratch dir;
    api_test::write_file(dir / "parse.php", R"(<?php
$t = base64_decode($argv[1]); $f = [];
if ($t !== '') foreach (explode(';', $t) as $part) {
    if (!preg_match('/^(\w+)=\{(.*)\}$/s', $part, $m)) { $f = []; break; }
    $f[$m[1]] = $m[2];
}
echo json_encode(isset($f['resultStatus']) ? [$f['resultStatus'], $f['memo'] ?? '', $f['result'] ?? ''] : null);
)");
    for (const auto& [t, expected] : cases) {
        // The missing value has no text that could be handed to php, so it is covered by the first
        // loop alone.
        if (t == "NULL") continue;
        Pval ours = st(ALIPAY, "parseAndroidPayResult", {S(t)});
        // The PHP script prints null for an unreadable text where the connector gives its
        // cancelled record. Both have to be brought to one form: cancelled without
        // resultStatus={6001} in the input is the fallback and becomes null, while a real 6001 is
        // compared field by field.
        const std::string fields = json(tavun_array_get(ours, S("status"))) == "\"cancelled\"" &&
                                           t.find("resultStatus={6001}") == std::string::npos
                                       ? "null"
                                       : "[" + json(tavun_array_get(ours, S("resultStatus"))) + "," +
                                             json(tavun_array_get(ours, S("memo"))) + "," +
                                             json(tavun_array_get(ours, S("result"))) + "]";
        // Sent as base64 so that line breaks, braces and semicolons pass through the shell
        // unchanged.
        EXPECT_EQ(fields, ph::run("php '" + (dir / "parse.php") + "' '" + text(tavun_base64_encode(S(t))) + "'")) << t;
    }
}

TEST(PayAlipayAndroid, TheAppChecksAndEachPaymentsOwnResult) {
    REQUIRE_TOOL("openssl");
    trust_signer();
    static api_test::Scratch keys;
    // A second, valid certificate that trust_signer() does not know, so the "untrusted" cases fail
    // for the signer and not for a broken signature.
    static const ph::Certificate other = ph::make_certificate(keys.path(), "other", "rsa:1024");
    struct Check {
        bool installed;
        bool genuine;
        int64_t version;
        const char* status;  // null: started
    };
    // The order of the checks shows in the third entry: version 10 is too old as well, but the
    // signer is judged first, so the status is untrusted. 72 and 73 are the two sides of the
    // lowest accepted version.
    const Check checks[] = {
        {false, true, 200, "not_installed"}, {true, false, 200, "untrusted"}, {true, false, 10, "untrusted"},
        {true, true, 72, "unsupported"},     {true, true, 73, nullptr},
    };
    for (const Check& k : checks) {
        SCOPED_TRACE(k.version);
        Fresh d(true);
        ph::android(k.genuine ? rsa_certificate() : other, k.installed, true, k.version);
        pay(make(ALIPAY, "{}"), alipay_order_value("T-1"));
        if (k.status) {
            EXPECT_EQ(results(), std::vector<std::string>{alipay_app(k.status, "null", "null", "null")});
            // A refused app ends the payment after the package query: nothing is started, and the
            // record arrives without a tick.
            EXPECT_EQ(call_names(), std::vector<std::string>{"android.package"});
        } else {
            EXPECT_TRUE(results().empty());
            EXPECT_EQ(call_names().back(), "android.startForResult");
            // The window reports no result: it failed to start.
            d.tick();
            EXPECT_EQ(results(), std::vector<std::string>{alipay_app("launch_failed", "null", "null", "null")});
        }
    }
    {
        // Signatures that are no hexadecimal text or no certificate.
        Fresh d(true);
        ph::android(rsa_certificate());
        // "zz" is not hex, 5 is not a text, "0" has an odd number of digits, and "3000" is valid
        // hex but no certificate. All must be skipped as not matching, without an exception, and
        // leave the app untrusted.
        ph::simulate("phone.android.package",
                     J("{\"com.eg.android.AlipayGphone\":{\"signatures\":[\"zz\",5,\"0\",\"3000\"],\"versionCode\":200}}"));
        pay(make(ALIPAY, "{}"), alipay_order_value("T-1"));
        EXPECT_EQ(results(), std::vector<std::string>{alipay_app("untrusted", "null", "null", "null")});
    }
    // The result code decides, whatever order the result names; each
    // payment hears its own result; a window that reports nothing failed to
    // start.
    Fresh d(true);
    ph::android(rsa_certificate());
    const std::string paid_t1 = alipay_result("9000", "T-1");
    const std::string with_t1 = "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"T-1\"},\"sign\":\"x\"}";
    const std::string with_t2 = "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"T-2\"},\"sign\":\"x\"}";
    android_result(paid_t1);
    // The result names T-1 while the order is T-2, and it still counts: a started window has its
    // own result, so no number is needed to match them, unlike the iOS replies below.
    pay(make(ALIPAY, "{}"), alipay_order_value("T-2"));
    android_result(alipay_result("9000", ""));
    pay(make(ALIPAY, "{}"), alipay_order_value("T-1"));
    android_result(alipay_result("9000", "T-2"));
    pay(make(ALIPAY, "{}"), alipay_order_value("T-2"));
    android_result(alipay_result("6001", "T-9"));
    pay(make(ALIPAY, "{}"), alipay_order_value("T-1"));
    ph::simulate("phone.android.result", J("[null,\"failed\"]"));
    pay(make(ALIPAY, "{}"), alipay_order_value("T-1"));
    // All five payments wait when the clock moves. A later one does not replace an earlier one
    // here, and the records come in the order of the starts.
    d.tick();
    EXPECT_EQ(results(), (std::vector<std::string>{
                             alipay_app("paid", "9000", "", with_t1),
                             alipay_app("paid", "9000", "", "{}"),
                             alipay_app("paid", "9000", "", with_t2),
                             alipay_app("cancelled", "6001", "",
                                        "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"T-9\"},\"sign\":\"x\"}"),
                             alipay_app("launch_failed", "null", "null", "null"),
                         }));
}

// ---- Alipay on iOS ----

const char* const SAFEPAY_DECODE = R"(import json, sys, urllib.parse
calls = json.loads(sys.stdin.read())
for call in calls:
    url = call["url"]
    if url.startswith("https://"):
        prefix = "https://render.alipay.com/p/s/ulink/?scheme="
        assert url.startswith(prefix), url
        rest = url[len(prefix):]
        inner_rest = urllib.parse.unquote(rest)[len("alipay://alipayclient/?"):]
        print("universal", call["universal"], urllib.parse.quote(urllib.parse.unquote(rest), safe="-_.~") == rest,
              urllib.parse.quote(urllib.parse.unquote(inner_rest), safe="-_.~") == inner_rest)
        inner = urllib.parse.unquote(rest)
        head = "alipay://alipayclient/?"
    else:
        inner = url
        head = "alipaymatrixbwf0cml3://alipayclient/?"
        once = url[len(head):]
        print("scheme", call["universal"], urllib.parse.quote(urllib.parse.unquote(once), safe="-_.~") == once)
    assert inner.startswith(head), inner
    text = urllib.parse.unquote(inner[len(head):])
    lines = text.split("\n")
    print(lines[0], lines[-1], len(lines), all(l.startswith("  \"") and "\" : \"" in l for l in lines[1:-1]))
    req = json.loads(text)
    print(list(req), req["fromAppUrlScheme"], req["requestType"])
    extra = json.loads(req["extra"])
    print(list(extra), extra["call_type"], extra["app_name"], extra["ts_callsp_type"], extra["sdk_ver"],
          int(extra["ts_callsp"]) - int(extra["ts_api_invoke"]), extra["token"][:3])
    order, ctx = req["dataString"].split("&bizcontext=")
    print(order)
    c = json.loads(ctx)
    print(list(c), c["appkey"], c["an"], c["av"], c["lc"], c["ty"], c["sv"], c["extInfo"]["ap_link_token"] == extra["token"])
    print(extra["token"], extra["ts_api_invoke"])
)";

std::string safepay_reply(const std::string& scheme, const std::string& body) {
    return scheme + "://safepay/?" + text(tavun_fn_rawurlencode(S(body)));
}
// The code is inserted as it is, so 9000 gives a JSON number and "\"9000\"" a JSON string; the iOS
// reply may carry either. The inner result is JSON written as a text inside the JSON, hence the
// quoting.
std::string memo_reply(const std::string& code, const std::string& number) {
    const std::string result = "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"" + number + "\"}}";
    return "{\"memo\":{\"ResultStatus\":" + code + ",\"memo\":\"m\",\"result\":" + ph::quoted(result) + "}}";
}

TEST(PayAlipayIos, TheSafePayRequestIsEncodedTwiceAndTheSchemeUrlOnce) {
    REQUIRE_TOOL("python3");
    Fresh d(true);
    // The map answers the question whether a URL scheme can be opened. The universal link then
    // fails and the scheme URL works, so a single payment produces both forms of the request.
    ph::ios("{\"alipay://\":true}");
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":true}"));
    const Pval connector = make(ALIPAY, "{\"scheme\":\"halvexalipay\"}");
    pay(connector, alipay_order_value("T-1"));
    d.tick();
    EXPECT_EQ(call_names(), (std::vector<std::string>{"ios.canopen", "ios.listen", "ios.self", "ios.open", "ios.open"}));
    const std::string decoded = python(SAFEPAY_DECODE, payloads("ios.open"));
    const std::vector<std::string> got = lines_of(decoded);
    // The decoder prints 7 lines for an opened URL, so two attempts make 14: the universal link
    // starts at 0 and the scheme URL at 7.
    ASSERT_EQ(got.size(), 14u) << decoded;
    for (int i : {0, 7}) {
        const bool universal = i == 0;
        EXPECT_EQ(got[i], universal ? "universal True True True" : "scheme False True");
        // The request is laid out as six lines: the opening brace, four fields with two spaces of
        // indent and " : " between name and value, and the closing brace. The layout is checked on
        // the raw text because parsing would hide it.
        EXPECT_EQ(got[i + 1], "{ } 6 True");
        EXPECT_EQ(got[i + 2], "['fromAppUrlScheme', 'requestType', 'extra', 'dataString'] halvexalipay SafePay");
        // Between the attempts only the call type and its timestamp differ: the distance to the
        // invocation time is 1 for the universal link and 2 for the scheme URL.
        EXPECT_EQ(got[i + 3], std::string("['call_type', 'app_name', 'ts_callsp_type', 'token', 'ts_api_invoke', "
                                          "'sdk_ver', 'ts_callsp'] pay com.halvex.client ") +
                                  (universal ? "ulink 15.8.08 1 EP1" : "scheme 15.8.08 2 EP1"));
        EXPECT_EQ(got[i + 4], alipay_order("T-1"));
        EXPECT_EQ(got[i + 5], "['appkey', 'an', 'av', 'lc', 'ty', 'sv', 'extInfo'] 7391845277316459 com.halvex.client "
                              "1.0 u ios_lite h.a.3.8.08 True");
    }
    EXPECT_EQ(got[6], got[13]);  // one link token and invocation time for both attempts
    // Replies: another scheme or another order's are not this payment's.
    ph::inject_url(safepay_reply("otherscheme", memo_reply("9000", "T-1")));
    // The right scheme but order T-0: it is dropped and the payment goes on waiting, as an older
    // payment may still answer late.
    ph::inject_url(safepay_reply("halvexalipay", memo_reply("9000", "T-0")));
    d.tick();
    EXPECT_TRUE(results().empty());
    ph::inject_url(safepay_reply("halvexalipay", memo_reply("9000", "T-1")));
    // The same reply once more. The first one ends the payment, so the callback must not run a
    // second time.
    ph::inject_url(safepay_reply("halvexalipay", memo_reply("9000", "T-1")));
    d.tick();
    const std::string r1 = "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"T-1\"}}";
    EXPECT_EQ(results(), std::vector<std::string>{alipay_app("paid", "9000", "m", r1)});
    // prettyJson writes values as texts, so the number 1 becomes "1". An empty array gives braces
    // around an empty line, and slashes and quotes are escaped with a backslash.
    EXPECT_EQ(json(st(ALIPAY, "prettyJson", {J("{\"a\":1}")})), ph::quoted("{\n  \"a\" : \"1\"\n}"));
    EXPECT_EQ(json(st(ALIPAY, "prettyJson", {J("[]")})), ph::quoted("{\n\n}"));
    EXPECT_EQ(json(st(ALIPAY, "prettyJson", {J("{\"u\":\"a/\\\"b\"}")})), ph::quoted("{\n  \"u\" : \"a\\/\\\"b\"\n}"));
}

// The host's information without "bundleId": the bundle id reads as empty
// with PHP's undefined-key warning (php-cli gives the warning's text and
// level), a missing version quietly as empty, and the payment goes on with
// both empty in the request; with both given, no warning.
TEST(PayAlipayIos, AMissingBundleIdReadsAsEmptyWithPhpsWarning) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("php");
    const std::string php = ph::php_undefined_bundle_id();
    // PHP's E_WARNING has the value 2, so the reference text must start with "2 ". This stops the
    // test when php printed something else, which would otherwise be taken for the expected
    // warning.
    ASSERT_EQ(php.rfind("2 ", 0), 0u) << php;
    struct Case {
        const char* self;
        const char* warning;  // "type message", "" for none
        const char* names;    // the request's app name, the context's an and av
    };
    // The first host gives neither bundle id nor version, yet one warning is expected, the one for
    // the bundle id. The pointer from php.c_str() stays valid because php outlives the table and
    // is not changed.
    const Case cases[] = {{R"({"systemVersion":"17.2"})", php.c_str(), "'' '' ''"},
                          {R"({"bundleId":"com.h","version":"2.1","systemVersion":"17.2"})", "", "'com.h' 'com.h' '2.1'"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.self);
        Fresh d(true);
        ph::ios("{\"alipay://\":true}");
        ph::simulate("phone.ios.self", J(k.self));
        ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":true}"));
        const Pval connector = make(ALIPAY, "{\"scheme\":\"halvexalipay\"}");
        // Clears the last diagnostic first, so that the comparison after pay() sees what this
        // payment raised and not something left by the setup.
        tavun::compiled::call("error_clear_last", {});
        pay(connector, alipay_order_value("T-1"));
        EXPECT_EQ(ph::last_diagnostic(), k.warning);
        d.tick();
        // Looks at the first opened URL, the universal link, and so decodes twice: once to get the
        // inner URL out of the scheme parameter and once for the JSON in its query.
        const std::string names = python(R"(import json, sys, urllib.parse
url = json.loads(sys.stdin.read())[0]["url"]
inner = urllib.parse.unquote(url.split("?scheme=", 1)[1])
req = json.loads(urllib.parse.unquote(inner.split("?", 1)[1]))
ctx = json.loads(req["dataString"].split("&bizcontext=")[1])
print(repr(json.loads(req["extra"])["app_name"]), repr(ctx["an"]), repr(ctx["av"]))
)", payloads("ios.open"));
        EXPECT_EQ(names, std::string(k.names) + "\n");
    }
}

TEST(PayAlipayIos, RepliesAndLaunchFailures) {
    {
        Fresh d(true);
        ph::ios("{\"alipay://\":false}");
        // Without a scheme Alipay could not come back to the client, so pay() refuses on iOS
        // although the constructor accepted the empty configuration. The empty log below shows
        // that this comes before the probe.
        EXPECT_EQ(thrown([&] { pay(make(ALIPAY, "{}"), alipay_order_value("T-1")); }),
                  "Alipay on iOS needs the app URL scheme it returns to (scheme)");
        EXPECT_TRUE(ph::calls().empty());
        pay(make(ALIPAY, "{\"scheme\":\"halvexalipay\"}"), alipay_order_value("T-1"));
        EXPECT_EQ(results(), std::vector<std::string>{alipay_app("not_installed", "null", "null", "null")});
        // A missing app ends the payment after the probe: no listener is registered and no URL
        // opened.
        EXPECT_EQ(call_names(), std::vector<std::string>{"ios.canopen"});
    }
    struct Case {
        std::string body;
        std::string record;
    };
    const std::string r1 = "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"T-1\"}}";
    // A reply that reaches this payment ends it even when unreadable: text that is no JSON, or a
    // memo that is no object, gives failed with null fields. A memo object without ResultStatus
    // keeps what it has, and its missing result reads as empty.
    const std::vector<Case> cases = {
        {memo_reply("9000", "T-1"), alipay_app("paid", "9000", "m", r1)},
        {memo_reply("\"9000\"", "T-1"), alipay_app("paid", "9000", "m", r1)},
        {memo_reply("\"8000\"", "T-1"), alipay_app("processing", "8000", "m", r1)},
        // A success that names no order is this payment's too.
        {"{\"memo\":{\"ResultStatus\":\"9000\"}}", alipay_app("paid", "9000", "", "")},
        {"{\"memo\":{\"memo\":\"x\"}}", alipay_app("failed", "null", "x", "")},
        {"{\"memo\":\"9000\"}", alipay_app("failed", "null", "null", "null")},
        {"not json", alipay_app("failed", "null", "null", "null")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        Fresh d(true);
        ph::ios("{\"alipay://\":true}");
        pay(make(ALIPAY, "{\"scheme\":\"halvexalipay\"}"), alipay_order_value("T-1"));
        d.tick();
        // This URL has the right scheme but not the "safepay/?" form, so it is ignored. The case's
        // own reply comes next and decides; the success sent last must not turn a failed record
        // into a paid one.
        ph::inject_url("halvexalipay://safepay?x");
        ph::inject_url(safepay_reply("halvexalipay", k.body));
        ph::inject_url(safepay_reply("halvexalipay", memo_reply("9000", "T-1")));
        d.tick();
        EXPECT_EQ(results(), std::vector<std::string>{k.record});
    }
    // A late launch failure of a replaced payment clears nothing; the
    // waiting one still hears its reply, and its own failure ends it.
    Fresh d(true);
    ph::ios("{\"alipay://\":true}");
    // Both ways of opening fail for T-1, but the answers arrive only with the clock. By then T-2
    // has taken its place as the waiting payment.
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    pay(make(ALIPAY, "{\"scheme\":\"halvexalipay\"}"), alipay_order_value("T-1"));
    ph::simulate("phone.ios.open", J("{\"universal\":true,\"scheme\":false}"));
    pay(make(ALIPAY, "{\"scheme\":\"halvexalipay\"}"), alipay_order_value("T-2"));
    d.tick();
    // Two ticks leave time for the universal link's answer and then for that of the scheme URL
    // tried after it.
    d.tick();
    EXPECT_TRUE(results().empty());
    ph::inject_url(safepay_reply("halvexalipay", memo_reply("9000", "T-2")));
    d.tick();
    const std::string r2 = "{\"alipay_trade_app_pay_response\":{\"out_trade_no\":\"T-2\"}}";
    EXPECT_EQ(results(), std::vector<std::string>{alipay_app("paid", "9000", "m", r2)});
    results().clear();
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    pay(make(ALIPAY, "{\"scheme\":\"halvexalipay\"}"), alipay_order_value("T-3"));
    d.tick();
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{alipay_app("launch_failed", "null", "null", "null")});
    // A success after the launch failure has been reported finds no waiting payment and is
    // dropped, so the count stays at one.
    ph::inject_url(safepay_reply("halvexalipay", memo_reply("9000", "T-3")));
    d.tick();
    EXPECT_EQ(results().size(), 1u);
}

// ---- WeChat Pay on Android ----

const char* const WECHAT_ORDER = "{\"appid\":\"wx0123456789abcdef\",\"partnerid\":\"1900000109\",\"prepayid\":"
                                 "\"wx2017033010242291fcfe0db70013231072\",\"noncestr\":\"5K8264ILTKCH16CQ2502SI8ZNMTM67VS\","
                                 "\"timestamp\":1490840662,\"package\":\"Sign=WXPay\",\"sign\":\"A+b/c=\"}";
// Must equal the prepayid inside WECHAT_ORDER: the replies are matched against that order, and a
// different value would make them another payment's.
const char* const PREPAY = "wx2017033010242291fcfe0db70013231072";

std::string wechat_app(const std::string& status, const std::string& code, const std::string& prepay,
                       const std::string& return_key = "null", const std::string& err_str = "null") {
    // The text "null" becomes a JSON null here as well. The code is inserted without quotes, so
    // the expected errCode is a number or null.
    auto q = [](const std::string& v) { return v == "null" ? v : ph::quoted(v); };
    return "{\"provider\":\"wechat\",\"mode\":\"app\",\"status\":\"" + status + "\",\"detail\":{\"type\":\"pay\","
           "\"status\":\"" + status + "\",\"errCode\":" + code + ",\"errStr\":" + q(err_str) + ",\"prepayId\":" +
           q(prepay) + ",\"returnKey\":" + q(return_key) + ",\"extData\":null}}";
}

TEST(PayWeChatAndroid, ThePayReqIntentWithItsSeventeenExtras) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    trust_signer();
    Fresh d(true);
    ph::android(rsa_certificate());
    ph::wechat_providers();
    pay(make(WECHAT, "{}"), J(WECHAT_ORDER));
    // The signature is checked before anything else is sent to WeChat. Of the two queries the
    // first looks for the pay entry and the second fetches the token that goes into the last
    // extra.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"android.package", "android.listen", "android.self",
                                                      "android.broadcast", "android.query", "android.query",
                                                      "android.start"}));
    // Puts the queries and the starts into one array of two lists. The script unpacks the second
    // as (start,), so it fails unless exactly one window was started.
    const std::string all = "[" + payloads("android.query") + "," + payloads("android.start") + "]";
    const std::string decoded = python(R"(import json, sys, base64, hashlib
queries, (start,) = json.loads(sys.stdin.read())
q = queries[0]
print(q["uri"], q["projection"], q["selection"], q["args"], q["limit"])
print(queries[1]["uri"], queries[1]["args"])
print(start["component"], start["flags"], len(start["extras"]))
for name, tag, value in start["extras"]:
    if tag == "bytes":
        value = base64.b64decode(value).decode()
    print("%s:%s:%s" % (name, tag, value))
print(hashlib.md5(b"38068736").hexdigest() == base64.b64decode(start["extras"][15][2]).decode())
)", all);
    // The checksum is the md5, in hex, of the sdk version 638068736 without its first digit. It
    // travels as bytes, which the log shows as base64. Python computes the same sum again for the
    // last line, so the runtime's md5 is not its own witness.
    const std::string sum = text(tavun_fn_md5(S("38068736"), tavun_pval_null()));
    // Three lines for the two queries and the start, 17 for the extras and one for the checksum,
    // 21 in all. The order's timestamp is a number but must arrive as a string extra, and fields
    // the order lacks are sent as null extras, not left out.
    const std::vector<std::string> expected = {
        "content://com.tencent.mm.sdk.plugin.provider/sharedpref ['_id', 'key', 'type', 'value'] key = ? "
        "['_wxapp_pay_entry_classname_'] 1000",
        "content://com.tencent.mm.sdk.comm.provider/genTokenForOpenSdk ['wx0123456789abcdef', '638068736']",
        "com.tencent.mm/com.tencent.mm.plugin.wallet_index.ui.OrderHandlerUI 402653184 17",
        "_wxapi_command_type:int:5",
        "_wxapi_basereq_transaction:string:None",
        "_wxapi_basereq_openid:string:None",
        "_wxapi_payreq_appid:string:wx0123456789abcdef",
        "_wxapi_payreq_partnerid:string:1900000109",
        std::string("_wxapi_payreq_prepayid:string:") + PREPAY,
        "_wxapi_payreq_noncestr:string:5K8264ILTKCH16CQ2502SI8ZNMTM67VS",
        "_wxapi_payreq_timestamp:string:1490840662",
        "_wxapi_payreq_packagevalue:string:Sign=WXPay",
        "_wxapi_payreq_sign:string:A+b/c=",
        "_wxapi_payreq_extdata:string:None",
        "_wxapi_payreq_sign_type:string:None",
        "_mmessage_sdkVersion:int:638068736",
        "_mmessage_appPackage:string:com.halvex.client",
        "_mmessage_content:string:None",
        "_mmessage_checksum:bytes:" + sum,
        "_message_token:string:TOK-1",
        "True",
    };
    const std::vector<std::string> got = lines_of(decoded);
    ASSERT_EQ(got.size(), expected.size()) << decoded;
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    // Replies that fail a test, or that name another prepay id, are dropped.
    Pval bad = ph::wechat_pay_reply("0", PREPAY);
    Pval extras = tavun_array_get_quiet(bad, S("extras"));
    // The extras are replaced by position: 4 is the command type and 3 the checksum in the reply
    // that wechat_pay_reply builds, so these numbers depend on its layout. tavun_array_set returns
    // the changed array, which therefore has to be put back into the intent.
    extras = tavun_array_set(extras, tavun_pval_int(4), J("[\"_wxapi_command_type\",\"int\",1]"));
    ph::inject_intent(tavun_array_set(bad, S("extras"), extras));
    Pval forged = ph::wechat_pay_reply("0", PREPAY);
    extras = tavun_array_get_quiet(forged, S("extras"));
    extras = tavun_array_set(extras, tavun_pval_int(3), J("[\"_mmessage_checksum\",\"bytes\",\"MDAwMDAwMDA=\"]"));
    ph::inject_intent(tavun_array_set(forged, S("extras"), extras));
    ph::inject_intent(ph::wechat_pay_reply("0", "wx-older-prepay"));
    d.tick();
    EXPECT_TRUE(results().empty());
    // The first fitting reply ends the payment, and its return key RK in the record shows that it
    // was this one and not the identical reply behind it.
    ph::inject_intent(ph::wechat_pay_reply("0", PREPAY, "RK"));
    ph::inject_intent(ph::wechat_pay_reply("0", PREPAY));
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("paid", "0", PREPAY, "RK")});
}

TEST(PayWeChatAndroid, RepliesByTheirCodeAndChecksComeInOrder) {
    REQUIRE_TOOL("openssl");
    trust_signer();
    struct Reply {
        const char* code;     // null: no error code extra
        const char* prepay;   // null: no prepay id extra
        std::string record;
    };
    // Code 7 stands for any unknown code and is failed. In the last three entries an extra is
    // missing from the intent altogether, which is different from an extra that holds null or a
    // wrong value.
    const std::vector<Reply> replies = {
        {"0", PREPAY, wechat_app("paid", "0", PREPAY)},
        {"-2", PREPAY, wechat_app("cancelled", "-2", PREPAY)},
        {"-1", PREPAY, wechat_app("failed", "-1", PREPAY)},
        {"7", PREPAY, wechat_app("failed", "7", PREPAY)},
        // No error code reads as 0; a reply that names no prepay id is the
        // waiting payment's.
        {nullptr, PREPAY, wechat_app("paid", "0", PREPAY)},
        {"0", nullptr, wechat_app("paid", "0", "null")},
        {"-2", nullptr, wechat_app("cancelled", "-2", "null")},
    };
    for (const Reply& r : replies) {
        SCOPED_TRACE(r.record);
        Fresh d(true);
        ph::android(rsa_certificate());
        ph::wechat_providers();
        pay(make(WECHAT, "{}"), J(WECHAT_ORDER));
        ph::inject_intent(ph::wechat_pay_reply(r.code, r.prepay));
        d.tick();
        EXPECT_EQ(results(), std::vector<std::string>{r.record});
    }
    static api_test::Scratch keys;
    static const ph::Certificate other = ph::make_certificate(keys.path(), "other", "rsa:1024");
    struct Check {
        bool installed;
        bool genuine;
        bool entry;
        const char* status;
        std::vector<std::string> calls;
    };
    // The list of calls shows how far a payment gets. The first two stop at the package query. The
    // third is genuine but has no provider set up, so the query for the pay entry finds nothing:
    // no token is fetched and no window started.
    const Check checks[] = {
        {false, true, true, "not_installed", {"android.package"}},
        {true, false, true, "untrusted", {"android.package"}},
        {true, true, false, "unsupported",
         {"android.package", "android.listen", "android.self", "android.broadcast", "android.query"}},
    };
    for (const Check& k : checks) {
        SCOPED_TRACE(k.status);
        Fresh d(true);
        // The second flag is Alipay's and stays true; WeChat's is the third. The argument order
        // differs from the one in the table.
        ph::android(k.genuine ? rsa_certificate() : other, true, k.installed);
        if (k.entry) ph::wechat_providers();
        pay(make(WECHAT, "{}"), J(WECHAT_ORDER));
        // The record still carries the prepay id, so the callback can tell which order was not
        // paid even though WeChat was not opened.
        EXPECT_EQ(results(), std::vector<std::string>{wechat_app(k.status, "null", PREPAY)});
        EXPECT_EQ(call_names(), k.calls);
    }
    // A late start failure of a replaced payment clears nothing; the
    // listener is registered once.
    Fresh d(true);
    ph::android(rsa_certificate());
    ph::wechat_providers();
    // The first start fails, but that is reported only on the tick, after the second payment has
    // taken over. A failure that cleared the waiting payment without comparing would lose the
    // second one's reply.
    ph::simulate("phone.android.start", S("no_activity"));
    pay(make(WECHAT, "{}"), J(WECHAT_ORDER));
    ph::simulate("phone.android.start", S("ok"));
    Pval second = J(WECHAT_ORDER);
    // A prepay id of its own, so that the reply below can belong to the second payment only.
    second = tavun_array_set(second, S("prepayid"), S("wx-second"));
    pay(make(WECHAT, "{}"), second);
    d.tick();
    EXPECT_TRUE(results().empty());
    ph::inject_intent(ph::wechat_pay_reply("0", "wx-second"));
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("paid", "0", "wx-second")});
    results().clear();
    ph::simulate("phone.android.start", S("no_activity"));
    pay(make(WECHAT, "{}"), J(WECHAT_ORDER));
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("launch_failed", "null", PREPAY)});
    // Three payments were made in this program, and the log still has one listen call: a listener
    // added per payment would hand a reply over several times.
    long listens = 0;
    for (const std::string& n : call_names()) listens += n == "android.listen";
    EXPECT_EQ(listens, 1);
}

// ---- WeChat Pay on iOS ----

const char* const WECHAT_IOS_DECODE = R"(import json, sys, base64, plistlib, urllib.parse
for call in json.loads(sys.stdin.read()):
    url = call["url"]
    head, query = url.split("?", 1)
    pairs = [kv.split("=", 1) for kv in query.split("&")]
    params = {k: urllib.parse.unquote(v) for k, v in pairs}
    print(call["universal"], head, [k for k, v in pairs])
    print(params["nonceStr"], params["package"], params["partnerId"], params["sign"], params["signType"],
          params.get("wechat_auth_token"), len(params.get("wechat_auth_context_id", "")), params["wechat_app_bundleId"])
    if "_wechat_sdk_biz_data" in params:
        data = base64.b64decode(params["_wechat_sdk_biz_data"])
        print(int(params["_wechat_sdk_biz_data_len"]) == len(params["_wechat_sdk_biz_data"]), data[:8],
              json.dumps(plistlib.loads(data)))
)";

// Takes the closing brace off, adds the extra fields and closes the object again, so the extra
// text must begin with a comma, as in ,"signType":"RSA".
std::string wechat_ios_order(const char* extra = "") {
    std::string o = WECHAT_ORDER;
    o.pop_back();
    return o + extra + "}";
}

TEST(PayWeChatIos, ThePayRequestTheRefreshAndTheReplies) {
    REQUIRE_TOOL("python3");
    Fresh d(true);
    // With iOS 15.0 and the weixinURLParamsAPI scheme available the biz data travel in the URL;
    // the 14.8 case further down takes the pasteboard.
    ph::ios("{\"weixinULAPI://\":true,\"weixin://\":true,\"weixinURLParamsAPI://\":true}", "15.0");
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":true}"));
    const Pval connector = make(WECHAT, "{\"universal_link\":\"https://app.example/wx/\"}");
    pay(connector, J(wechat_ios_order()));
    d.tick();
    EXPECT_EQ(call_names(), (std::vector<std::string>{"ios.canopen", "ios.listen", "ios.self", "ios.canopen",
                                                      "ios.open", "ios.open"}));
    const std::string biz = "{\"result\": \"1\", \"sdkver\": \"2.0.9\", \"isAutoResend\": false, \"universalLink\": "
                            "\"https://app.example/wx/\", \"command\": \"0\", \"returnFromApp\": \"0\"}";
    // The order has no signType, so SHA1 is expected as the default. The fields here are the same
    // in both forms of the request and in the repeated one.
    const std::string common = "5K8264ILTKCH16CQ2502SI8ZNMTM67VS Sign=WXPay 1900000109 A+b/c= SHA1 ";
    // The universal link carries a context id of 64 characters and the scheme URL none (length 0),
    // so a token refresh can refer to the former alone. The scheme URL has
    // wechat_degrade_launch_by_scheme instead. The biz data are a binary property list in base64,
    // sent with the length of the encoded text.
    const std::vector<std::string> expected = {
        "True https://help.wechat.com/app/wx0123456789abcdef/pay/ ['nonceStr', 'package', 'partnerId', 'prepayId', "
        "'timeStamp', 'sign', 'signType', 'wechat_auth_context_id', 'wechat_app_bundleId', "
        "'_wechat_sdk_support_url_params', '_wechat_sdk_biz_data_len', '_wechat_sdk_biz_data']",
        common + "None 64 com.halvex.client",
        "True b'bplist00' " + biz,
        "False weixin://app/wx0123456789abcdef/pay/ ['nonceStr', 'package', 'partnerId', 'prepayId', 'timeStamp', "
        "'sign', 'signType', 'wechat_app_bundleId', 'wechat_degrade_launch_by_scheme', "
        "'_wechat_sdk_support_url_params', '_wechat_sdk_biz_data_len', '_wechat_sdk_biz_data']",
        common + "None 0 com.halvex.client",
        "True b'bplist00' " + biz,
    };
    std::vector<std::string> got = lines_of(python(WECHAT_IOS_DECODE, payloads("ios.open")));
    ASSERT_EQ(got.size(), expected.size()) << python(WECHAT_IOS_DECODE, payloads("ios.open"));
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    // Looks at the raw URL because the decoder would accept an unencoded sign too: "+", "/" and
    // "=" must be written as %2B, %2F and %3D.
    EXPECT_NE(ph::calls("ios.open ")[0].find("A%2Bb%2Fc%3D"), std::string::npos);

    // The refresh answer with the request's context id stores the token and
    // sends the request once more; another context id changes nothing.
    const std::string first = ph::calls("ios.open ")[0];
    // 23 is the length of "wechat_auth_context_id=", so at points to the first of the id's 64
    // characters. The id has to be read from the request, as the refresh answer must repeat it.
    const size_t at = first.find("wechat_auth_context_id=") + 23;
    const std::string context = first.substr(at, 64);
    const std::string refresh = "https://app.example/wx/wx0123456789abcdef/refreshToken?wechat_auth_token=T2"
                                "&wechat_auth_context_id=";
    ph::inject_url(refresh + std::string(64, '0'));
    d.tick();
    EXPECT_EQ(ph::calls("ios.open ").size(), 2u);
    ph::simulate("phone.ios.open", J("{\"universal\":true}"));
    // The same refresh comes twice but leads to one more request, 3 in all: the context id is used
    // up by the first.
    ph::inject_url(refresh + context);
    ph::inject_url(refresh + context);
    d.tick();
    ASSERT_EQ(ph::calls("ios.open ").size(), 3u);
    // "ios.open" has 8 characters, so the payload follows with a leading space, which JSON allows.
    got = lines_of(python(WECHAT_IOS_DECODE, "[" + ph::calls("ios.open ")[2].substr(8) + "]"));
    ASSERT_EQ(got.size(), 3u);
    // The repeated request carries the new token T2 and no context id, so a further refresh answer
    // has nothing to refer to and no loop can arise.
    EXPECT_EQ(got[1], common + "T2 0 com.halvex.client");
    EXPECT_NE(got[2].find("\"isAutoResend\": true"), std::string::npos);
    EXPECT_EQ(text(ph::static_of("SecureStorage", "get", {S("tavun.connect.wechat.wx0123456789abcdef.token")})), "T2");
    EXPECT_TRUE(results().empty());
    // The pay answer: a "ret" that is not a plain number proves nothing.
    ph::inject_url("wx0123456789abcdef://payment/?ret=0");
    d.tick();
    EXPECT_TRUE(results().empty());
    // "0x" is not an integer text, so the answer counts as this payment's and ends it as failed
    // with -1. The proper ret=0 behind it comes too late. The host "payment" above was no pay
    // answer at all and left the payment waiting.
    ph::inject_url("wx0123456789abcdef://pay//?ret=0x&returnKey=K1");
    ph::inject_url("wx0123456789abcdef://pay/?ret=0&returnKey=K2");
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("failed", "-1", "null", "K1")});

    struct Answer {
        const char* url;
        const char* record;  // null: not a pay answer
    };
    // A missing, empty, array or non-numeric ret all give -1, so none of them can pass for the 0
    // of a paid order. An array as returnKey reads as null. The answer may come by the AppID's
    // scheme or under the universal link; another action or another AppID gives null, meaning that
    // the URL is not a pay answer.
    const Answer answers[] = {
        {"wx0123456789abcdef://pay/?ret=0&returnKey=K",
         "{\"type\":\"pay\",\"status\":\"paid\",\"errCode\":0,\"errStr\":null,\"prepayId\":null,\"returnKey\":\"K\","
         "\"extData\":null}"},
        {"https://app.example/wx/wx0123456789abcdef/pay?ret=-2",
         "{\"type\":\"pay\",\"status\":\"cancelled\",\"errCode\":-2,\"errStr\":null,\"prepayId\":null,\"returnKey\":null,"
         "\"extData\":null}"},
        {"wx0123456789abcdef://pay?ret=-1",
         "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":-1,\"errStr\":null,\"prepayId\":null,\"returnKey\":null,"
         "\"extData\":null}"},
        {"wx0123456789abcdef://pay", "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":-1,\"errStr\":null,"
                                     "\"prepayId\":null,\"returnKey\":null,\"extData\":null}"},
        {"wx0123456789abcdef://pay?ret[]=0", "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":-1,\"errStr\":null,"
                                             "\"prepayId\":null,\"returnKey\":null,\"extData\":null}"},
        {"wx0123456789abcdef://pay?ret=&returnKey[]=x", "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":-1,"
                                                        "\"errStr\":null,\"prepayId\":null,\"returnKey\":null,"
                                                        "\"extData\":null}"},
        {"wx0123456789abcdef://pay?ret=abc", "{\"type\":\"pay\",\"status\":\"failed\",\"errCode\":-1,\"errStr\":null,"
                                             "\"prepayId\":null,\"returnKey\":null,\"extData\":null}"},
        {"https://app.example/wx/wx0123456789abcdef/refreshToken?ret=0", nullptr},
        {"wx0000000000000000://pay?ret=0", nullptr},
    };
    for (const Answer& a : answers) {
        const Pval r = st(WECHAT, "parseIosResponse", {S(APPID), S(a.url), S("https://app.example/wx/")});
        EXPECT_EQ(json(r), a.record ? a.record : "null") << a.url;
    }
}

TEST(PayWeChatIos, ProbesPasteboardModeAndLaunchFailures) {
    struct Probe {
        const char* canopen;
        const char* status;
    };
    const Probe probes[] = {
        {"{\"weixinULAPI://\":false,\"weixin://\":false}", "not_installed"},
        {"{\"weixinULAPI://\":false,\"weixin://\":true}", "unsupported"},
    };
    for (const Probe& p : probes) {
        Fresh d(true);
        ph::ios(p.canopen);
        // The missing universal link is reported by an exception even though the app could not be
        // used anyway: this check precedes the probes, so both canopen calls in the log come from
        // the second payment.
        EXPECT_EQ(thrown([&] { pay(make(WECHAT, "{}"), J(wechat_ios_order())); }),
                  "WeChat on iOS needs the Universal Link registered for the AppID");
        pay(make(WECHAT, "{\"universal_link\":\"https://app.example/wx/\"}"), J(wechat_ios_order()));
        EXPECT_EQ(results(), std::vector<std::string>{wechat_app(p.status, "null", PREPAY)});
        EXPECT_EQ(call_names(), (std::vector<std::string>{"ios.canopen", "ios.canopen"}));
    }
    // iOS 14.8: the biz data go on the pasteboard; a stored token is sent in
    // the universal link only; a replaced payment's launch failure clears
    // nothing, the waiting one's ends it once.
    Fresh d(true);
    // Stored before the payment under the key that tokenKey gives for this AppID, so the first
    // request already finds T1.
    ph::static_of("SecureStorage", "set", {S("tavun.connect.wechat.wx0123456789abcdef.token"), S("T1")});
    ph::ios("{\"weixinULAPI://\":true,\"weixin://\":true,\"weixinURLParamsAPI://\":true}", "14.8");
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    const Pval connector = make(WECHAT, "{\"universal_link\":\"https://app.example/wx/\"}");
    pay(connector, J(wechat_ios_order(",\"signType\":\"RSA\"")));
    // Changes the answer for the second payment, whose universal link works. The first payment's
    // failures arrive during the ticks and must leave the second one waiting.
    ph::simulate("phone.ios.open", J("{\"universal\":true}"));
    pay(connector, J(wechat_ios_order()));
    d.tick();
    d.tick();
    EXPECT_TRUE(results().empty());
    const std::vector<std::string> opens = ph::calls("ios.open ");
    // The three are the universal link of the first payment, that of the second, and then the
    // scheme URL that the first tries after its link failed.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_NE(opens[0].find("signType=RSA&wechat_auth_token=T1&wechat_auth_context_id="), std::string::npos);
    // The closing quote in the search text belongs to the logged JSON, so this parameter must be
    // the last one of the URL, with no biz data behind it.
    EXPECT_NE(opens[0].find("&_wechat_sdk_support_url_params=1\""), std::string::npos);
    EXPECT_EQ(opens[0].find("_wechat_sdk_biz_data"), std::string::npos);
    EXPECT_EQ(opens[2].find("wechat_auth_token"), std::string::npos);  // the scheme URL of the first
    // Read after both payments; it shows that the biz data missing from the URL were put on the
    // pasteboard.
    EXPECT_FALSE(text(ph::static_of("Tavun\\Native\\Ios", "pasteboardGet", {S("content")})).empty());
    ph::inject_url("wx0123456789abcdef://pay/?ret=-2");
    d.tick();
    // The reply URL names no prepay id, so the record has null there and the reply goes to the
    // payment that is waiting. The launch failure below fills in the id, since the connector makes
    // that record from the order.
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("cancelled", "-2", "null")});
    results().clear();
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    pay(connector, J(wechat_ios_order()));
    d.tick();
    d.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("launch_failed", "null", PREPAY)});
    // The payment has already ended as launch_failed, so this success must be dropped and not
    // reported as a second record.
    ph::inject_url("wx0123456789abcdef://pay/?ret=0");
    d.tick();
    EXPECT_EQ(results().size(), 1u);
}

}  // namespace
}  // namespace connect_test
