// The hub's FileDialog on the platform's open and save panels when the
// bridge's platform is selected: the script's options reach the panel as
// its settings (the list filter through the extension rules), its answer
// and its cancel come back, and once deselected the panels are left alone.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/permissions.h"
#include "device/files.h"
#include "device/hub.h"
#include "ui/window_system/fake/fake.h"

namespace appletest {
namespace {

using tavun::device::DVal;

class HubFiles : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        saved_ = apple::families();
        apple::ensure_app();
        tavun::device::apple::select_platform(true);
    }
    void TearDown() override {
        tavun::device::apple::select_platform(false);
        apple::families() = saved_;
        Backend::TearDown();
    }
    static tavun::device::Answer call(const char* method, Pval options) {
        std::vector<Pval> args{options, S("apple_dump")};
        return tavun::device::files::call_static("FileDialog", method, tavun::device::Args(args.data(), args.size()));
    }
    // The panel's calls since the mark.
    std::vector<std::string> panel_calls() const {
        std::vector<std::string> out;
        for (const std::string& c : recent())
            if (c.rfind("panel ", 0) == 0 || c.rfind("NSOpenPanel", 0) == 0 || c.rfind("NSSavePanel", 0) == 0)
                out.push_back(c);
        return out;
    }
    static std::optional<std::string> text(const tavun::device::Answer& a) {
        return DVal::from_pval(a.value).str();
    }
    apple::Families saved_;
};

TEST_F(HubFiles, DialogsShowThePanelsWithTheScriptsOptions) {
    fake::set_list("panel.urls", {"/Users/x/a.png"});
    mark();
    tavun::device::Answer a =
        call("open", M({{S("title"), S("Pick")}, {S("directory"), S("/start")}, {S("filters"), L({S("*.png"), S("*"), S(".JPG")})}}));
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE) << a.message;
    EXPECT_EQ(text(a), "/Users/x/a.png");
    EXPECT_EQ(panel_calls(), (std::vector<std::string>{
                                 "NSOpenPanel openPanel", "panel setMessage: Pick", "panel setTitle: Pick",
                                 "panel setDirectoryURL: /start", "panel setAllowedFileTypes: png,JPG",
                                 "panel setCanChooseFiles: YES", "panel setCanChooseDirectories: NO",
                                 "panel setAllowsMultipleSelection: NO", "panel runModal"}));
    EXPECT_EQ(delivered(1), (std::vector<std::string>{"/Users/x/a.png"}));

    fake::set_list("panel.urls", {"/p/2.txt", "/p/1.txt"});
    mark();
    a = call("openfiles", M({{S("filters"), M({{S("Text"), S("txt; md")}})}}));
    EXPECT_EQ(dump(a.value), "[/p/2.txt,/p/1.txt]");
    EXPECT_EQ(calls_with("panel setAllowsMultipleSelection:"),
              (std::vector<std::string>{"panel setAllowsMultipleSelection: YES"}));
    EXPECT_EQ(calls_with("panel setAllowedFileTypes:"), (std::vector<std::string>{"panel setAllowedFileTypes: txt,md"}));
    delivered(1);

    fake::set_list("panel.url", {"/Users/x/out.pdf"});
    mark();
    a = call("save", M({{S("defaultName"), S("out.pdf")}}));
    EXPECT_EQ(text(a), "/Users/x/out.pdf");
    EXPECT_EQ(panel_calls(), (std::vector<std::string>{"NSSavePanel savePanel", "panel setNameFieldStringValue: out.pdf",
                                                       "panel runModal"}));
    delivered(1);

    // The user cancels: null, and the callback gets null.
    fake::set("panel.modal", 0);
    a = call("folder", M({}));
    ASSERT_EQ(a.kind, tavun::device::Answer::VALUE);
    EXPECT_EQ(DVal::from_pval(a.value).kind(), DVal::NUL);
    EXPECT_EQ(delivered(1), (std::vector<std::string>{""}));  // null dumps as nothing
}

TEST_F(HubFiles, DeselectedThePanelsAreLeftAlone) {
    tavun::device::apple::select_platform(false);
    auto fake_ws = std::make_unique<tavun::ui::ws::FakeWindowSystem>();
    fake_ws->time_limit_ms = 50;
    tavun::ui::ws::install(std::move(fake_ws));
    mark();
    tavun::device::Answer a = call("open", M({}));
    tavun::ui::ws::install(nullptr);
    // The toolkit's dialog was shown instead, and its loop ended unanswered.
    EXPECT_EQ(a.kind, tavun::device::Answer::FAILURE);
    EXPECT_EQ(a.code, "file.select.failed");
    EXPECT_TRUE(panel_calls().empty());
}

}  // namespace
}  // namespace appletest
