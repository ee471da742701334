// File dialogs: the virtual answers a test queues (before the simulated
// value), the shaping of an answer per mode with its log line, the save
// with a source copied over the chosen place (cmp as the oracle), the coded
// failures of the copy, a place that is the source itself, a failed copy
// that leaves the old file whole with no temporary file behind, the mode
// and links of a replaced place, and the coded failure of a dialog outside
// virtual-device mode whose loop ends without an answer.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/files.h"
#include "family_support.h"
#include "ui/window_system/fake/fake.h"

using namespace tavun;
using namespace devtest;
using device::DList;
using device::DVal;
namespace files = tavun::device::files;

namespace {

// Each test runs with a thread heap and an empty folder of its own; the process id in the folder's
// name keeps test processes that run side by side apart.
class DeviceFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_json_callbacks(); }
    void SetUp() override {
        // The recorded callback results, the simulated values and the answer queue live outside
        // the fixture, so whatever an earlier test left there has to go before this one starts.
        t_json.clear();
        device::clear_simulated();
        files::clear_answers();
        dir_ = ::testing::TempDir() + "files_" + std::to_string(::getpid());
        std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
    }
    void TearDown() override {
        files::clear_answers();
        // FailedCopiesCarryTheirCodeAndPostNothing makes a folder with mode 0500, and names inside
        // such a folder cannot be removed until its owner may write to it again.
        std::system(("chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    ThreadHeap heap;
    std::string dir_;
};

// Goes to the hub directly, past the script router, so a test can read the kind, code and message
// of the Answer. Args is built from a pointer and a size, so the by-value vector keeps the values
// in place until the call returns.
device::Answer call(const char* method, std::vector<Pval> args = {}) {
    return device::call_static("FileDialog", method, device::Args(args.data(), args.size()));
}
std::string answer(const char* method, std::vector<Pval> args = {}) { return answer_text(call(method, std::move(args))); }
void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
int run(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    // The iterator's order is unspecified, hence the sort; it leaves out just the dot and dot-dot
    // entries, so a hidden temporary file left behind would show in the list.
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    // The bytes run 5, 18, 31 and so on modulo 256. As 13 is odd, each 256 bytes in a row hold
    // every byte value once, zeros and line ends included, so a copy that stops at a zero or
    // translates line ends is noticed.
    for (size_t k = 0; k < n; k++) bytes[k] = static_cast<char>(k * 13 + 5);
    return bytes;
}

}  // namespace

TEST_F(DeviceFiles, QueuedAnswersComeFirstAndAreShapedByMode) {
    device::simulate("filedialog", DVal("/sim/path"));
    files::queue_answer(DVal(DList{DVal("/a"), DVal("/b")}));
    // A null answer is a cancelled dialog, while the empty list queued last is logged as 0 files;
    // both reach the script as null.
    files::queue_answer(DVal());
    files::queue_answer(DVal("/one"));
    files::queue_answer(DVal(DList{}));
    EXPECT_EQ(answer("openmultiple"), "[\"/a\",\"/b\"]");
    EXPECT_EQ(answer("open", {s("dev_json1")}), "null");
    // A single path is wrapped in a list for the modes that pick several; openfiles is logged
    // under the same name as openmultiple.
    EXPECT_EQ(answer("openfiles"), "[\"/one\"]");
    EXPECT_EQ(answer("folder"), "null");
    // The queue spent, the simulated value answers; unknown names decline.
    EXPECT_EQ(answer("save"), "\"/sim/path\"");
    EXPECT_EQ(answer("saveas"), "declined");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"null"}));
    EXPECT_EQ(device::get_log(),
              (std::vector<std::string>{"filedialog OpenMultiple: 2 files", "filedialog Open: cancelled",
                                        "filedialog OpenMultiple: /one", "filedialog Folder: 0 files",
                                        "filedialog Save: /sim/path"}));
}

TEST_F(DeviceFiles, SaveCopiesTheSourceOverTheChosenPlace) {
    // cmp judges the copy without the test's own reading code. A CI value that is set, non-empty
    // and not 0 turns its absence into a failure, so that the check cannot be skipped there
    // unnoticed.
    if (std::system("command -v cmp >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci && *ci && std::string(ci) != "0") FAIL() << "cmp is not installed";
        GTEST_SKIP() << "cmp is not installed";
    }
    std::string bytes(200000, '\0');
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = static_cast<char>(k * 7 + 3);
    write(path("source.zip"), bytes);
    ::chmod(path("source.zip").c_str(), 0500);
    write(path("chosen.zip"), "old and longer than nothing");
    files::queue_answer(DVal(path("chosen.zip")));
    // The option key is SOURCE here and source in the other tests; the copy below succeeds only
    // when keys are matched without regard to case.
    Pval options = map({{"SOURCE", DVal(path("source.zip"))}, {"defaultName", DVal("Notes.zip")}});
    EXPECT_EQ(answer("save", {options, s("dev_json1")}), "\"" + path("chosen.zip") + "\"");
    EXPECT_EQ(files::last_default_name(), "Notes.zip");
    EXPECT_EQ(run("cmp -s '" + path("source.zip") + "' '" + path("chosen.zip") + "'"), 0);
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"\"" + path("chosen.zip") + "\""}));

    // Cancelled: nothing copied, the callback gets null.
    t_json.clear();
    files::queue_answer(DVal());
    EXPECT_EQ(answer("savefile", {map({{"source", DVal(path("source.zip"))}}), s("dev_json1")}), "null");
    device::drain();
    EXPECT_EQ(t_json, (std::vector<std::string>{"null"}));
    EXPECT_NE(access(path("cancelled.zip").c_str(), F_OK), 0);
}

TEST_F(DeviceFiles, FailedCopiesCarryTheirCodeAndPostNothing) {
    write(path("source.zip"), "abc");
    run("mkdir -p '" + path("locked") + "' && chmod 0500 '" + path("locked") + "'");
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string source, chosen, code;
    };
    std::vector<Case> cases = {
        {path("missing.zip"), path("out.zip"), "file.save.failed"},
        {path("source.zip"), path("no-dir/out.zip"), "file.save.failed"},
    };
    // Root is not held back by permission bits, so for root the copy would succeed and the case is
    // left out.
    if (!root) cases.push_back({path("source.zip"), path("locked/out.zip"), "file.save.permission_denied"});
    // Writes to /dev/full fail with ENOSPC; platforms without that device skip the case.
    if (access("/dev/full", W_OK) == 0) cases.push_back({path("source.zip"), "/dev/full", "file.save.no_space"});
    for (const Case& c : cases) {
        // One answer per call: the failed save still takes its answer off the queue, so the next
        // case gets its own place.
        files::queue_answer(DVal(c.chosen));
        device::Answer a = call("save", {map({{"source", DVal(c.source)}}), s("dev_json1")});
        ASSERT_EQ(a.kind, device::Answer::FAILURE) << c.chosen;
        EXPECT_EQ(a.message.rfind("FileDialog::save: cannot copy " + c.source + " to " + c.chosen + ": ", 0), 0u)
            << a.message;
        EXPECT_EQ(a.code, c.code) << c.chosen;
        EXPECT_EQ(a.user_text, c.code == "file.save.no_space" ? "存储空间不足，请释放空间后重试。"
                                                              : "文件未能保存，请重新选择保存位置。");
    }
    device::drain();
    EXPECT_TRUE(t_json.empty());
}

// Opening the place for writing would truncate it, and here that would empty the source before it
// was read.
TEST_F(DeviceFiles, SavingOverTheSourceItselfKeepsItsBytes) {
    const std::string bytes = pattern(150000);
    write(path("doc.bin"), bytes);
    ::chmod(path("doc.bin").c_str(), 0640);
    // A hard link has a different path but the same inode, so comparing paths cannot show that it
    // is the source.
    ASSERT_EQ(::link(path("doc.bin").c_str(), path("hard.bin").c_str()), 0);
    ASSERT_EQ(::symlink("doc.bin", path("soft.bin").c_str()), 0);
    // The same file by every name it has: the path itself, another spelling
    // of it, a hard link and a symbolic link to it.
    for (const std::string& chosen : {path("doc.bin"), dir_ + "/./doc.bin", path("hard.bin"), path("soft.bin")}) {
        t_json.clear();
        files::queue_answer(DVal(chosen));
        // The answer repeats the place as the dialog gave it, not a resolved form: the spelling
        // with /./ comes back with its dot.
        EXPECT_EQ(answer("save", {map({{"source", DVal(path("doc.bin"))}}), s("dev_json1")}), "\"" + chosen + "\"");
        device::drain();
        EXPECT_EQ(t_json, (std::vector<std::string>{"\"" + chosen + "\""})) << chosen;
        EXPECT_EQ(slurp(path("doc.bin")), bytes) << chosen;
    }
    // The other way round: the link as the source, the file as the place.
    files::queue_answer(DVal(path("doc.bin")));
    EXPECT_EQ(answer("save", {map({{"source", DVal(path("soft.bin"))}})}), "\"" + path("doc.bin") + "\"");
    EXPECT_EQ(slurp(path("doc.bin")), bytes);
    EXPECT_EQ(mode_of(path("doc.bin")), 0640u);
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"doc.bin", "hard.bin", "soft.bin"}));
}

// A place whose folder takes no temporary file beside it (here a name too
// long for the temporary suffix) is still saved, written in place.
TEST_F(DeviceFiles, APlaceWithoutRoomForATemporaryFileIsWrittenInPlace) {
    const std::string bytes = pattern(5000);
    write(path("doc.bin"), bytes);
    // The name has 240 + 4 = 244 bytes. Common file systems allow 255, so at most 11 are left for
    // a suffix.
    const std::string chosen = path(std::string(240, 'n') + ".bin");
    write(chosen, "old");
    files::queue_answer(DVal(chosen));
    EXPECT_EQ(answer("save", {map({{"source", DVal(path("doc.bin"))}})}), "\"" + chosen + "\"");
    EXPECT_EQ(slurp(chosen), bytes);
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"doc.bin", std::string(240, 'n') + ".bin"}));
}

TEST_F(DeviceFiles, AFailedCopyLeavesTheOldFileWholeAndNoTemporaryFile) {
    const std::string old = "the old file's bytes";
    const std::string big = pattern(300000);
    write(path("big.bin"), big);
    run("mkdir -p '" + path("folder") + "'");
    struct Case {
        const char* what;
        std::string source;
        std::string code;
        bool limit_size;  // writes past 100000 bytes fail (EFBIG)
    };
    // A folder can be opened for reading, but the read itself fails, so the first case gets past
    // the open before it breaks.
    std::vector<Case> cases = {
        {"a source that cannot be read", path("folder"), "file.save.failed", false},
        {"a write that fails half-way", path("big.bin"), "file.save.failed", true},
    };
    // The folder is writable, so a rename could replace even a 0444 file; the test asks that the
    // file's own mode is respected. The case stands last because afterwards write() could not
    // reopen chosen.bin.
    if (::geteuid() != 0) cases.push_back({"a read-only place", path("big.bin"), "file.save.permission_denied", false});
    for (const Case& c : cases) {
        write(path("chosen.bin"), old);
        ::chmod(path("chosen.bin").c_str(), c.code == "file.save.permission_denied" ? 0444 : 0644);
        files::queue_answer(DVal(path("chosen.bin")));
        std::vector<Pval> args{map({{"source", DVal(c.source)}}), s("dev_json1")};
        device::Answer a;
        if (c.limit_size) {
            // The file size limit makes the temporary file's writes fail as
            // a full disk would, part of the way through the copy.
            struct rlimit saved {};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            struct rlimit low = saved;
            // Only the soft limit is lowered, which the process may raise back without privilege.
            // Of the 300000 bytes about a third fits.
            low.rlim_cur = 100000;
            // By default SIGXFSZ ends the process; ignored, it lets the write return an error
            // instead.
            void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
            a = call("save", args);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previous);
        } else {
            a = call("save", args);
        }
        ASSERT_EQ(a.kind, device::Answer::FAILURE) << c.what;
        EXPECT_EQ(a.message.rfind("FileDialog::save: cannot copy " + c.source + " to " + path("chosen.bin") + ": ", 0),
                  0u)
            << a.message;
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_EQ(slurp(path("chosen.bin")), old) << c.what;
        EXPECT_EQ(listing(dir_), (std::vector<std::string>{"big.bin", "chosen.bin", "folder"})) << c.what;
    }
    device::drain();
    EXPECT_TRUE(t_json.empty());
}

TEST_F(DeviceFiles, AReplacedPlaceKeepsItsModeAndItsLinks) {
    write(path("source.txt"), "fresh");
    write(path("kept.txt"), "old");
    ::chmod(path("kept.txt").c_str(), 0604);
    write(path("target.txt"), "old");
    ::chmod(path("target.txt").c_str(), 0640);
    ASSERT_EQ(::symlink("target.txt", path("link.txt").c_str()), 0);
    // umask can only be read by setting it, so it is set and at once put back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // chosen is what the dialog answers, file is where the bytes must land; they differ for the
    // symbolic link.
    struct Case {
        std::string chosen, file;
        mode_t mode;
    };
    // 0604 and 0640 are not what a new file would usually get, so seeing them again shows the old
    // mode was carried over. new.txt gets the default: with a mask of 022 that is 0644.
    const std::vector<Case> cases = {
        {path("kept.txt"), path("kept.txt"), 0604},
        {path("new.txt"), path("new.txt"), 0666 & ~mask},
        {path("link.txt"), path("target.txt"), 0640},
    };
    for (const Case& c : cases) {
        files::queue_answer(DVal(c.chosen));
        EXPECT_EQ(answer("save", {map({{"source", DVal(path("source.txt"))}})}), "\"" + c.chosen + "\"");
        EXPECT_EQ(slurp(c.file), "fresh") << c.chosen;
        EXPECT_EQ(mode_of(c.file), c.mode) << c.chosen;
    }
    // A rename onto the link's own name would have left a regular file here and target.txt old.
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.txt")));
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"kept.txt", "link.txt", "new.txt", "source.txt", "target.txt"}));
}

TEST(DeviceFilesReal, OutsideVirtualModeQueuedAnswersAreLeftForVirtualDialogs) {
    // The toolkit's dialog is shown instead (tests/device/file_dialog_test.cpp);
    // here its loop ends at once, without an answer, in a fake window system.
    register_json_callbacks();
    ThreadHeap heap(false);
    auto fake = std::make_unique<tavun::ui::ws::FakeWindowSystem>();
    fake->time_limit_ms = 100;
    tavun::ui::ws::FakeWindowSystem* f = fake.get();
    tavun::ui::ws::install(std::move(fake));
    files::queue_answer(DVal("/queued"));
    device::Answer save = call("save", {s("dev_json1")});
    EXPECT_EQ(save.kind, device::Answer::FAILURE);
    EXPECT_EQ(save.code, "file.save.failed");
    EXPECT_EQ(save.user_text, "文件未能保存，请重新选择保存位置。");
    // The limit counts on the fake's running clock, not per dialog. With the clock at 100 ms, the
    // second dialog needs a limit of 200 to get its own 100 ms.
    f->time_limit_ms = f->clock_ns / 1000000 + 100;
    device::Answer open = call("open");
    EXPECT_EQ(open.code, "file.select.failed");
    EXPECT_EQ(open.user_text, "文件选择未完成，请重试。");
    EXPECT_EQ(files::queued_answers(), 1u);
    files::clear_answers();
    tavun::ui::ws::install(nullptr);
}
