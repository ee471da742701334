// The virtual phone host as the connect suites drive it: its platform and
// answer table through Device::simulate, the native calls it recorded (the
// device log's "native " lines), injected intents and URLs, and test
// signing certificates made by openssl with their modulus as openssl
// prints it.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channels.h"
#include "client_api/api_test.h"
#include "connect.h"
#include "login.h"
#include "pay.h"

namespace phone_host {

using api_test::J;
using api_test::json;
using api_test::S;
using api_test::text;

inline Pval device(const char* method, std::initializer_list<Pval> args) {
    return tavun_call_static_dynamic("Device", 6, method, std::strlen(method), args.size() ? std::data(args) : nullptr,
                                     static_cast<uint32_t>(args.size()));
}
inline void simulate(const std::string& key, Pval value) { device("simulate", {S(key), value}); }

// A fresh program's view of the phone: no platform, no listeners, the
// channels' and connectors' class-wide state at its start, an empty log.
inline void reset() {
    device("useVirtual", {tavun_pval_bool(true)});
    simulate("phone.reset", tavun_pval_bool(true));
    tavun::native::reset_channels();
    halvex::connect::reset_login_state();
    halvex::connect::reset_pay_state();
    device("clearLog", {});
}

// The recorded native calls, "NAME JSON" each, oldest first.
inline std::vector<std::string> calls(const std::string& prefix = "") {
    std::vector<std::string> out;
    const Pval log = device("log", {});
    for (uint64_t i = 0; i < tavun_array_iter_len(log); i++) {
        const std::string line = text(tavun_array_iter_val(log, i));
        if (line.rfind("native " + prefix, 0) == 0) out.push_back(line.substr(7));
    }
    return out;
}
// The JSON payload of the last call of `name`, as a value ("null" when none).
inline Pval last_payload(const std::string& name) {
    const std::vector<std::string> c = calls(name + " ");
    return c.empty() ? tavun_pval_null() : J(c.back().substr(name.size() + 1));
}
inline Pval get(Pval v, const char* key) {
    return TAVUN_TYPE_CODE(v) == TAVUN_T_ARRAY ? tavun_array_get_quiet(v, S(key)) : tavun_pval_null();
}
inline Pval at(Pval v, int64_t i) {
    return TAVUN_TYPE_CODE(v) == TAVUN_T_ARRAY ? tavun_array_get_quiet(v, tavun_pval_int(i)) : tavun_pval_null();
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}
// php-cli's diagnostic for reading `$a["bundleId"]` of an empty array, as
// "type message" (the oracle of the connectors' undefined-key reads).
inline std::string php_undefined_bundle_id() {
    return run("php -r '$a = []; $x = (string)$a[\"bundleId\"]; $e = error_get_last(); echo $e[\"type\"], \" \", "
               "$e[\"message\"];' 2>/dev/null");
}
// The runtime's last diagnostic as "type message", "" when there is none.
inline std::string last_diagnostic() {
    const Pval last = tavun::compiled::call("error_get_last", {});
    if (TAVUN_TYPE_CODE(last) != TAVUN_T_ARRAY) return "";
    return json(tavun_array_get(last, S("type"))) + " " + text(tavun_array_get(last, S("message")));
}
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
inline std::string hex(const std::string& bytes) {
    static constexpr char H[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(H[c >> 4]);
        out.push_back(H[c & 15]);
    }
    return out;
}

// A self-signed certificate made by openssl: its DER and, for RSA keys,
// the modulus `openssl x509 -noout -modulus` prints, in lower case.
struct Certificate {
    std::string der;
    std::string modulus;
};
inline Certificate make_certificate(const std::string& dir, const std::string& name, const std::string& key_args) {
    const std::string key = dir + "/" + name + ".key", der = dir + "/" + name + ".der";
    run("openssl req -x509 -newkey " + key_args + " -nodes -keyout '" + key + "' -subj '/CN=" + name +
        "' -days 30 -outform DER -out '" + der + "' 2>/dev/null");
    Certificate c;
    c.der = read_file(der);
    std::string m = run("openssl x509 -inform DER -in '" + der + "' -noout -modulus 2>/dev/null");
    if (m.rfind("Modulus=", 0) == 0) {
        m = m.substr(8);
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t lead = m.find_first_not_of('0');
        c.modulus = lead == std::string::npos ? "0" : m.substr(lead);
        // "No modulus for this public key type": not an RSA key.
        if (m.empty() || m.find_first_not_of("0123456789abcdef") != std::string::npos) c.modulus.clear();
    }
    return c;
}

inline Pval static_of(const char* cls, const char* method, std::initializer_list<Pval> args) {
    return tavun_call_static_dynamic(cls, std::strlen(cls), method, std::strlen(method),
                                     args.size() ? std::data(args) : nullptr, static_cast<uint32_t>(args.size()));
}
inline std::string quoted(const std::string& s) { return json(S(s)); }

constexpr const char* HOST_PACKAGE = "com.halvex.client";

// The Android phone: the host's own package and the two apps as installed
// packages signed with `certificate` (WeChat's only when `wechat`, Alipay's
// only when `alipay`), Alipay at `alipay_version`.
inline void android(const Certificate& certificate, bool alipay = true, bool wechat = true,
                    int64_t alipay_version = 200) {
    simulate("phone.platform", S("android"));
    simulate("phone.android.self", J("{\"name\":\"com.halvex.client\",\"versionName\":\"1.0\"}"));
    std::string packages = "{";
    if (alipay)
        packages += "\"com.eg.android.AlipayGphone\":{\"signatures\":[\"" + hex(certificate.der) +
                    "\"],\"versionCode\":" + std::to_string(alipay_version) + "}";
    if (wechat)
        packages += std::string(alipay ? "," : "") + "\"com.tencent.mm\":{\"signatures\":[\"" + hex(certificate.der) +
                    "\"],\"versionCode\":2000}";
    simulate("phone.android.package", J(packages + "}"));
}
// The iOS phone: the host's information and the URLs an app handles.
inline void ios(const std::string& canopen_json, const std::string& system_version = "17.2") {
    simulate("phone.platform", S("ios"));
    simulate("phone.ios.self", J("{\"bundleId\":\"com.halvex.client\",\"version\":\"1.0\",\"systemVersion\":\"" +
                                 system_version + "\"}"));
    simulate("phone.ios.canopen", J(canopen_json));
}
inline void inject_intent(Pval intent) { simulate("phone.intent", intent); }
inline void inject_url(const std::string& url) { simulate("phone.url", S(url)); }

// WeChat's SendAuth reply intent with a valid checksum; a null `state` or
// `code` leaves that extra out.
inline Pval wechat_reply(int64_t err_code, const char* code, const char* state) {
    const std::string content = "weixin://sendresp?appid=wx0123456789abcdef";
    const Pval sum = static_of("Halvex\\Client\\Connect\\WeChatLogin", "checksum",
                               {S(content), tavun_pval_int(638068736), S("com.tencent.mm")});
    std::string extras = "[[\"wx_token_key\",\"string\",\"com.tencent.mm.openapi.token\"],"
                         "[\"_mmessage_content\",\"string\"," + quoted(content) + "],"
                         "[\"_mmessage_sdkVersion\",\"int\",638068736],"
                         "[\"_mmessage_appPackage\",\"string\",\"com.tencent.mm\"],"
                         "[\"_mmessage_checksum\",\"bytes\"," + quoted(text(tavun_base64_encode(sum))) + "],"
                         "[\"_wxapi_command_type\",\"int\",1],"
                         "[\"_wxapi_baseresp_errcode\",\"int\"," + std::to_string(err_code) + "]";
    if (code) extras += ",[\"_wxapi_sendauth_resp_token\",\"string\"," + quoted(code) + "]";
    if (state) extras += ",[\"_wxapi_sendauth_resp_state\",\"string\"," + quoted(state) + "]";
    return J("{\"component\":\"com.halvex.client/com.halvex.client.wxapi.WXEntryActivity\",\"extras\":" + extras + "]}");
}

// WeChat's pay-entry class and request token as its providers answer.
inline void wechat_providers() {
    simulate("phone.android.query",
             J("{\"content://com.tencent.mm.sdk.plugin.provider/sharedpref\":[[[\"value\",\"string\","
               "\"com.tencent.mm.plugin.wallet_index.ui.OrderHandlerUI\"]]],"
               "\"content://com.tencent.mm.sdk.comm.provider/genTokenForOpenSdk\":"
               "[[[\"_message_token\",\"string\",\"TOK-1\"]]]}"));
}
// WeChat's pay reply intent (command type 5) with a valid checksum; a null
// `err_code` or `prepay_id` leaves that extra out.
inline Pval wechat_pay_reply(const char* err_code, const char* prepay_id, const char* return_key = nullptr) {
    const Pval sum = static_of("Halvex\\Client\\Connect\\WeChatLogin", "checksum",
                               {tavun_pval_null(), tavun_pval_int(638068736), S("com.tencent.mm")});
    std::string extras = "[[\"wx_token_key\",\"string\",\"com.tencent.mm.openapi.token\"],"
                         "[\"_mmessage_sdkVersion\",\"int\",638068736],"
                         "[\"_mmessage_appPackage\",\"string\",\"com.tencent.mm\"],"
                         "[\"_mmessage_checksum\",\"bytes\"," + quoted(text(tavun_base64_encode(sum))) + "],"
                         "[\"_wxapi_command_type\",\"int\",5]";
    if (err_code) extras += std::string(",[\"_wxapi_baseresp_errcode\",\"int\",") + err_code + "]";
    if (prepay_id) extras += ",[\"_wxapi_payresp_prepayid\",\"string\"," + quoted(prepay_id) + "]";
    if (return_key) extras += ",[\"_wxapi_payresp_returnkey\",\"string\"," + quoted(return_key) + "]";
    return J("{\"component\":\"com.halvex.client/com.halvex.client.wxapi.WXPayEntryActivity\",\"extras\":" +
             extras + "]}");
}

// The session id of the last Alipay intent the host started.
inline std::string alipay_session() {
    const std::string data = text(get(last_payload("android.start"), "data"));
    const size_t at = data.find("payload=");
    if (at == std::string::npos) return "";
    const Pval b64 = tavun_fn_rawurldecode(S(data.substr(at + 8)));
    const Pval payload = J(text(tavun_base64_decode(b64)));
    return text(get(payload, "session"));
}
// The Alipay app's reply intent (extras form) for `session` with the
// result fields `result_json` (a JSON object of strings).
inline Pval alipay_reply(const std::string& session, const std::string& result_json) {
    std::string cells = "[";
    const Pval fields = J(result_json);
    for (uint64_t i = 0; i < tavun_array_iter_len(fields); i++)
        cells += std::string(i ? "," : "") + "[" + quoted(text(tavun_array_iter_key(fields, i))) + ",\"string\"," +
                 quoted(text(tavun_array_iter_val(fields, i))) + "]";
    return J("{\"component\":\"com.halvex.client/com.alipay.sdk.app.AlipayResultActivity\",\"extras\":"
             "[[\"session\",\"string\"," + quoted(session) + "],[\"result\",\"bundle\"," + cells + "]]]}");
}

}  // namespace phone_host
