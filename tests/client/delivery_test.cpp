// The delivery notes' two-line fitting in the fixed-advance metrics (10 px
// a character), the notes block with its width probe and its two states,
// and the delivery panel with none, one and three releases, its adaptation
// texts, export entries and history.
#include "support/php_cli.h"
#include "views_fixture.h"

using namespace views_test;

namespace {

// Returns the fitting as JSON text, [first line, second line, more], where the last element says
// whether text was left over. The 1 by 1 canvas is there to measure text at font size 12; its own
// size plays no part in the width passed in.
std::string fitted(const std::string& notes, int64_t width) {
    Pval canvas = ui::make_widget("Canvas", {I(1), I(1)});
    return json(ui::delivery_preview(S(notes), I(width), I(12), canvas));
}

// Each case spells out the whole JSON triple, so the trimming of the second line and the "more"
// flag are checked together with the breaks.
TEST_F(Views, PreviewFitsTwoLines) {
    // Has to come before the first fitting: every expected break below is counted at 10 px a
    // character and would shift with real font metrics.
    client().fixed_text_metrics();
    const std::string a25(25, 'a');
    struct Case {
        const char* label;
        std::string notes;
        int64_t width;
        std::string want;
    };
    // A width of 205 holds 20 characters. In "three lines" the leftover "c" sets the flag, yet "b"
    // stays whole because 10 px is within the reduced limit of 205 - 30 - 8 = 167. In "trimmed,
    // blanks kept inside" the text becomes "abc   def", six characters fill 60 px, and the three
    // blanks at the end of that line are then dropped, leaving "abc" and "def".
    const Case cases[] = {
        // Width 0 is width 1: one character a line, and with text left
        // over the second line gives way to the "…展开" reserve entirely.
        {"width 0", "abc", 0, R"(["a","",true])"},
        {"width below 0", "abc", -40, R"(["a","",true])"},
        {"width 0, two characters", "ab", 0, R"(["a","b",false])"},
        // Width 100: ten characters a line; the second shortened to
        // 100 - 30 - 8 = 62 px, six characters.
        {"width 100", a25, 100, R"([")" + std::string(10, 'a') + R"(",")" + std::string(6, 'a') + R"(",true])"},
        {"width 100, exactly two lines", std::string(20, 'a'), 100,
         R"([")" + std::string(10, 'a') + R"(",")" + std::string(10, 'a') + R"(",false])"},
        {"a wide width", a25, 4000, R"([")" + a25 + R"(","",false])"},
        {"blank lines and indentation fold", "a\n\n\n  b", 205, R"(["a","b",false])"},
        {"three lines", "a\nb\nc", 205, R"(["a","b",true])"},
        {"CR LF line ends", "a\r\nb\r\nc", 205, R"(["a","b",true])"},
        {"lone CR line ends", "a\rb\rc", 205, R"(["a","b",true])"},
        {"trimmed, blanks kept inside", "  abc   def  ", 60, R"(["abc","def",false])"},
        {"characters, not bytes", "记账本每天记一笔一二三四五六", 80, R"(["记账本每天记一笔","一二三四五六",false])"},
        {"empty", "", 205, R"(["","",false])"},
        {"blanks only", " \n\t ", 205, R"(["","",false])"},
        {"not UTF-8: nothing to show", "ab\xff", 205, R"(["","",false])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fitted(c.notes, c.width), c.want);
    }
}

// php-cli running the same fitting rules with 10 px a character, and the
// phone's bold-span replacement, over the same texts.
TEST_F(Views, PreviewMatchesPhpRunningTheSameRules) {
    TAVUN_REQUIRE_PHP();
    client().fixed_text_metrics();
    // Chosen for the places where the two implementations could part: mixed line ends, runs of
    // blank lines, text that trims to nothing, a combining mark (mb_strlen counts it as a
    // character of its own), and asterisks that do not pair up, such as "****", which holds no
    // text between its marks.
    const std::string texts[] = {
        "abc", "", "   ", "a\n\n\n  b", "a\r\nb\rc\n", " 第一行\n\t第二行很长很长很长很长很长很长很长很长\n第三行 ",
        std::string(57, 'w') + " tail", "x \n \n y  \n\nz", "**重点**说明 **a*b** **c\nd** ****", "é̃ combining",
    };
    // 0 is raised to 1, 7 is narrower than one character, 205 is not a multiple of the character
    // width, and 10000 is wide enough for every line here.
    const int64_t widths[] = {0, 7, 100, 205, 10000};
    // Line ends are unified before blank lines are folded, or a run of CR LF pairs would not match
    // the fold. A character is refused only when the line already holds something, so each pass
    // moves on even if one character exceeds the limit. A break is consumed with the line it ends.
    // When text remains, the second line loses characters from its end until it leaves room for
    // the three-character suffix plus 8 px.
    std::string php =
        "function m($s){return mb_strlen($s)*10;}\n"
        "function preview($text,$width){$text=trim($text);$text=str_replace([\"\\r\\n\",\"\\r\"],\"\\n\",$text);"
        "$text=preg_replace('/\\n[\\t \\n]+/u',\"\\n\",$text);$length=mb_strlen($text);$offset=0;$lines=[];"
        "for($i=0;$i<2;$i++){$limit=max(1,$width);$line='';while($offset<$length){$ch=mb_substr($text,$offset,1);"
        "if($ch===\"\\n\"){$offset++;break;}if($line!==''&&m($line.$ch)>$limit)break;$line.=$ch;$offset++;}"
        "$lines[]=rtrim($line);}$more=$offset<$length;if($more){$limit2=max(1,$width-m('…展开')-8);"
        "while($lines[1]!==''&&m($lines[1])>$limit2)$lines[1]=mb_substr($lines[1],0,mb_strlen($lines[1])-1);}"
        "return [$lines[0],$lines[1],$more];}\n";
    // Each text prints one line per width and then one line for the bold replacement. json_encode
    // writes a line break as \n, so a result with breaks in it still takes a single output line
    // and the output can be split by lines.
    for (const std::string& t : texts) {
        for (int64_t w : widths)
            php += "echo json_encode(preview(" + tavun_test::php_quote(t) + "," + std::to_string(w) +
                   "),JSON_UNESCAPED_UNICODE|JSON_UNESCAPED_SLASHES),\"\\n\";\n";
        // The phone's replacement runs on the untouched text, without the trimming and folding of
        // the preview, because the expanded block shows the notes in full.
        php += "echo json_encode(preg_replace('/\\*\\*([^*\\n]+)\\*\\*/u','$1'," + tavun_test::php_quote(t) +
               "),JSON_UNESCAPED_UNICODE|JSON_UNESCAPED_SLASHES),\"\\n\";\n";
    }
    // With the system's php.ini, which loads mbstring.
    const std::string out = tavun_test::php_file_output("<?php\n" + php, "").value_or("(no php output)");
    const std::vector<std::string> want = tavun_test::lines(out);
    // Ten texts with five widths and one replacement each make 60 lines. A failed PHP run gives
    // the one fallback line and stops here, with the output and the script printed, instead of
    // ending in a long list of mismatches.
    ASSERT_EQ(want.size(), std::size(texts) * (std::size(widths) + 1)) << out << "\n" << php;
    std::vector<std::string> got;
    // Must add results in the same order as the PHP script prints them, since the two lists are
    // compared position by position.
    for (const std::string& t : texts) {
        for (int64_t w : widths) got.push_back(fitted(t, w));
        // The notes are set as a value on the parsed release, so their line breaks, asterisks and
        // blanks need no JSON escaping.
        Pval release = tavun_array_set(J(R"({"id":"o"})"), S("delivery_notes"), S(t));
        // Every round uses the id "o", so the previous block has to leave the pane before the
        // lookup by id below, which could otherwise find the older text.
        ui::widget_call(pane(), "clear", {});
        ui::widget_call(pane(), "add", {ui::delivery_description(release, B(true))});
        // The widget's text is encoded again so that it compares with what PHP's json_encode
        // printed.
        got.push_back(json(S(attr("delivery-notes-o", "text"))));
    }
    EXPECT_EQ(got, want);
}

TEST_F(Views, PreviewMeasuresWithTheToolkitsMetrics) {
    // The real text layout: a line fits the width it is given.
    Pval canvas = ui::make_widget("Canvas", {I(1), I(1)});
    const std::string notes = "本次更新修复了记账本的分类统计，并新增了按月导出的功能，界面也做了调整。";
    // No fixed metrics here: the same canvas measures during the fitting and in the check below,
    // so both use the same measure.
    Pval lines = ui::delivery_preview(S(notes), I(120), I(12), canvas);
    for (int k = 0; k < 2; k++) {
        Pval line = tavun_array_get(lines, I(k));
        // An empty line would pass the width check without proving anything.
        ASSERT_FALSE(text(line).empty());
        Pval w = ui::widget_call(canvas, "measureText", {line, I(12)});
        // The runtime's own comparison is used, so the check does not depend on which number type
        // measureText returns.
        EXPECT_EQ(json(tavun_gt(w, I(120))), "false") << text(line);
    }
    // The notes need more than two lines at 120 px, so the second line checked above is one that
    // went through the shortening.
    EXPECT_EQ(json(tavun_array_get(lines, I(2))), "true");
}

TEST_F(Views, NotesBlockFitsItsLaidOutWidth) {
    client().fixed_text_metrics();
    Pval holder = ui::make_widget("Column", {I(0), I(0)});
    // Set to differ from the 205 px of the first fitting, so that the later refit shows in the
    // text.
    ui::widget_call(holder, "setWidth", {I(100)});
    ui::widget_call(pane(), "add", {holder});
    Pval block = ui::delivery_description(J(R"({"id":"r7","delivery_notes":")" + std::string(45, 'x') + R"("})"),
                                          B(false));
    // At 205 px the 45 characters give 20 on the first line and 20 on the second with 5 left over,
    // so the second is cut to 167 px, which is 16 characters and the ellipsis.
    ui::widget_call(holder, "add", {block});
    // First fitted at 205 px before the block has a width of its own.
    EXPECT_EQ(attr("delivery-notes-preview-r7", "text"), std::string(16, 'x') + "…");
    // One tick of the probe. It now finds the holder's 100 px: ten characters on the first line
    // and, within 62 px, six on the second.
    client().advance(50);
    EXPECT_EQ(attr("delivery-notes-preview-r7", "text"), std::string(6, 'x') + "…");
    EXPECT_FALSE(hidden("delivery-notes-toggle-r7"));
    // The probe stopped: a later width change is not followed.
    ui::widget_call(holder, "setWidth", {I(300)});
    // Time for ten more ticks. At 300 px the text would split into 30 and 15 characters with
    // nothing left over, so a probe still running would show a longer second line without the
    // ellipsis.
    client().advance(500);
    EXPECT_EQ(attr("delivery-notes-preview-r7", "text"), std::string(6, 'x') + "…");

    // Both states are in the tree at once. The inner column holds the two-line preview with its
    // expand link, and the full text and the collapse link follow it as hidden siblings; clicking
    // swaps which of them is shown.
    EXPECT_EQ(outline("pane", {"id", "text", "height", "fontSize", "color"}),
              "Column id=pane\n"
              "  Column\n"
              "    Column\n"
              "      Column\n"
              "        Text text=\"" + std::string(10, 'x') + "\" height=17 fontSize=12 color=#5F6D83\n"
              "        Row height=17\n"
              "          Text id=delivery-notes-preview-r7 text=\"" + std::string(6, 'x') +
                  "…\" height=17 fontSize=12 color=#5F6D83\n"
              "          Link id=delivery-notes-toggle-r7 text=\"展开\" height=17 fontSize=12 color=#465BD4\n"
              "      Text id=delivery-notes-r7 text=\"" + std::string(45, 'x') +
                  "\" fontSize=12 color=#5F6D83 hidden\n"
              "      Link id=delivery-notes-collapse-r7 text=\"收起\" fontSize=12 color=#465BD4 hidden\n");

    // Expanded and collapsed again, any number of times, never refitted.
    for (int round = 0; round < 2; round++) {
        // Expanding hides the column around the preview and not the link itself, which is why the
        // link is checked by its laid-out width below.
        client().click("delivery-notes-toggle-r7");
        EXPECT_FALSE(hidden("delivery-notes-r7"));
        EXPECT_FALSE(hidden("delivery-notes-collapse-r7"));
        EXPECT_EQ(client().box("delivery-notes-toggle-r7").width, 0);  // inside the hidden preview box
        client().click("delivery-notes-collapse-r7");
        EXPECT_TRUE(hidden("delivery-notes-r7"));
        EXPECT_TRUE(hidden("delivery-notes-collapse-r7"));
        EXPECT_EQ(attr("delivery-notes-preview-r7", "text"), std::string(6, 'x') + "…");
    }
}

TEST_F(Views, NotesBlockEdges) {
    client().fixed_text_metrics();
    // Two short lines: the second row shown, no expand link.
    ui::widget_call(pane(), "add", {ui::delivery_description(J(R"({"id":1,"delivery_notes":"a\n\n\n  b"})"), B(false))});
    // No notes at all: the empty first line only.
    ui::widget_call(pane(), "add", {ui::delivery_description(J(R"({"id":2})"), B(false))});
    // No id: the ids end in their prefix.
    ui::widget_call(pane(), "add", {ui::delivery_description(J(R"({"delivery_notes":"x\ny\nz"})"), B(false))});
    // Lets the probes of all three blocks run, so the checks see the texts fitted to the laid-out
    // width. The numeric id 1 appears in the widget ids as plain text.
    client().advance(50);
    EXPECT_EQ(attr("delivery-notes-preview-1", "text"), "b");
    EXPECT_TRUE(hidden("delivery-notes-toggle-1"));
    EXPECT_EQ(attr("delivery-notes-preview-2", "text"), "");
    // With an empty second line the whole row is hidden, but the preview text inside it is still
    // built and can be found by its id.
    EXPECT_NE(outline("pane", {"id", "height"})
                  .find("      Row height=17 hidden\n        Text id=delivery-notes-preview-2 height=17\n"),
              std::string::npos)
        << outline("pane", {"id", "height"});
    EXPECT_EQ(attr("delivery-notes-preview-", "text"), "y…");
    // The full text keeps the original line breaks and all three lines, whatever the preview cut
    // off.
    EXPECT_EQ(attr("delivery-notes-", "text"), "x\ny\nz");

    // The phone block: its sizes, and double-asterisk spans shown plain.
    ui::widget_call(pane(), "clear", {});
    ui::widget_call(pane(), "add",
                    {ui::delivery_description(J(R"({"id":"p","delivery_notes":"**重点**说明 **a*b** **c\nd**"})"),
                                              B(true))});
    // The same kind of notes in the desktop block, to show that the asterisks are removed for the
    // phone alone.
    ui::widget_call(pane(), "add",
                    {ui::delivery_description(J(R"({"id":"d","delivery_notes":"**重点**说明"})"), B(false))});
    client().advance(50);
    // A span may hold neither an asterisk nor a line break, so "a*b" is no span. The closing marks
    // after it and the opening marks before "c" do enclose a single blank, though, and that pair
    // is removed: "**a*b** **c" becomes "**a*b c". The marks after "d" have no partner and stay.
    EXPECT_EQ(attr("delivery-notes-p", "text"), "重点说明 **a*b c\nd**");
    EXPECT_EQ(attr("delivery-notes-p", "fontSize"), "14");
    EXPECT_EQ(attr("delivery-notes-preview-p", "height"), "20");
    EXPECT_EQ(attr("delivery-notes-toggle-p", "fontSize"), "14");
    EXPECT_EQ(attr("delivery-notes-d", "text"), "**重点**说明");

    // A block that is never laid out keeps its first fitting: the probe
    // gives up after its ten attempts (one a 50 ms tick here).
    kept_widget() = ui::delivery_description(
        J(R"({"id":"z","delivery_notes":")" + std::string(45, 'q') + R"("})"), B(false));
    // Twice the 500 ms that ten attempts take, spent while the block is held outside the widget
    // tree and so has no width.
    client().advance(1000);
    ui::widget_call(pane(), "add", {kept_widget()});
    // Two more ticks with the block in the pane; a probe still alive would refit it to the pane's
    // width and change the text below.
    client().advance(100);
    EXPECT_EQ(attr("delivery-notes-preview-z", "text"), std::string(16, 'q') + "…");
}

// ---- the panel ----

Pval releases(const char* json_text) { return J(json_text); }

// Renders the panel for one fixed app with callbacks that write to the log. Returns what the panel
// returns: the market button, or null when there is no release.
Pval render(Pval pane, Pval list, Pval config) {
    return ui::delivery_render(pane, list, cb("open"), cb("publish"), cb("bills"), cb("market"),
                               cb_of("views_test_export", "export"), config, J(R"({"id":"a1","name":"记账本"})"));
}

// Wraps a JSON text in the envelope used as a release's signed_payload. The base64 alphabet has no
// quote or backslash, so the encoded text can be placed between quotes as it is.
std::string payload(const std::string& json_text) {
    Pval encoded = tavun_base64_encode(S(json_text));
    return R"({"payload":")" + text(encoded) + R"(","signature":"x","key_id":"k","alg":"RS256"})";
}

// An empty list and null must give the same placeholder. The second round draws into the same pane
// and expects the same outline, so rendering has to replace the earlier content and not add to it.
TEST_F(Views, PanelWithoutReleases) {
    for (const char* list : {"[]", "null"}) {
        Pval market = render(pane(), J(list), client().config());
        // Callers have to expect null here, as there is no market button to retitle.
        EXPECT_EQ(type_of(market), TAVUN_T_NULL);
        EXPECT_EQ(outline("pane", {"text", "fontSize"}),
                  "Column\n  Text text=\"成果\" fontSize=18\n  Text text=\"交付完成后，可在这里打开应用。\" fontSize=12\n");
    }
}

TEST_F(Views, PanelWithOneRelease) {
    Pval market = render(pane(), releases(R"([{"id":"r1","version":"1.2","delivery_notes":"修好了",
                                              "export_targets":["apk","windows-x64","nope"],"requires_backend":1}])"),
                         client().config());
    // The icon shows the first character of the app's name, and the version line marks the newest
    // release. The notes fit on one line, so the second row and the expand link are hidden. The
    // publish button is there because requires_backend is 1.
    EXPECT_EQ(outline("pane", {"id", "text", "label"}),
              "Column id=pane\n"
              "  Text text=\"成果\"\n"
              "  Row\n"
              "    Container\n"
              "      Text text=\"记\"\n"
              "    Column\n"
              "      Text text=\"记账本\"\n"
              "      Text text=\"v1.2 · 最新版本\"\n"
              "  Button id=delivery-open-r1 label=\"打开应用\"\n"
              "  Text text=\"本次更新\"\n"
              "  Column\n"
              "    Column\n"
              "      Text text=\"修好了\"\n"
              "      Row hidden\n"
              "        Text id=delivery-notes-preview-r1 text=\"\"\n"
              "        Link id=delivery-notes-toggle-r1 text=\"展开\" hidden\n"
              "    Text id=delivery-notes-r1 text=\"修好了\" hidden\n"
              "    Link id=delivery-notes-collapse-r1 text=\"收起\" hidden\n"
              "  Button id=delivery-export label=\"导出安装包\"\n"
              "  Text id=export-progress text=\"\" hidden\n"
              "  Button label=\"发布服务\"\n"
              "  Button id=market-submission-open label=\"市场上架\"\n"
              "  Button id=delivery-bills label=\"查看此应用账单\"\n");
    EXPECT_TRUE(hidden("export-progress"));
    // The history lists the releases after the newest, so a single release has none.
    EXPECT_FALSE(client().exists("delivery-history"));
    // The returned widget is the market button (the controller retitles it).
    ui::widget_call(market, "setText", {S("管理市场展示")});
    EXPECT_EQ(attr("market-submission-open", "label"), "管理市场展示");

    // The panel calls nothing while it is built; each button its callable.
    EXPECT_TRUE(log().empty());
    client().click("delivery-open-r1");
    client().click("delivery-bills");
    client().click("market-submission-open");
    // The publish button has no id, so it is found by its label.
    click_label("发布服务");
    // Stops the test before the indexed reads below if a click was not logged.
    ASSERT_EQ(log().size(), 4u);
    EXPECT_EQ(log()[0], "open");
    EXPECT_EQ(log()[1], "bills");
    EXPECT_EQ(log()[2], "market");
    // Tests that the entry starts with this text: the publish callback receives the release
    // itself, and the remaining fields are not compared.
    EXPECT_EQ(log()[3].rfind("publish {\"id\":\"r1\",\"version\":\"1.2\"", 0), 0u) << log()[3];

    // The export menu: the offered targets in the table's order.
    log().clear();
    client().click("delivery-export");
    EXPECT_EQ(outline("pane").find("export-apk"), std::string::npos);  // the menu is an overlay, not in the pane
    EXPECT_EQ(attr("export-windows-x64-r1", "label"), "Windows x64");
    EXPECT_EQ(attr("export-apk-r1", "label"), "Android（APK）");
    // The whole tree is searched because the menu lies outside the pane. The release names apk
    // first and the menu still puts Windows first.
    const std::string xml = client().tree();
    EXPECT_LT(xml.find("export-windows-x64-r1"), xml.find("export-apk-r1"));
    client().click("export-apk-r1");
    EXPECT_FALSE(client().exists("export-apk-r1"));  // the popover closed first
    // The callback gets the release id and the target. The unknown target "nope" from the release
    // has no part in any of this.
    EXPECT_EQ(log(), (std::vector<std::string>{"export \"r1\" \"apk\""}));
    EXPECT_TRUE(hidden("export-progress"));
    Pval report = S("正在检查 Android（APK） 导出条件");
    // Plays the exporter reporting back: calling the kept callable with a text fills the progress
    // line and makes it visible.
    tavun_call_callable(kept_callable(), &report, 1);
    EXPECT_FALSE(hidden("export-progress"));
    EXPECT_EQ(attr("export-progress", "text"), "正在检查 Android（APK） 导出条件");
    // The entries are built anew at every click.
    client().click("delivery-export");
    EXPECT_TRUE(client().exists("export-windows-x64-r1"));
}

TEST_F(Views, PanelWithThreeReleasesAndItsHistory) {
    render(pane(),
           releases(R"([{"id":"r3","version":"1.3"},
                        {"id":"r2","version":"1.2","created_at":"2024-05-01T08:00:00Z","delivery_notes":"0"},
                        {"id":"r1","version":"1.1","delivery_notes":"  "}])"),
           client().config());
    EXPECT_FALSE(client().exists("delivery-export"));  // no target offered
    EXPECT_EQ(client().tree().find("本次更新"), std::string::npos);
    // Counts the two older releases, not the newest one shown above.
    EXPECT_EQ(attr("delivery-history", "label"), "历史版本（2）");
    // Before the first click the history column is hidden and has no children; the entries are
    // built on demand.
    const std::string closed = outline("pane").substr(outline("pane").find("  Button id=delivery-history"));
    EXPECT_EQ(closed, "  Button id=delivery-history label=\"历史版本（2）\"\n  Column hidden\n");

    // The date is cut to its day, and a release without one leaves the two blanks after its
    // version. The notes "0" count as none, as PHP treats that string as false, so r2 has no
    // block. Notes of two blanks are not false, so r1 gets a block with an empty preview.
    const std::string history =
        "  Button id=delivery-history label=\"收起历史版本\"\n"
        "  Column\n"
        "    Text text=\"v1.2  2024-05-01\"\n"
        "    Text text=\"v1.1  \"\n"
        "    Column\n"
        "      Column\n"
        "        Text text=\"\"\n"
        "        Row hidden\n"
        "          Text id=delivery-notes-preview-r1 text=\"\"\n"
        "          Link id=delivery-notes-toggle-r1 text=\"展开\" hidden\n"
        "      Text id=delivery-notes-r1 text=\"  \" hidden\n"
        "      Link id=delivery-notes-collapse-r1 text=\"收起\" hidden\n";
    // Reads the outline anew at each call, from the history button to the end, so the part above
    // it need not be repeated in the expectations.
    auto tail = [&] { return outline("pane").substr(outline("pane").find("  Button id=delivery-history")); };
    client().click("delivery-history");
    EXPECT_EQ(tail(), history);
    client().click("delivery-history");
    EXPECT_EQ(attr("delivery-history", "label"), "历史版本（2）");
    EXPECT_NE(tail().find("  Column hidden\n"), std::string::npos);
    // The third click must show the column filled by the first one; filling it again would double
    // the entries.
    client().click("delivery-history");
    EXPECT_EQ(tail(), history);  // shown again, still two lines
}

TEST_F(Views, PanelAdaptationTextsComeFromThePayloadOnly) {
    struct Case {
        const char* label;
        std::string envelope;  // the signed_payload value, JSON
        const char* state;     // nullptr: no adaptation line
        const char* open;
    };
    // The adaptation line depends on a mobile profile being present, even an empty one; then a
    // desktop state other than "ready" asks for adaptation. With a desktop profile alone the state
    // is not considered, so "building" still reads as adapted. A payload that cannot be read gives
    // no line and the plain open label.
    const Case cases[] = {
        {"phone profile, desktop building",
         payload(R"({"ui_profiles":{"mobile":{"state":"ready"},"desktop":{"state":"building"}}})"), "待适配桌面端",
         "适配桌面端"},
        {"phone profile, no desktop", payload(R"({"ui_profiles":{"mobile":{}}})"), "待适配桌面端", "适配桌面端"},
        {"phone profile, desktop ready",
         payload(R"({"ui_profiles":{"mobile":{"state":"ready"},"desktop":{"state":"ready"}}})"), "桌面端已适配",
         "打开应用"},
        {"desktop only", payload(R"({"ui_profiles":{"desktop":{"state":"building"}}})"), "桌面端已适配", "打开应用"},
        {"no profiles", payload(R"({"version":"1"})"), nullptr, "打开应用"},
        {"not JSON", R"({"payload":"bm90IGpzb24="})", nullptr, "打开应用"},
        {"not base64", R"({"payload":"%%%"})", nullptr, "打开应用"},
        {"a payload that is no text", R"({"payload":{"ui_profiles":{"mobile":1}}})", nullptr, "打开应用"},
        {"no envelope", "null", nullptr, "打开应用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The payload also claims other targets and ids: the panel takes
        // neither from it.
        render(pane(),
               releases((R"([{"id":"r1","version":"2","export_targets":["apk"],"signed_payload":)" + c.envelope +
                         R"(}])")
                            .c_str()),
               client().config());
        EXPECT_EQ(attr("delivery-open-r1", "label"), c.open);
        const std::string xml = client().tree();
        // Checks both texts each time: the expected one must be present and the other absent, and
        // with nullptr neither may appear.
        for (const char* s : {"待适配桌面端", "桌面端已适配"})
            EXPECT_EQ(xml.find(s) != std::string::npos, c.state && std::strcmp(c.state, s) == 0) << s;
    }
    render(pane(),
           releases((R"([{"id":"r1","export_targets":["apk"],"signed_payload":)" +
                     payload(R"({"id":"evil","export_targets":["ipa","linux-x64"],"ui_profiles":{"mobile":1}})") +
                     R"(}])")
                        .c_str()),
           client().config());
    // The row offers apk under the id r1 while its payload names another id and two other targets,
    // so the menu may hold the apk entry alone.
    client().click("delivery-export");
    EXPECT_TRUE(client().exists("export-apk-r1"));
    EXPECT_FALSE(client().exists("export-ipa-r1"));
    EXPECT_FALSE(client().exists("export-linux-x64-r1"));
    EXPECT_FALSE(client().exists("delivery-open-evil"));
}

TEST_F(Views, PanelPublishButtonAndOfferedTargets) {
    // The button needs the number 1, the text "1" or true. Plain truthiness is not enough: 2 and
    // "yes" would count as true in PHP and must not show it.
    const std::pair<const char*, bool> backends[] = {{"1", true},  {"\"1\"", true}, {"true", true}, {"0", false},
                                                     {"2", false}, {"\"yes\"", false}, {"null", false}};
    for (const auto& [value, shown] : backends) {
        SCOPED_TRACE(value);
        render(pane(), releases((std::string(R"([{"id":"r","requires_backend":)") + value + "}]").c_str()),
               client().config());
        EXPECT_EQ(client().tree().find("发布服务") != std::string::npos, shown);
    }
    struct Offer {
        const char* release;
        std::vector<std::string> ids;
    };
    // export_formats is used when export_targets is missing or null; an empty export_targets is an
    // answer of its own and offers nothing. Repeated targets give one entry, an object is read by
    // its values, and a bare string is not taken as a list. The ids are listed in menu order, not
    // in the release's order.
    const Offer offers[] = {
        {R"({"id":"r","export_formats":["ipa","macos-arm64"]})", {"export-macos-arm64-r", "export-ipa-r"}},
        {R"({"id":"r","export_targets":null,"export_formats":["linux-x64"]})", {"export-linux-x64-r"}},
        {R"({"id":"r","export_targets":[],"export_formats":["linux-x64"]})", {}},
        {R"({"id":"r","export_targets":["macos-x64","macos-x64"]})", {"export-macos-x64-r"}},
        {R"({"id":7,"export_targets":{"a":"windows-x64"}})", {"export-windows-x64-7"}},
        {R"({"id":"r","export_targets":"apk"})", {}},
        {R"({"id":"r"})", {}},
    };
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.release);
        render(pane(), releases((std::string("[") + o.release + "]").c_str()), client().config());
        // The export button and the progress line exist together or not at all.
        EXPECT_EQ(client().exists("delivery-export"), !o.ids.empty());
        EXPECT_EQ(client().exists("export-progress"), !o.ids.empty());
        if (o.ids.empty()) continue;
        client().click("delivery-export");
        const std::string xml = client().tree();
        // Each entry must be found further on in the tree than the one before it, which checks the
        // menu's order.
        size_t last = 0;
        for (const std::string& id : o.ids) {
            // The closing quote is part of the search, so an id that merely begins with the
            // expected one does not match.
            const size_t at = xml.find("id=\"" + id + "\"");
            EXPECT_NE(at, std::string::npos) << id;
            EXPECT_GT(at, last) << id;
            last = at;
        }
        // The left side is simply the number of expected ids; the right side counts the export
        // entries in the tree, so an extra entry fails even when all expected ones are present.
        EXPECT_EQ(static_cast<size_t>(std::count_if(o.ids.begin(), o.ids.end(), [](auto&) { return true; })),
                  [&] {
                      size_t n = 0;
                      // Ids that begin with "export-" are the menu entries and the progress line,
                      // which is skipped by comparing the 19 characters of id="export-progress.
                      // The button's id begins with "delivery-" and does not match.
                      for (size_t p = 0; (p = xml.find("id=\"export-", p)) != std::string::npos; p++)
                          if (xml.compare(p, 19, "id=\"export-progress") != 0) n++;
                      return n;
                  }());
        // The menu is not part of the pane, so it is closed by hand and its entries cannot be
        // counted for the next release.
        client().click("delivery-export");  // closes the menu
    }
}

// The panel with names short and long, at the page's width, the drawer's
// 300 and narrower: a name that wraps makes the header as tall as its
// lines, so nothing leaves its parent's box or overlaps a sibling, and the
// version line stays between the name and the open button.
TEST_F(Views, PanelHeaderGrowsWithAWrappedName) {
    // One name that fits, one long name without spaces, which has to break between characters, and
    // one that can break at its spaces.
    const char* names[] = {"记账本", "家庭记账本与每月预算助手（含共享账户和年度报表）",
                           "A rather long application name that wraps more than once"};
    const int64_t widths[] = {1192, 300, 240, 180};
    for (const char* name : names)
        for (const int64_t width : widths) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(width));
            ui::widget_call(pane(), "setWidth", {I(width)});
            ui::delivery_render(pane(), releases(R"([{"id":"r1","version":"1.0","delivery_notes":"修好了"}])"),
                                cb("open"), cb("publish"), cb("bills"), cb("market"),
                                cb_of("views_test_export", "export"), client().config(),
                                J(std::string(R"({"id":"a1","name":")") + name + "\"}"));
            const std::string xml = client().tree();
            // Compared with an empty list, not just tested for emptiness, so a failure prints the
            // faults found.
            EXPECT_EQ(widget_tree::layout_faults(xml, "pane"), std::vector<std::string>{});
            // The version line ends above the open button.
            const size_t version = xml.find("text=\"v1.0 · 最新版本\"");
            ASSERT_NE(version, std::string::npos);
            Box line;
            std::sscanf(xml.c_str() + xml.find("qv:box=\"", version) + 8, "%ld %ld %ld %ld", &line.x, &line.y,
                        &line.width, &line.height);
            // Touching is allowed; the version line may end exactly where the button starts.
            EXPECT_LE(line.y + line.height, client().box("delivery-open-r1").y);
        }
}

}  // namespace
