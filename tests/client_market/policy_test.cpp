// The web reference address policy and the address check. url, publicIp
// and origin are compared case by case with php-cli running the same rules
// over its own parse_url, filter_var and preg functions; the address check
// (IPv4 answers, with the approval also asked for a non-public IPv6 one) and
// the broad redaction of reference addresses are checked by table, and the
// check runs over a resolver hook.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "market.h"
#include "market_test.h"
#include "support/php_cli.h"

namespace market_test {
namespace {

namespace m = halvex::market;

// The rules in PHP, applied to each case of the list; one line per case:
// "ok <value>" or "refused <message>".
constexpr char ORACLE[] = R"PHP(
function url($a) {
    if (!is_string($a) || strlen($a) > 4096 || preg_match('/[\x00-\x20\\\\]/', $a)) throw new InvalidArgumentException('仅支持不含凭据的 HTTP/HTTPS 网页');
    $p = parse_url($a);
    if (!is_array($p) || !isset($p['scheme']) || ($p['scheme'] !== 'https' && $p['scheme'] !== 'http') || empty($p['host'])
        || array_key_exists('user', $p) || array_key_exists('pass', $p)) throw new InvalidArgumentException('仅支持不含凭据的 HTTP/HTTPS 网页');
    $host = strtolower(rtrim($p['host'], '.'));
    $ip = trim($host, '[]');
    if (isset($p['port']) && !in_array((int)$p['port'], [80, 443], true)) throw new InvalidArgumentException('网页参考仅支持标准网站端口');
    if (filter_var($ip, FILTER_VALIDATE_IP) !== false) {
        if (!publicIp($ip)) throw new InvalidArgumentException('不能读取本机或内网地址');
        return $a;
    }
    if (!preg_match('/^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$/D', $host)
        || preg_match('/\.(localhost|local|internal|lan|home|test|invalid)$/D', $host)) throw new InvalidArgumentException('请输入公开网站域名');
    return $a;
}
function publicIp($ip) {
    if (filter_var($ip, FILTER_VALIDATE_IP) === false || str_contains($ip, ':')) return false;
    [$a, $b, $c] = array_map('intval', explode('.', $ip));
    if ($a === 0 || $a === 10 || $a === 127 || $a >= 224) return false;
    if ($a === 100 && $b >= 64 && $b <= 127) return false;
    if ($a === 169 && $b === 254) return false;
    if ($a === 172 && $b >= 16 && $b <= 31) return false;
    if ($a === 192 && $b === 168) return false;
    if ($a === 192 && $b === 0 && ($c === 0 || $c === 2)) return false;
    if ($a === 192 && $b === 88 && $c === 99) return false;
    if ($a === 198 && ($b === 18 || $b === 19)) return false;
    if ($a === 198 && $b === 51 && $c === 100) return false;
    if ($a === 203 && $b === 0 && $c === 113) return false;
    return true;
}
function origin($a) {
    url($a);
    $p = parse_url($a);
    return $p['scheme'] . '://' . strtolower($p['host']) . ':' . ($p['port'] ?? ($p['scheme'] === 'https' ? 443 : 80));
}
foreach (json_decode(stream_get_contents(STDIN), true) as [$fn, $arg]) {
    try {
        $v = $fn($arg);
        echo 'ok ', is_bool($v) ? ($v ? 'true' : 'false') : $v, "\n";
    } catch (InvalidArgumentException $e) {
        echo 'refused ', $e->getMessage(), "\n";
    }
}
)PHP";

// Runs one case through the C++ policy and words the outcome as the PHP script prints it, "ok
// <value>" or "refused <message>", so the two can be compared as plain strings. A name other than
// "url" or "origin" goes to policy_public_ip, so a new function name in the case table needs a
// branch here as well as a PHP function.
std::string ours(const std::string& fn, const std::string& arg) {
    Pval a = S(arg);
    Pval v{};
    Try t;
    TAVUN_TRY(t) {
        v = fn == "url" ? m::policy_url(a) : fn == "origin" ? m::policy_origin(a) : m::policy_public_ip(a);
        // Reached only when the policy call returned. If it raised, v was never assigned, and the
        // other branch returns before v is read.
        t.close();
    } else {
        Pval e = t.caught();
        // The message is part of the line, so a case agrees only when both sides refuse for the
        // same reason in the same words, not merely when both refuse.
        return "refused " + text(tavun_exception_get_message(e));
    }
    // Booleans are spelled out because the script prints "true" or "false" for them, where PHP's
    // own echo would give "1" or nothing. Only publicIp cases come out this way; url and origin
    // give text.
    if (TAVUN_TYPE_CODE(v) == TAVUN_T_BOOL) return std::string("ok ") + (v.payload ? "true" : "false");
    return "ok " + text(v);
}

// Sends the whole table to a single PHP run as JSON and gets one line back for each case, in table
// order. The answers are then matched by index, so nothing else may appear in the output.
TEST(WebReferencePolicy, AgreesWithPhpCliOnEveryCase) {
    TAVUN_REQUIRE_PHP();
    Market market;
    const std::string long_ok = "https://shop.example/" + std::string(4096 - 21, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"url", "https://shop.example/path?q=1"},
        {"url", "HTTPS://shop.example/"},
        {"url", "ftp://shop.example/"},
        {"url", "https://user:pw@shop.example/"},
        {"url", "https://@shop.example/"},
        {"url", "https://shop.example/a b"},
        {"url", "https://shop.example/a\\b"},
        {"url", long_ok},
        {"url", long_ok + "a"},
        {"url", "https://shop.example:8443/"},
        {"url", "https://shop.example:80/"},
        {"url", "http://shop.example:443/"},
        {"url", "https://127.0.0.1/"},
        {"url", "https://10.1.2.3/"},
        {"url", "https://192.168.1.1/"},
        {"url", "https://100.100.1.1/"},
        {"url", "https://198.19.0.1/"},
        {"url", "https://1.2.3.4/"},
        {"url", "https://100.128.0.1/"},
        {"url", "https://[::1]/"},
        {"url", "https://[2606:4700::1]/"},
        {"url", "https://localhost/"},
        {"url", "https://intranet/"},
        {"url", "https://printer.local/"},
        {"url", "https://shop.123/"},
        {"url", "https://-bad.shop.example/"},
        {"url", "https://Shop.Example./x"},
        {"url", "https://a.b.internal/"},
        {"url", "https://xn--fiqs8s.example/"},
        {"url", "https://0/"},
        {"url", "https:///x"},
        {"url", "https://shop.example:0/"},
        {"url", "//shop.example/"},
        {"publicIp", "172.15.0.1"},
        {"publicIp", "172.32.0.1"},
        {"publicIp", "192.0.1.1"},
        {"publicIp", "172.16.0.1"},
        {"publicIp", "172.31.255.255"},
        {"publicIp", "192.0.2.1"},
        {"publicIp", "::ffff:1.2.3.4"},
        {"publicIp", "01.2.3.4"},
        {"publicIp", "8.8.8.8"},
        {"publicIp", "224.0.0.1"},
        {"publicIp", "not an ip"},
        {"origin", "https://Shop.Example/a"},
        {"origin", "http://shop.example:443/"},
        {"origin", "https://shop.example./"},
        {"origin", "http://shop.example/"},
        {"origin", "https://10.0.0.1/"},
    };
    std::string list = "[";
    for (size_t i = 0; i < cases.size(); i++) {
        if (i) list += ",";
        // Both strings go through the JSON encoder because some addresses hold characters that
        // JSON treats specially. The case with a backslash before "b", pasted in raw, would be
        // decoded by PHP as a backspace, and the case would then test another character.
        list += "[" + json(S(cases[i].first)) + "," + json(S(cases[i].second)) + "]";
    }
    list += "]";
    // mkstemp replaces the six X characters in place, so this has to be a writable array;
    // afterwards it holds the real file name used for the redirect and the unlink.
    char path[] = "/tmp/webref_cases_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    close(fd);
    // ORACLE has no opening tag, so it is added here. The script reads its cases from standard
    // input, hence the redirect from the file, and -n keeps a local php.ini from changing the
    // result. Error output is merged in, so a PHP warning shows up as an extra line instead of
    // vanishing.
    const std::optional<std::string> out =
        tavun_test::php_file_output(std::string("<?php\n") + ORACLE, "-n", std::string("< ") + path + " 2>&1");
    // Done before the assertions below, since a failing ASSERT returns from the test at once and
    // would leave the file behind.
    unlink(path);
    ASSERT_TRUE(out.has_value());
    const std::vector<std::string> php = tavun_test::lines(*out);
    // Guards the indexing in the loop below: with fewer lines than cases, php[i] would read past
    // the end. The whole output is printed on failure, which shows a PHP error as it stands.
    ASSERT_EQ(php.size(), cases.size()) << *out;
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(ours(cases[i].first, cases[i].second), php[i]) << cases[i].first << " " << cases[i].second;
}

// The expected texts are written by hand here, with no PHP run behind them. Only values are
// replaced; names, their case, separators and order stay as given. A name has to match as a whole
// or after a separator: "code" and "X-Amz-Signature" lose their values, while "xcode", "code_x"
// and "monkey" keep theirs. Fragments and ";jsessionid=" path parameters are covered too, and a
// name with no "=" is left alone.
TEST(WebReferencePolicy, ReferenceAddressesLoseEverySecretLookingValue) {
    Market market;
    const std::pair<const char*, const char*> cases[] = {
        {"/cb?code=abc&state=1#access_token=xyz", "/cb?code=[redacted]&state=1#access_token=[redacted]"},
        {"/cb?xcode=1&code_x=2", "/cb?xcode=1&code_x=2"},
        {"/cb?Code=abc", "/cb?Code=[redacted]"},
        {"https://s.example/?X-Amz-Signature=f00&X-Amz-Credential=k&a=1",
         "https://s.example/?X-Amz-Signature=[redacted]&X-Amz-Credential=[redacted]&a=1"},
        {"https://s.example/?sessionid=1&PHPSESSID=2&jsessionid=3", "https://s.example/?sessionid=[redacted]&PHPSESSID=[redacted]&jsessionid=[redacted]"},
        {"https://s.example/?ticket=ST-1&service=x", "https://s.example/?ticket=[redacted]&service=x"},
        {"https://s.example/?X-Api_Key=1&apikey=2&key=3&monkey=4", "https://s.example/?X-Api_Key=[redacted]&apikey=[redacted]&key=[redacted]&monkey=4"},
        {"https://s.example/p;jsessionid=abc?x=1", "https://s.example/p;jsessionid=[redacted]?x=1"},
        {"https://s.example/?auth_token=1&sig=2&refresh_token=3", "https://s.example/?auth_token=[redacted]&sig=[redacted]&refresh_token=[redacted]"},
        {"https://s.example/?=x&token", "https://s.example/?=x&token"},
        {"#api=1&xapi=2&api_=3&apix=4&apiXkey=5", "#api=1&xapi=2&api_=3&apix=4&apiXkey=[redacted]"},
        {"https://s.example/#/route?id_token=a", "https://s.example/#/route?id_token=[redacted]"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text(m::policy_reference_url(S(in))), want) << in;
}

// A NAT64 or 6to4 address is judged by the IPv4 address inside it.
// Departure kept: IPv6 answers are judged rather than all refused, since a
// page may be served from its host's IPv6 address, and on a DNS64 network
// every host answers with a NAT64 address (refusing them all would make
// every page ask for the user's approval, an obvious fault).
TEST(WebReferencePolicy, OnlyGlobalUnicastIpv6IsPublic) {
    const std::pair<const char*, bool> cases[] = {
        {"2606:4700:4700::1111", true}, {"2a00:1450:4001:80e::200e", true}, {"::1", false},
        {"::", false},                  {"fe80::1", false},                  {"fc00::1", false},
        {"fd12:3456::1", false},        {"ff02::1", false},                  {"::ffff:8.8.8.8", false},
        {"::ffff:127.0.0.1", false},    {"64:ff9b::a00:1", false},           {"2001:db8::1", false},
        {"2001::1", false},             {"2002:a00:1::1", false},            {"3fff::1", false},
        {"8.8.8.8", false},             {"not", false},
        // The translation prefixes, by the IPv4 address they carry.
        {"64:ff9b::808:808", true},     {"64:ff9b::8.8.8.8", true},          {"64:ff9b::7f00:1", false},
        {"64:ff9b::c0a8:1", false},     {"64:ff9b::1:808:808", false},       {"64:ff9b:1::808:808", false},
        {"2002:808:808::1", true},      {"2002:7f00:1::1", false},           {"2002:c000:201::1", false},
    };
    for (const auto& [ip, want] : cases) EXPECT_EQ(m::public_ipv6_text(ip), want) << ip;
    EXPECT_TRUE(m::public_address_text("8.8.8.8"));
    EXPECT_FALSE(m::public_address_text("10.0.0.1"));
    EXPECT_TRUE(m::public_address_text("2606:4700:4700::1111"));
}

// The resolver hook: names to their answers.
std::mutex g_names_mutex;
// Host name to its answers, IPv4 and IPv6 mixed in one list, as a lookup may return them. Read and
// written under g_names_mutex.
std::map<std::string, std::vector<std::string>> g_names;
// Returns a copy made under the lock, so the caller keeps no reference into the map. A name not in
// the map gives an empty list, which the address check reports as a failed resolution; find is
// used so that such a lookup adds no entry.
std::vector<std::string> fake_resolve(const std::string& host) {
    std::lock_guard<std::mutex> g(g_names_mutex);
    auto it = g_names.find(host);
    return it == g_names.end() ? std::vector<std::string>{} : it->second;
}

// A host resolves by its IPv4 answers: one with IPv6 answers alone does
// not resolve. Departure kept: a host that has an IPv4 answer and a
// non-public IPv6 one still needs the user's approval, since the page may
// be served from the IPv6 address (an obvious fault of reading IPv4 alone).
TEST(WebReferencePolicy, TheAddressCheckNeedsAnIpv4AnswerAndAsksForEveryNonPublicOne) {
    Market market;
    {
        // The lock lives in a block of its own because fake_resolve takes the same mutex during
        // the checks below. std::mutex is not recursive, so holding it any longer would block
        // those lookups.
        std::lock_guard<std::mutex> g(g_names_mutex);
        g_names = {{"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
                   {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
                   {"v6loop.example", {"93.184.216.34", "::1"}},
                   {"v6ula.example", {"fd00::5"}},
                   {"v6only.example", {"2606:2800:220:1::1"}},
                   {"bench.example", {"198.18.0.1"}},
                   {"shared.example", {"100.64.0.1"}},
                   {"sharedok.example", {"100.128.0.1"}},
                   {"dns64.example", {"93.184.216.34", "64:ff9b::5db8:d822"}},
                   {"dns64loop.example", {"93.184.216.34", "64:ff9b::7f00:1"}}};
    }
    m::set_resolver(fake_resolve);
    // The outcome is the reply's exact JSON, so the order of members and the absence of one count
    // as well: network_approval appears only where the user is to be asked.
    struct Case {
        const char* url;
        bool approved;
        const char* outcome;
    };
    const Case cases[] = {
        {"https://public.example/", false, R"({"ok":true,"addresses":["93.184.216.34","2606:2800:220:1::1"]})"},
        {"https://mixed.example/", false,
         R"({"ok":false,"network_approval":true,"error":"域名解析到内网或代理地址，需确认后访问","addresses":["93.184.216.34","10.0.0.7"]})"},
        {"https://v6loop.example/", false,
         R"({"ok":false,"network_approval":true,"error":"域名解析到内网或代理地址，需确认后访问","addresses":["93.184.216.34","::1"]})"},
        {"https://v6ula.example/", false, R"({"ok":false,"error":"域名解析失败，请重试","addresses":[]})"},
        {"https://v6ula.example/", true, R"({"ok":false,"error":"域名解析失败，请重试","addresses":[]})"},
        {"https://v6only.example/", false, R"({"ok":false,"error":"域名解析失败，请重试","addresses":[]})"},
        {"https://bench.example/", false,
         R"({"ok":false,"network_approval":true,"error":"域名解析到内网或代理地址，需确认后访问","addresses":["198.18.0.1"]})"},
        {"https://shared.example/", false,
         R"({"ok":false,"network_approval":true,"error":"域名解析到内网或代理地址，需确认后访问","addresses":["100.64.0.1"]})"},
        {"https://sharedok.example/", false, R"({"ok":true,"addresses":["100.128.0.1"]})"},
        {"https://dns64.example/", false, R"({"ok":true,"addresses":["93.184.216.34","64:ff9b::5db8:d822"]})"},
        {"https://dns64loop.example/", false,
         R"({"ok":false,"network_approval":true,"error":"域名解析到内网或代理地址，需确认后访问","addresses":["93.184.216.34","64:ff9b::7f00:1"]})"},
        {"https://nowhere.example/", true, R"({"ok":false,"error":"域名解析失败，请重试","addresses":[]})"},
        {"https://1.2.3.4/", false, R"({"ok":true,"addresses":["1.2.3.4"]})"},
        {"https://user@public.example/", false, R"({"ok":false,"error":"网页地址检查失败"})"},
    };
    for (const Case& c : cases) {
        Pval job = J(std::string("{\"url\":") + json(S(c.url)) + ",\"network_approved\":" +
                     (c.approved ? "true" : "false") + "}");
        EXPECT_EQ(json(m::address_check(job)), c.outcome) << c.url;
    }
    // The hook outlives this test, so it is cleared to keep later tests in the process from
    // resolving through this table. The loop uses EXPECT, so a failing case still gets here.
    m::set_resolver(nullptr);
}

}  // namespace
}  // namespace market_test
