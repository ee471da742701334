// Presenting frames (see presenter.h): each view marked as needing display
// is drawn once per turn of the loop, and of its frame only the area that
// changed since the last (the whole frame after a change of size or an
// exposure) goes through a shared-memory segment per window (MIT-SHM,
// libXext) when the server is local, else with XPutImage; the cursor and
// the view's screen coordinates.
#include "ui/window_system/x11/presenter.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "support/work_count.h"
#include "ui/cocoa/cocoa.h"

namespace tavun::ui::ws::x11 {

void X11WindowSystem::set_needs_display(Handle view) {
    if (find(view)) dirty_.insert(view);
}

void X11WindowSystem::show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double) {
    Win* rec = find(view);
    if (!rec || depth_ < 24) return;
    put(view, *rec, pixels, width, height, PixelArea{0, 0, width, height});
}

void X11WindowSystem::show_buffer_changed(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height,
                                          double, std::optional<PixelArea> changed) {
    Win* rec = find(view);
    if (!rec || depth_ < 24) return;
    PixelArea area{0, 0, width, height};
    if (changed && !rec->put_whole && rec->shown_width == width && rec->shown_height == height) {
        // Cut at the buffer's edges; nothing changed, nothing is sent.
        const uint32_t x = std::min(changed->x, width), y = std::min(changed->y, height);
        area = PixelArea{x, y, std::min(changed->width, width - x), std::min(changed->height, height - y)};
        if (area.empty()) return;
    }
    put(view, *rec, pixels, width, height, area);
}

void X11WindowSystem::put(Handle view, Win& rec, const uint32_t* pixels, uint32_t width, uint32_t height,
                          PixelArea area) {
    rec.put_whole = false;
    rec.shown_width = width;
    rec.shown_height = height;
    support::work::add(support::work::X11_PUTS);
    support::work::add(support::work::X11_PUT_PIXELS, uint64_t{area.width} * area.height);
    // A premultiplied pixel is its colour over black, which is what an
    // opaque window shows; the alpha byte is padding to the server.
    if (shm_ && put_shared(view, rec, pixels, width, height, area)) return;
    // The image describes the whole buffer; only the area's rows and
    // columns travel.
    XImagePtr* img = x_->CreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                     const_cast<char*>(reinterpret_cast<const char*>(pixels)), width, height, 32,
                                     0);
    if (!img) return;
    x_->PutImage(d_, view, gc_, img, static_cast<int>(area.x), static_cast<int>(area.y), static_cast<int>(area.x),
                 static_cast<int>(area.y), area.width, area.height);
    x_->Free(img);  // the record only: the pixels stay the caller's
}

void X11WindowSystem::set_cursor(Cursor c) {
    static constexpr unsigned SHAPES[] = {68, 152, 60, 108, 116};  // left_ptr, xterm, hand2, sb_h/v_double_arrow
    unsigned shape = SHAPES[static_cast<int>(c)];
    auto it = cursors_.find(shape);
    Xid cur = it != cursors_.end() ? it->second : (cursors_[shape] = x_->CreateFontCursor(d_, shape));
    for (auto& [h, w] : windows_) x_->DefineCursor(d_, h, cur);
}

std::optional<Point> X11WindowSystem::view_to_screen(Handle view, Point p) {
    if (!find(view)) return std::nullopt;
    int rx = 0, ry = 0;
    Xid child = 0;
    x_->TranslateCoordinates(d_, view, root_, static_cast<int>(p.x * scale_), static_cast<int>(p.y * scale_), &rx,
                             &ry, &child);
    double sh = x_->DisplayHeight(d_, screen_);
    return Point{rx / scale_, (sh - ry) / scale_};
}

void X11WindowSystem::release_shm(Win& w) {
    if (!w.shm_image) return;
    shm_->Detach(d_, &w.seg);
    x_->Sync(d_, 0);
    x_->Free(w.shm_image);  // the record only: the pixels are the segment
    ::shmdt(w.seg.shmaddr);
    w.shm_image = nullptr;
    w.seg = ShmSegment{0, -1, nullptr, 0};
}

bool X11WindowSystem::put_shared(Handle view, Win& w, const uint32_t* pixels, uint32_t width, uint32_t height,
                                 PixelArea area) {
    if (!w.shm_image || w.shm_width != width || w.shm_height != height) {
        release_shm(w);
        size_t bytes = static_cast<size_t>(width) * height * 4;
        if (bytes == 0) return false;
        int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* addr = ::shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        // The image keeps a pointer to its segment record and every
        // put reads the segment's id through it: the record is the
        // window's own, which lives as long as the image.
        w.seg = ShmSegment{0, id, static_cast<char*>(addr), 0};
        XImagePtr* img = shm_->CreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap,
                                           static_cast<char*>(addr), &w.seg, width, height);
        uint64_t before = x_errors.load(std::memory_order_relaxed);
        bool attached = img && shm_->Attach(d_, &w.seg);
        x_->Sync(d_, 0);
        ::shmctl(id, IPC_RMID, nullptr);
        if (!attached || x_errors.load(std::memory_order_relaxed) != before ||
            image_field<int>(img, IMG_BYTES_PER_LINE) != static_cast<int>(width * 4)) {
            // A remote server cannot attach; from now on frames travel
            // over the connection.
            if (attached) shm_->Detach(d_, &w.seg), x_->Sync(d_, 0);
            if (img) x_->Free(img);
            ::shmdt(addr);
            w.seg = ShmSegment{0, -1, nullptr, 0};
            shm_ = nullptr;
            return false;
        }
        w.shm_image = img;
        w.shm_width = width;
        w.shm_height = height;
        area = PixelArea{0, 0, width, height};
    }
    // The segment holds what the window was last put; the area's rows are
    // all that changes in it.
    for (uint32_t row = area.y; row < area.y + area.height; row++) {
        const size_t at = static_cast<size_t>(row) * width + area.x;
        std::memcpy(w.seg.shmaddr + at * 4, pixels + at, static_cast<size_t>(area.width) * 4);
    }
    shm_->PutImage(d_, view, gc_, w.shm_image, static_cast<int>(area.x), static_cast<int>(area.y),
                   static_cast<int>(area.x), static_cast<int>(area.y), area.width, area.height, 0);
    // The server reads the segment after the request; the next frame may
    // overwrite it only once it has.
    x_->Sync(d_, 0);
    return true;
}

void X11WindowSystem::display_cycle() {
    std::set<Handle> due;
    due.swap(dirty_);
    for (Handle v : due)
        if (find(v)) cocoa::view_draw(v);
}

}  // namespace tavun::ui::ws::x11
