#include "device/files_ui.h"

#include "device/apple/files.h"
#include "device/gtk_files.h"
#include "device/portal_files.h"
#include "sandbox/sandbox.h"
#include "ui/window_system/window_system.h"

namespace tavun::device::files {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A filter's extension: trimmed (for a map's pieces), leading "*."
// repetitions and then dots removed.
std::string extension(std::string s, bool trim) {
    size_t a = 0, b = s.size();
    while (trim && a < b && blank(s[a])) a++;
    while (trim && b > a && blank(s[b - 1])) b--;
    s = s.substr(a, b - a);
    while (s.rfind("*.", 0) == 0) s.erase(0, 2);
    size_t dots = 0;
    while (dots < s.size() && s[dots] == '.') dots++;
    return s.substr(dots);
}

std::optional<std::string> text(const Opts& o, std::string_view key, std::string_view fallback) {
    std::optional<std::string> v = o.s(key);
    return v ? v : o.s(fallback);
}

}  // namespace

ui::file_dialog::Request dialog_request(ui::file_dialog::Mode mode, const Opts& options) {
    ui::file_dialog::Request r;
    r.mode = mode;
    r.title = options.s("title").value_or("");
    r.directory = text(options, "directory", "dir").value_or("");
    r.default_name = text(options, "defaultname", "name").value_or("");
    const DVal* f = options.get("filters");
    if (!f) f = options.get("filter");
    if (f && f->kind() == DVal::LIST) {
        ui::file_dialog::Filter one;
        for (std::string& ext : apple::normalise_extensions(*f->as<DList>())) {
            if (!one.name.empty()) one.name += ", ";
            one.name += "*." + ext;
            one.extensions.push_back(std::move(ext));
        }
        r.filters.push_back(std::move(one));
    } else if (f && f->kind() == DVal::MAP) {
        for (const auto& [key, value] : *f->as<DMap>()) {
            ui::file_dialog::Filter one{key, {}};
            std::vector<std::string> pieces;
            if (const std::string* s = value.as<std::string>()) {
                std::string piece;
                for (char c : *s) {
                    if (blank(c) || c == ',' || c == ';') {
                        pieces.push_back(std::move(piece));
                        piece.clear();
                    } else {
                        piece += c;
                    }
                }
                pieces.push_back(std::move(piece));
            } else if (const DList* l = value.as<DList>()) {
                for (const DVal& e : *l)
                    if (e.kind() == DVal::INT || e.kind() == DVal::FLOAT || e.kind() == DVal::STRING)
                        pieces.push_back(e.str().value_or(""));
            }
            for (std::string& p : pieces) {
                std::string ext = extension(std::move(p), true);
                if (!ext.empty()) one.extensions.push_back(std::move(ext));
            }
            r.filters.push_back(std::move(one));
        }
    }
    return r;
}

namespace {

// The answer of an ending, shaped for the mode.
Shown shaped(const ui::file_dialog::Request& request, ui::file_dialog::Ending out) {
    switch (out.kind) {
    case ui::file_dialog::Ending::Cancelled: return {DVal(), {}};
    case ui::file_dialog::Ending::Failed: return {std::nullopt, "FileDialog: " + out.error};
    case ui::file_dialog::Ending::Chosen: break;
    }
    if (request.mode == ui::file_dialog::Mode::OpenMultiple) {
        DList paths;
        for (std::string& p : out.paths) paths.emplace_back(std::move(p));
        return {DVal(std::move(paths)), {}};
    }
    // A save place the chooser did not name is the empty text.
    if (request.mode == ui::file_dialog::Mode::Save)
        return {DVal(out.paths.empty() ? std::string() : std::move(out.paths[0])), {}};
    return {out.paths.empty() ? DVal() : DVal(std::move(out.paths[0])), {}};
}

// The desktop's choosers know nothing of the workspace: every path they
// answer is asked of the sandbox as the toolkit's dialog asks it (read for
// files and folders to open, write for a place to save), and one it refuses
// fails the dialog.
ui::file_dialog::Ending within_sandbox(const ui::file_dialog::Request& request, ui::file_dialog::Ending out) {
    if (out.kind != ui::file_dialog::Ending::Chosen) return out;
    const bool save = request.mode == ui::file_dialog::Mode::Save;
    for (const std::string& p : out.paths)
        if (std::optional<std::string> refused =
                sandbox::check_access(p, save ? sandbox::Access::Write : sandbox::Access::Read))
            return ui::file_dialog::Ending{ui::file_dialog::Ending::Failed, {}, *refused};
    return out;
}

}  // namespace

Shown show_dialog(const ui::file_dialog::Request& request) {
    ui::ws::current();
    // A UI asked to be headless (or a test's fake window system) gets the
    // toolkit's dialog in it; otherwise the desktop's chooser comes first.
    std::string why;
    if (ui::ws::availability(why) != ui::ws::Availability::Headless) {
        if (std::optional<ui::file_dialog::Ending> out = portal::choose(request))
            return shaped(request, within_sandbox(request, std::move(*out)));
        if (std::optional<ui::file_dialog::Ending> out = gtk::choose(request))
            return shaped(request, within_sandbox(request, std::move(*out)));
    }
    if (ui::ws::window_server_missing()) return {std::nullopt, "FileDialog: no window system to show the dialog in"};
    return shaped(request, ui::file_dialog::run(request));
}

}  // namespace tavun::device::files
