// Drops on the X11 presenter's windows (XDND, version 5): a source that
// offers a URI list is accepted with the copy action, and the local files
// of the list go to the view.
#include "ui/window_system/x11/presenter.h"

#include "ui/cocoa/cocoa.h"

namespace tavun::ui::ws {

// Gives one entry for each line that is neither blank nor a comment, in order. An entry without a
// value marks a URI that is not a readable local file path, so the caller can still tell that
// something was listed.
std::vector<std::optional<std::string>> drop_paths(std::string_view uri_list) {
    std::vector<std::optional<std::string>> out;
    size_t at = 0;
    while (at < uri_list.size()) {
        size_t end = uri_list.find('\n', at);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string_view line = uri_list.substr(at, end - at);
        // Without a final newline this lands one past the end, which ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        std::optional<std::string> path;
        if (line.starts_with("file://") && line.find('\0') == std::string_view::npos) {
            std::string_view rest = line.substr(7);
            const size_t slash = rest.find('/');
            const std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
            // Only an empty host or localhost counts as this machine; a URI with another host, or
            // without a slash after it, yields no path.
            if (slash != std::string_view::npos && (host.empty() || host == "localhost")) {
                std::string decoded;
                bool ok = true;
                for (size_t k = slash; k < rest.size() && ok; ++k) {
                    char c = rest[k];
                    if (c != '%') {
                        decoded += c;
                        continue;
                    }
                    auto hex = [](char h) -> int {
                        if (h >= '0' && h <= '9') return h - '0';
                        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                        return -1;
                    };
                    // Both digits must lie inside the string; an escape cut short, such as a
                    // trailing %4, gives -1 and rejects the whole path.
                    const int hi = k + 2 < rest.size() ? hex(rest[k + 1]) : -1;
                    const int lo = k + 2 < rest.size() ? hex(rest[k + 2]) : -1;
                    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) ok = false;  // a bad escape, or NUL
                    else decoded += static_cast<char>(hi * 16 + lo), k += 2;
                }
                if (ok) path = std::move(decoded);
            }
        }
        out.push_back(std::move(path));
    }
    return out;
}

}  // namespace tavun::ui::ws

namespace tavun::ui::ws::x11 {

// Sends one client message with five longs to the source window, flushed at once because the
// source waits for the answer to go on with the drag.
void X11WindowSystem::send_to_source(Xid source, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEventBuf m{};
    m.put<int>(0, ClientMessage);
    m.put<Xid>(OFF_WINDOW, source);
    m.put<Atom>(OFF_CM_TYPE, type);
    m.put<int>(OFF_CM_FORMAT, 32);
    const long data[5] = {l0, l1, l2, l3, l4};
    // The longs lie 8 bytes apart, as in Xlib's event record on 64-bit systems.
    for (int k = 0; k < 5; ++k) m.put<long>(OFF_CM_DATA + 8 * static_cast<size_t>(k), data[k]);
    x_->SendEvent(d_, source, 0, 0, &m);
    x_->Flush(d_);
}

bool X11WindowSystem::offers_uris(Xid source, const XEventBuf& e) {
    const Atom uris = atom("text/uri-list");
    // Bit 0 of the second long says that the source has more than three types. When it is clear,
    // the types are in the message itself, in longs 2 to 4; otherwise they are read from the
    // XdndTypeList property on the source's window.
    if (!(cm_data(e, 1) & 1)) {
        for (int k = 2; k <= 4; ++k)
            if (static_cast<Atom>(cm_data(e, k)) == uris) return true;
        return false;
    }
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (x_->GetWindowProperty(d_, source, atom("XdndTypeList"), 0, 1024, 0, 4 /* ATOM */, &actual, &format,
                              &count, &after, &data) == 0 &&
        data) {
        if (format == 32) {
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long k = 0; k < count && !found; ++k) found = static_cast<Atom>(items[k]) == uris;
        }
        x_->Free(data);
    }
    return found;
}

// Follows one drag at a time through drag_: enter records the source and whether it offers URIs,
// position answers from that record, leave clears it, and drop asks for the data, which dropped()
// then reads.
void X11WindowSystem::drop_message(Xid w, const XEventBuf& e) {
    const Atom type = e.at<Atom>(OFF_CM_TYPE);
    const auto source = static_cast<Xid>(cm_data(e, 0));
    if (type == atom("XdndEnter")) {
        // A new enter replaces whatever drag was recorded, so one that ended without a leave does
        // not block the next.
        drag_ = Drag{source, w, offers_uris(source, e)};
    } else if (type == atom("XdndPosition")) {
        if (drag_.source != source) return;
        // Accepted (copy) when files come; no position messages are needed.
        send_to_source(source, atom("XdndStatus"), static_cast<long>(w), drag_.uris ? 1 : 0, 0, 0,
                       drag_.uris ? static_cast<long>(atom("XdndActionCopy")) : 0);
    } else if (type == atom("XdndLeave")) {
        if (drag_.source == source) drag_ = Drag{};
    } else if (type == atom("XdndDrop")) {
        if (drag_.source != source) return;
        // A drop that cannot be used is still answered, with 0 for not accepted, so that the
        // source can end its side.
        if (!drag_.uris) {
            send_to_source(source, atom("XdndFinished"), static_cast<long>(w), 0, 0, 0, 0);
            drag_ = Drag{};
            return;
        }
        // Removes an older value first, so that dropped() cannot take it for this drop's list.
        x_->DeleteProperty(d_, w, drop_property_);
        // The conversion is asynchronous: the source writes the list to drop_property_ on this
        // window later. The time passed on is the one in the drop message, which ties the request
        // to this drop.
        x_->ConvertSelection(d_, atom("XdndSelection"), atom("text/uri-list"), drop_property_, w,
                             static_cast<unsigned long>(cm_data(e, 2)));
        x_->Flush(d_);
        drag_.window = w;
    }
}

// Completes the drop once the list has been delivered: reads it, offers the paths to the view and
// tells the source the outcome.
void X11WindowSystem::dropped(Xid w, const XEventBuf&) {
    // Without a recorded source, or for another window, there is no drop to finish.
    if (!drag_.source || drag_.window != w) return;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string list;
    // The length counts 32-bit units, so 1 << 22 allows 16 MiB. The 1 after it deletes the
    // property once it has been read to its end.
    if (x_->GetWindowProperty(d_, w, drop_property_, 0, 1L << 22, 1, 0, &actual, &format, &count, &after,
                              &data) == 0 &&
        data) {
        // Format 8 makes count a number of bytes. If the read fails or the format differs, the
        // list stays empty and the view is offered no paths.
        if (format == 8) list.assign(reinterpret_cast<const char*>(data), count);
        x_->Free(data);
    }
    const bool taken = cocoa::view_drop(w, drop_paths(list));
    // The source gets its answer even when the view refuses, then with 0 and no action.
    send_to_source(drag_.source, atom("XdndFinished"), static_cast<long>(w), taken ? 1 : 0,
                   taken ? static_cast<long>(atom("XdndActionCopy")) : 0, 0, 0);
    // Cleared only after the answer, which still needs drag_.source.
    drag_ = Drag{};
}

}  // namespace tavun::ui::ws::x11
