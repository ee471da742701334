// ui/file_dialog: the file dialog the toolkit draws itself, in a window of
// its own, for FileDialog's open, several-files, save and folder requests.
//
// `Dialog` is the dialog's state and behaviour without any window: the
// folder shown (every listing asks the sandbox; a folder it refuses is
// neither listed nor entered), its entries (hidden names left out, folders
// first, then by name without regard to ASCII case), the filters of the
// request (extensions matched without regard to case), the selection, the
// name field of Save mode, the question before a Save replaces a file, and
// the outcome. Its parts have ids ("up", "entry:N", "filter", "name",
// "ok", "cancel", "replace", "keep") with rectangles in points, which the
// painter draws and the pointer hits, so tests drive it by id.
//
// `run` shows a Dialog in a native window of the thread's window system
// (the X11 presenter, or the deterministic fake) and runs a nested loop of
// the window system (window events, the UI's ticks with their timers,
// painting) on the calling thread until the dialog ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavun::ui::file_dialog {

enum class Mode { Open, OpenMultiple, Save, Folder };

struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without "*." or dots; none: every file
};

struct Request {
    Mode mode = Mode::Open;
    std::string title;
    std::vector<Filter> filters;
    std::string directory;  // the start folder; empty: the working folder
    std::string default_name;
};

struct Ending {
    enum Kind : uint8_t { Chosen, Cancelled, Failed } kind = Cancelled;
    std::vector<std::string> paths;  // Chosen: one path, or several in OpenMultiple
    std::string error;               // Failed
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct Entry {
    std::string name;
    bool folder = false;
};

class Dialog {
public:
    static constexpr double WIDTH = 560, HEIGHT = 430;
    static constexpr double ROW = 24;

    explicit Dialog(Request request);

    const Request& request() const { return request_; }
    // Empty when no folder could be shown at all.
    const std::string& folder() const { return folder_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<size_t>& selection() const { return selection_; }
    const std::string& name() const { return name_; }
    size_t filter() const { return filter_; }
    const std::string& status() const { return status_; }
    bool asking_replace() const { return asking_replace_; }
    size_t scroll() const { return scroll_; }
    bool done() const { return outcome_.has_value(); }
    const std::optional<Ending>& outcome() const { return outcome_; }

    // Goes to a folder; false (and a status line) when the sandbox refuses
    // it or it cannot be read.
    bool enter(const std::string& folder);
    void up();
    // The ids of the parts shown now, and a part's rectangle (none when not
    // shown). Entry ids are "entry:" + index into entries().
    std::vector<std::string> part_ids() const;
    std::optional<Rect> rect_of(const std::string& id) const;
    std::optional<std::string> part_at(double x, double y) const;
    size_t visible_rows() const;

    // Input, in points. `now_ms` tells double clicks apart (450 ms). In
    // OpenMultiple a click adds an entry to the selection or takes it out.
    void press(double x, double y, uint64_t now_ms);
    void wheel(double dy);
    // A key by the toolkit's key names ("Escape", "Enter", "Up", "Down",
    // "Backspace"; other keys do nothing here), and text typed (by the
    // input method), which joins the name in Save mode.
    void key(const std::string& name);
    void type(const std::string& text);
    void activate(const std::string& id);  // as a click on the part
    void cancel();
    void fail(std::string error);

private:
    void relist();
    void choose();
    void finish_save(const std::string& path);
    void select_only(size_t index);
    void keep_in_view(size_t index);
    bool shows(const Entry& e) const;

    Request request_;
    std::string folder_;
    std::vector<Entry> entries_;      // shown: the current filter's
    std::vector<Entry> all_entries_;  // the whole listing
    std::vector<size_t> selection_;
    std::string name_;
    size_t filter_ = 0;
    size_t scroll_ = 0;
    std::string status_;
    bool asking_replace_ = false;
    std::string replace_path_;
    std::optional<Ending> outcome_;
    std::optional<size_t> last_click_;
    uint64_t last_click_ms_ = 0;
};

// The dialog as a picture: `scale` device pixels per point, 0xAARRGGBB
// premultiplied, rows from the top.
struct Picture {
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
};
Picture paint(const Dialog& dialog, double scale);

// Shows the dialog and returns when it has ended. Failed when there is no
// folder it may show, or its loop ended before the dialog did (a quit, or a
// fake with nothing left to play).
Ending run(Request request);

// The dialog `run` shows on this thread now (tests drive it through the
// fake window system), and the window it is in.
Dialog* current();
uint64_t current_window();

}  // namespace tavun::ui::file_dialog
