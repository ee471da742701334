// The full case mappings of every code point up to U+1FFFF against php-cli
// 8.2's mb_strtoupper and mb_strtolower, each character alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "mbstring/mbstring.h"
#include "support/php_cli.h"
#include "value/utf8.h"

using namespace tavun;

namespace {

std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

}  // namespace

TEST(CaseMaps, EveryCodePointAsPhpCliMapsIt) {
    TAVUN_REQUIRE_PHP();
    std::string script =
        "<?php for ($c = 0; $c < 0x20000; $c++) { if ($c >= 0xD800 && $c < 0xE000) continue; $s = mb_chr($c);"
        " $u = mb_strtoupper($s); $l = mb_strtolower($s);"
        " if ($u !== $s || $l !== $s) echo dechex($c), ' ', bin2hex($u), ' ', bin2hex($l), \"\\n\"; }";
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out && !out->empty());
    std::map<uint32_t, std::pair<std::string, std::string>> php;
    std::istringstream lines(*out);
    std::string c, u, l;
    while (lines >> c >> u >> l) php[static_cast<uint32_t>(std::stoul(c, nullptr, 16))] = {u, l};
    int mismatches = 0;
    for (uint32_t cp = 0; cp < 0x20000; cp++) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        std::string s;
        value::utf8::append(s, cp);
        std::string up = hex(mbstring::to_upper(s)), low = hex(mbstring::to_lower(s));
        auto it = php.find(cp);
        std::string want_up = it == php.end() ? hex(s) : it->second.first;
        std::string want_low = it == php.end() ? hex(s) : it->second.second;
        if ((up != want_up || low != want_low) && mismatches++ < 40)
            ADD_FAILURE() << std::hex << "U+" << cp << ": upper " << up << " (php " << want_up << "), lower " << low
                          << " (php " << want_low << ")";
    }
    EXPECT_EQ(mismatches, 0);
}
