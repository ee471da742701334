#include "device/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "device/files_ui.h"
#include "device/virtual.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "value/pval.h"
#include "support/write_all.h"

namespace tavun::device::files {

namespace {

enum class Mode { OPEN, OPEN_MULTIPLE, SAVE, FOLDER };

std::mutex g_lock;
std::deque<DVal> g_answers;
std::string g_default_name;
std::atomic<const PlatformDialogs*> g_platform{nullptr};

std::optional<DVal> next_queued() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_answers.empty()) return std::nullopt;
    DVal v = std::move(g_answers.front());
    g_answers.pop_front();
    return v;
}


const char* mode_name(Mode m) {
    switch (m) {
    case Mode::OPEN: return "Open";
    case Mode::OPEN_MULTIPLE: return "OpenMultiple";
    case Mode::SAVE: return "Save";
    case Mode::FOLDER: return "Folder";
    }
    return "";
}

constexpr std::string_view SAVE_FAILED = "file.save.failed";
constexpr std::string_view SAVE_DENIED = "file.save.permission_denied";
constexpr std::string_view SAVE_NO_SPACE = "file.save.no_space";
constexpr std::string_view SELECT_FAILED = "file.select.failed";
constexpr std::string_view SAVE_TEXT = "文件未能保存，请重新选择保存位置。";
constexpr std::string_view NO_SPACE_TEXT = "存储空间不足，请释放空间后重试。";
constexpr std::string_view SELECT_TEXT = "文件选择未完成，请重试。";

// The copy's failure code by the kind of the system error.
std::string_view copy_code(int err) {
    if (err == ENOSPC || err == EDQUOT) return SAVE_NO_SPACE;
    if (err == EACCES || err == EPERM) return SAVE_DENIED;
    return SAVE_FAILED;
}

Answer copy_failure(const std::string& source, const std::string& path, int err, std::string reason = {}) {
    if (reason.empty()) reason = std::strerror(err);
    std::string_view code = copy_code(err);
    return Answer::fail_coded("FileDialog::save: cannot copy " + source + " to " + path + ": " + reason,
                              std::string(code), std::string(code == SAVE_NO_SPACE ? NO_SPACE_TEXT : SAVE_TEXT));
}

// Copies what is left of `in` into `out`; 0 or the errno of the failing
// read or write.
int copy_contents(int in, int out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (const int e = support::write_all(out, buf, static_cast<size_t>(n))) return e;
    }
}

// Writes `in` into the existing file `name` of the folder `dir` (a device
// or a pipe, which cannot be replaced by a rename, or a file whose folder
// takes no temporary file; `extra_flags` O_TRUNC for the file); 0 or the
// errno. A walked folder's entry is not followed should a link stand there
// now.
int write_in_place(int in, int dir, const std::string& name, int extra_flags = 0) {
    if (dir != AT_FDCWD) extra_flags |= O_NOFOLLOW;
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | extra_flags);
    if (out < 0) return errno;
    int err = copy_contents(in, out);
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

// Copies `source` to `path`, replacing what is there; a failure answer, or
// nothing. A regular file is never written in place: the copy goes to a
// temporary file beside it that is fsynced and renamed over it
// (storage::replace_file_at), so a failed copy leaves the old file whole
// and a source chosen as its own save place is not emptied first (the
// same file, by device and inode, is left as it is).
std::optional<Answer> copy_file(const std::string& source, const std::string& path) {
    if (auto refused = sandbox::check_access(source, sandbox::Access::Read)) return copy_failure(source, path, 0, *refused);
    if (auto refused = sandbox::check_access(path, sandbox::Access::Write)) return copy_failure(source, path, 0, *refused);
    // Both ends go through the places the sandbox walks, so a link swapped
    // in after the checks is never followed.
    std::optional<std::string> refused;
    const int in = sandbox::open_path(source, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &refused);
    if (refused) return copy_failure(source, path, 0, *refused);
    if (in < 0) return copy_failure(source, path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat from {};
    if (::fstat(in, &from) != 0) return copy_failure(source, path, errno);
    // The place is walked through a link chosen as the place: its entry is
    // the file the link leads to, in the folder the walk reached.
    sandbox::Place at = sandbox::place(path, sandbox::Access::Write, sandbox::Final::Follow);
    if (at.refused()) return copy_failure(source, path, 0, *at.refused());
    if (at.error()) return copy_failure(source, path, at.error());
    const bool walked = at.dir() != AT_FDCWD;
    struct stat to {};
    const bool exists = ::fstatat(at.dir(), at.name(), &to, walked ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (!exists && errno != ENOENT) return copy_failure(source, path, errno);
    if (exists && to.st_dev == from.st_dev && to.st_ino == from.st_ino) return std::nullopt;
    if (exists && !S_ISREG(to.st_mode)) {
        if (const int err = write_in_place(in, at.dir(), at.name())) return copy_failure(source, path, err);
        return std::nullopt;
    }
    // A link chosen as the place keeps pointing where it did (the sandbox
    // judged the place it leads to): its file is the one replaced.
    std::string target = at.name();
    std::optional<unsigned> mode;
    if (exists) {
        // (A walked place has followed the link already.)
        if (!walked) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real) return copy_failure(source, path, errno);
            target = real;
            std::free(real);
        }
        // As writing into it would: a file we may not write is not replaced.
        if (::faccessat(at.dir(), target.c_str(), W_OK, AT_EACCESS) != 0) return copy_failure(source, path, errno);
        mode = static_cast<unsigned>(to.st_mode & 07777);
    }
    // A new file gets 0666 narrowed by the umask, as creating it would.
    std::optional<storage::ReplaceFailure> failed =
        storage::replace_file_at(at.dir(), target, path, [in](int out) { return copy_contents(in, out); }, mode, 0666);
    // A file we may write whose folder takes no temporary file beside it (a
    // folder we may not write, or a name too long for the temporary suffix)
    // is written in place, as a plain save would: nothing of the source has
    // been read yet.
    if (failed && exists && failed->step == storage::ReplaceFailure::Step::Create &&
        (failed->err == EACCES || failed->err == EPERM || failed->err == ENAMETOOLONG)) {
        if (const int err = write_in_place(in, at.dir(), target, O_TRUNC)) return copy_failure(source, path, err);
        return std::nullopt;
    }
    if (failed) return copy_failure(source, path, failed->err);
    return std::nullopt;
}

// The virtual answer shaped for the mode, with its log line.
DVal virtual_answer(Mode mode) {
    std::optional<DVal> queued = next_queued();
    DVal v = queued ? std::move(*queued) : sim("filedialog").value_or(DVal());
    std::string summary;
    if (std::optional<std::string> s = v.str()) summary = *s;
    else if (const DList* l = v.as<DList>()) summary = std::to_string(l->size()) + " files";
    else summary = "cancelled";
    push_log(std::string("filedialog ") + mode_name(mode) + ": " + summary);
    if (mode == Mode::OPEN_MULTIPLE) {
        if (v.kind() == DVal::NUL || v.kind() == DVal::LIST) return v;
        return DVal(DList{std::move(v)});
    }
    if (const DList* l = v.as<DList>()) return l->empty() ? DVal() : (*l)[0];
    return v;
}

DVal virtual_dialog(Mode mode, const Opts& options) {
    {
        std::optional<std::string> name = options.s("defaultname");
        if (!name) name = options.s("name");
        std::lock_guard<std::mutex> hold(g_lock);
        g_default_name = name.value_or("");
    }
    return virtual_answer(mode);
}

ui::file_dialog::Mode ui_mode(Mode m) {
    switch (m) {
    case Mode::OPEN: return ui::file_dialog::Mode::Open;
    case Mode::OPEN_MULTIPLE: return ui::file_dialog::Mode::OpenMultiple;
    case Mode::SAVE: return ui::file_dialog::Mode::Save;
    case Mode::FOLDER: return ui::file_dialog::Mode::Folder;
    }
    return ui::file_dialog::Mode::Open;
}

}  // namespace

void set_platform(const PlatformDialogs* dialogs) { g_platform.store(dialogs); }

void queue_answer(DVal answer) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_answers.push_back(std::move(answer));
}
void clear_answers() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_answers.clear();
}
size_t queued_answers() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_answers.size();
}
std::string last_default_name() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_default_name;
}

namespace {
// A dialog of the given mode: (callback) or (options, callback).
Answer run_dialog(Mode mode, Args args) {
    std::optional<Callback> callback = cb_arg(args, 0);
    Opts options;
    if (!callback) {
        options = opts_arg(args, 0);
        callback = cb_arg(args, 1);
    }
    DVal answer;
    if (!is_virtual()) {
        // The platform's dialog, else the desktop's chooser or the toolkit's
        // own dialog; the call returns when it has closed.
        const ui::file_dialog::Request request = dialog_request(ui_mode(mode), options);
        Shown shown;
        if (const PlatformDialogs* platform = g_platform.load()) {
            std::variant<DVal, std::string> got = platform->show(request);
            if (DVal* v = std::get_if<DVal>(&got)) shown.answer = std::move(*v);
            else shown.error = std::get<std::string>(got);
        } else {
            shown = show_dialog(request);
        }
        if (!shown.answer) {
            const bool save = mode == Mode::SAVE;
            return Answer::fail_coded(shown.error, std::string(save ? SAVE_FAILED : SELECT_FAILED),
                                      std::string(save ? SAVE_TEXT : SELECT_TEXT));
        }
        answer = std::move(*shown.answer);
    } else {
        answer = virtual_dialog(mode, options);
    }
    if (mode == Mode::SAVE) {
        std::optional<std::string> source = options.s("source");
        std::optional<std::string> path = answer.str();
        if (source && path)
            if (std::optional<Answer> failed = copy_file(*source, *path)) return std::move(*failed);
    }
    post_opt(callback, {answer});
    return Answer::of(answer.to_pval());
}

template <Mode M>
Answer dialog(std::string_view, Args args) {
    return run_dialog(M, args);
}

const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"open", dialog<Mode::OPEN>},
    {"openfile", dialog<Mode::OPEN>},
    {"openfiles", dialog<Mode::OPEN_MULTIPLE>},
    {"openmultiple", dialog<Mode::OPEN_MULTIPLE>},
    {"save", dialog<Mode::SAVE>},
    {"savefile", dialog<Mode::SAVE>},
    {"folder", dialog<Mode::FOLDER>},
    {"directory", dialog<Mode::FOLDER>},
    {"openfolder", dialog<Mode::FOLDER>},
    {"opendirectory", dialog<Mode::FOLDER>},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::files
