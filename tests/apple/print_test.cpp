// Printing against stand-in `lp` and `lpstat` commands and the fake PDFKit
// print operation.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

#include "apple/backend_support.h"
#include "device/apple/print.h"

namespace appletest {
namespace {

namespace print = tavun::device::apple::print;

class Print : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        // mkdtemp writes the chosen name over the X's, so it needs a writable array rather than a
        // string literal.
        char tmpl[] = "/tmp/tavun-print-tmp-XXXXXX";
        tmp_ = ::mkdtemp(tmpl);
        const char* old = std::getenv("TMPDIR");
        // Copied because setenv may invalidate the pointer getenv returned. An empty optional
        // keeps "was unset" apart from "was set to nothing", so TearDown can restore either.
        old_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        // The absolute path keeps the cleanup working after a test has pointed PATH at a directory
        // that does not exist.
        std::string rm = "/bin/rm -rf '" + tmp_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
        Backend::TearDown();
    }
    size_t files_in_tmp() const {
        // Names with a leading dot are skipped, which leaves out "." and "..". Symbolic links
        // count like files.
        size_t n = 0;
        DIR* d = ::opendir(tmp_.c_str());
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        return n;
    }
    static tavun::device::print::PageList pages(uint32_t w, uint32_t h, size_t n = 1) {
        std::vector<print::Page> out(n);
        for (print::Page& p : out) {
            p.width = w;
            p.height = h;
            // Widening before the multiplication keeps large page sizes from overflowing 32 bits.
            p.pixels.assign(static_cast<size_t>(w) * h, 0xFFFFFFFF);
        }
        return tavun::device::print::PageList(std::move(out));
    }
    Commands commands{"lp", "lpstat"};
    std::string tmp_;
    std::optional<std::string> old_tmp_;
};

TEST_F(Print, PageGeometry) {
    print::Geometry g = print::geometry(pages(1240, 1754));
    // Pixels scale by 72/150, or 0.48: 1240 becomes 595.2 points and 1754 becomes 841.92.
    EXPECT_FLOAT_EQ(g.width, 595.2f);
    EXPECT_FLOAT_EQ(g.height, 841.92f);
    // With no page to measure, the geometry falls back to 595 by 842 points, A4 in whole points.
    g = print::geometry(tavun::device::print::PageList({}));
    EXPECT_EQ(g.width, 595.0f);
    EXPECT_EQ(g.height, 842.0f);
}

TEST_F(Print, LpArgumentsCopiesAndThePrivateFile) {
    struct Case {
        std::optional<std::string> printer;
        uint32_t copies;
        std::vector<std::string> head;
    };
    // Zero copies is sent as one, and without a printer the -d option is left out so that lp picks
    // its own default.
    const Case cases[] = {{std::nullopt, 0, {"-n", "1", "-t", "Job"}},
                          {std::nullopt, 1, {"-n", "1", "-t", "Job"}},
                          {std::string("Office"), 3, {"-d", "Office", "-n", "3", "-t", "Job"}}};
    for (const Case& c : cases) {
        print::Options o;
        o.title = "Job";
        o.printer = c.printer;
        o.copies = c.copies;
        auto r = print::print(pages(20, 30, 2), o);
        ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
        // Counts pages, not sheets: the last case asks for 3 copies of 2 pages and still gets 2.
        EXPECT_EQ(std::get<0>(r), 2);
        std::vector<std::string> args = commands.args("lp");
        ASSERT_EQ(args.size(), c.head.size() + 1);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), c.head);
        const std::string& file = args.back();
        // rfind with position 0 only matches at the start, so this is a prefix test.
        EXPECT_EQ(file.rfind(tmp_ + "/tavun_print_", 0), 0u) << file;
        EXPECT_EQ(file.substr(file.size() - 4), ".pdf");
        EXPECT_EQ(files_in_tmp(), 0u);  // removed after the job
    }
}

TEST_F(Print, ThePrintFileIsPrivateAndNeverAPlantedName) {
    // A stand-in lp that reports the mode of the file it was given.
    std::ofstream(commands.dir() + "/lp") << "#!/bin/sh\nfor f; do :; done\nstat -c %a \"$f\" >&2\n"
                                             "[ -L \"$f\" ] && echo link >&2\nexit 1\n";
    // Names another user could have planted under the old fixed scheme.
    ::symlink("/etc/passwd", (tmp_ + "/tavun_print_" + std::to_string(::getpid()) + ".pdf").c_str());
    ::symlink("/etc/passwd", (tmp_ + "/tavun_print.pdf").c_str());
    print::Options o;
    o.title = "Job";
    auto r = print::print(pages(10, 10), o);
    ASSERT_EQ(r.index(), 1u);
    // The script's loop leaves f at the last argument, the print file, and its exit code of 1
    // turns stderr into the error text. Exact equality also rules out the extra "link" line a
    // symbolic link would print.
    EXPECT_EQ(std::get<1>(r), "lp: 600");
    EXPECT_EQ(files_in_tmp(), 2u);  // only the planted links are left
}

TEST_F(Print, LpFailuresAndTheFileOption) {
    commands.answer("lp", "", "lp: The printer or class does not exist.\n", 1);
    print::Options o;
    o.title = "Job";
    auto r = print::print(pages(10, 10), o);
    ASSERT_EQ(r.index(), 1u);
    // The backend puts "lp: " in front of lp's own message, which already starts that way, and
    // drops the trailing newline.
    EXPECT_EQ(std::get<1>(r), "lp: lp: The printer or class does not exist.");
    EXPECT_EQ(files_in_tmp(), 0u);

    // The out directory is created next so that "out/.." resolves; the file then lands directly in
    // tmp_, where it is read back.
    o.file = tmp_ + "/out/../out.pdf";
    ::mkdir((tmp_ + "/out").c_str(), 0700);
    r = print::print(pages(10, 10, 3), o);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r), 3);
    // The single run is the failed job above.
    EXPECT_EQ(commands.runs("lp"), 1);  // nothing printed
    std::ifstream in(tmp_ + "/out.pdf");
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, "%PDF");
    o.file = "/nonexistent/dir/out.pdf";
    r = print::print(pages(10, 10), o);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).rfind("cannot write /nonexistent/dir/out.pdf", 0), 0u);
}

TEST_F(Print, ThePrintPanel) {
    print::Options o;
    o.title = "Report";
    o.dialog = true;
    mark();
    auto r = print::print(pages(10, 10, 2), o);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r), 2);
    // The panel route also goes through a file that only its owner can read and write.
    EXPECT_EQ(calls_with("PDFDocument"),
              (std::vector<std::string>{"PDFDocument initWithURL: pdf mode 600",
                                        "PDFDocument printOperationForPrintInfo: scalingMode: 1 autoRotate: YES"}));
    EXPECT_EQ(calls_with("NSPrintOperation"),
              (std::vector<std::string>{"NSPrintOperation setShowsPrintPanel: YES", "NSPrintOperation setJobTitle: Report",
                                        "NSPrintOperation runOperation"}));
    EXPECT_EQ(files_in_tmp(), 0u);
    // Cancelling is a success with zero pages, not an error.
    fake::set("print.run", 0);  // cancelled
    r = print::print(pages(10, 10, 2), o);
    EXPECT_EQ(std::get<0>(r), 0);
    fake::set("pdf.no_operation", 1);
    r = print::print(pages(10, 10), o);
    EXPECT_EQ(std::get<1>(r), "cannot create the print operation");
    // pdf.no_operation is still set, yet this error wins, because the document has to be read
    // before an operation can be made from it.
    fake::set("pdf.unreadable", 1);
    r = print::print(pages(10, 10), o);
    EXPECT_EQ(std::get<1>(r), "PDFKit cannot read the print file");
    EXPECT_EQ(files_in_tmp(), 0u);
    EXPECT_EQ(commands.runs("lp"), 0);
}

TEST_F(Print, PrintersFromLpstat) {
    commands.answer("lpstat", "system default destination: Office\n", "", 0);
    std::vector<print::Printer> p = print::printers();
    EXPECT_EQ(commands.args("lpstat"), (std::vector<std::string>{"-e"}));
    // Both runs read the same .out: the -e answer is read line by line.
    ASSERT_EQ(p.size(), 1u);
    // The whole line becomes the name, spaces included.
    EXPECT_EQ(p[0].name, "system default destination: Office");
    // One file per argument: a small wrapper answers -d and -e apart.
    std::ofstream(commands.dir() + "/lpstat")
        << "#!/bin/sh\nif [ \"$1\" = -d ]; then cat \"$(dirname \"$0\")/d.out\"; else printf 'Office\\n\\n  Home \\n'; fi\n";
    std::ofstream(commands.dir() + "/d.out") << "system default destination: Office\n";
    p = print::printers();
    // The wrapper's -e answer has a blank line, which is skipped, and "  Home ", which is trimmed.
    // Office is marked as default because its name matches the -d answer.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].name, "Office");
    EXPECT_TRUE(p[0].is_default);
    EXPECT_EQ(p[1].name, "Home");
    EXPECT_FALSE(p[1].is_default);
    // This line lacks the "system default destination: " prefix, so no printer is marked.
    std::ofstream(commands.dir() + "/d.out") << "no system default destination\n";
    p = print::printers();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_FALSE(p[0].is_default);
    ::setenv("PATH", "/nonexistent", 1);
    // lpstat cannot be found now, which gives an empty list rather than a failure.
    EXPECT_TRUE(print::printers().empty());
}

}  // namespace
}  // namespace appletest
