// Opening the X libraries (see xlib.h): each is opened once, at first use,
// and kept for the rest of the process, as the library itself is.
#include "ui/window_system/x11/xlib.h"

namespace tavun::ui::ws::x11 {

// Resolves the entry points of libX11, libXext, libXrandr and libxkbcommon by name at run time and
// hands them out as tables of function pointers. Each loader runs its lookup inside the
// initializer of a function-local static, so concurrent first calls wait for one result and later
// calls just return it. A null result is kept as well: a library installed while the process runs
// is not noticed. Tables are given out complete or not at all, so callers test one pointer, not
// each slot. Beside them stands the process-wide count of X protocol errors.
std::atomic<uint64_t> x_errors{0};
// Xlib ignores the returned value; the count is the only trace of an error. Errors arrive
// asynchronously, so a caller reads the count, sends its request, calls Sync and reads again: 3
// before and 4 after means that some request failed in between. Relaxed order is enough because
// the counter publishes no other data.
int ignore_error(XDisplay*, void*) {
    x_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

const Lib* load_lib(std::string& why) {
    static const Lib* lib = [] () -> const Lib* {
        // RTLD_NOW makes a library with unresolvable symbols fail here, not at a later call;
        // RTLD_LOCAL keeps its names out of the global scope, so they are reached through this
        // handle.
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        Lib* t = new Lib{};
        // The chain stops at the first missing name and leaves the later slots null. bind casts
        // whatever address it finds to the slot's type, so nothing checks that a name and its
        // slot's signature agree: a new entry must be matched by hand with its declaration in Lib.
        bool ok = bind(h, "XOpenDisplay", t->OpenDisplay) && bind(h, "XCloseDisplay", t->CloseDisplay) &&
                  bind(h, "XDefaultScreen", t->DefaultScreen) && bind(h, "XRootWindow", t->RootWindow) &&
                  bind(h, "XDefaultVisual", t->DefaultVisual) && bind(h, "XDefaultDepth", t->DefaultDepth) &&
                  bind(h, "XDefaultGC", t->DefaultGC) && bind(h, "XDisplayWidth", t->DisplayWidth) &&
                  bind(h, "XDisplayHeight", t->DisplayHeight) && bind(h, "XConnectionNumber", t->ConnectionNumber) &&
                  bind(h, "XCreateSimpleWindow", t->CreateSimpleWindow) &&
                  bind(h, "XDestroyWindow", t->DestroyWindow) && bind(h, "XMapRaised", t->MapRaised) &&
                  bind(h, "XMapWindow", t->MapWindow) && bind(h, "XUnmapWindow", t->UnmapWindow) &&
                  bind(h, "XSelectInput", t->SelectInput) && bind(h, "XInternAtom", t->InternAtom) &&
                  bind(h, "XSetWMProtocols", t->SetWMProtocols) && bind(h, "XStoreName", t->StoreName) &&
                  bind(h, "XChangeProperty", t->ChangeProperty) && bind(h, "XDeleteProperty", t->DeleteProperty) &&
                  bind(h, "XResizeWindow", t->ResizeWindow) && bind(h, "XMoveWindow", t->MoveWindow) &&
                  bind(h, "XFlush", t->Flush) && bind(h, "XSync", t->Sync) && bind(h, "XPending", t->Pending) &&
                  bind(h, "XNextEvent", t->NextEvent) &&
                  bind(h, "XCheckTypedWindowEvent", t->CheckTypedWindowEvent) &&
                  bind(h, "XCreateImage", t->CreateImage) && bind(h, "XPutImage", t->PutImage) &&
                  bind(h, "XFree", t->Free) && bind(h, "XLookupString", t->LookupString) &&
                  bind(h, "XLookupKeysym", t->LookupKeysym) && bind(h, "XCreateFontCursor", t->CreateFontCursor) &&
                  bind(h, "XDefineCursor", t->DefineCursor) && bind(h, "XGetDefault", t->GetDefault) &&
                  bind(h, "XSetSelectionOwner", t->SetSelectionOwner) &&
                  bind(h, "XGetSelectionOwner", t->GetSelectionOwner) &&
                  bind(h, "XConvertSelection", t->ConvertSelection) &&
                  bind(h, "XGetWindowProperty", t->GetWindowProperty) && bind(h, "XSendEvent", t->SendEvent) &&
                  bind(h, "XTranslateCoordinates", t->TranslateCoordinates) &&
                  bind(h, "XIconifyWindow", t->IconifyWindow) && bind(h, "XSetErrorHandler", t->SetErrorHandler) &&
                  bind(h, "XGetImage", t->GetImage) && bind(h, "XUngrabPointer", t->UngrabPointer) &&
                  bind(h, "XDefaultColormap", t->DefaultColormap) && bind(h, "XQueryColors", t->QueryColors);
        if (!ok) {
            delete t;
            return nullptr;
        }
        return t;  // lives for the rest of the process, as the library does
    }();
    // Set outside the initializer so that every failing call gets the reason, not just the first.
    // One missing entry point gives the same text as a missing library.
    if (!lib) why = "libX11.so.6 could not be loaded";
    return lib;
}

// Non-null means only that the client functions exist. Whether the server offers the extension is
// asked with QueryExtension, and an attach can still fail, which shows up in x_errors after a
// round trip.
const ShmLib* load_shm() {
    static const ShmLib* lib = [] () -> const ShmLib* {
        void* h = ::dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        ShmLib* t = new ShmLib{};
        if (bind(h, "XShmQueryExtension", t->QueryExtension) && bind(h, "XShmCreateImage", t->CreateImage) &&
            bind(h, "XShmAttach", t->Attach) && bind(h, "XShmDetach", t->Detach) &&
            bind(h, "XShmPutImage", t->PutImage))
            return t;
        delete t;
        return nullptr;
    }();
    return lib;
}

const RandrLib* load_randr() {
    static const RandrLib* lib = [] () -> const RandrLib* {
        void* h = ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        RandrLib* t = new RandrLib{};
        // A libXrandr that lacks the monitor calls counts as no library at all. The two are bound
        // together because a list from GetMonitors has to be released with FreeMonitors.
        if (bind(h, "XRRGetMonitors", t->GetMonitors) && bind(h, "XRRFreeMonitors", t->FreeMonitors)) return t;
        delete t;
        return nullptr;
    }();
    return lib;
}

const XimLib* load_xim() {
    static const XimLib* lib = []() -> const XimLib* {
        // Opening libX11 again yields the handle already loaded, with its reference count raised.
        // The separate table lets load_lib succeed even when one of these names is missing.
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        XimLib* t = new XimLib{};
        if (bind(h, "XSetLocaleModifiers", t->SetLocaleModifiers) && bind(h, "XSupportsLocale", t->SupportsLocale) &&
            bind(h, "XOpenIM", t->OpenIM) && bind(h, "XCloseIM", t->CloseIM) &&
            bind(h, "XGetIMValues", t->GetIMValues) && bind(h, "XSetIMValues", t->SetIMValues) &&
            bind(h, "XCreateIC", t->CreateIC) && bind(h, "XDestroyIC", t->DestroyIC) &&
            bind(h, "XSetICFocus", t->SetICFocus) && bind(h, "XUnsetICFocus", t->UnsetICFocus) &&
            bind(h, "XSetICValues", t->SetICValues) && bind(h, "XGetICValues", t->GetICValues) &&
            bind(h, "XVaCreateNestedList", t->VaCreateNestedList) && bind(h, "XFilterEvent", t->FilterEvent) &&
            bind(h, "Xutf8LookupString", t->Utf8LookupString) &&
            bind(h, "XRegisterIMInstantiateCallback", t->RegisterIMInstantiateCallback) &&
            bind(h, "XUnregisterIMInstantiateCallback", t->UnregisterIMInstantiateCallback))
            return t;
        delete t;
        return nullptr;
    }();
    return lib;
}

KeysymToUtf32 keysym_table() {
    static const KeysymToUtf32 fn = []() -> KeysymToUtf32 {
        void* h = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        // With a single function there is no table to allocate: a failed dlsym gives null, the
        // same answer as a missing library.
        return reinterpret_cast<KeysymToUtf32>(::dlsym(h, "xkb_keysym_to_utf32"));
    }();
    return fn;
}

// Looked up independently of keysym_table, so a libxkbcommon without the compose functions still
// serves the keysym lookup while this returns null.
const ComposeLib* compose_lib() {
    static const ComposeLib* lib = []() -> const ComposeLib* {
        void* h = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        ComposeLib* t = new ComposeLib{};
        if (bind(h, "xkb_context_new", t->context_new) &&
            bind(h, "xkb_compose_table_new_from_locale", t->table_new_from_locale) &&
            bind(h, "xkb_compose_state_new", t->state_new) && bind(h, "xkb_compose_state_feed", t->feed) &&
            bind(h, "xkb_compose_state_get_status", t->status) && bind(h, "xkb_compose_state_get_utf8", t->utf8) &&
            bind(h, "xkb_compose_state_reset", t->reset) && bind(h, "xkb_compose_state_unref", t->state_unref) &&
            bind(h, "xkb_compose_table_unref", t->table_unref) && bind(h, "xkb_context_unref", t->context_unref))
            return t;
        delete t;
        return nullptr;
    }();
    return lib;
}

}  // namespace tavun::ui::ws::x11
