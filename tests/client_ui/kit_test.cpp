// The kits' builders read back through the widget-tree export, the
// formatters beside php-cli running the formatters' own PHP, the status
// labels, the run vocabulary and the application icons.
#include <filesystem>

#include "client_api/api_test.h"
#include "support/php_cli.h"
#include "ui.h"

using namespace api_test;
namespace ui = halvex::ui;

namespace {

// An all-zero value, passed where a PHP call would leave the argument out. The builder then uses
// its own default: a title with omitted() comes out at font size 24, and ui_short is held against
// PHP's default of 30.
Pval omitted() { return Pval{0, 0}; }
Pval I(int64_t v) { return tavun_pval_int(v); }

// The fixture keeps no state of its own between tests. What the tests share is the one-time
// registration and exported(), which turns a built widget into text that can be compared as a
// whole.
class Kit : public ::testing::Test {
protected:
    // Runs once, ahead of the first test of the suite. The classes have to be registered before
    // make_widget is asked for a class by name.
    static void SetUpTestSuite() {
        register_all();
        ui::register_ui_classes();
        ui_set_headless(I(1));
    }
    // The declared attributes of the one widget a window holds (its export
    // line up to the inspection's own qv: attributes), and its children's.
    static std::string exported(Pval widget) {
        // The export is taken from a window, so the widget is placed in a throwaway one. Its title
        // and size never reach the result, because the window's own line is skipped below.
        Pval window = ui::make_widget("Window", {S("t"), I(400), I(300)});
        ui::widget_call(window, "setContent", {widget});
        const std::string xml = text(ui::widget_call(window, "exportXml", {}));
        std::string out;
        // Starts just after the line break that ends the <Window line, so that line and whatever
        // precedes it are left out.
        size_t at = xml.find('\n', xml.find("<Window")) + 1;
        // Goes line by line until one begins with the window's closing tag. Closing tags of inner
        // containers are copied like other lines, which is why the wanted text of a panel ends in
        // </Container>.
        while (at < xml.size() && xml.compare(at, 9, "</Window>") != 0) {
            const size_t end = xml.find('\n', at);
            std::string line = xml.substr(at, end - at);
            const size_t qv = line.find(" qv:");
            // Cutting at the first qv: attribute also cuts off the end of the tag, so the end is
            // put back according to the last two characters of the uncut line: <Text text="t"
            // qv:a="1"/> becomes <Text text="t"/>, while a tag that has children gets a plain >
            // again. A declared attribute written after a qv: one would be lost.
            if (qv != std::string::npos) line = line.substr(0, qv) + (line.back() == '>' && line[line.size() - 2] == '/' ? "/>" : ">");
            // Indentation is dropped, so the wanted strings do not depend on how deep a widget
            // sits.
            out += line.substr(line.find_first_not_of(' ')) + "\n";
            at = end + 1;
        }
        return out;
    }
};

}  // namespace

TEST_F(Kit, BuildersApplyTheirStyleSteps) {
    Pval cb = tavun_pval_null();
    struct Case {
        const char* label;
        Pval widget;
        std::string want;
    };
    // A tag's width is columns * 7 + 24 and at least 52, a wide character taking two columns: two
    // of them give 4 * 7 + 24 = 52, three give 6 * 7 + 24 = 66. Variant names of the phone buttons
    // match by exact case, so "Primary" gets the plain white look.
    const Case cases[] = {
        {"title", ui::ui_title(S("Hello"), omitted()),
         "<Text text=\"Hello\" color=\"#20283B\" fontSize=\"24\" bold=\"true\"/>\n"},
        {"title 30", ui::ui_title(S("Big"), I(30)), "<Text text=\"Big\" color=\"#20283B\" fontSize=\"30\" bold=\"true\"/>\n"},
        {"muted", ui::ui_muted(S("m")), "<Text text=\"m\" color=\"#5F6D83\" fontSize=\"12\"/>\n"},
        {"text", ui::ui_text(S("t")), "<Text text=\"t\" color=\"#20283B\" fontSize=\"14\"/>\n"},
        {"primary button with an id", ui::ui_button(S("Go"), cb, tavun_pval_bool(true), S("go")),
         "<Button id=\"go\" label=\"Go\" variant=\"primary\" height=\"38\" padding=\"8 13\" background=\"#465AD5\" "
         "color=\"#FFFFFF\" borderColor=\"#465AD5\" fontSize=\"14\" radius=\"9\" border=\"1\" flex=\"0\"/>\n"},
        {"secondary button", ui::ui_button(S("No"), cb, omitted(), omitted()),
         "<Button label=\"No\" height=\"38\" padding=\"8 13\" background=\"#FFFFFF\" color=\"#20283B\" "
         "borderColor=\"#E3E7EF\" fontSize=\"14\" radius=\"9\" border=\"1\" flex=\"0\"/>\n"},
        {"tag of two wide characters", ui::ui_tag(S("正常"), omitted()),
         "<Text text=\"正常\" width=\"52\" padding=\"3 8\" background=\"#EEF1FF\" color=\"#465BD4\" fontSize=\"12\" "
         "radius=\"5\" flex=\"0\" textAlign=\"center\"/>\n"},
        {"alert tag of three", ui::ui_tag(S("已交付"), tavun_pval_bool(true)),
         "<Text text=\"已交付\" width=\"66\" padding=\"3 8\" background=\"#FFF0F2\" color=\"#A92F43\" fontSize=\"12\" "
         "radius=\"5\" flex=\"0\" textAlign=\"center\"/>\n"},
        {"panel", ui::ui_panel(ui::ui_text(S("in"))),
         "<Container padding=\"18\" background=\"#FFFFFF\" borderColor=\"#E4E8F0\" radius=\"12\" border=\"1\">\n"
         "<Text text=\"in\" color=\"#20283B\" fontSize=\"14\"/>\n</Container>\n"},
        {"phone quiet button", ui::mobile_button(S("q"), cb, S("quiet"), omitted()),
         "<Button label=\"q\" height=\"44\" background=\"#F5F6FA\" color=\"#20283B\" borderColor=\"#E2E7EF\" "
         "fontSize=\"14\" radius=\"11\" border=\"0\"/>\n"},
        {"phone button in another case", ui::mobile_button(S("p"), cb, S("Primary"), S("b")),
         "<Button id=\"b\" label=\"p\" height=\"44\" background=\"#FFFFFF\" color=\"#20283B\" borderColor=\"#E2E7EF\" "
         "fontSize=\"14\" radius=\"11\" border=\"1\"/>\n"},
        {"phone muted 14", ui::mobile_muted(S("m"), I(14)), "<Text text=\"m\" color=\"#657086\" fontSize=\"14\"/>\n"},
        {"phone icon", ui::mobile_icon(S("★")),
         "<Container width=\"56\" height=\"56\" background=\"#EEF1FF\" radius=\"16\" crossAlign=\"center\">\n"
         "<Text text=\"★\" color=\"#465BD4\" fontSize=\"21\" textAlign=\"center\"/>\n</Container>\n"},
    };
    // The comparison is of exact text, so it pins the order of the attributes and the absence of
    // others as well as their values.
    for (const Case& c : cases) EXPECT_EQ(exported(c.widget), c.want) << c.label;
    Pval field = ui::make_widget("TextField", {S("hint")});
    // mobile_field styles the widget it is handed and returns null, so the export below reads the
    // field itself and not a result.
    EXPECT_EQ(json(ui::mobile_field(field)), "null");
    EXPECT_EQ(exported(field), "<TextField placeholder=\"hint\" height=\"44\" background=\"#FFFFFF\" "
                               "borderColor=\"#E2E7EF\" fontSize=\"14\" radius=\"10\" border=\"1\"/>\n");
}

// Both sides walk the same input lists and append each result to one flat array, and the two
// arrays are compared as JSON. The order of the each() calls below must therefore stay that of the
// foreach loops in the script.
TEST_F(Kit, FormattersMatchPhpRunningTheirOwnCode) {
    TAVUN_REQUIRE_PHP();
    // The formatters as PHP, step by step as the kit defines them.
    const std::string php = R"(<?php
function money($minor) {
    if (!is_int($minor)) return "—";
    $negative = $minor < 0; $a = abs($minor);
    $fraction = str_pad((string)($a % 1000000), 6, "0", STR_PAD_LEFT);
    $fraction = str_pad(rtrim($fraction, "0"), 2, "0");
    return ($negative ? "-¥" : "¥") . intdiv($a, 1000000) . "." . $fraction;
}
function amount($text) {
    if (!preg_match('/^([0-9]{1,8})(?:\.([0-9]{1,6}))?$/D', trim($text), $m)) return null;
    return intval($m[1]) * 1000000 + intval(str_pad($m[2] ?? "", 6, "0"));
}
function shorten($text, $max = 30) { return mb_strlen($text) > $max ? mb_substr($text, 0, $max) . "…" : $text; }
function tag_width($text) { return max(52, mb_strwidth($text) * 7 + 24); }
$in = json_decode(getenv('KIT_INPUT'), true);
$out = [];
foreach ($in['money'] as $v) $out[] = money($v);
foreach ($in['money_more'] as $v) $out[] = money($v === 'float' ? 1.5 : ($v === 'true' ? true : $v));
foreach ($in['amount'] as $v) $out[] = amount($v);
foreach ($in['short'] as [$t, $m]) $out[] = $m === null ? shorten($t) : shorten($t, $m);
foreach ($in['width'] as $v) $out[] = tag_width($v);
echo json_encode($out, JSON_UNESCAPED_UNICODE);
)";
    // The values sit on the edges of the rules. Texts of 31 characters are cut and the one of 30
    // is not; "x" with a limit of 0 leaves just the ellipsis, while "" stays empty. "12\n" is
    // accepted because trim runs before the match, but full-width digits are refused since [0-9]
    // takes ASCII digits alone.
    const std::string input = R"({"money":[1500000,-10000,0,-1,10,1234567,9223372036854775807,-9223372036854775807,99999999999999],
"money_more":["100","float",null,"true"],
"amount":["12.5"," 8 ","0.000001","00012.30","99999999.999999","12.",".5","123456789","1.1234567","-1","1e3","","12\n","１２","0"],
"short":[["abcdefghijklmnopqrstuvwxyz01234",null],["abcdefghijklmnopqrstuvwxyz0123",null],
 ["一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一",null],["x",0],["",0],["héllo",3]],
"width":["正常","已交付","ab","ｱｲ","😀","a\u0301"]})";
    Pval in = J(input);
    Pval ours = tavun_new_array();
    // Applies fn to the entries of one input list in order. The push returns the array to go on
    // with, so its result has to be stored back into ours.
    const auto each = [&](const char* key, auto fn) {
        Pval list = tavun_array_get(in, S(key));
        for (uint64_t i = 0; i < tavun_array_iter_len(list); i++) ours = tavun_array_push(ours, fn(tavun_array_iter_val(list, i)));
    };
    each("money", [](Pval v) { return ui::ui_money(v); });
    // The words "float" and "true" stand for 1.5 and true and are swapped here just as the PHP
    // loop swaps them; "100" and null go through as they are. None of the four is an integer, so
    // the PHP answers each with a dash.
    each("money_more", [](Pval v) {
        const std::string t = text(tavun_strval(v));
        if (TAVUN_TYPE_CODE(v) == TAVUN_T_STRING && t == "float") return ui::ui_money(tavun_pval_float(1.5));
        if (TAVUN_TYPE_CODE(v) == TAVUN_T_STRING && t == "true") return ui::ui_money(tavun_pval_bool(true));
        return ui::ui_money(v);
    });
    each("amount", [](Pval v) { return ui::ui_amount(v); });
    each("short", [](Pval v) {
        Pval max = tavun_array_get(v, I(1));
        // A null limit in the input means the argument is left out, as in the PHP loop, so the
        // kit's default is what gets tested.
        return ui::ui_short(tavun_array_get(v, I(0)), TAVUN_TYPE_CODE(max) == TAVUN_T_NULL ? omitted() : max);
    });
    each("width", [](Pval v) {
        // The tag's width, read back through the export.
        const std::string line = exported(ui::ui_tag(v, omitted()));
        // 8 is the length of the searched text, including its leading space and opening quote. The
        // number is returned as an integer because tag_width gives PHP integers, and a string
        // would be quoted in the JSON.
        const size_t at = line.find(" width=\"") + 8;
        return I(std::stoll(line.substr(at, line.find('"', at) - at)));
    });
    // The script reads its input from the environment, so the variable must be set before PHP
    // starts. It is removed afterwards to keep it out of later tests.
    setenv("KIT_INPUT", input.c_str(), 1);
    // With no output from PHP, the placeholder text makes the comparison fail with a readable
    // message.
    const std::string theirs = tavun_test::php_file_output(php, "").value_or("(no php output)");
    unsetenv("KIT_INPUT");
    EXPECT_EQ(json(ours), theirs);
    // Departure: PHP takes abs(PHP_INT_MIN) as a float and so cannot show
    // the amount; the kit shows its exact digits.
    EXPECT_EQ(text(ui::ui_money(I(INT64_MIN))), "-¥9223372036854.775808");
}

TEST_F(Kit, StatusLabelsAndRunVocabulary) {
    struct Case {
        Pval got;
        // The wanted value is JSON text, so it checks the type too: "\"paused\"" is a string,
        // while 3 and null are bare.
        std::string want;
    };
    // ui_state hands back whatever it does not know, including another case or a number.
    // progress_title falls back to the title of the state when the stage is unknown. Elapsed time
    // stops at zero from below, drops the seconds from one hour on and never turns into days:
    // 90061 = 25 * 3600 + 61 seconds reads as 25 hours and 1 minute.
    const Case cases[] = {
        {ui::ui_state(S("running")), "\"执行中\""},
        {ui::ui_state(S("Running")), "\"Running\""},
        {ui::ui_state(S("paused")), "\"paused\""},
        {ui::ui_state(I(3)), "3"},
        {ui::ui_state(tavun_pval_null()), "null"},
        {ui::ui_state(S("pending_review")), "\"待审核\""},
        {ui::ui_state(S("verifying")), "\"验证交付中\""},
        {ui::ui_state(S("verified")), "\"已验证\""},
        {ui::progress_title(J("{}")), "\"等待需求\""},
        {ui::progress_title(J("{\"state\":\"RUNNING\"}")), "\"等待需求\""},
        {ui::progress_title(J("{\"state\":\"running\"}")), "\"正在执行\""},
        {ui::progress_title(J("{\"state\":\"running\",\"stage\":\"testing\"}")), "\"正在进行基本验证\""},
        {ui::progress_title(J("{\"state\":\"running\",\"stage\":\"elsewhere\"}")), "\"正在执行\""},
        {ui::progress_title(J("{\"state\":\"queued\",\"stage\":\"planning\"}")), "\"等待处理\""},
        {ui::progress_title(J("{\"state\":\"failed\"}")), "\"本轮未完成\""},
        {ui::progress_active(S("awaiting_client_tool")), "true"},
        {ui::progress_active(S("client_tool_paused")), "false"},
        {ui::progress_active(tavun_pval_null()), "false"},
        {ui::progress_tool(S("write_files")), "\"编写项目文件\""},
        {ui::progress_tool(S("unknown")), "\"执行工具\""},
        {ui::progress_activity(S("waiting_model")), "\"正在等待模型响应\""},
        {ui::progress_activity(S("other")), "\"\""},
        {ui::progress_elapsed(I(-5)), "\"0秒\""},
        {ui::progress_elapsed(I(59)), "\"59秒\""},
        {ui::progress_elapsed(I(60)), "\"1分0秒\""},
        {ui::progress_elapsed(I(3599)), "\"59分59秒\""},
        {ui::progress_elapsed(I(3600)), "\"1小时0分\""},
        {ui::progress_elapsed(I(90061)), "\"25小时1分\""},
    };
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(json(cases[i].got), cases[i].want) << i;
    Pval labels = ui::progress_tool_labels();
    // The count and the first key pin the size and the start of the table, so adding or removing a
    // label means changing this number.
    EXPECT_EQ(tavun_array_count(labels), 38u);
    EXPECT_EQ(text(tavun_array_iter_key(labels, 0)), "validate_application");
}

TEST_F(Kit, IconSpecsAndTiles) {
    struct Case {
        Pval got;
        std::string want;
    };
    // The fallback specification, expected for stored text that cannot be used and for names that
    // match no keyword.
    const std::string deflt = "{\"glyph\":\"initial\",\"palette\":\"indigo\"}";
    // Validation matches names by exact case, drops unknown keys and writes glyph before palette
    // whatever order came in. A name with two keywords takes one of them: 天气计算 gets the grid
    // although 天气助手 gets the sun. A given specification that is invalid leads to the default and
    // not to a guess from the name, as 天气 with "nope" shows.
    const Case specs[] = {
        {ui::icon_spec_validate(J("{\"glyph\":\"Wallet\",\"palette\":\"blue\"}")), "null"},
        {ui::icon_spec_validate(J("{\"glyph\":\"initial\",\"palette\":\"blue\"}")), "null"},
        {ui::icon_spec_validate(J("{\"x\":1,\"palette\":\"rose\",\"glyph\":\"sun\"}")),
         "{\"glyph\":\"sun\",\"palette\":\"rose\"}"},
        {ui::icon_spec_validate(J("{\"glyph\":\"sun\",\"palette\":3}")), "null"},
        {ui::icon_spec_validate(S("sun")), "null"},
        {ui::icon_spec_from_storage(tavun_pval_null()), "null"},
        {ui::icon_spec_from_storage(S("not json")), deflt},
        {ui::icon_spec_from_storage(S("{}")), deflt},
        {ui::icon_spec_from_storage(S("{\"glyph\":\"mail\",\"palette\":\"blue\"}")), "{\"glyph\":\"mail\",\"palette\":\"blue\"}"},
        {ui::icon_spec_resolve(S("天气助手"), tavun_pval_null()), "{\"glyph\":\"sun\",\"palette\":\"amber\"}"},
        {ui::icon_spec_resolve(S("My API"), tavun_pval_null()), "{\"glyph\":\"globe\",\"palette\":\"blue\"}"},
        {ui::icon_spec_resolve(S("天气计算"), tavun_pval_null()), "{\"glyph\":\"grid\",\"palette\":\"indigo\"}"},
        {ui::icon_spec_resolve(S("密码本"), tavun_pval_null()), "{\"glyph\":\"lock\",\"palette\":\"green\"}"},
        {ui::icon_spec_resolve(S("天气"), J("{\"glyph\":\"nope\",\"palette\":\"blue\"}")), deflt},
        {ui::icon_spec_resolve(S("notes"), tavun_pval_null()), deflt},
    };
    for (size_t i = 0; i < std::size(specs); i++) EXPECT_EQ(json(specs[i].got), specs[i].want) << i;

    Scratch dir;
    // The variable is in place just while the config is built, so the order of these three calls
    // matters, and later tests do not see it.
    setenv("HALVEX_CLIENT_DATA", dir.path().c_str(), 1);
    Pval config = halvex::app::client_config_new(Pval{0, 0});
    unsetenv("HALVEX_CLIENT_DATA");
    // This name matches no keyword, so the tile shows its first character, taken as a whole
    // character and not as a byte.
    const std::string letter = exported(ui::application_icon_make(config, J("{\"name\":\"记账本\"}"), I(44)));
    EXPECT_EQ(letter, "<Container width=\"44\" height=\"44\" background=\"#E9EDFB\" radius=\"16\" flex=\"0\" "
                      "mainAlign=\"center\" crossAlign=\"center\">\n"
                      "<Text text=\"记\" color=\"#43579E\" fontSize=\"23\" textAlign=\"center\"/>\n</Container>\n");
    const std::string glyph =
        exported(ui::application_icon_make(config, J("{\"name\":\"x\",\"icon_spec\":{\"glyph\":\"mail\",\"palette\":\"green\"}}"), I(48)));
    // The container's line is compared exactly; for the glyph inside it, the presence of an Icon
    // element is enough.
    EXPECT_EQ(glyph.substr(0, glyph.find('\n')),
              "<Container width=\"48\" height=\"48\" background=\"#DCF2E7\" radius=\"16\" flex=\"0\" mainAlign=\"center\" "
              "crossAlign=\"center\">");
    EXPECT_NE(glyph.find("<Icon"), std::string::npos) << glyph;
    // No name: the letter tile shows no letter.
    const std::string none = exported(ui::application_icon_make(config, J("{\"name\":\"\"}"), I(40)));
    EXPECT_NE(none.find("color=\"#43579E\" fontSize=\"23\" textAlign=\"center\"/>"), std::string::npos) << none;
    // Accepts both ways of showing nothing: no text attribute at all, or an empty one.
    EXPECT_TRUE(none.find("<Text text=\"") == std::string::npos || none.find("<Text text=\"\"") != std::string::npos)
        << none;
}

// Follows an image all the way round: its bytes go into a data URL, the tile names a file, and the
// digest of that file must equal the digest of the bytes that went in.
TEST_F(Kit, IconImagesFromDataUrlsThroughTheImageCache) {
    REQUIRE_TOOL("convert");
    REQUIRE_TOOL("sha256sum");
    Scratch dir;
    setenv("HALVEX_CLIENT_DATA", dir.path().c_str(), 1);
    Pval config = halvex::app::client_config_new(Pval{0, 0});
    unsetenv("HALVEX_CLIENT_DATA");
    // The word serves both as the file extension, from which convert picks the format, and as the
    // MIME subtype, so "jpg" would not do here.
    for (const char* type : {"png", "jpeg"}) {
        const std::string file = dir / (std::string("icon.") + type);
        std::system(("convert -size 8x8 xc:#336699 '" + file + "' 2>/dev/null").c_str());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Also catches a convert run that wrote no file, since its exit status is not looked at.
        ASSERT_FALSE(bytes.empty()) << type;
        const std::string url = std::string("data:image/") + type + ";base64," + text(tavun_base64_encode(S(bytes)));
        // byte_size is the size of the decoded image, not of the longer base64 text. There is no
        // icon_spec, so the palette comes from the name.
        Pval app = J("{\"name\":\"天气\",\"icon\":{\"mime_type\":\"image/" + std::string(type) + "\",\"data_url\":\"" + url +
                     "\",\"byte_size\":" + std::to_string(bytes.size()) + "}}");
        const std::string tile = exported(ui::application_icon_make(config, app, I(44)));
        // The image fills the tile; the palette (the keyword's amber) stays behind it.
        EXPECT_NE(tile.find("background=\"#FFF0CF\""), std::string::npos) << tile;
        const size_t src = tile.find("<Image src=\"");
        ASSERT_NE(src, std::string::npos) << tile;
        // 12 is the length of the searched text up to and including the quote, so the path runs
        // from there to the next quote.
        const std::string path = tile.substr(src + 12, tile.find('"', src + 12) - src - 12);
        FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
        // sha256sum prints 64 hex digits first. The 65th byte stays zero and ends the string, and
        // if the command cannot be started the digest is empty and the comparison below fails.
        char digest[65] = {};
        if (p) {
            fread(digest, 1, 64, p);
            pclose(p);
        }
        // The last argument, false, asks for hex digits instead of raw bytes, the form sha256sum
        // prints.
        EXPECT_EQ(std::string(digest), text(tavun_fn_hash(S("sha256"), S(bytes), tavun_pval_bool(false)))) << type;
        EXPECT_NE(path.find(digest), std::string::npos) << "the cache file is named by its digest: " << path;
    }
}
