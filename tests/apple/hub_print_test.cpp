// The hub's Print family on the platform's printing when the bridge's
// platform is selected: jobs and the printer list go through the Apple
// backend (stand-in `lp` and `lpstat`, the fake print panel), and back to
// CUPS once deselected.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/permissions.h"
#include "device/hub.h"
#include "device/print.h"
#include "support/asan.h"
#include "support/child.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>

namespace appletest {
namespace {

class HubPrint : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        tavun::device::apple::select_platform(true);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
    static tavun::device::Answer call(const char* method, std::vector<Pval> args) {
        return tavun::device::print::call_static("Print", method, tavun::device::Args(args.data(), args.size()));
    }
    Commands commands{"lp", "lpstat"};
    apple::Families saved_;
};

TEST_F(HubPrint, JobsAndPrintersGoThroughThePlatform) {
    tavun::device::Answer a =
        call("text", {S("Hello"), M({{S("printer"), S("Office")}, {S("copies"), tavun::value::integer(2)},
                                    {S("title"), S("Memo")}, {S("dialog"), tavun::value::boolean(false)}})});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(tavun::value::int_of(a.value), 1);
    std::vector<std::string> args = commands.args("lp");
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{"-d", "Office", "-n", "2", "-t", "Memo"}));
    EXPECT_NE(args.back().find("/tavun_print_"), std::string::npos);  // the platform's private job file
    std::ofstream(commands.dir() + "/lpstat")
        << "#!/bin/sh\nif [ \"$1\" = -d ]; then echo 'system default destination: Office'; else echo Office; fi\n";
    a = call("printers", {});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE);
    EXPECT_EQ(dump(a.value), "[[name:Office,default:1]]");
    tavun::device::apple::select_platform(false);
    a = call("text", {S("Hello")});
    EXPECT_NE(commands.args("lp").back().find("tavun-print-"), std::string::npos);  // CUPS's own job file
}

// Without a "dialog" option a job shows the print panel and `lp` does not
// run; with CUPS, which has no panel, the same job goes straight to `lp`.
TEST_F(HubPrint, TheDialogOptionDefaultsToThePrintPanel) {
    mark();
    tavun::device::Answer a = call("text", {S("Hello"), M({{S("title"), S("Memo")}})});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(tavun::value::int_of(a.value), 1);
    EXPECT_EQ(calls_with("NSPrintOperation"),
              (std::vector<std::string>{"NSPrintOperation setShowsPrintPanel: YES", "NSPrintOperation setJobTitle: Memo",
                                        "NSPrintOperation runOperation"}));
    EXPECT_EQ(commands.runs("lp"), 0);
    a = call("text", {S("Hello"), M({{S("dialog"), tavun::value::boolean(true)}})});
    EXPECT_EQ(commands.runs("lp"), 0);

    tavun::device::apple::select_platform(false);
    a = call("text", {S("Hello"), M({{S("title"), S("Memo")}})});
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(tavun::value::int_of(a.value), 1);
    EXPECT_EQ(commands.runs("lp"), 1);
}

// A long text reaches the platform a page at a time: each page's raster is
// drawn when its part of the PDF is written and let go before the next, so
// 61 pages of landscape A5 (4.3 MB of pixels each, 260 MB together) print
// in a child whose address space may grow by 128 MiB only.
TEST_F(HubPrint, ALongTextReachesThePlatformOnePageAtATime) {
    const std::string pdf = ::testing::TempDir() + "hub_print_long_" + std::to_string(::getpid()) + ".pdf";
    auto end = tavun_test::run_in_child([&] {
#if !defined(TAVUN_ASAN)
        tavun_test::limit_address_space(size_t{128} << 20);
#endif
        tavun::device::Answer a =
            call("text", {S(std::string(59, '\n')),
                          M({{S("paper"), S("a5")}, {S("orientation"), S("landscape")},
                             {S("margin"), tavun::value::floating(200.0)}, {S("fontsize"), tavun::value::floating(72.0)},
                             {S("file"), S(pdf)}})});
        const std::string said = a.kind == tavun::device::Answer::VALUE ? std::to_string(tavun::value::int_of(a.value))
                                                                        : "failure: " + a.message;
        std::fputs((said + "\n").c_str(), stderr);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.err, "61\n");
    std::ifstream in(pdf, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("/Type /Pages /Count 61 "), std::string::npos);
    ::unlink(pdf.c_str());
}

}  // namespace
}  // namespace appletest
