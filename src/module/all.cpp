// The one list of every module record, and the walk that hands each part of
// a record to the subsystem that runs it.
#include <mutex>

#include "applet/applet.h"
#include "arena/arena.h"
#include "fiber/carried.h"
#include "gc/handles.h"
#include "gc/roots.h"
#include "gc/safepoint.h"
#include "gc/shared_heap.h"
#include "gc/shutdown.h"
#include "callable/callable.h"
#include "device/device.h"
#include "support/fatal.h"
#include "ui/mod/hooks.h"
#include "module/module.h"
#include "objects/class_table.h"
#include "stdlib_io/stream.h"

namespace tavun::module {

// The records, each defined in its module's own module.cpp.
extern const Module ARRAY_MODULE;
// A const at namespace scope has internal linkage unless it is declared extern, so a record's
// definition must sit in tavun::module and either say extern or see such a declaration; otherwise
// the reference from ALL does not link.
extern const Module CALLABLE_MODULE;
extern const Module COW_MODULE;
extern const Module DIAG_MODULE;
extern const Module DUMP_MODULE;
extern const Module ERRORS_MODULE;
extern const Module FIBERS_MODULE;
extern const Module JSON_MODULE;
extern const Module OBJECTS_MODULE;
extern const Module OPS_MODULE;
extern const Module OUTPUT_MODULE;
extern const Module RUNTIME_MODULE;
extern const Module SERIALIZE_MODULE;
extern const Module STDLIB_IO_MODULE;
extern const Module STDLIB_SEC_MODULE;
extern const Module GD_MODULE;
extern const Module EXIF_MODULE;
extern const Module STDLIB_STR_MODULE;
extern const Module MBSTRING_MODULE;
extern const Module PCRE_MODULE;
extern const Module DATETIME_MODULE;
extern const Module CURL_MODULE;
extern const Module DB_MODULE;
extern const Module DEVICE_MODULE;
extern const Module NET_MODULE;
extern const Module REDIS_MODULE;
extern const Module SOCKETS_MODULE;
extern const Module HTTP_MODULE;
extern const Module REQUEST_MODULE;
extern const Module INI_MODULE;
extern const Module STORAGE_MODULE;
extern const Module SECURE_STORAGE_MODULE;
extern const Module UI_MODULE;
extern const Module WEBVIEW_MODULE;
extern const Module XML_MODULE;
extern const Module ZIP_MODULE;
extern const Module APPLET_MODULE;
extern const Module FORMAT_MODULE;
extern const Module STDLIB_MATH_MODULE;
extern const Module PROCESS_CONTROL_MODULE;
extern const Module MP4_MODULE;
extern const Module OPUS_MODULE;
extern const Module MP3_MODULE;
extern const Module MEDIA_TOOLS_MODULE;
extern const Module STREAM_MODULE;
// A declaration alone registers nothing: a record declared here but left out of ALL still
// compiles, and its parts never reach their subsystems.
extern const Module MEDIA_REMUX_MODULE;

namespace {

// Every module of the runtime that contributes to the whole; a new module
// adds its record here (declared above, defined in its own module.cpp). The
// place in this list decides nothing: every part runs by its order key.
const Module* const ALL[] = {
    &OPS_MODULE,
    &COW_MODULE,
    &ARRAY_MODULE,
    &STDLIB_STR_MODULE,
    &JSON_MODULE,
    &SERIALIZE_MODULE,
    &OBJECTS_MODULE,
    &CALLABLE_MODULE,
    &DIAG_MODULE,
    &ERRORS_MODULE,
    &FIBERS_MODULE,
    &RUNTIME_MODULE,
    &OUTPUT_MODULE,
    &DUMP_MODULE,
    &MBSTRING_MODULE,
    &STDLIB_IO_MODULE,
    &STDLIB_SEC_MODULE,
    &GD_MODULE,
    &EXIF_MODULE,
    &PCRE_MODULE,
    &DATETIME_MODULE,
    &FORMAT_MODULE,
    &STDLIB_MATH_MODULE,
    &PROCESS_CONTROL_MODULE,
    &MP4_MODULE,
    &OPUS_MODULE,
    &MP3_MODULE,
    &MEDIA_TOOLS_MODULE,
    &STREAM_MODULE,
    &MEDIA_REMUX_MODULE,
    &CURL_MODULE,
    &DB_MODULE,
    &DEVICE_MODULE,
    &NET_MODULE,
    &REDIS_MODULE,
    &SOCKETS_MODULE,
    &HTTP_MODULE,
    &REQUEST_MODULE,
    &INI_MODULE,
    &STORAGE_MODULE,
    &SECURE_STORAGE_MODULE,
    &UI_MODULE,
    &WEBVIEW_MODULE,
    &XML_MODULE,
    &ZIP_MODULE,
    &APPLET_MODULE,
};

// Hands the collector, shutdown, request and carry parts of one record to
// their subsystems.
void register_runtime_parts(const Module& m) {
    // An empty span makes its loop run zero times, so a record names only the parts it has and
    // needs no null test here, unlike the single hooks below.
    for (const RootSource& s : m.root_sources) gc::register_root_source(s);
    for (const HeapRootSource& s : m.heap_root_sources) gc::collect::register_heap_roots(s);
    for (const NativeBytesSource& s : m.native_bytes) gc::collect::register_native_bytes(s);
    for (const ShutdownStage& s : m.shutdown_stages) gc::shutdown::register_stage(s);
    for (const ResourceKind& k : m.resource_kinds) gc::register_resource_kind(k);
    for (const RequestHook& h : m.request_hooks) arena::register_request_hook(h);
    for (const ThreadCarry& c : m.thread_carry) fiber::register_carrier(c);
}

// Hands the single hooks a record fills to the module that calls them.
void register_hooks(const Module& m) {
    // A null hook is skipped, not stored, so a record that leaves a field out never clears what an
    // earlier record filled.
    if (m.socket_io) stdlib_io::set_socket_io(*m.socket_io);
    // Passes the function without calling it, so no value of __PUBLIC__ is fixed at registration.
    if (m.public_dir) objects::set_public_dir_source(m.public_dir);
    if (m.constants_release) gc::shutdown::set_constants_release(m.constants_release);
    if (m.ui_drain) gc::safepoint::set_ui_drain(m.ui_drain);
    if (m.ui_capture_call) callable::set_ui_capture_call(m.ui_capture_call);
    if (m.ui_capture_active) callable::set_ui_capture_active(m.ui_capture_active);
    if (m.main_queue) gc::shutdown::set_main_queue_hook(m.main_queue->take, m.main_queue->drop);
    // The two pointers have different types, so `!` reduces each to a bool before they are
    // compared. Both null gives true != true and passes, as does both set; ui_headless set with
    // ui_redraw null gives false != true and is fatal.
    if (!m.ui_headless != !m.ui_redraw) fatal("a module record fills one of its two device hooks");
    // The pair test above makes ui_headless stand for both here. The braces fill by position,
    // redraw first.
    if (m.ui_headless) device::set_ui_hooks({m.ui_redraw, m.ui_headless});
    if (m.ui_hooks) ui::register_hooks(*m.ui_hooks);
    if (m.fiber_domains) gc::shutdown::set_fiber_domains(m.fiber_domains);
    if (m.page_message) applet::set_page_message_handler(m.page_message);
}

}  // namespace

// The view covers static storage, so it stays valid for the whole process and can be read before
// register_all() has run.
std::span<const Module* const> all() { return std::span<const Module* const>(ALL); }

// No once flag guards this, so each call hands the parts over again. The parts go out one after
// another, not as a unit: a thread reading meanwhile can find the record's built-ins before its
// hooks are set.
void register_record(const Module& m) {
    callable::register_builtins(m.builtins);
    callable::register_static_classes(m.static_classes);
    // The type and aux masks and the site route travel with the hook in one call, so they are
    // replaced together; a record that fills them without handle_method has them ignored.
    if (m.handle_method)
        callable::set_handle_method(m.handle_method, m.handle_method_types, m.handle_method_aux, m.handle_site_route);
    if (m.new_builtin) callable::set_new_builtin(m.new_builtin);
    callable::register_instance_classes(m.instance_classes);
    register_runtime_parts(m);
    register_hooks(m);
}

// Callers that arrive during the first walk block until it ends, so a return means every record is
// registered. Nothing run by a registration may call this again, as re-entering the same flag can
// deadlock.
void register_all() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Walks the list from top to bottom, which is the registration order that settles equal
        // order keys: if OPS_MODULE and ZIP_MODULE both had an entry with key 10, the one from
        // OPS_MODULE would run first.
        for (const Module* m : ALL) register_record(*m);
    });
}

}  // namespace tavun::module
