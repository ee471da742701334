// The toolkit's own file dialog outside virtual-device mode, driven in the
// deterministic fake window system by the ids of its parts: the listing
// (folders first, by name, hidden names left out, filters by extension in
// any case), choosing by click, double click, Enter and OK, several files,
// Cancel, Escape and the close button, folder navigation, folders the
// sandbox refuses, Save's name field and the question before replacing a
// file (with the source copied over it), a loop that ends without an
// answer, and the drawn dialog against a golden PNG.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/files.h"
#include "device/json.h"
#include "family_support.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "support/link_flip.h"
#include "ui/cocoa/cocoa.h"
#include "ui/file_dialog/file_dialog.h"
#include "ui/window_system/fake/fake.h"

using namespace tavun;
using namespace devtest;
using device::DVal;
namespace fd = tavun::ui::file_dialog;
namespace ws = tavun::ui::ws;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// A script value from JSON text (the options of a call).
Pval php_json(const std::string& text) {
    std::variant<DVal, std::string> v = device::json::decode(text);
    EXPECT_TRUE(std::holds_alternative<DVal>(v)) << text;
    return std::holds_alternative<DVal>(v) ? std::get<DVal>(v).to_pval() : Pval{0, TAVUN_T_NULL};
}

class FileDialogUi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        t_json.clear();
        dir_ = ::testing::TempDir() + "file_dialog_" + std::to_string(::getpid());
        std::filesystem::remove_all(dir_);
        for (const char* d : {"b_dir", "A_dir", ".hidden_dir", "A_dir/inner"})
            std::filesystem::create_directories(dir_ + "/" + d);
        for (const char* f : {"z.PNG", "a.txt", "b.png", ".secret.png", "notes.md", "A_dir/deep.txt"})
            write(dir_ + "/" + f, f);
        auto f = std::make_unique<ws::FakeWindowSystem>();
        fake_ = f.get();
        ws::install(std::move(f));
    }
    void TearDown() override {
        ws::install(nullptr);
        std::filesystem::remove_all(dir_);
    }

    // A step of the user at virtual time `ms` while the dialog is shown.
    void at(uint64_t ms, std::function<void(fd::Dialog&)> step) {
        fake_->at(ms, [step] {
            fd::Dialog* d = fd::current();
            ASSERT_NE(d, nullptr) << "no dialog is shown";
            step(*d);
        });
    }
    void click(uint64_t ms, const std::string& id) {
        fake_->at(ms, [this, id] {
            fd::Dialog* d = fd::current();
            ASSERT_NE(d, nullptr);
            std::optional<fd::Rect> r = d->rect_of(id);
            ASSERT_TRUE(r.has_value()) << id << " is not shown";
            fake_->click(fd::current_window(), r->x + r->width / 2, r->y + r->height / 2);
        });
    }
    void key(uint64_t ms, uint16_t code, const std::string& chars = "") {
        fake_->at(ms, [this, code, chars] {
            fake_->key(fd::current_window(), ws::KeyEvent{code, chars, chars, 0});
        });
    }
    void type(uint64_t ms, const std::string& text) {
        for (char c : text) key(ms, 0xFFFF, std::string(1, c));
    }
    // The index of an entry by name in the dialog shown now.
    static std::string entry(const fd::Dialog& d, const std::string& name) {
        for (size_t k = 0; k < d.entries().size(); k++)
            if (d.entries()[k].name == name) return "entry:" + std::to_string(k);
        return "entry:none";
    }
    void click_entry(uint64_t ms, const std::string& name) {
        fake_->at(ms, [this, name] {
            fd::Dialog* d = fd::current();
            ASSERT_NE(d, nullptr);
            std::optional<fd::Rect> r = d->rect_of(entry(*d, name));
            ASSERT_TRUE(r.has_value()) << name << " is not listed";
            fake_->click(fd::current_window(), r->x + 40, r->y + r->height / 2);
        });
    }

    device::Answer call(const char* method, Pval options, Pval callback = s("dev_json1")) {
        std::vector<Pval> args{options, callback};
        return device::call_static("FileDialog", method, device::Args(args.data(), args.size()));
    }
    Pval opts(const std::string& json_extra = "") {
        return php_json("{\"directory\":\"" + dir_ + "\"" + json_extra + "}");
    }
    std::string p(const std::string& name) const { return dir_ + "/" + name; }

    ThreadHeap heap{false};
    ws::FakeWindowSystem* fake_ = nullptr;
    std::string dir_;
};

std::vector<std::string> names(const fd::Dialog& d) {
    std::vector<std::string> out;
    for (const fd::Entry& e : d.entries()) out.push_back(e.name + (e.folder ? "/" : ""));
    return out;
}

}  // namespace

TEST_F(FileDialogUi, ListsFoldersFirstByNameAndFiltersByExtensionInAnyCase) {
    std::vector<std::vector<std::string>> seen;
    uint32_t shown_width = 0;
    std::string title;
    at(20, [&](fd::Dialog& d) {
        seen.push_back(names(d));
        // The display cycle has drawn the dialog into its window.
        const ws::FakeWindowSystem::Window& w = fake_->windows.at(fd::current_window());
        shown_width = w.shown_width;
        title = w.title;
    });
    click(40, "filter");  // the second filter: markdown
    at(60, [&](fd::Dialog& d) { seen.push_back(names(d)); });
    click(80, "filter");  // back to the first
    click_entry(100, "z.PNG");
    click(120, "ok");
    device::Answer a = call("open", opts(",\"filters\":{\"Images\":\"*.png; .PNG\",\"Notes\":[\"md\"]}"));
    EXPECT_EQ(answer_text(a), "\"" + p("z.PNG") + "\"");
    EXPECT_EQ(shown_width, 560u);
    EXPECT_EQ(title, "Open");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"A_dir/", "b_dir/", "b.png", "z.PNG"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"A_dir/", "b_dir/", "notes.md"}));
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"" + p("z.PNG") + "\""}));
    // The dialog's window is gone and the fake's loop returned.
    EXPECT_EQ(fd::current(), nullptr);
    for (const auto& [h, w] : fake_->windows) EXPECT_TRUE(w.closed) << h;
}

TEST_F(FileDialogUi, ListFilterAndNoFilterShowEveryFileButHiddenOnes) {
    std::vector<std::string> seen;
    at(20, [&](fd::Dialog& d) { seen = names(d); });
    click(40, "cancel");
    EXPECT_EQ(answer_text(call("open", opts())), "null");
    EXPECT_EQ(seen, (std::vector<std::string>{"A_dir/", "b_dir/", "a.txt", "b.png", "notes.md", "z.PNG"}));
    // A list of extensions is one filter named by them.
    std::string filter;
    at(1000, [&](fd::Dialog& d) {
        filter = d.request().filters.at(0).name;
        seen = names(d);
    });
    key(1020, 53);  // Escape
    EXPECT_EQ(answer_text(call("open", opts(",\"filter\":[\"*.TXT\",\"..md\"]"))), "null");
    EXPECT_EQ(filter, "*.TXT, *.md");
    EXPECT_EQ(seen, (std::vector<std::string>{"A_dir/", "b_dir/", "a.txt", "notes.md"}));
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"null", "null"}));
}

TEST_F(FileDialogUi, NavigatesByDoubleClickEnterAndUp) {
    std::vector<std::string> folders;
    auto note = [&](fd::Dialog& d) { folders.push_back(d.folder()); };
    click_entry(20, "A_dir");
    click_entry(100, "A_dir");  // a double click enters
    at(200, note);
    click(220, "up");
    at(240, note);
    click_entry(260, "b_dir");
    key(280, 36);  // Enter on a selected folder enters it
    at(300, note);
    click(320, "up");
    click_entry(340, "A_dir");
    key(360, 36);
    click_entry(380, "deep.txt");
    click_entry(400, "deep.txt");  // a double click on a file chooses it
    EXPECT_EQ(answer_text(call("open", opts())), "\"" + p("A_dir/deep.txt") + "\"");
    EXPECT_EQ(folders, (std::vector<std::string>{p("A_dir"), dir_, p("b_dir")}));
}

TEST_F(FileDialogUi, SeveralFilesAndFolders) {
    click_entry(20, "a.txt");
    click_entry(600, "z.PNG");
    click_entry(1200, "notes.md");
    click_entry(1800, "notes.md");  // taken out again (past the double-click time)
    click(2400, "ok");
    EXPECT_EQ(answer_text(call("openfiles", opts())), "[\"" + p("a.txt") + "\",\"" + p("z.PNG") + "\"]");
    // Folder mode lists folders only; OK without a selection chooses the
    // folder shown, with one the folder selected.
    std::vector<std::string> seen;
    at(3000, [&](fd::Dialog& d) { seen = names(d); });
    click(3020, "ok");
    EXPECT_EQ(answer_text(call("folder", opts())), "\"" + dir_ + "\"");
    EXPECT_EQ(seen, (std::vector<std::string>{"A_dir/", "b_dir/"}));
    click_entry(4000, "b_dir");
    click(4020, "ok");
    EXPECT_EQ(answer_text(call("opendirectory", opts())), "\"" + p("b_dir") + "\"");
}

TEST_F(FileDialogUi, TheCloseButtonCancelsAndAnEndedLoopFailsWithItsCode) {
    fake_->at(20, [this] { fake_->user_close(fd::current_window()); });
    EXPECT_EQ(answer_text(call("save", opts())), "null");
    // Nothing more scheduled: the fake's loop ends at its time limit
    // without an answer.
    fake_->time_limit_ms = fake_->clock_ns / 1000000 + 500;
    device::Answer save = call("save", opts());
    EXPECT_EQ(save.kind, device::Answer::FAILURE);
    EXPECT_EQ(save.code, "file.save.failed");
    EXPECT_EQ(save.user_text, "文件未能保存，请重新选择保存位置。");
    fake_->time_limit_ms = fake_->clock_ns / 1000000 + 500;
    device::Answer open = call("open", opts());
    EXPECT_EQ(open.code, "file.select.failed");
    EXPECT_EQ(open.user_text, "文件选择未完成，请重试。");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"null"}));
}

TEST_F(FileDialogUi, SaveTypesANameAndAsksBeforeReplacing) {
    // The default name is in the field; Backspace and typing change it.
    std::string shown_name;
    at(20, [&](fd::Dialog& d) { shown_name = d.name(); });
    for (int k = 0; k < 3; k++) key(40, 51);  // Backspace thrice: "report" -> "rep"
    type(60, "ly.txt");
    key(80, 36);
    EXPECT_EQ(answer_text(call("save", opts(",\"defaultname\":\"../../report\""))), "\"" + p("reply.txt") + "\"");
    EXPECT_EQ(shown_name, "report");  // a default name is never a path

    // Over an existing file the dialog asks first: "keep" goes back to the
    // dialog, "replace" chooses it, and the source is copied over it.
    write(p("source.bin"), "new bytes");
    bool asked = false, back = false;
    at(1000 + 0, [](fd::Dialog&) {});
    click(1020, "ok");
    at(1040, [&](fd::Dialog& d) { asked = d.asking_replace(); });
    click(1060, "keep");
    at(1080, [&](fd::Dialog& d) { back = !d.asking_replace() && !d.done(); });
    click(1100, "ok");
    click(1120, "replace");
    std::string src = p("source.bin");
    EXPECT_EQ(answer_text(call("save", opts(",\"name\":\"a.txt\",\"source\":\"" + src + "\""))),
              "\"" + p("a.txt") + "\"");
    EXPECT_TRUE(asked);
    EXPECT_TRUE(back);
    EXPECT_EQ(slurp(p("a.txt")), "new bytes");

    // Escape while asking answers "keep"; Escape again cancels, nothing is
    // copied.
    write(p("a.txt"), "old");
    click(2000, "ok");
    key(2020, 53);
    key(2040, 53);
    EXPECT_EQ(answer_text(call("save", opts(",\"name\":\"a.txt\",\"source\":\"" + src + "\""))), "null");
    EXPECT_EQ(slurp(p("a.txt")), "old");
}

TEST_F(FileDialogUi, TextTheInputMethodCommitsJoinsTheName) {
    // A dead key marks (nothing shows in the field), the next key commits
    // the composed character; a slash typed never joins the name.
    fake_->at(20, [this] {
        fake_->ime.push_back({ws::FakeWindowSystem::ImeStep::Mark, "\xC2\xB4"});
        fake_->ime.push_back({ws::FakeWindowSystem::ImeStep::Commit, "\xC3\xA9"});
    });
    key(40, 0xFFFF, "'");
    key(60, 0xFFFF, "e");
    type(80, "t/e");
    key(100, 36);
    EXPECT_EQ(answer_text(call("save", opts(",\"name\":\"caf\""))), "\"" + p("caf\\u00e9te") + "\"");
}

TEST_F(FileDialogUi, FoldersTheSandboxRefusesAreNeitherListedNorEntered) {
    const std::string outside = ::testing::TempDir() + "file_dialog_outside_" + std::to_string(::getpid());
    std::filesystem::create_directories(outside);
    write(outside + "/secret.txt", "x");
    std::filesystem::create_symlink(outside, p("link_out"));
    support::env_set("TAVUN_SANDBOX_DIR", dir_);
    sandbox::reload_root_for_tests();
    std::vector<std::string> seen;
    std::string folder, status;
    at(20, [&](fd::Dialog& d) {
        seen = names(d);
        d.up();  // the workspace's parent is refused: the folder stays
        folder = d.folder();
        status = d.status();
    });
    key(40, 53);
    device::Answer a = call("open", opts());
    // A start folder the sandbox refuses gives the workspace instead.
    std::string start;
    at(1000, [&](fd::Dialog& d) { start = d.folder(); });
    key(1020, 53);
    device::Answer b = call("open", php_json("{\"directory\":\"" + outside + "\"}"));
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    std::filesystem::remove_all(outside);
    EXPECT_EQ(answer_text(a), "null");
    EXPECT_EQ(answer_text(b), "null");
    EXPECT_EQ(seen, (std::vector<std::string>{"A_dir/", "b_dir/", "a.txt", "b.png", "notes.md", "z.PNG"}));
    EXPECT_EQ(folder, dir_);
    EXPECT_NE(status.find("cannot be opened"), std::string::npos) << status;
    EXPECT_EQ(std::filesystem::canonical(start), std::filesystem::canonical(dir_));
}

// A folder entered while "out" flips between a folder inside the workspace
// and a link leading outside lists what the sandbox judged: never the
// names of the folder outside.
TEST(FileDialogListing, AFolderEnteredThroughAFlippedLinkListsNothingOutside) {
    const std::string base = ::testing::TempDir() + "file_dialog_way_out_" + std::to_string(::getpid());
    std::filesystem::remove_all(base);
    ASSERT_TRUE(tavun_test::make_way_out(base));
    std::ofstream(base + "/outside/only-outside.txt") << "x";
    std::ofstream(base + "/w/in/inside.txt") << "x";
    const std::string w = base + "/w";
    support::env_set("TAVUN_SANDBOX_DIR", w);
    sandbox::reload_root_for_tests();
    fd::Request q;
    q.mode = fd::Mode::Open;
    q.directory = w;
    fd::Dialog d(q);
    int leaked = 0;
    {
        tavun_test::LinkFlipper flip(w + "/out", "c/L", "in");
        for (int i = 0; i < 3000 && leaked == 0; i++)
            if (d.enter(w + "/out"))
                for (const fd::Entry& e : d.entries())
                    if (e.name == "only-outside.txt") leaked = i + 1;
    }
    support::env_unset("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    std::filesystem::remove_all(base);
    EXPECT_EQ(leaked, 0) << "the folder outside was listed at round " << leaked;
}

TEST(FileDialogPicture, SaveDialogMatchesItsGolden) {
    // A fixed folder, so that the picture shows the same path every run.
    // Runs of other build folders use it too: they take turns by a lock
    // beside it, which ends with the process that holds it.
    const std::string dir = "/tmp/tavun_file_dialog_golden";
    struct Turn {
        int fd = -1;
        ~Turn() {
            if (fd >= 0) ::close(fd);
        }
    } turn{::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
    ASSERT_GE(turn.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(turn.fd, LOCK_EX), 0) << std::strerror(errno);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/Documents");
    std::filesystem::create_directories(dir + "/Pictures");
    for (const char* f : {"holiday.png", "Chart.PNG", "notes.txt"}) write(dir + "/" + f, f);
    fd::Request q;
    q.mode = fd::Mode::Save;
    q.title = "Export picture";
    q.directory = dir;
    q.default_name = "chart-2026.png";
    q.filters = {{"PNG images (*.png)", {"png"}}, {"All files", {}}};
    fd::Dialog d(q);
    d.activate("entry:3");  // holiday.png: its name goes into the field
    auto f = std::make_unique<ws::FakeWindowSystem>();
    ws::FakeWindowSystem* fake = f.get();
    ws::install(std::move(f));
    const ws::Handle h = fake->create_window(ws::Size{fd::Dialog::WIDTH, fd::Dialog::HEIGHT}, 3);
    for (const auto& [scale, name] : std::vector<std::pair<double, std::string>>{{1.0, "file_dialog_save.png"},
                                                                                 {2.0, "file_dialog_save_2x.png"}}) {
        fd::Picture pic = fd::paint(d, scale);
        fake->show_buffer(h, pic.pixels.data(), pic.width, pic.height, scale);
        const std::string out = ::testing::TempDir() + name;
        ASSERT_FALSE(fake->write_png(h, out).has_value());
        const std::string golden = std::string(TAVUN_TEST_SOURCE_DIR) + "/device/golden/" + name;
        if (slurp(out) != slurp(golden)) {
            std::filesystem::copy_file(out, golden + ".new", std::filesystem::copy_options::overwrite_existing);
            ADD_FAILURE() << "the dialog differs from " << golden << "; the new one is beside it";
        }
    }
    // The question before replacing a file, over the shaded dialog.
    d.activate("ok");
    ASSERT_TRUE(d.asking_replace());
    fd::Picture pic = fd::paint(d, 1.0);
    fake->show_buffer(h, pic.pixels.data(), pic.width, pic.height, 1.0);
    const std::string out = ::testing::TempDir() + "file_dialog_replace.png";
    ASSERT_FALSE(fake->write_png(h, out).has_value());
    const std::string golden = std::string(TAVUN_TEST_SOURCE_DIR) + "/device/golden/file_dialog_replace.png";
    if (slurp(out) != slurp(golden)) {
        std::filesystem::copy_file(out, golden + ".new", std::filesystem::copy_options::overwrite_existing);
        ADD_FAILURE() << "the question differs from " << golden << "; the new one is beside it";
    }
    ws::install(nullptr);
    std::filesystem::remove_all(dir);
}

TEST(FileDialogModel, KeysAndTheWheelMoveThroughALongList) {
    const std::string dir = ::testing::TempDir() + "file_dialog_long_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int k = 0; k < 20; k++) write(dir + "/f" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".txt", "x");
    fd::Dialog d(fd::Request{fd::Mode::Open, "", {}, dir, ""});
    ASSERT_EQ(d.entries().size(), 20u);
    EXPECT_EQ(d.visible_rows(), 9u);
    // Down selects the first entry, then moves; the list follows.
    for (int k = 0; k < 12; k++) d.key("Down");
    EXPECT_EQ(d.selection(), (std::vector<size_t>{11}));
    EXPECT_EQ(d.scroll(), 3u);
    EXPECT_TRUE(d.rect_of("entry:11").has_value());
    EXPECT_FALSE(d.rect_of("entry:2").has_value());
    // The wheel scrolls by rows, never past either end.
    for (int k = 0; k < 10; k++) d.wheel(fd::Dialog::ROW);
    EXPECT_EQ(d.scroll(), 11u);
    for (int k = 0; k < 10; k++) d.wheel(-fd::Dialog::ROW);
    EXPECT_EQ(d.scroll(), 0u);
    // Typing outside Save changes nothing; Backspace goes up; Enter on a
    // file chooses it.
    d.type("a");
    EXPECT_EQ(d.name(), "");
    d.key("Enter");
    ASSERT_TRUE(d.done());
    EXPECT_EQ(d.outcome()->paths, (std::vector<std::string>{dir + "/f11.txt"}));
    fd::Dialog up(fd::Request{fd::Mode::Folder, "", {}, dir, ""});
    up.key("Backspace");
    EXPECT_EQ(up.folder(), std::filesystem::path(dir).parent_path().string());
    std::filesystem::remove_all(dir);
}
