// The clipboard of the X11 presenter (see presenter.h): the CLIPBOARD
// selection, owned by the helper window when this process writes it,
// carrying UTF8_STRING text and image types; a transfer too large for one
// request goes in chunks (INCR), both ways.
#include "ui/window_system/x11/presenter.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

namespace tavun::ui::ws::x11 {

namespace {

// Clipboard data above this goes out in chunks of this size.
constexpr size_t INCR_CHUNK = size_t{256} << 10;
// The most bytes a paste takes over an incremental transfer.
constexpr size_t MAX_PASTE = size_t{256} << 20;
// Selection request: owner 32, requestor 40, selection 48, target 56,
// property 64, time 72. Selection notify: requestor 32, selection 40,
// target 48, property 56, time 64.

}  // namespace

std::optional<std::string> X11WindowSystem::pasteboard_read(const std::string& type) {
    Atom target = type_atom(type);
    if (!target) return std::nullopt;
    if (x_->GetSelectionOwner(d_, clipboard_) == helper_) {
        auto it = owned_.find(type);
        if (it == owned_.end()) return std::nullopt;
        return it->second;
    }
    x_->DeleteProperty(d_, helper_, transfer_);
    x_->ConvertSelection(d_, clipboard_, target, transfer_, helper_, 0);
    x_->Flush(d_);
    // The owner answers with a selection notify; wait at most a second.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    XEventBuf e{};
    bool got = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (x_->CheckTypedWindowEvent(d_, helper_, SelectionNotify, &e)) {
            got = true;
            break;
        }
        pollfd p{x_->ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 20);
        x_->Pending(d_);
    }
    if (!got || e.at<Atom>(56) == 0) return std::nullopt;  // refused: no property
    Atom actual = 0;
    std::optional<std::string> first = take_transfer(actual);
    if (!first || actual != incr_) return first;
    // An incremental transfer: deleting the INCR property (done by the
    // read) asks for the first chunk; each new value is the next one,
    // read and deleted, until an empty one ends it. Each chunk must come
    // within two seconds.
    std::string out;
    for (;;) {
        auto chunk_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool more = false;
        while (!more && std::chrono::steady_clock::now() < chunk_deadline) {
            XEventBuf p{};
            while (x_->CheckTypedWindowEvent(d_, helper_, PropertyNotify, &p))
                if (p.at<Atom>(OFF_PROP_ATOM) == transfer_ && p.at<int>(OFF_PROP_STATE) == 0) more = true;
            if (more) break;
            pollfd pf{x_->ConnectionNumber(d_), POLLIN, 0};
            ::poll(&pf, 1, 20);
            x_->Pending(d_);
        }
        if (!more) return std::nullopt;  // the owner stopped: a partial paste is none
        Atom type = 0;
        // A new value seen before the owner wrote the chunk (the INCR
        // property's own) finds no property: wait for the next one.
        std::optional<std::string> chunk = take_transfer(type);
        if (!chunk) continue;
        if (chunk->empty()) return out;
        if (out.size() + chunk->size() > MAX_PASTE) return std::nullopt;
        out += *chunk;
    }
}

std::optional<std::string> X11WindowSystem::take_transfer(Atom& actual) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x_->GetWindowProperty(d_, helper_, transfer_, 0, 1L << 24, 1, 0, &actual, &format, &count, &after,
                              &data) != 0 ||
        !data)
        return std::nullopt;
    if (actual == 0) {  // no such property
        x_->Free(data);
        return std::nullopt;
    }
    std::string out;
    if (format == 32) {
        // Xlib hands format 32 items over as longs.
        const long* items = reinterpret_cast<const long*>(data);
        for (unsigned long k = 0; k < count; ++k) {
            const auto v = static_cast<uint32_t>(items[k]);
            out.append(reinterpret_cast<const char*>(&v), 4);
        }
    } else {
        out.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
    }
    x_->Free(data);
    return out;
}

void X11WindowSystem::pasteboard_clear() {
    owned_.clear();
    x_->SetSelectionOwner(d_, clipboard_, helper_, 0);
}

bool X11WindowSystem::pasteboard_write(const std::string& type, const std::string& bytes) {
    if (!type_atom(type)) return false;
    owned_[type] = bytes;
    x_->SetSelectionOwner(d_, clipboard_, helper_, 0);
    x_->Flush(d_);
    return x_->GetSelectionOwner(d_, clipboard_) == helper_;
}

Atom X11WindowSystem::type_atom(const std::string& type) {
    if (type == "public.utf8-plain-text") return utf8_;
    if (type == "public.png") return atom("image/png");
    if (type == "public.tiff") return atom("image/tiff");
    return 0;
}

void X11WindowSystem::answer_selection(const XEventBuf& req) {
    Xid requestor = req.at<Xid>(40);
    Atom selection = req.at<Atom>(48), target = req.at<Atom>(56), property = req.at<Atom>(64);
    unsigned long time = req.at<unsigned long>(72);
    if (property == 0) property = target;  // an obsolete requestor
    bool ok = false;
    if (selection == clipboard_) {
        if (target == targets_) {
            std::vector<long> list = {static_cast<long>(targets_)};
            for (auto& [type, bytes] : owned_) list.push_back(static_cast<long>(type_atom(type)));
            x_->ChangeProperty(d_, requestor, property, 4 /* ATOM */, 32, PropModeReplace,
                               reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            ok = true;
        } else {
            for (auto& [type, bytes] : owned_) {
                bool text_target = type == "public.utf8-plain-text" && (target == 31 /* STRING */ ||
                                                                         target == atom("TEXT"));
                if (type_atom(type) != target && !text_target) continue;
                if (bytes.size() > INCR_CHUNK) {
                    // Too large for one request: an incremental transfer.
                    // The INCR property announces the size; each time the
                    // requestor deletes the property the next chunk goes.
                    const long size = static_cast<long>(bytes.size());
                    x_->SelectInput(d_, requestor, PropertyChangeMask);
                    x_->ChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                                       reinterpret_cast<const unsigned char*>(&size), 1);
                    outgoing_.push_back({requestor, property, target, bytes, 0, false});
                    if (outgoing_.size() > 16) outgoing_.erase(outgoing_.begin());  // stalled requestors
                } else {
                    x_->ChangeProperty(d_, requestor, property, target, 8, PropModeReplace,
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
                }
                ok = true;
                break;
            }
        }
    }
    XEventBuf n{};
    n.put<int>(0, SelectionNotify);
    n.put<Xid>(32, requestor);
    n.put<Atom>(40, selection);
    n.put<Atom>(48, target);
    n.put<Atom>(56, ok ? property : 0);
    n.put<unsigned long>(64, time);
    x_->SendEvent(d_, requestor, 0, 0, &n);
    x_->Flush(d_);
}

void X11WindowSystem::next_chunk(const XEventBuf& e) {
    const Xid w = e.at<Xid>(OFF_WINDOW);
    const Atom property = e.at<Atom>(OFF_PROP_ATOM);
    if (e.at<int>(OFF_PROP_STATE) != 1) return;  // not a deletion
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
        if (it->requestor != w || it->property != property) continue;
        if (it->ended) {
            x_->SelectInput(d_, w, 0);
            outgoing_.erase(it);
            return;
        }
        const size_t n = std::min(INCR_CHUNK, it->bytes.size() - it->sent);
        x_->ChangeProperty(d_, w, property, it->target, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent),
                           static_cast<int>(n));
        it->sent += n;
        it->ended = n == 0;
        x_->Flush(d_);
        return;
    }
}

}  // namespace tavun::ui::ws::x11
