// File dialogs through the fake open and save panels, and the extension
// normalisation.
#include "apple_support.h"
#include "device/apple/files.h"

namespace appletest {
namespace {

using tavun::device::DList;
using tavun::device::DVal;
using Mode = apple::DialogMode;

// The panel's calls of one dialog, without the application's own.
std::vector<std::string> dialog(const apple::DialogRequest& request, DVal* result) {
    apple::ensure_app();
    fake::take_calls();
    *result = apple::file_dialog(request);
    std::vector<std::string> out;
    for (std::string& c : fake::take_calls())
        if (c.rfind("NSURL", 0) != 0) out.push_back(std::move(c));
    return out;
}

TEST_F(Bridge, ExtensionsLoseTheirPatternPrefixes) {
    DList patterns{DVal("*.png"), DVal(".png"), DVal("png"), DVal("*.*.tar"), DVal("*"), DVal(7), DVal(),
                   DVal("..gz"), DVal("*.")};
    EXPECT_EQ(apple::normalise_extensions(patterns),
              (std::vector<std::string>{"png", "png", "png", "tar", "*", "7", "gz", ""}));
}

TEST_F(Bridge, OpenDialogRestrictsToTheExtensionsButNotToTheStar) {
    fake::set_list("panel.urls", {"/tmp/a.png", "/tmp/b.png"});
    DVal result;
    apple::DialogRequest r;
    r.mode = Mode::Open;
    r.title = "   ";
    r.filters = {{"Images", {"png", "*"}}};
    EXPECT_EQ(dialog(r, &result), (std::vector<std::string>{
                                      "NSOpenPanel openPanel", "panel setMessage:    ", "panel setTitle:    ",
                                      "panel setAllowedFileTypes: png", "panel setCanChooseFiles: YES",
                                      "panel setCanChooseDirectories: NO", "panel setAllowsMultipleSelection: NO",
                                      "NSApplication activateIgnoringOtherApps: YES", "panel runModal"}));
    EXPECT_EQ(*result.str(), "/tmp/a.png");
    // No URL chosen gives null, and so does cancelling.
    fake::set_list("panel.urls", {});
    dialog(r, &result);
    EXPECT_EQ(result.kind(), DVal::NUL);
    fake::set_list("panel.urls", {"/tmp/a.png"});
    fake::set("panel.modal", 0);
    dialog(r, &result);
    EXPECT_EQ(result.kind(), DVal::NUL);
}

TEST_F(Bridge, FolderDialogChoosesDirectoriesWithoutTypes) {
    fake::set_list("panel.urls", {"/Users/x/Projects"});
    DVal result;
    apple::DialogRequest r;
    r.mode = Mode::Folder;
    r.directory = "/no/such/start";
    r.filters = {{"Images", {"png"}}};
    EXPECT_EQ(dialog(r, &result), (std::vector<std::string>{
                                      "NSOpenPanel openPanel", "panel setDirectoryURL: /no/such/start",
                                      "panel setCanChooseFiles: NO", "panel setCanChooseDirectories: YES",
                                      "panel setAllowsMultipleSelection: NO",
                                      "NSApplication activateIgnoringOtherApps: YES", "panel runModal"}));
    EXPECT_EQ(*result.str(), "/Users/x/Projects");
}

TEST_F(Bridge, MultipleSelectionGivesEveryPathInOrder) {
    fake::set_list("panel.urls", {"/p/3.txt", "/p/1.txt", "/p/2.txt"});
    DVal result;
    apple::DialogRequest r;
    r.mode = Mode::OpenMultiple;
    r.filters = {{"Text", {"txt"}}, {"Markdown", {"md", "*"}}};
    std::vector<std::string> calls = dialog(r, &result);
    EXPECT_EQ(calls[1], "panel setAllowedFileTypes: txt,md");
    EXPECT_EQ(calls[4], "panel setAllowsMultipleSelection: YES");
    ASSERT_EQ(result.kind(), DVal::LIST);
    DList paths = result.list();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(*paths[0].str(), "/p/3.txt");
    EXPECT_EQ(*paths[1].str(), "/p/1.txt");
    EXPECT_EQ(*paths[2].str(), "/p/2.txt");
}

TEST_F(Bridge, SaveDialogNamesTheFileAndIsRestrictedToo) {
    fake::set_list("panel.url", {"/Users/x/out.pdf"});
    DVal result;
    apple::DialogRequest r;
    r.mode = Mode::Save;
    r.title = "Export";
    r.file_name = "out.pdf";
    r.filters = {{"PDF", {"pdf"}}};
    EXPECT_EQ(dialog(r, &result), (std::vector<std::string>{
                                      "NSSavePanel savePanel", "panel setMessage: Export", "panel setTitle: Export",
                                      "panel setNameFieldStringValue: out.pdf", "panel setAllowedFileTypes: pdf",
                                      "NSApplication activateIgnoringOtherApps: YES", "panel runModal"}));
    EXPECT_EQ(*result.str(), "/Users/x/out.pdf");
    fake::set_list("panel.url", {});
    dialog(r, &result);
    EXPECT_EQ(*result.str(), "");
}

}  // namespace
}  // namespace appletest
