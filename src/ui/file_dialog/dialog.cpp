/*
 * Keeps the state of a file dialog and turns pointer, wheel, key and text input into changes of
 * it, drawing nothing. enter fills the listing and hands it to relist, which filters it into the
 * shown entries. press finds the part under the pointer, then goes to activate or changes the
 * selection; choose and finish_save check the picked paths and set outcome_, after which further
 * input has no effect. Selection, scroll and last click are indexes into the shown entries, so
 * relist drops them whenever it rebuilds those.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox/sandbox.h"
#include "ui/file_dialog/file_dialog.h"

namespace tavun::ui::file_dialog {

namespace {

// Rectangles are in points. paint draws the same places from its own literal numbers, so a change
// here has to be made there too, or clicks miss what is seen.
constexpr Rect UP{16, 42, 56, 26};
constexpr double LIST_X = 16, LIST_Y = 76, LIST_W = 528;
constexpr size_t ROWS = 9;
constexpr Rect NAME{72, 302, 472, 26};
constexpr Rect FILTER{72, 336, 472, 26};
constexpr Rect CANCEL{368, 386, 84, 28};
constexpr Rect OK{460, 386, 84, 28};
constexpr Rect KEEP{252, 216, 96, 28};
constexpr Rect REPLACE{356, 216, 96, 28};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names that differ only in ASCII case still get a fixed order from the last comparison: "A.txt"
// before "a.txt". Bytes are compared unsigned, which puts UTF-8 letters beyond ASCII after the
// ASCII ones.
bool less_by_name(const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    const size_t n = std::min(a.name.size(), b.name.size());
    for (size_t k = 0; k < n; k++) {
        const char x = lower(a.name[k]), y = lower(b.name[k]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

// Something must stand before the dot: for "a.png" and "png" the dot is looked for at 5 - 3 - 1 =
// 1, while ".png" alone is too short to match.
bool ends_with_ext(const std::string& name, const std::string& ext) {
    if (ext.empty() || name.size() <= ext.size() + 1) return false;
    const size_t dot = name.size() - ext.size() - 1;
    if (name[dot] != '.') return false;
    for (size_t k = 0; k < ext.size(); k++)
        if (lower(name[dot + 1 + k]) != lower(ext[k])) return false;
    return true;
}

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return folder.substr(0, slash);
}

// An absolute folder path without a trailing slash or "." and ".." steps.
std::string absolute(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char buf[4096];
        const char* cwd = ::getcwd(buf, sizeof buf);
        full = std::string(cwd ? cwd : "/") + "/" + full;
    }
    // Steps are resolved in the text alone, without looking at links: "/a/../b//c/." becomes
    // "/b/c", and a ".." at the root is dropped.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= full.size()) {
        size_t next = full.find('/', at);
        if (next == std::string::npos) next = full.size();
        std::string part = full.substr(at, next - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = next + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder; a path that cannot be looked
    // up does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A default name without a slash is kept whole, because npos + 1 wraps to 0; "docs/b.txt" leaves
// "b.txt".
Dialog::Dialog(Request request) : request_(std::move(request)) {
    // The default name is a name in the folder shown, never a path: only
    // its last component is offered.
    name_ = request_.default_name.substr(request_.default_name.find_last_of('/') + 1);
    // The asked folder, else the workspace root, the working folder, the
    // root folder: the first the sandbox lets the dialog show.
    if (!request_.directory.empty() && enter(absolute(request_.directory))) return;
    // enter clears status_ when it succeeds, so the reason the asked folder failed is kept aside
    // and put back once a fallback is shown. If every fallback fails, folder_ stays empty and
    // status_ tells of the last one.
    const std::string asked = status_;
    std::optional<std::string> root = sandbox::get_sandbox_root();
    if (!(root && enter(*root)) && !enter(absolute(".")) && !enter("/")) return;
    status_ = asked;
}

bool Dialog::shows(const Entry& e) const {
    if (e.folder) return true;
    if (request_.mode == Mode::Folder) return false;
    if (request_.filters.empty()) return true;
    const Filter& f = request_.filters[std::min(filter_, request_.filters.size() - 1)];
    if (f.extensions.empty()) return true;
    for (const std::string& ext : f.extensions)
        if (ends_with_ext(e.name, ext)) return true;
    return false;
}

// folder_ and the entries change only after the new folder has been read, so a failure leaves the
// old listing in place with just status_ changed. check_access gives a value when it refuses.
bool Dialog::enter(const std::string& folder) {
    if (sandbox::check_access(folder, sandbox::Access::Read)) {
        status_ = "This folder cannot be opened: " + folder;
        return false;
    }
    // Listed through the place the sandbox walks: a link swapped in after
    // the check is never followed.
    const int fd = sandbox::open_path(folder, sandbox::Access::Read, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        // errno is saved before close, which may overwrite it. Once fdopendir has succeeded, the
        // descriptor belongs to d and closedir closes it.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        status_ = "This folder cannot be read: " + folder + ": " + std::strerror(e);
        return false;
    }
    std::vector<Entry> all;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string path = join(folder, name);
        Entry entry{name, is_folder(path)};
        // A folder the sandbox refuses is not shown at all.
        if (entry.folder && sandbox::check_access(path, sandbox::Access::Read)) continue;
        all.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(all.begin(), all.end(), less_by_name);
    folder_ = folder;
    all_entries_ = std::move(all);
    relist();
    status_.clear();
    return true;
}

void Dialog::relist() {
    entries_.clear();
    for (const Entry& e : all_entries_)
        if (shows(e)) entries_.push_back(e);
    selection_.clear();
    scroll_ = 0;
    last_click_.reset();
}

void Dialog::up() {
    if (folder_ != "/") enter(parent_of(folder_));
}

size_t Dialog::visible_rows() const { return ROWS; }

// While the replace question is open only its two buttons exist, so rect_of gives nothing for the
// other parts and clicks on them do nothing.
std::vector<std::string> Dialog::part_ids() const {
    if (asking_replace_) return {"keep", "replace"};
    std::vector<std::string> ids{"up"};
    for (size_t k = scroll_; k < entries_.size() && k < scroll_ + ROWS; k++) ids.push_back("entry:" + std::to_string(k));
    if (request_.mode == Mode::Save) ids.push_back("name");
    if (!request_.filters.empty() && request_.mode != Mode::Folder) ids.push_back("filter");
    ids.push_back("cancel");
    ids.push_back("ok");
    return ids;
}

std::optional<Rect> Dialog::rect_of(const std::string& id) const {
    const std::vector<std::string> ids = part_ids();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return std::nullopt;
    if (id == "up") return UP;
    if (id == "name") return NAME;
    if (id == "filter") return FILTER;
    if (id == "cancel") return CANCEL;
    if (id == "ok") return OK;
    if (id == "keep") return KEEP;
    if (id == "replace") return REPLACE;
    // Only a visible entry gets past the check above, so index is not below scroll_. With scroll_
    // 3, "entry:5" lies at 76 + 24 * 2 = 124.
    const size_t index = std::stoul(id.substr(6));
    return Rect{LIST_X, LIST_Y + ROW * static_cast<double>(index - scroll_), LIST_W, ROW};
}

std::optional<std::string> Dialog::part_at(double x, double y) const {
    for (const std::string& id : part_ids())
        if (rect_of(id)->contains(x, y)) return id;
    return std::nullopt;
}

// Needs an index below entries_.size(). In Save mode picking a file offers its name, while picking
// a folder leaves the typed name alone.
void Dialog::select_only(size_t index) {
    selection_ = {index};
    keep_in_view(index);
    if (request_.mode == Mode::Save && !entries_[index].folder) name_ = entries_[index].name;
}

// Scrolls by the least that shows the row: from scroll_ 0, index 12 gives 12 + 1 - 9 = 4, so rows
// 4 to 12 are shown.
void Dialog::keep_in_view(size_t index) {
    if (index < scroll_) scroll_ = index;
    if (index >= scroll_ + ROWS) scroll_ = index + 1 - ROWS;
}

void Dialog::press(double x, double y, uint64_t now_ms) {
    if (done()) return;
    std::optional<std::string> id = part_at(x, y);
    if (!id) return;
    if (id->rfind("entry:", 0) != 0) {
        activate(*id);
        return;
    }
    const size_t index = std::stoul(id->substr(6));
    const bool twice = last_click_ == index && now_ms - last_click_ms_ <= 450;
    last_click_ = index;
    last_click_ms_ = now_ms;
    if (twice) {
        // A double click enters a folder and chooses a file.
        select_only(index);
        // Without this, a third quick click on an entry that could not be opened would count as
        // another double click.
        last_click_.reset();
        if (entries_[index].folder) enter(join(folder_, entries_[index].name));
        else choose();
        return;
    }
    if (request_.mode == Mode::OpenMultiple) {
        // Indexes stay in the order they were clicked, which is also the order of the paths choose
        // returns.
        auto at = std::find(selection_.begin(), selection_.end(), index);
        if (at != selection_.end()) selection_.erase(at);
        else selection_.push_back(index);
        return;
    }
    select_only(index);
}

void Dialog::wheel(double dy) {
    if (done() || asking_replace_) return;
    // One to three rows per event: a dy of 24 gives 24 / 24 + 1 = 2 rows, and 48 or more gives the
    // limit of 3.
    const size_t rows = static_cast<size_t>(std::min(3.0, std::max(1.0, std::abs(dy) / ROW + 1)));
    const size_t last = entries_.size() > ROWS ? entries_.size() - ROWS : 0;
    if (dy > 0) scroll_ = std::min(last, scroll_ + rows);
    else scroll_ = scroll_ > rows ? scroll_ - rows : 0;
}

void Dialog::activate(const std::string& id) {
    if (done()) return;
    if (id == "keep") {
        asking_replace_ = false;
        replace_path_.clear();
    } else if (id == "replace") {
        asking_replace_ = false;
        outcome_ = Ending{Ending::Chosen, {replace_path_}, {}};
    } else if (asking_replace_) {
        // An id can be passed in without a pointer hit, so the other parts are shut off here as
        // well while the question is open.
        return;
    } else if (id == "up") {
        up();
    } else if (id == "filter") {
        if (!request_.filters.empty()) {
            filter_ = (filter_ + 1) % request_.filters.size();
            relist();
        }
    } else if (id == "cancel") {
        cancel();
    } else if (id == "ok") {
        choose();
    } else if (id.rfind("entry:", 0) == 0) {
        const size_t index = std::stoul(id.substr(6));
        if (index < entries_.size()) select_only(index);
    }
}

void Dialog::key(const std::string& name) {
    if (done()) return;
    if (asking_replace_) {
        if (name == "Escape") activate("keep");
        else if (name == "Enter" || name == "Return") activate("replace");
        return;
    }
    if (name == "Escape") {
        cancel();
    } else if (name == "Enter" || name == "Return") {
        // Enter opens a single selected folder, even in Folder mode, where OK picks it instead. In
        // Save mode a different typed name wins: with "docs" selected and "a.txt" typed, choose
        // takes a.txt in the shown folder.
        if (selection_.size() == 1 && entries_[selection_[0]].folder &&
            !(request_.mode == Mode::Save && !name_.empty() && name_ != entries_[selection_[0]].name))
            enter(join(folder_, entries_[selection_[0]].name));
        else
            choose();
    } else if (name == "Up" || name == "Down") {
        if (entries_.empty()) return;
        // With nothing selected either key picks the first entry; otherwise it moves from the
        // entry selected last and stops at the ends.
        size_t at = selection_.empty() ? 0 : selection_.back();
        if (!selection_.empty()) {
            if (name == "Up" && at > 0) at--;
            if (name == "Down" && at + 1 < entries_.size()) at++;
        }
        select_only(at);
    } else if (name == "Backspace") {
        if (request_.mode == Mode::Save) {
            if (name_.empty()) return;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to its
            // lead byte and a two-byte letter goes in one press.
            size_t cut = name_.size() - 1;
            while (cut > 0 && (static_cast<unsigned char>(name_[cut]) & 0xC0) == 0x80) cut--;
            name_.erase(cut);
        } else {
            up();
        }
    }
}

void Dialog::type(const std::string& text) {
    if (done() || asking_replace_ || request_.mode != Mode::Save) return;
    // Typed text joins the name; control characters and slashes never.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '/') name_ += c;
}

void Dialog::choose() {
    status_.clear();
    switch (request_.mode) {
    case Mode::Open:
    case Mode::OpenMultiple: {
        if (selection_.size() == 1 && entries_[selection_[0]].folder) {
            enter(join(folder_, entries_[selection_[0]].name));
            return;
        }
        // Folders among several selected entries are not files to open.
        std::vector<std::string> paths;
        for (size_t index : selection_)
            if (!entries_[index].folder) paths.push_back(join(folder_, entries_[index].name));
        if (paths.empty()) return;
        // One refused file stops the whole choice, so no partial list is returned.
        for (const std::string& p : paths)
            if (sandbox::check_access(p, sandbox::Access::Read)) {
                status_ = "This file cannot be opened: " + p;
                return;
            }
        if (request_.mode == Mode::Open) paths.resize(1);
        outcome_ = Ending{Ending::Chosen, std::move(paths), {}};
        return;
    }
    case Mode::Folder: {
        std::string path = folder_;
        if (selection_.size() == 1) path = join(folder_, entries_[selection_[0]].name);
        if (sandbox::check_access(path, sandbox::Access::Read)) {
            status_ = "This folder cannot be opened: " + path;
            return;
        }
        outcome_ = Ending{Ending::Chosen, {path}, {}};
        return;
    }
    case Mode::Save: {
        // name_ holds no slash, as the constructor, the listing and type each keep them out, so
        // the joined path is a direct child of folder_; the two dot names would lead elsewhere.
        if (name_.empty() || name_ == "." || name_ == "..") return;
        const std::string path = join(folder_, name_);
        if (is_folder(path)) {
            enter(path);
            return;
        }
        finish_save(path);
        return;
    }
    }
}

void Dialog::finish_save(const std::string& path) {
    // Checked before the question, so the user is not asked about a file that would then be
    // refused.
    if (sandbox::check_access(path, sandbox::Access::Write)) {
        status_ = "This place cannot be written: " + path;
        return;
    }
    struct stat st {};
    // lstat does not follow links, so a link that points nowhere also counts as existing and is
    // asked about.
    if (::lstat(path.c_str(), &st) == 0) {
        // Replacing a file is asked first.
        asking_replace_ = true;
        replace_path_ = path;
        return;
    }
    outcome_ = Ending{Ending::Chosen, {path}, {}};
}

// The first outcome stays: a cancel or fail after a choice changes nothing.
void Dialog::cancel() {
    if (!done()) outcome_ = Ending{Ending::Cancelled, {}, {}};
}

void Dialog::fail(std::string error) {
    if (!done()) outcome_ = Ending{Ending::Failed, {}, std::move(error)};
}

}  // namespace tavun::ui::file_dialog
