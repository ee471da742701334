// The full case mappings of every code point up to U+1FFFF against php-cli
// 8.2's mb_strtoupper and mb_strtolower, each character alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "mbstring/mbstring.h"
#include "support/php_cli.h"
#include "value/pval.h"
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

// The code points Unicode 15.0 added, from DerivedAge.txt of Debian's
// unicode-data (the build's tables come from the same package): php-cli
// 8.2's tables are of Unicode 14, where they are unassigned, so neither cased
// nor case-ignorable.
std::set<uint32_t> added_in_unicode_15() {
    std::set<uint32_t> out;
    std::ifstream in("/usr/share/unicode/DerivedAge.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t semi = line.find(';');
        if (semi == std::string::npos || line[0] == '#' || line.find("; 15.0", semi - 1) == std::string::npos) continue;
        std::string range = line.substr(0, semi);
        size_t dots = range.find("..");
        uint32_t lo = static_cast<uint32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
        uint32_t hi = dots == std::string::npos ? lo : static_cast<uint32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
        for (uint32_t c = lo; c <= hi; c++) out.insert(c);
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

// Title case of every code point up to U+1FFFF against php-cli 8.2's
// mb_convert_case, in both the full and the simple mode: each code point
// alone (its title form), and between "a" and "b", where "b" shows whether
// the code point keeps a word going (cased or case-ignorable) and the code
// point itself is lowered after the cased "a".
TEST(CaseMaps, TitleCaseAsPhpCliMapsIt) {
    TAVUN_REQUIRE_PHP();
    std::string script =
        "<?php for ($c = 0; $c < 0x20000; $c++) { if ($c >= 0xD800 && $c < 0xE000) continue; $s = mb_chr($c);"
        " foreach ([$s, 'a' . $s . 'b'] as $t) foreach ([MB_CASE_TITLE, MB_CASE_TITLE_SIMPLE] as $m)"
        " echo bin2hex(mb_convert_case($t, $m)), ' '; echo \"\\n\"; }";
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out && !out->empty());
    std::set<uint32_t> newer = added_in_unicode_15();
    ASSERT_FALSE(newer.empty()) << "DerivedAge.txt of unicode-data is missing";
    std::istringstream lines(*out);
    int mismatches = 0;
    for (uint32_t cp = 0; cp < 0x20000; cp++) {
        if (cp >= 0xD800 && cp < 0xE000) continue;
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << std::hex << "U+" << cp;
        if (newer.count(cp)) continue;
        std::string s;
        value::utf8::append(s, cp);
        std::string ours;
        for (const std::string& t : {s, "a" + s + "b"})
            for (bool full : {true, false}) ours += hex(mbstring::to_title(t, full)) + " ";
        if (ours != line && mismatches++ < 40)
            ADD_FAILURE() << std::hex << "U+" << cp << ": " << ours << "(php " << line << ")";
    }
    EXPECT_EQ(mismatches, 0);
}

// mb_strwidth of every code point up to U+3FFFF against php-cli 8.2: 2 for
// the wide and full-width characters, 1 for the rest (characters Unicode 15
// added left out, as above).
TEST(Widths, EveryCodePointAsPhpCliCountsIt) {
    TAVUN_REQUIRE_PHP();
    std::string script =
        "<?php for ($c = 0; $c < 0x40000; $c++) { if ($c >= 0xD800 && $c < 0xE000) continue;"
        " if (mb_strwidth(mb_chr($c)) == 2) echo dechex($c), \"\\n\"; }";
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out && !out->empty());
    std::set<uint32_t> wide;
    std::istringstream lines(*out);
    std::string c;
    while (lines >> c) wide.insert(static_cast<uint32_t>(std::stoul(c, nullptr, 16)));
    std::set<uint32_t> newer = added_in_unicode_15();
    int mismatches = 0;
    for (uint32_t cp = 0; cp < 0x40000; cp++) {
        if ((cp >= 0xD800 && cp < 0xE000) || newer.count(cp)) continue;
        int want = wide.count(cp) ? 2 : 1;
        if (mbstring::char_width(cp) != want && mismatches++ < 40)
            ADD_FAILURE() << std::hex << "U+" << cp << ": " << mbstring::char_width(cp) << " (php " << want << ")";
    }
    EXPECT_EQ(mismatches, 0);
}

// Case folding (MB_CASE_FOLD and MB_CASE_FOLD_SIMPLE) of every code point up
// to U+1FFFF against php-cli 8.2 (characters Unicode 15 added left out).
TEST(CaseMaps, FoldingAsPhpCliFoldsIt) {
    TAVUN_REQUIRE_PHP();
    std::string script =
        "<?php for ($c = 0; $c < 0x20000; $c++) { if ($c >= 0xD800 && $c < 0xE000) continue; $s = mb_chr($c);"
        " $f = mb_convert_case($s, MB_CASE_FOLD); $g = mb_convert_case($s, MB_CASE_FOLD_SIMPLE);"
        " if ($f !== $s || $g !== $s) echo dechex($c), ' ', bin2hex($f), ' ', bin2hex($g), \"\\n\"; }";
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out && !out->empty());
    std::map<uint32_t, std::pair<std::string, std::string>> php;
    std::istringstream lines(*out);
    std::string c, f, g;
    while (lines >> c >> f >> g) php[static_cast<uint32_t>(std::stoul(c, nullptr, 16))] = {f, g};
    std::set<uint32_t> newer = added_in_unicode_15();
    int mismatches = 0;
    for (uint32_t cp = 0; cp < 0x20000; cp++) {
        if ((cp >= 0xD800 && cp < 0xE000) || newer.count(cp)) continue;
        std::string s;
        value::utf8::append(s, cp);
        Pval full = mbstring::convert_case(value::from_str(s), value::integer(3));
        Pval simple = mbstring::convert_case(value::from_str(s), value::integer(7));
        std::string got_f = hex(std::string(value::string_bytes(full)));
        std::string got_s = hex(std::string(value::string_bytes(simple)));
        auto it = php.find(cp);
        std::string want_f = it == php.end() ? hex(s) : it->second.first;
        std::string want_s = it == php.end() ? hex(s) : it->second.second;
        if ((got_f != want_f || got_s != want_s) && mismatches++ < 40)
            ADD_FAILURE() << std::hex << "U+" << cp << ": " << got_f << " " << got_s << " (php " << want_f << " " << want_s << ")";
    }
    EXPECT_EQ(mismatches, 0);
}
