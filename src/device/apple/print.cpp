// Printing on the platform (see print.h).
#include "device/apple/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/apple/bridge.h"
#include "device/apple/command.h"
#include "device/apple/loader.h"
#include "device/apple/pool.h"
#include "sandbox/sandbox.h"
#include "support/env.h"
#include "value/utf8.h"

namespace tavun::device::apple::print {
namespace {

// A new private file holding the job's PDF: its path, or the error text.
std::variant<std::string, std::string> temporary_pdf(const device::print::Pages& pages, Geometry g,
                                                     const std::string& title) {
    // Trailing slashes go, but a lone "/" stays: "/var/x//" becomes "/var/x". An unset or empty
    // TMPDIR falls back to /tmp.
    std::string dir = support::env_get("TMPDIR").value_or("");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = "/tmp";
    std::string path = dir + "/tavun_print_XXXXXX.pdf";
    // The 4 is the length of ".pdf", which is kept; the six X's before it are replaced inside path
    // itself, so path names the real file afterwards.
    int fd = ::mkstemps(path.data(), 4);  // mode 0600, never an existing name
    // Both alternatives are strings, so the index alone tells a path (0) from an error (1) and has
    // to be given explicitly.
    if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                              "cannot create a print file in " + dir + ": " +
                                                                  std::strerror(errno));
    const int err = device::print::write_pdf_fd(fd, pages, g.width, g.height, title);
    const bool ok = err == 0;
    // close stands first in the condition so that it runs even after a failed write. A failed
    // close also counts as failure, since it can be the first report of lost data.
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "cannot write " + path + ": " + std::strerror(ok ? errno : err));
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, path);
}

// Shows the system print panel and blocks until the user is done with it. Of the options only the
// title is used here. The result is the job's full page count, or 0 when the operation reports
// that it did not print.
std::variant<int64_t, std::string> panel_print(const std::string& path, const Options& o, int64_t count) {
    id app = ensure_app();
    Pool pool;
    (void)framework("PDFKit");
    Class doc_class = cls("PDFDocument");
    // alloc and init give an owned reference, so each return after this succeeds must release doc;
    // the pool does not do it.
    id doc = doc_class ? send(send(doc_class, "alloc"), "initWithURL:", file_url(path)) : nullptr;
    if (!doc) return "PDFKit cannot read the print file";
    id info = send(cls("NSPrintInfo"), "sharedPrintInfo");
    id op = send(doc, "printOperationForPrintInfo:scalingMode:autoRotate:", info, 1L, rt::YES);
    if (!op) {
        release(doc);
        return "cannot create the print operation";
    }
    send<void>(op, "setShowsPrintPanel:", rt::YES);
    send<void>(op, "setJobTitle:", nsstring(o.title));
    send<void>(app, "activateIgnoringOtherApps:", rt::YES);
    bool printed = send<BOOL>(op, "runOperation") != rt::NO;
    release(doc);
    return printed ? count : 0;
}

// With printer "Office", copies 0 and title "Bill" the command is: lp -d Office -n 1 -t Bill, then
// the path. Without a printer, -d is left out and lp picks its default. CUPS hands the file's data
// to its scheduler, so the caller may remove the file once lp has ended.
std::variant<int64_t, std::string> lp_print(const std::string& path, const Options& o, int64_t count) {
    std::vector<std::string> argv = {"lp"};
    if (o.printer) argv.insert(argv.end(), {"-d", *o.printer});
    argv.insert(argv.end(), {"-n", std::to_string(o.copies == 0 ? 1 : o.copies), "-t", o.title, path});
    CommandResult res = run_command(argv);
    if (!res.started) return "lp: " + res.error;
    if (!res.ok()) return "lp: " + trimmed_text(res.err);
    return count;
}

}  // namespace

Geometry geometry(const device::print::Pages& pages) {
    if (pages.size() == 0) return {};
    const auto [w, h] = pages.raster();
    // Pixels at 150 per inch to points at 72 per inch: 1240 by 1754 pixels give 595.2 by 841.92
    // points.
    return {static_cast<float>(w) * 72.0f / 150.0f, static_cast<float>(h) * 72.0f / 150.0f};
}

std::variant<int64_t, std::string> print(const device::print::Pages& pages, const Options& o) {
    const Geometry g = geometry(pages);
    const auto count = static_cast<int64_t>(pages.size());
    // A file path wins over dialog and printer: the PDF is written straight there, with no
    // temporary file, once the sandbox allows the write.
    if (o.file) {
        if (auto refused = sandbox::check_access(*o.file, sandbox::Access::Write)) return *refused;
        if (auto err = device::print::write_pdf(*o.file, pages, g.width, g.height, o.title)) return *err;
        return count;
    }
    // Only the lp route starts a program, so the panel route skips this check. It comes before the
    // PDF is made, so a refusal leaves no file behind.
    if (!o.dialog)
        if (auto refused = sandbox::check_exec("lp")) return *refused;
    auto made = temporary_pdf(pages, g, o.title);
    if (made.index() == 1) return std::get<1>(made);
    const std::string path = std::get<0>(made);
    // The result is held rather than returned directly so that the file is removed on success,
    // cancel and error alike. Both routes are finished with the path when they return.
    auto result = o.dialog ? panel_print(path, o, count) : lp_print(path, o, count);
    ::unlink(path.c_str());
    return result;
}

std::vector<Printer> printers() {
    std::optional<std::string> default_name;
    CommandResult d = run_command({"lpstat", "-d"});
    if (d.started) {
        std::string out = value::utf8::lossy(d.out);
        size_t colon = out.find(':');
        // Takes the text between the first colon and a second one, if present: "system default
        // destination: Office" gives "Office". Output without a colon leaves no default, and then
        // no printer is marked.
        if (colon != std::string::npos) {
            size_t end = out.find(':', colon + 1);
            default_name = trimmed_text(out.substr(colon + 1, end == std::string::npos ? end : end - colon - 1));
        }
    }
    std::vector<Printer> list;
    CommandResult e = run_command({"lpstat", "-e"});
    if (!e.started) return list;
    std::string out = value::utf8::lossy(e.out);
    size_t at = 0;
    // The bound includes out.size() so that a last line without a newline is still read. For
    // "A\nB\n" the passes start at 0, 2 and 4; the last finds an empty line, adds nothing and
    // stops.
    while (at <= out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = trimmed_text(out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (!line.empty()) list.push_back({line, default_name && *default_name == line});
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return list;
}

}  // namespace tavun::device::apple::print
