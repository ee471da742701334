// The stream built-ins against php-cli: scenarios of a few statements run by
// both (scenario.h), with our deliberate departures marked on their lines.
#include <gtest/gtest.h>

#include <string>

#include "scenario.h"
#include "support/php_cli.h"

namespace {

struct Case {
    // Used for the directory, the failure message and the gtest parameter name, so it has to be
    // unique and made of letters, digits and underscores only.
    const char* name;
    // One statement per line; the empty first line that follows the opening delimiter is skipped
    // by run_scenario(). The raw string ends at the first closing parenthesis directly followed by
    // a double quote, so a script can't contain that pair.
    const char* script;
};

// Statements build on each other, so adding or moving one can change the results below it. In
// memory_streams, "hello" leaves the position at 5 and the cut to 2 bytes keeps it there; the next
// write puts "x" at offset 5, giving 68 65 00 00 00 78. Growing the stream to 10 then appends four
// zero bytes. In read_ahead, the file is cut to "one\nTW" while the position is 4, so the next
// fgets gives "TW", shown as s5457. Departures that only follow from an earlier one are marked
// too, since PHP's state has already diverged.
const Case CASES[] = {
    {"fread_at_end", R"(
$p = fixture("ten", "0123456789")
$h = fopen($p, "r")
fread($h, 10)
feof($h)
fread($h, 10)
feof($h)
fread($h, 0)
fread($h, -5)
fgetc($h)
fclose($h)
fclose($h)  #! closing a closed stream answers false | = b0
fread($h, 1)
fgets($h)
feof($h)
fputs($h, "x")  #! fputs reports under the name of fwrite | E: TypeError: fwrite(): supplied resource is not a valid stream resource
)"},
    {"fgets_lengths", R"(
$p = fixture("ab", "a\nb")
$h = fopen($p, "r")
fgets($h)
feof($h)
fgets($h)
feof($h)
fgets($h)
$q = fixture("abc", "abcdef\n")
$g = fopen($q, "r")
fgets($g, 4)
fgets($g, 4)
fgets($g, 4)
fgets($g, 4)
rewind($g)
fgets($g, 2)
ftell($g)
fgetc($g)
fgets($g)
)"},
    {"modes", R"(
$p = fixture("f", "xy")
fopen($p, "q")  #! an invalid mode for a file raises instead of warning | E: ValueError: fopen(): Argument #2 ($mode) must be a valid mode
fopen(path("missing"), "r")
fopen($p, "x")
fopen($p, "")
fopen($p, "bt")
$h = fopen($p, "rb")
fread($h, 5)
fwrite($h, "z")
$w = fopen(path("new"), "w")
fread($w, 10)
fwrite($w, "hello", 2)
fwrite($w, "hello", -1)
fwrite($w, 12)
fclose($w)
contents(path("new"))
$a = fopen(path("new"), "a+")
fwrite($a, "XY")
rewind($a)
fread($a, 10)
$c = fopen(path("new"), "c+")
fread($c, 3)
$x = fopen(path("fresh"), "x+")
fwrite($x, "n")
contents(path("fresh"))
$r = fopen($p, "r+x")
fwrite($r, "Q")
contents($p)
fopen("PHP://STDIN", "w")
fopen("php://stdout", "r")
)"},
    {"memory_streams", R"(
$m = fopen("php://memory", "w+")
fwrite($m, "hello")
ftell($m)
ftruncate($m, 2)
ftell($m)
fwrite($m, "x")
stream_get_contents($m, -1, 0)  #! truncation leaves the position, so the write after it fills the gap with zero bytes | = s686500000078
ftruncate($m, 10)
stream_get_contents($m, -1, 0)  #! follows from the write above | = s68650000007800000000
fseek($m, -1)
ftell($m)  #! a failed seek leaves the position as it was | = i10
fseek($m, 100)  #! a position past the end is allowed | = i0
ftell($m)  #! follows from the seek | = i100
fread($m, 10)
feof($m)
fseek($m, -3, 2)
fread($m, 10)
ftruncate($m, -1)  #! a negative size counts as 0 | = b1
stream_get_contents($m, -1, 0)  #! follows from the truncation | = s
$t = fopen("php://temp/maxmemory:1048576", "r")
fwrite($t, "xyz")  #! php://temp and php://memory are readable and writable whatever the mode | = i3
stream_get_contents($t)
stream_get_contents($t, -1, 0)  #! follows from the write | = s78797a
stream_get_contents($t, 1, 1)  #! follows from the write | = s79
$u = tmpfile()
fseek($u, 10)
fwrite($u, "ab")
stream_get_contents($u, -1, 0)
fsync($u)  #! tmpfile streams live in memory, so there is nothing to sync | = b0
fflush($u)
)"},
    {"file_positions", R"(
$p = fixture("ten", "0123456789")
$h = fopen($p, "r+")
fseek($h, -2, 2)
ftell($h)
fread($h, 5)
fseek($h, -2, 0)
ftell($h)
fseek($h, 3)
fseek($h, 2, 1)
fgetc($h)
ftruncate($h, 4)
ftell($h)
fread($h, 10)  #! reads come from the file as it is now, never from bytes buffered before the truncation | = s
feof($h)
contents($p)
fsync($h)
fdatasync($h)
fflush($h)
)"},
    {"csv_enclosures", R"(
$p = fixture("c", "a,b,'c,d'\nx,'it''s',y\n'a\\'b'\na,'x\ny'\na, 'b'\n a,b\n\n\r\na,\nlast")
$h = fopen($p, "r")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
fgetcsv($h, null, ",", "'")
$q = fixture("d", "\"q\"\"x\",2;3\r\n\"open\n\nstill\",z\n\"esc\\\"q\",w\n")
$g = fopen($q, "r")
fgetcsv($g)
fgetcsv($g)
fgetcsv($g)
fgetcsv($g)
rewind($g)
fgetcsv($g, 0, ";")
)"},
    {"fscanf", R"(
$p = fixture("s", "12 apples\n7 pears\n")
$h = fopen($p, "r")
fsc($h, "%d %s", 2)
fsc($h, "%d %s", 0)
fsc($h, "%d %s", 2)  #! at the end the result is false and the variables keep their values | = a[b0,s75,s75,]
)"},
    {"whole_files", R"(
file_put_contents(path("w"), ["a", 1, null, true])
contents(path("w"))
file_put_contents(path("w"), "xy", 8)
file_put_contents(path("w"), "z", 8)
contents(path("w"))
file_put_contents(path("w"), "q", 2)
contents(path("w"))
file_put_contents(path("w"), "lock", 10)
contents(path("w"))
file_put_contents(path("w"), "")
contents(path("w"))
file_put_contents(path("w"), 125)
file_get_contents(path("w"))
file_put_contents(path("nodir/x"), "a")  #! the message reads "failed to open stream" | W: file_put_contents(__DIR__/nodir/x): failed to open stream: No such file or directory | = b0
file_get_contents(path("missing"))  #! the message reads "failed to open stream" | W: file_get_contents(__DIR__/missing): failed to open stream: No such file or directory | = b0
file_get_contents("php://stdin")  #! other php:// names are file paths to this built-in | W: file_get_contents(php://stdin): failed to open stream: No such file or directory | = b0
file_get_contents("PHP://INPUT")
)"},
    {"read_ahead", R"(
$p = fixture("lines", "one\ntwo\nthree\nfour\n")
$h = fopen($p, "r+")
fgets($h)
ftell($h)
fread($h, 6)
ftell($h)
fseek($h, -2, 1)
fgets($h)
fgets($h)
fseek($h, 0)
fgets($h)
fwrite($h, "TWO")
ftell($h)
fgets($h)
contents($p)
rewind($h)
fgets($h)
ftruncate($h, 6)
fgets($h)  #! reads come from the file as it is now, never from bytes buffered before the truncation | = s5457
feof($h)  #! the cut file ends there | = b1
fgets($h)  #! the cut file ends there | = b0
feof($h)  #! the cut file ends there | = b1
contents($p)
rewind($h)
fgetc($h)
stream_get_contents($h)
fseek($h, 1)
fgets($h, 3)
fseek($h, -100, 1)
ftell($h)
)"},
    {"read_errors", R"(
$d = fopen(path(""), "r")
fread($d, 10)
feof($d)
fgets($d)
fgetc($d)  #! after a read error the stream stays at its end, so later reads are quiet | = b0
stream_get_contents($d)  #! quiet for the same reason | = s
feof($d)
)"},
};

// Departure lines are fixed text, but warnings quote the full path, which contains the process id.
// The placeholder __DIR__ stands for that directory: in whole_files, "__DIR__/missing" becomes
// "/tmp/tavun_streams_42_whole_files/missing" when the process id is 42.
std::string with_dir(std::string line, const std::string& dir) {
    // Searches from the start again after each replacement until nothing is found, so dir itself
    // must not contain the placeholder or the loop would never end. The 7 is the length of
    // "__DIR__".
    for (size_t at; (at = line.find("__DIR__")) != std::string::npos;) line.replace(at, 7, dir);
    return line;
}

// Holds no state: whatever a scenario shares between its statements lives inside run_scenario(),
// so the cases are independent and can be filtered or run in any order.
class Scenarios : public ::testing::TestWithParam<Case> {};

TEST_P(Scenarios, AgreeWithPhpCli) {
    // Stands before run_scenario(), which is called with PHP switched on and would otherwise try
    // to start php-cli.
    TAVUN_REQUIRE_PHP();
    const Case& c = GetParam();
    auto results = streams_test::run_scenario(c.name, c.script, true);
    // Has to spell the path exactly as run_scenario() does. It is used only as text here, since
    // the directory has already been removed by this point.
    std::string dir = "/tmp/tavun_streams_" + std::to_string(getpid()) + "_" + c.name;
    for (const auto& r : results) {
        std::vector<std::string> want;
        // Applied to PHP's own lines as well; they already contain the real path, so they pass
        // through unchanged unless the placeholder occurs in them.
        for (const std::string& l : r.expected) want.push_back(with_dir(l, dir));
        // EXPECT instead of ASSERT lets the remaining statements be reported too. Because state
        // carries over, the first mismatch of a scenario is the one to look at: later ones may
        // merely follow from it. The whole vector is compared, so a missing or additional warning
        // fails as surely as a wrong value.
        EXPECT_EQ(r.ours, want) << c.name << ": " << r.source;
    }
}

// Names each test after its case instead of its index, for example
// Streams/Scenarios.AgreeWithPhpCli/fread_at_end, so that one scenario can be selected with a
// filter.
INSTANTIATE_TEST_SUITE_P(Streams, Scenarios, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
