// Printing: the line breaking and page layout of texts, the placement of
// images, the PDF files (checked by qpdf and rendered by poppler at the
// page geometry), widgets printed from their window's pixels, and the Print
// class in virtual mode and against stand-in lp and lpstat commands that
// record what they were given.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "device/print.h"
#include "font/font.h"
#include "family_support.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "support/oracle_process.h"
#include "support/work_count.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/widgets/ops.h"

using namespace tavun;
using namespace devtest;
using device::DList;
using device::DMap;
using device::DVal;
namespace print = tavun::device::print;

namespace {

class DevicePrint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        device::clear_simulated();
    }
    ThreadHeap heap;
};

device::Answer call(const char* method, std::vector<Pval> args = {}) {
    return device::call_static("Printer", method, device::Args(args.data(), args.size()));
}
std::string answer(const char* method, std::vector<Pval> args = {}) { return answer_text(call(method, std::move(args))); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
std::string shell(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) out += "[exit " + std::to_string(rc) + "]";
    return out;
}
std::string temp(const std::string& name) { return ::testing::TempDir() + "print_" + name; }

bool white(const print::Page& p) {
    for (uint32_t v : p.pixels)
        if (v != 0xFFFFFFFFu) return false;
    return true;
}

print::Page solid(uint32_t w, uint32_t h, uint32_t word) {
    print::Page p;
    p.width = w;
    p.height = h;
    p.pixels.assign(size_t{w} * h, word);
    return p;
}

std::string lines_of(std::string_view text, print::PageSetup s = {}) {
    std::string out;
    for (const std::string& l : print::text_lines(text, s)) out += "[" + l + "]";
    return out;
}

// Runs the body on a thread of its own, with its own device heap and a
// fresh UI context: the widgets it makes never meet the numbers other tests
// pass as handles.
void on_ui_thread(const std::function<void()>& body) {
    std::thread t([&] {
        ThreadHeap heap;
        font::use_fonts("none");
        body();
    });
    t.join();
}

// A reach-end callback that throws, recording whether it runs as a guarded
// call of a native UI frame, whose exception is captured (kept for the
// call's owner) rather than unwinding through the frames that rendered the
// window.
Pval reach_end_thrower() {
    t_json.push_back(ui::exceptions::guard_depth() > 0 ? "reach end, captured" : "reach end, not captured");
    errors::raise(value::from_str("boom at the end"));
}

// A window of 200 x 100 points, never shown, at scale 1, holding a column
// whose first child is a 40 x 20 point red box.
struct RedBox {
    ui::WidgetId window, column, box;
};
RedBox red_box_window() {
    RedBox r;
    ui::kinds::Window w;
    w.width = 200;
    w.height = 100;
    r.window = ui::insert_widget(w);
    r.column = ui::insert_widget(ui::kinds::Column{});
    r.box = ui::insert_widget(ui::kinds::Container{});
    ui::widgets::add_child(r.window, r.column);
    ui::widgets::add_child(r.column, r.box);
    ui::with_context([&](ui::UiContext& c) {
        c.scale = 1.0f;
        ui::WidgetNode& b = *c.find(r.box);
        b.style.width = 40;
        b.style.height = 20;
        b.style.set_color(0, value::from_str("#FF0000"));
    });
    return r;
}

}  // namespace

TEST(PrintLayout, PixelsAndRasterSizes) {
    EXPECT_EQ(print::px(595), 1240);
    EXPECT_EQ(print::px(842), 1754);
    EXPECT_EQ(print::px(11), 23);
    EXPECT_EQ(print::px(50), 104);
    EXPECT_EQ(print::px(std::nanf("")), 0);
    const std::tuple<float, float, uint32_t, uint32_t> sizes[] = {
        {595, 842, 1240, 1754}, {420, 595, 875, 1240}, {612, 792, 1275, 1650}, {612, 1008, 1275, 2100}};
    for (auto [w, h, pw, ph] : sizes) {
        auto pages = print::text_pages("", {w, h, 50, 11});
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, pw);
        EXPECT_EQ(pages[0].height, ph);
        EXPECT_TRUE(white(pages[0]));
    }
}

TEST(PrintLayout, LineBreaking) {
    EXPECT_EQ(lines_of(""), "[]");
    EXPECT_EQ(lines_of("a\n"), "[a][]");
    EXPECT_EQ(lines_of("a\r\nb"), "[a][b]");
    EXPECT_EQ(lines_of("a\rb"), "[a\rb]");
    EXPECT_EQ(lines_of("\tx  "), "[    x]");
    // Narrow lines (A4 at margin 200 leaves px(195) = 406 pixels).
    print::PageSetup narrow{595, 842, 200, 11};
    std::string words;
    for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
    auto lines = print::text_lines(words, narrow);
    ASSERT_GT(lines.size(), 2u);
    std::string rejoined;
    for (const std::string& l : lines) {
        EXPECT_LE(font::measure_text(l, 23).first, 406) << l;
        EXPECT_NE(l.back(), ' ');
        EXPECT_EQ(l.substr(0, 4), "word") << l;  // never a split word
        rejoined += l + " ";
    }
    EXPECT_EQ(rejoined, words);
    // CJK wraps between any two characters and keeps every one.
    std::string cjk;
    for (int i = 0; i < 60; ++i) cjk += "汉";
    auto cjk_lines = print::text_lines(cjk, narrow);
    ASSERT_GT(cjk_lines.size(), 1u);
    std::string all;
    for (const std::string& l : cjk_lines) all += l;
    EXPECT_EQ(all, cjk);
    EXPECT_GT(font::measure_text(cjk_lines[0] + "汉", 23).first, 406);
    // A word wider than a line: broken by characters at the start, moved
    // whole (and left to run past the margin) after other words.
    std::string long_word(80, 'm');
    auto broken = print::text_lines(long_word, narrow);
    ASSERT_GT(broken.size(), 1u);
    EXPECT_LE(font::measure_text(broken[0], 23).first, 406);
    EXPECT_GT(font::measure_text(broken[0] + "m", 23).first, 406);
    auto moved = print::text_lines("ab " + long_word, narrow);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0], "ab");
    EXPECT_EQ(moved[1], long_word);
}

TEST(PrintLayout, Pages) {
    auto lines = [](int n) {
        std::string t;
        for (int i = 0; i < n; ++i) t += (i ? "\nline " : "line ") + std::to_string(i);
        return t;
    };
    EXPECT_EQ(print::text_pages(lines(46), {}).size(), 1u);
    auto two = print::text_pages(lines(47), {});
    ASSERT_EQ(two.size(), 2u);
    // The 47th line is at the top of page 2; ink starts at the margin.
    bool ink_top = false;
    for (uint32_t y = 104; y < 137 && !ink_top; ++y)
        for (uint32_t x = 104; x < 300; ++x)
            if (two[1].at(x, y) != 0xFFFFFFFFu) ink_top = true;
    EXPECT_TRUE(ink_top);
    for (uint32_t y = 0; y < 104; ++y)
        for (uint32_t x = 0; x < two[1].width; ++x) ASSERT_EQ(two[1].at(x, y), 0xFFFFFFFFu);
    for (uint32_t v : two[0].pixels) ASSERT_EQ(v >> 24, 0xFFu);
    // A line taller than the room between the margins: the first page stays
    // blank and each line gets a page of its own.
    auto tall = print::text_pages("a\nb", {595, 420, 200, 72});
    ASSERT_EQ(tall.size(), 3u);
    EXPECT_TRUE(white(tall[0]));
    EXPECT_FALSE(white(tall[1]));
    EXPECT_FALSE(white(tall[2]));
}

// Each page is a raster of its own (8.7 MB for A4), so a text of line
// feeds must not be drawn whole: the layout counts its pages without drawing
// one, a page is drawn when asked, and the PDF writer hands each page's image
// on before it draws the next.
TEST(PrintLayout, PagesAreDrawnOneAtATime) {
    namespace work = tavun::support::work;
    const print::PageSetup tiny{20, 20, 0, 4};  // 42 x 42 pixels, three lines
    const std::string feeds(8191, '\n');        // 8192 lines
    std::unique_ptr<print::Pages> laid;
    EXPECT_EQ(work::of(work::PRINT_PAGES, [&] { laid = print::text_layout(feeds, tiny); }), 0u);
    EXPECT_EQ(laid->size(), 2731u);
    EXPECT_EQ(laid->raster(), (std::pair<uint32_t, uint32_t>{42, 42}));
    // A page drawn alone is that page of the whole drawing.
    const std::string text = "one\ntwo\nthree\nfour\nfive\nsix\nseven";
    const std::vector<print::Page> all = print::text_pages(text, tiny);
    const auto some = print::text_layout(text, tiny);
    ASSERT_EQ(some->size(), all.size());
    ASSERT_EQ(all.size(), 3u);
    for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(some->draw(k).pixels, all[k].pixels) << k;

    struct Watched final : print::Pages {
        size_t size() const override { return 4; }
        std::pair<uint32_t, uint32_t> raster() const override { return {8, 8}; }
        print::Page draw(size_t) const override {
            drawn_at.push_back(*written);
            return solid(8, 8, 0xFF336699u);
        }
        const size_t* written = nullptr;
        mutable std::vector<size_t> drawn_at;
    } watched;
    size_t written = 0;
    watched.written = &written;
    std::string streamed;
    ASSERT_TRUE(print::write_pdf_to(
        [&](std::string_view bytes) {
            written += bytes.size();
            streamed += bytes;
            return true;
        },
        watched, 595, 842, "T"));
    ASSERT_EQ(watched.drawn_at.size(), 4u);
    for (size_t k = 1; k < 4; ++k) EXPECT_GT(watched.drawn_at[k], watched.drawn_at[k - 1] + 100) << k;
    // The same file as the one made of drawn pages.
    EXPECT_EQ(streamed, print::pdf_bytes(std::vector<print::Page>(4, solid(8, 8, 0xFF336699u)), 595, 842, "T"));
}

TEST(PrintLayout, ImagePlacement) {
    auto p = print::image_page(solid(100, 100, 0xFFFF0000u), {});
    ASSERT_EQ(p.width, 1240u);
    EXPECT_EQ(p.at(463, 104), 0xFFFF0000u);
    EXPECT_EQ(p.at(462, 104), 0xFFFFFFFFu);
    EXPECT_EQ(p.at(463, 103), 0xFFFFFFFFu);
    EXPECT_EQ(p.at(463 + 311, 104 + 311), 0xFFFF0000u);
    EXPECT_EQ(p.at(463 + 312, 104), 0xFFFFFFFFu);
    EXPECT_EQ(p.at(463, 104 + 312), 0xFFFFFFFFu);
    auto wide = print::image_page(solid(4000, 1000, 0xFF0000FFu), {});
    EXPECT_EQ(wide.at(104, 104), 0xFF0000FFu);
    EXPECT_EQ(wide.at(104 + 1030, 104 + 256), 0xFF0000FFu);
    EXPECT_EQ(wide.at(104 + 1031, 104), 0xFFFFFFFFu);
    EXPECT_EQ(wide.at(104, 104 + 257), 0xFFFFFFFFu);
    // Half-transparent black over the white page; alpha 0 leaves it white.
    auto half = print::image_page(solid(10, 10, 0x80000000u), {});
    EXPECT_EQ(half.at(104 + 515, 110), 0xFF7F7F7Fu);
    EXPECT_TRUE(white(print::image_page(solid(10, 10, 0x00000000u), {})));
    // No printable room: a 1 x 1 image; no pixels at all: a blank page.
    auto tight = print::image_page(solid(10, 10, 0xFF00FF00u), {100, 100, 200, 11});
    EXPECT_EQ(tight.width, 208u);
    size_t green = 0;
    for (uint32_t v : tight.pixels) green += v == 0xFF00FF00u;
    EXPECT_LE(green, 1u);
    EXPECT_TRUE(white(print::image_page(print::Page{}, {})));
}

TEST(PrintLayout, PdfStructure) {
    std::string pdf = print::pdf_bytes({solid(4, 4, 0xFFFFFFFFu)}, 595, 842, "A");
    EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15));
    EXPECT_EQ(pdf.substr(15, 8), "1 0 obj\n");
    EXPECT_NE(pdf.find("/Kids [4 0 R]"), std::string::npos);
    EXPECT_NE(pdf.find("/Title <FEFF0041>"), std::string::npos);
    EXPECT_NE(pdf.find("xref\n0 7\n0000000000 65535 f \n0000000015 00000 n \n"), std::string::npos);
    EXPECT_NE(pdf.find("/MediaBox [0 0 595 842]"), std::string::npos);
    EXPECT_NE(pdf.find("<< /Length 30 >>\nstream\nq 595 0 0 842 0 0 cm /Im0 Do Q\nendstream"), std::string::npos);
    size_t sx = pdf.rfind("startxref\n");
    EXPECT_EQ(pdf.substr(std::stoul(pdf.substr(sx + 10)), 5), "xref\n");
    std::string fractional = print::pdf_bytes({}, 595.2f, 841.92f, "😀é");
    EXPECT_NE(fractional.find("/Count 0 /Kids []"), std::string::npos);
    EXPECT_NE(fractional.find("<FEFFD83DDE0000E9>"), std::string::npos);
    std::string one = print::pdf_bytes({solid(2, 2, 0xFFFFFFFFu)}, 595.2f, 841.92f, "");
    EXPECT_NE(one.find("/MediaBox [0 0 595.2 841.92]"), std::string::npos);
}

TEST(PrintLayout, PdfCheckedAndRenderedByOracles) {
    NET_REQUIRE("qpdf");
    NET_REQUIRE("pdfinfo");
    NET_REQUIRE("pdftoppm");
    std::string text;
    for (int i = 0; i < 50; ++i) text += "Line " + std::to_string(i) + " of the printed text 汉字\n";
    const std::string path = temp("text.pdf");
    auto pages = print::text_pages(text, {});
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(print::write_pdf(path, pages, 595, 842, "Report 汉"), std::nullopt);
    EXPECT_EQ(shell("qpdf --check " + path + " >/dev/null; echo $?"), "0\n");
    std::string info = shell("pdfinfo " + path);
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           Report 汉"), std::string::npos) << info;
    EXPECT_NE(info.find("Producer:        Tavun"), std::string::npos) << info;
    // Rendered at the raster's size (150 dpi) the page has ink where the
    // text was drawn and white in the margins.
    ASSERT_EQ(shell("pdftoppm -scale-to-x 1240 -scale-to-y 1754 -f 1 -l 1 -gray " + path + " " + temp("render")), "");
    std::string pgm = slurp(temp("render-1.pgm"));
    ASSERT_EQ(pgm.substr(0, 15), "P5\n1240 1754\n25");
    const size_t base = pgm.find("255\n") + 4;
    auto grey = [&](size_t x, size_t y) { return static_cast<uint8_t>(pgm[base + y * 1240 + x]); };
    int dark = 0;
    for (size_t y = 104; y < 137; ++y)
        for (size_t x = 104; x < 400; ++x) dark += grey(x, y) < 128;
    EXPECT_GT(dark, 100);
    for (size_t y = 0; y < 90; ++y)
        for (size_t x = 0; x < 1240; x += 7) ASSERT_GT(grey(x, y), 240) << x << "," << y;
    std::string refused = print::write_pdf("/nonexistent-dir/x.pdf", pages, 595, 842, "").value_or("");
    EXPECT_EQ(refused, "cannot write /nonexistent-dir/x.pdf: No such file or directory");
}

TEST_F(DevicePrint, VirtualPrintersAndLog) {
    EXPECT_EQ(answer("list"), "[{\"name\":\"Virtual Printer\",\"default\":true}]");
    EXPECT_EQ(answer("defaultprinter"), "\"Virtual Printer\"");
    EXPECT_EQ(answer("isavailable"), "true");
    device::simulate("printers", DVal(DList{DVal("HP"), DVal(int64_t{7})}));
    EXPECT_EQ(answer("printers"), "[{\"name\":\"HP\",\"default\":true},{\"name\":\"7\",\"default\":false}]");
    device::simulate("printers", DVal(DList{DVal(), DVal("x")}));
    EXPECT_EQ(answer("default"), "null");
    EXPECT_EQ(answer("printtext", {s("hello")}), "1");
    EXPECT_EQ(answer("text", {s(""), map({{"PRINTER", DVal("Office")}, {"Title", DVal("Memo")}})}), "1");
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"print: 1 page(s) \"Tavun\" to default printer",
                                                            "print: 1 page(s) \"Memo\" to Office"}));
    EXPECT_EQ(answer("nosuch"), "declined");
}

TEST_F(DevicePrint, PdfOptionsAndFailures) {
    NET_REQUIRE("pdfinfo");
    const std::string path = temp("opts.pdf");
    // Upper-case keys and values; letter in landscape; written in virtual
    // mode too, without a log line.
    EXPECT_EQ(answer("text", {s("x"), map({{"PAPER", DVal("LETTER")}, {"orientation", DVal("Landscape")},
                                           {"pdf", DVal(path)}})}),
              "1");
    EXPECT_TRUE(device::get_log().empty());
    EXPECT_NE(shell("pdfinfo " + path).find("Page size:       792 x 612 pts"), std::string::npos);
    EXPECT_EQ(answer("text", {s("x"), map({{"paper", DVal("a5")}, {"pdf", DVal(path)}})}), "1");
    EXPECT_NE(shell("pdfinfo " + path).find("Page size:       420 x 595 pts"), std::string::npos);
    // A margin of 500 prints with 200 and a font size of 2 with 4: the
    // same pages as the clamped values give.
    const std::string clamped = temp("clamped.pdf"), direct = temp("direct.pdf");
    EXPECT_EQ(answer("text", {s("a b c"), map({{"margin", DVal(500.0)}, {"fontsize", DVal(2.0)}, {"pdf", DVal(clamped)}})}), "1");
    EXPECT_EQ(answer("text", {s("a b c"), map({{"margin", DVal(200.0)}, {"fontsize", DVal(4.0)}, {"pdf", DVal(direct)}})}), "1");
    EXPECT_EQ(slurp(clamped), slurp(direct));

    // A failure with a callback answers 0 and posts (false, message);
    // without one it is raised.
    Pval bad = map({{"pdf", DVal("/nonexistent-dir/p.pdf")}});
    EXPECT_EQ(answer("text", {s("x"), bad, s("dev_json2")}), "0");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"false \"cannot write /nonexistent-dir/p.pdf: No such file or directory\""}));
    EXPECT_EQ(answer("text", {s("x"), bad}), "failure: cannot write /nonexistent-dir/p.pdf: No such file or directory");
    EXPECT_EQ(answer("image", {s("/nonexistent-dir/a.png")}),
              "failure: Printer: cannot read /nonexistent-dir/a.png: No such file or directory");
    EXPECT_EQ(answer("printwidget", {i(5)}), "failure: Printer::printWidget(): not a widget in a window");
    t_json.clear();
    EXPECT_EQ(answer("text", {s("x"), value::null(), s("dev_json2")}), "1");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"true null"}));
}

// A text of thousands of pages is printed whole (here landscape A5 with the
// widest margin and the largest font: one line a page after a blank first
// one): the device log counts them without drawing one, and a PDF holds
// every page, each drawn once.
TEST_F(DevicePrint, EveryPageOfALongTextIsLaidOut) {
    namespace work = tavun::support::work;
    Pval one_a_page = map({{"paper", DVal("a5")}, {"orientation", DVal("landscape")}, {"margin", DVal(200.0)},
                           {"fontsize", DVal(72.0)}});
    const std::string text(1999, '\n');  // 2000 lines
    uint64_t drawn = work::of(work::PRINT_PAGES, [&] { EXPECT_EQ(answer("text", {value::from_str(text), one_a_page}), "2001"); });
    EXPECT_EQ(drawn, 0u);
    EXPECT_EQ(device::get_log(), (std::vector<std::string>{"print: 2001 page(s) \"Tavun\" to default printer"}));
    const std::string pdf = temp("long.pdf");
    Pval to_pdf = map({{"paper", DVal("a5")}, {"orientation", DVal("landscape")}, {"margin", DVal(200.0)},
                       {"fontsize", DVal(72.0)}, {"pdf", DVal(pdf)}});
    const std::string short_text(249, '\n');  // 250 lines
    drawn = work::of(work::PRINT_PAGES, [&] { EXPECT_EQ(answer("text", {value::from_str(short_text), to_pdf}), "251"); });
    EXPECT_EQ(drawn, 251u);
    EXPECT_NE(slurp(pdf).find("/Type /Pages /Count 251 "), std::string::npos);
}

TEST_F(DevicePrint, ImagesFromGdAndFromFiles) {
    device::Image img{2, 2, {0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u}};
    Pval gd = device::image_pval(img);
    EXPECT_EQ(answer("printimage", {gd}), "1");
    const std::string pdf = temp("image.pdf");
    EXPECT_EQ(answer("image", {gd, map({{"pdf", DVal(pdf)}})}), "1");
    EXPECT_EQ(slurp(pdf).substr(0, 8), "%PDF-1.4");
    std::ofstream(temp("bad.png"), std::ios::binary) << "not an image";
    device::Answer a = call("image", {s(temp("bad.png").c_str())});
    EXPECT_EQ(a.kind, device::Answer::FAILURE);
}

TEST_F(DevicePrint, SandboxGuardsEveryPath) {
    const std::string root = temp("sandbox");
    ::mkdir(root.c_str(), 0755);
    support::env_set("TAVUN_SANDBOX_DIR", root);
    sandbox::reload_root_for_tests();
    device::Answer out = call("text", {s("x"), map({{"pdf", DVal(temp("outside.pdf"))}})});
    device::Answer read = call("image", {s("/etc/hostname")});
    device::set_virtual(false);
    device::Answer list = call("list");
    device::Answer job = call("text", {s("x")});
    device::set_virtual(true);
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_EQ(out.kind, device::Answer::FAILURE);
    EXPECT_EQ(access(temp("outside.pdf").c_str(), F_OK), -1);
    EXPECT_EQ(read.kind, device::Answer::FAILURE);
    EXPECT_EQ(answer_text(list), "[]");
    EXPECT_EQ(job.kind, device::Answer::FAILURE);
}

// Stand-in lp and lpstat on PATH: lpstat answers two printers, lp records
// its arguments one a line and the mode and head of the file it was given.
TEST_F(DevicePrint, CupsCommands) {
    const std::string bin = temp("bin"), record = temp("lp-record");
    ::mkdir(bin.c_str(), 0755);
    auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body;
        ::chmod((bin + "/" + name).c_str(), 0755);
    };
    script("lpstat", "case \"$1\" in -e) printf 'Office\\nHome\\n';; -d) echo 'system default destination: Home';; esac\n");
    script("lp", "printf '%s\\n' \"$@\" > " + record +
                     "\nfor a in \"$@\"; do f=\"$a\"; done\nstat -c %a \"$f\" >> " + record +
                     "\nhead -c 8 \"$f\" >> " + record + "\necho >> " + record +
                     "\n[ \"$2\" = Broken ] && { echo 'lp: The printer or class does not exist.' >&2; echo out; exit 1; }\n"
                     "echo 'request id is Office-1 (1 file(s))'\n");
    const std::string saved = support::env_get("PATH").value_or("");
    support::env_set("PATH", bin + ":" + saved);
    device::set_virtual(false);
    std::string list = answer("list"), def = answer("default"), avail = answer("isavailable");
    std::string printed = answer("text", {s("hello"), map({{"printer", DVal("Office")}, {"copies", DVal(2.9)},
                                                          {"title", DVal("$(touch pwned) 'x'")}})});
    std::string args = slurp(record);
    std::string many = answer("text", {s("a"), map({{"copies", DVal(int64_t{5000})}})});
    std::string many_args = slurp(record);
    std::string none = answer("text", {s("a"), map({{"copies", DVal(int64_t{0})}})});
    std::string none_args = slurp(record);
    std::string broken = answer("text", {s("a"), map({{"printer", DVal("Broken")}})});
    const std::string file = temp("file.pdf");
    std::string to_file = answer("text", {s("a"), map({{"file", DVal(file)}})});
    device::set_virtual(true);
    support::env_set("PATH", saved);

    EXPECT_EQ(list, "[{\"name\":\"Office\",\"default\":false},{\"name\":\"Home\",\"default\":true}]");
    EXPECT_EQ(def, "\"Home\"");
    EXPECT_EQ(avail, "true");
    EXPECT_EQ(printed, "1");
    std::istringstream lines(args);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 10u) << args;
    EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 7)),
              (std::vector<std::string>{"-d", "Office", "-n", "2", "-t", "$(touch pwned) 'x'", "--"}));
    EXPECT_EQ(got[7].rfind("/tavun-print-"), got[7].size() - 19);
    EXPECT_EQ(got[8], "600");
    EXPECT_EQ(got[9], "%PDF-1.4");
    EXPECT_EQ(access(got[7].c_str(), F_OK), -1);  // removed once lp returned
    EXPECT_EQ(access("pwned", F_OK), -1);
    EXPECT_NE(many_args.find("-n\n999\n"), std::string::npos);
    EXPECT_NE(none_args.find("-n\n1\n"), std::string::npos);
    // lp's own standard error after "lp: ", whatever it prints on its
    // standard output.
    EXPECT_EQ(broken, "failure: lp: lp: The printer or class does not exist.");
    EXPECT_EQ(to_file, "1");
    // The file form takes its media box from the rasters: A4 is 595.2 x 841.92.
    EXPECT_NE(slurp(file).find("/MediaBox [0 0 595.2 841.92]"), std::string::npos);
}

// A widget prints as its window shows it: poppler renders the page at the
// raster's size and finds the 40 x 20 point box enlarged 3.125 times to
// 125 x 62 pixels, centred across the printable width (x 557) at the top
// margin (y 104), red inside and white around it.
TEST_F(DevicePrint, WidgetPrintsItsWindowsPixels) {
    NET_REQUIRE("pdftoppm");
    const std::string path = temp("widget.pdf");
    on_ui_thread([&] {
        const RedBox r = red_box_window();
        const Pval box = ui::handle_value(r.box);
        EXPECT_EQ(answer("printwidget", {box, map({{"pdf", DVal(path)}})}), "1");
        const ui::Rect rect = ui::with_context([&](ui::UiContext& c) { return c.find(r.box)->rect; });
        EXPECT_EQ(rect.width, 40);
        EXPECT_EQ(rect.height, 20);
        // Virtual mode without "pdf": a log line, no file.
        EXPECT_EQ(answer("widget", {box, map({{"title", DVal("Box")}})}), "1");
        EXPECT_EQ(device::get_log(), (std::vector<std::string>{"print: 1 page(s) \"Box\" to default printer"}));
    });
    ASSERT_EQ(shell("pdftoppm -scale-to-x 1240 -scale-to-y 1754 -f 1 -l 1 " + path + " " + temp("widget")), "");
    const std::string ppm = slurp(temp("widget-1.ppm"));
    const std::string header = "P6\n1240 1754\n255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    ASSERT_EQ(ppm.size(), header.size() + 1240 * 1754 * 3);
    auto rgb = [&](int64_t x, int64_t y, int c) {
        return static_cast<uint8_t>(ppm[header.size() + static_cast<size_t>((y * 1240 + x) * 3 + c)]);
    };
    auto red = [&](int64_t x, int64_t y) { return rgb(x, y, 0) > 200 && rgb(x, y, 1) < 70 && rgb(x, y, 2) < 70; };
    auto blank = [&](int64_t x, int64_t y) { return rgb(x, y, 0) > 230 && rgb(x, y, 1) > 230 && rgb(x, y, 2) > 230; };
    const int64_t x0 = 557, y0 = 104, w = 125, h = 62;
    int64_t reds = 0;
    for (int64_t y = 0; y < 1754; ++y)
        for (int64_t x = 0; x < 1240; ++x) {
            const bool inner = x >= x0 + 3 && x < x0 + w - 3 && y >= y0 + 3 && y < y0 + h - 3;
            const bool outer = x < x0 - 3 || x >= x0 + w + 3 || y < y0 - 3 || y >= y0 + h + 3;
            if (inner) {
                EXPECT_TRUE(red(x, y)) << x << "," << y;
            }
            if (outer) {
                ASSERT_TRUE(blank(x, y)) << x << "," << y;
            }
            reds += red(x, y);
        }
    EXPECT_NEAR(static_cast<double>(reds), double(w * h), double(2 * (w + h) * 3));
}

// A widget outside any window (and a number naming no widget) has no
// image: the call fails, or with a callback answers 0 and posts the
// failure. An exception a render callback throws takes the call's place:
// nothing is written and the callback is not posted.
TEST_F(DevicePrint, WidgetWithoutWindowOrWithAThrowingRender) {
    const std::string fail = "failure: Printer::printWidget(): not a widget in a window";
    const std::string path = temp("thrown.pdf");
    std::remove(path.c_str());
    on_ui_thread([&] {
        const RedBox r = red_box_window();
        const Pval loose = ui::insert_widget_value(ui::kinds::Text{"loose", 14, false});
        for (Pval v : {loose, i(987654321), s("text"), value::null()}) EXPECT_EQ(answer("printwidget", {v}), fail);
        EXPECT_EQ(answer("widget", {loose, value::null(), s("dev_json2")}), "0");
        device::drain();
        EXPECT_EQ(t_json, (std::vector<std::string>{"false \"Printer::printWidget(): not a widget in a window\""}));
        t_json.clear();

        // A scroll view at its end below the box, whose reach-end callback
        // throws during the render that makes the box's image.
        tavun_register_function("print_reach_end_thrower", 23, reinterpret_cast<const void*>(&reach_end_thrower), 0);
        const ui::WidgetId scroll = ui::insert_widget(ui::kinds::ScrollView{});
        const ui::WidgetId inner = ui::insert_widget(ui::kinds::Container{});
        ui::widgets::add_child(scroll, inner);
        ui::widgets::add_child(r.column, scroll);
        ui::with_context([&](ui::UiContext& c) {
            c.find(scroll)->style.height = 40;
            c.find(inner)->style.height = 10;
            c.find(scroll)->slot(ui::Slot::ReachEnd) = value::from_str("print_reach_end_thrower");
        });
        const std::string thrown = script_throw([&] {
            call("printwidget", {ui::handle_value(r.box), map({{"pdf", DVal(path)}}), s("dev_json2")});
        });
        EXPECT_EQ(thrown, "boom at the end");
        device::drain();
        EXPECT_EQ(t_json, (std::vector<std::string>{"reach end, captured"}));
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
        // The callback ran once for this content height: the next print
        // goes through.
        EXPECT_EQ(answer("printwidget", {ui::handle_value(r.box)}), "1");
    });
}
