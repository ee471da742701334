#include "support/env.h"
#include "callframes/callframes.h"
#include "value/utf8.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "value/convert.h"
#include "support/fatal.h"
#include "value/array.h"
#include "value/pval.h"
#include "gc/fibers/fibers.h"
#include "gc/poll.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/alloc.h"

namespace tavun::callframes {

namespace {

constexpr std::string_view MAIN_NAME = "{main}";
constexpr std::string_view INITIAL_FILE = "main.php";

// The frame records of a thread: {function, line}, the function a static
// descriptor of the compiled program, so that a push writes two words. A
// frame pushed through the entry points (any name and file bytes) or whose
// file was changed gets a descriptor of its own in `owned`, the slot of the
// same index, which grows with the records. The arrays grow by doubling, so
// that the thread's state is constant-initialised static TLS (no TLS wrapper
// call, no initialisation guard on the call path); they are freed at thread
// exit by a reaper that is touched only when they first grow.
using FrameInfo = TavunFunctionInfo;
using FrameRecord = TavunCallFrameRecord;

// `file` is the current file only while no frame is open; with frames open
// the innermost record's file is (compiled code pushing and popping inline
// need not copy it; see current_file_of). `open` is the capacity while no
// reader runs and 0 while one does, so that each inline step compares once.
struct ThreadFrames {
    FrameRecord* items;
    size_t count;
    size_t open;
    const char* file;
    size_t file_len;
    uint32_t line;
    bool busy;
    size_t capacity;
    FrameInfo* owned;

    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    FrameRecord& back() { return items[count - 1]; }
    const FrameRecord& back() const { return items[count - 1]; }
    void pop_back() { count--; }
    void shrink(size_t n) {
        if (n < count) count = n;
    }
    inline void push_back(const FrameInfo& f, uint32_t line);
    // The innermost record's function made the thread's own (to change its
    // file).
    FrameInfo& own_back() {
        FrameInfo& mine = owned[count - 1];
        FrameRecord& top = back();
        if (top.function != &mine) {
            mine = *top.function;
            top.function = &mine;
        }
        return mine;
    }
};

// The exported layout (tavun.h) that compiled code writes inline.
static_assert(sizeof(FrameRecord) == 16);
static_assert(offsetof(ThreadFrames, items) == offsetof(TavunCallFrames, items) &&
              offsetof(ThreadFrames, count) == offsetof(TavunCallFrames, count) &&
              offsetof(ThreadFrames, open) == offsetof(TavunCallFrames, open) &&
              offsetof(ThreadFrames, file) == offsetof(TavunCallFrames, file) &&
              offsetof(ThreadFrames, file_len) == offsetof(TavunCallFrames, file_len) &&
              offsetof(ThreadFrames, line) == offsetof(TavunCallFrames, line));

constinit thread_local ThreadFrames t_frames __attribute__((tls_model("initial-exec"))) = {
    nullptr, 0, 0, INITIAL_FILE.data(), INITIAL_FILE.size(), 1, false, 0, nullptr};

// The block that code of the first call-state version gets for its frames:
// its records had another layout, so its writers always see a reader running
// and take the entry points (it never writes the block).
struct FramesOfTheFirstVersion {
    const void* items;
    size_t count;
    size_t capacity;
    const char* file;
    size_t file_len;
    uint32_t line;
    bool busy;
};
constinit FramesOfTheFirstVersion g_first_version_frames = {nullptr, 0, 0, nullptr, 0, 0, true};

struct FramesReaper {
    ~FramesReaper() {
        std::free(t_frames.items);
        std::free(t_frames.owned);
        t_frames.items = nullptr;
        t_frames.owned = nullptr;
        t_frames.count = t_frames.capacity = t_frames.open = 0;
    }
};
thread_local FramesReaper t_frames_reaper;

[[gnu::noinline]] void grow_frames(ThreadFrames& a) {
    (void)&t_frames_reaper;  // registers the reaper on the thread
    size_t next = a.capacity ? a.capacity * 2 : 64;
    auto* q = static_cast<FrameRecord*>(std::realloc(a.items, next * sizeof(FrameRecord)));
    if (!q) std::abort();
    a.items = q;
    const uintptr_t old_owned = reinterpret_cast<uintptr_t>(a.owned);
    auto* o = static_cast<FrameInfo*>(std::realloc(a.owned, next * sizeof(FrameInfo)));
    if (!o) std::abort();
    a.owned = o;
    // Records whose function is the thread's own follow their slot (compared
    // as addresses: the old block is gone).
    if (old_owned && reinterpret_cast<uintptr_t>(o) != old_owned) {
        for (size_t i = 0; i < a.count; i++) {
            uintptr_t f = reinterpret_cast<uintptr_t>(a.items[i].function);
            if (f >= old_owned && f < old_owned + a.capacity * sizeof(FrameInfo))
                a.items[i].function = o + (f - old_owned) / sizeof(FrameInfo);
        }
    }
    a.capacity = next;
    // Only writers grow the arrays, and they never run inside a reader.
    a.open = next;
}

inline void ThreadFrames::push_back(const FrameInfo& f, uint32_t at) {
    if (count == capacity) [[unlikely]]
        grow_frames(*this);
    owned[count] = f;
    items[count] = FrameRecord{&owned[count], at};
    count++;
}

ThreadFrames& thread_frames() { return t_frames; }

// Marks the thread's frame state in use for the duration of one operation;
// a nested use is a broken invariant.
class Borrow {
public:
    Borrow() : s_(thread_frames()) {
        if (s_.busy) fatal("call frame stack accessed re-entrantly");
        s_.busy = true;
        s_.open = 0;
    }
    ~Borrow() {
        s_.busy = false;
        s_.open = s_.capacity;
    }
    ThreadFrames* operator->() { return &s_; }
    ThreadFrames& operator*() { return s_; }

private:
    ThreadFrames& s_;
};

// The writers run no other code while they change the state, so nothing can
// run inside them: they only refuse to run inside a reader.
ThreadFrames& writer_frames() {
    ThreadFrames& s = t_frames;
    if (s.busy) [[unlikely]]
        fatal("call frame stack accessed re-entrantly");
    return s;
}

void reload_position(ThreadFrames& s) {
    if (s.empty()) return;
    const FrameRecord& top = s.back();
    s.file = top.function->file;
    s.file_len = top.function->file_len;
    s.line = top.line;
}

// The current file: the innermost frame's, or the state's when none is open.
std::string_view current_file_of(const ThreadFrames& s) {
    if (s.empty()) return std::string_view(s.file, s.file_len);
    const FrameInfo& top = *s.back().function;
    return std::string_view(top.file, top.file_len);
}

// Before the last open frames are cut: the state's file becomes the current
// one, which it stands for once no frame is open.
void keep_current_file(ThreadFrames& s) {
    if (s.empty()) return;
    const FrameInfo& top = *s.back().function;
    s.file = top.file;
    s.file_len = top.file_len;
}

void append_trace_line(std::string& out, uint64_t n, std::string_view file, int64_t line, std::string_view function) {
    out += '#';
    out += std::to_string(n);
    if (function == MAIN_NAME) {
        out += " {main}\n";
        return;
    }
    out += ' ';
    out += file;
    out += '(';
    out += std::to_string(line);
    out += "): ";
    out += function;
    out += "()\n";
}

std::once_flag g_root_once;
std::atomic<bool> g_root_set{false};
std::string g_source_root;

}  // namespace

void push_frame(const char* name, size_t name_len, const char* file, size_t file_len, uint32_t line) {
    ThreadFrames& s = writer_frames();
    FrameInfo f;
    if (name == nullptr || name_len == 0) [[unlikely]] {
        f.name = MAIN_NAME.data();
        f.name_len = MAIN_NAME.size();
    } else {
        f.name = name;
        f.name_len = name_len;
    }
    bool explicitly_empty = file != nullptr && file_len == 0;
    if (file == nullptr) {
        std::string_view current = current_file_of(s);
        f.file = current.data();
        f.file_len = current.size();
    } else {
        f.file = file;
        f.file_len = file_len;
    }
    if (!s.empty()) s.back().line = s.line;
    s.push_back(f, explicitly_empty ? 0 : (line != 0 ? line : s.line));
    if (explicitly_empty)
        s.line = 0;
    else if (line != 0)
        s.line = line;
    s.file = f.file;
    s.file_len = f.file_len;
}

void pop_frame() {
    ThreadFrames& s = writer_frames();
    if (s.empty()) return;
    keep_current_file(s);
    s.pop_back();
    reload_position(s);
}

uint64_t depth() {
    Borrow s;
    return s->size();
}

void restore_depth(uint64_t d) {
    ThreadFrames& s = writer_frames();
    if (d < s.size()) keep_current_file(s);
    s.shrink(d);
    reload_position(s);
}

void update_file(const char* file, size_t len) {
    if (file == nullptr || len == 0) return;
    ThreadFrames& s = writer_frames();
    s.file = file;
    s.file_len = len;
    if (!s.empty()) {
        FrameInfo& top = s.own_back();
        top.file = file;
        top.file_len = len;
    }
}

void update_line(uint32_t line) { writer_frames().line = line; }

std::vector<OwnedFrame> call_frames() {
    Borrow s;
    std::vector<OwnedFrame> out;
    out.reserve(s->size());
    for (size_t i = 0; i < s->size(); i++) {
        const FrameRecord& r = s->items[i];
        const FrameInfo& f = *r.function;
        bool innermost = i + 1 == s->size();
        out.push_back(OwnedFrame{value::utf8::lossy(std::string_view(f.name, f.name_len)),
                                 value::utf8::lossy(std::string_view(f.file, f.file_len)), innermost ? s->line : r.line});
    }
    return out;
}

std::string current_file() {
    Borrow s;
    return value::utf8::lossy(current_file_of(*s));
}

uint32_t current_line() {
    Borrow s;
    return s->line;
}

namespace {

// A string value of borrowed frame bytes: taken as they are when they are
// valid UTF-8 (the usual case), else through the lossy repair.
Pval decoded_string(const char* bytes, size_t len) {
    std::string_view v(bytes, len);
    if (value::utf8::is_valid(v)) return value::from_str(v);
    return value::from_string(value::utf8::lossy(v));
}

// The raw frames of the calling thread, copied out under the borrow (the
// bytes they point to are the program's static data), the innermost frame
// carrying the current line. Up to INLINE_FRAMES frames need no allocation.
constexpr size_t INLINE_FRAMES = 32;
struct RawSnapshot {
    RawFrame inline_frames[INLINE_FRAMES];
    std::vector<RawFrame> more;
    const RawFrame* data = nullptr;
    size_t size = 0;
};

void take_raw_snapshot(RawSnapshot& out) {
    Borrow s;
    size_t n = s->size();
    RawFrame* to = out.inline_frames;
    if (n > INLINE_FRAMES) {
        out.more.resize(n);
        to = out.more.data();
    }
    // Resolved here: a descriptor of the thread's own may be moved or
    // rewritten by the code the snapshot's readers run.
    for (size_t i = 0; i < n; i++) {
        const FrameRecord& r = s->items[i];
        const FrameInfo& f = *r.function;
        to[i] = RawFrame{f.name, f.name_len, f.file, f.file_len, r.line};
    }
    out.data = to;
    out.size = n;
    if (n) to[n - 1].line = s->line;
}

}  // namespace

namespace {

// What an exception made where the last one was made takes again instead of
// new values: strings never change, and the trace list is shared for good
// (so any write through a holder copies it first). A remembered value is
// taken only while no collection has run and no heap has ended since it was
// made on the same heap (until then its block cannot have been freed), and
// only when the texts and lines it was made from are the same bytes.
struct Memo {
    uint64_t collections = 0;
    const void* heap = nullptr;
    Pval value{0, TAVUN_T_NULL};
    bool usable() const {
        return heap && heap == gc::allocation_heap() && collections == gc::collections_so_far();
    }
    void keep(Pval v) {
        heap = gc::allocation_heap();
        collections = gc::collections_so_far();
        value = v;
    }
};

struct FileMemo : Memo {
    std::string file;
};
thread_local FileMemo t_file_memo;

struct TraceMemo : Memo {
    std::vector<uint32_t> lines;
    std::vector<size_t> name_lens, file_lens;
    std::string texts;  // each frame's name then file, innermost last
    bool same(const RawSnapshot& snap) const {
        if (lines.size() != snap.size) return false;
        size_t at = 0;
        for (size_t i = 0; i < snap.size; i++) {
            const RawFrame& f = snap.data[i];
            if (f.line != lines[i] || f.name_len != name_lens[i] || f.file_len != file_lens[i]) return false;
            if (f.name_len && std::memcmp(texts.data() + at, f.name, f.name_len) != 0) return false;
            at += f.name_len;
            if (f.file_len && std::memcmp(texts.data() + at, f.file, f.file_len) != 0) return false;
            at += f.file_len;
        }
        return true;
    }
    void remember(const RawSnapshot& snap, Pval trace) {
        lines.clear();
        name_lens.clear();
        file_lens.clear();
        texts.clear();
        for (size_t i = 0; i < snap.size; i++) {
            const RawFrame& f = snap.data[i];
            lines.push_back(f.line);
            name_lens.push_back(f.name_len);
            file_lens.push_back(f.file_len);
            texts.append(f.name, f.name_len);
            texts.append(f.file, f.file_len);
        }
        keep(trace);
    }
};
thread_local TraceMemo t_trace_memo;

Pval trace_of(const RawSnapshot& snap);

}  // namespace

Pval current_file_value() {
    std::string_view file;
    {
        Borrow s;
        file = current_file_of(*s);
    }
    return decoded_string(file.data(), file.size());
}

Pval exception_file_value() {
    std::string_view file;
    {
        Borrow s;
        file = current_file_of(*s);
    }
    FileMemo& m = t_file_memo;
    if (m.usable() && m.file == file) return m.value;
    Pval v = decoded_string(file.data(), file.size());
    if (gc::allocates_on_heap()) {
        m.file.assign(file.data(), file.size());
        m.keep(v);
    }
    return v;
}

Pval exception_trace() {
    RawSnapshot snap;
    take_raw_snapshot(snap);
    TraceMemo& m = t_trace_memo;
    if (m.usable() && m.same(snap)) return m.value;
    Pval trace = trace_of(snap);
    if (gc::allocates_on_heap()) {
        TavunArray* list = value::array_block(trace);
        list->shared = SHARED_FOR_GOOD;
        for (const Entry& e : list->entries)
            if (type_code(e.value) == TAVUN_T_ARRAY && e.value.payload) value::array_block(e.value)->shared = SHARED_FOR_GOOD;
        m.remember(snap, trace);
    }
    return trace;
}

Pval debug_backtrace() {
    RawSnapshot snap;
    take_raw_snapshot(snap);
    return trace_of(snap);
}

namespace {

Pval trace_of(const RawSnapshot& snap) {
    TavunArray list = TavunArray::with_capacity(snap.size);
    if (snap.size) {
        const Pval file_key = value::from_str("file");
        const Pval line_key = value::from_str("line");
        const Pval function_key = value::from_str("function");
        // Frames of one file or one function name share one string value:
        // strings never change once made, so the values are interchangeable.
        const char* last_file = nullptr;
        size_t last_file_len = 0;
        Pval file_value = value::null();
        const char* last_name = nullptr;
        size_t last_name_len = 0;
        Pval name_value = value::null();
        for (size_t i = snap.size; i-- > 0;) {
            const RawFrame& f = snap.data[i];
            if (f.file != last_file || f.file_len != last_file_len || type_code(file_value) == TAVUN_T_NULL) {
                file_value = decoded_string(f.file, f.file_len);
                last_file = f.file;
                last_file_len = f.file_len;
            }
            if (f.name != last_name || f.name_len != last_name_len || type_code(name_value) == TAVUN_T_NULL) {
                name_value = decoded_string(f.name, f.name_len);
                last_name = f.name;
                last_name_len = f.name_len;
            }
            TavunArray entry = TavunArray::with_capacity(3);
            entry.set(file_key, file_value);
            entry.set(line_key, value::integer(f.line));
            entry.set(function_key, name_value);
            list.push(value::from_array(entry));
        }
    }
    return value::from_array(list);
}

}  // namespace

std::string trace_text(const TavunArray& trace) {
    std::string out;
    uint64_t n = 0;
    for (const Entry& e : trace.entries) {
        uint64_t number = n++;
        if (type_code(e.value) != TAVUN_T_ARRAY || value::array_block(e.value) == nullptr) continue;
        const TavunArray& item = *value::array_block(e.value);
        Pval file = item.get(value::from_str("file"));
        Pval line = item.get(value::from_str("line"));
        Pval function = item.get(value::from_str("function"));
        int64_t line_no = type_code(line) == TAVUN_T_ABSENT ? 0 : value::to_int(line);
        std::string file_text = type_code(file) == TAVUN_T_ABSENT ? std::string() : value::to_string_lossy(file);
        std::string fn_text = type_code(function) == TAVUN_T_ABSENT ? std::string() : value::to_string_lossy(function);
        append_trace_line(out, number, file_text, line_no, fn_text);
    }
    return out;
}

std::string live_trace_text() {
    std::vector<OwnedFrame> frames = call_frames();
    std::string out;
    uint64_t n = 0;
    for (size_t i = frames.size(); i-- > 0;)
        append_trace_line(out, n++, frames[i].file, frames[i].line, frames[i].name);
    return out;
}

void set_source_root(std::string_view path) {
    if (path.empty() || !value::utf8::is_valid(path)) return;
    std::call_once(g_root_once, [&] {
        g_source_root.assign(path);
        g_root_set.store(true, std::memory_order_release);
    });
}

std::string source_root() {
    if (!g_root_set.load(std::memory_order_acquire)) return std::string();
    return g_source_root;
}

namespace {

bool is_directory(const std::string& p) {
    struct stat st;
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executable_dir() {
    std::string path;
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    path.resize(size);
    if (_NSGetExecutablePath(path.data(), &size) != 0) return std::string();
    path.resize(std::strlen(path.c_str()));
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    if (n <= 0) return std::string();
    path.assign(buf, static_cast<size_t>(n));
#endif
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string compute_magic_dir() {
    std::optional<std::string> env = support::env_get("TAVUN_MAGIC_DIR");
    if (env && !env->empty()) return *env;
    std::string root = source_root();
    if (is_directory(root)) return root;
    std::string exe = executable_dir();
    if (!exe.empty()) return exe;
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof(buf)) != nullptr) return buf;
    return ".";
}

}  // namespace

const std::string& magic_dir() {
    static const std::string dir = compute_magic_dir();
    return dir;
}

std::string resolve_magic_path(std::string_view base, std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::string out(base);
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            size_t slash = out.find_last_of('/');
            // Drop the last component when there is one to drop; a parent
            // step above the root (or above a bare name) stays literal.
            if (slash != std::string::npos && slash + 1 < out.size() && out.substr(slash + 1) != "..") {
                out.resize(slash == 0 ? 1 : slash);
                continue;
            }
        }
        if (out.empty() || out.back() != '/') out += '/';
        out += comp;
    }
    return out;
}

}  // namespace tavun::callframes

// The exported writers and depth accessors, in the same unit as the state so
// that each compiles to one call with its body inlined.
extern "C" {

TAVUN_API void tavun_push_call_frame(const char* name, size_t name_len, const char* file, size_t file_len,
                                     uint32_t line) {
    tavun::callframes::push_frame(name, name_len, file, file_len, line);
}

TAVUN_API void tavun_pop_call_frame(void) { tavun::callframes::pop_frame(); }

TAVUN_API uint64_t tavun_get_call_stack_depth(void) { return tavun::callframes::depth(); }

TAVUN_API void tavun_restore_call_stack_depth(uint64_t depth) { tavun::callframes::restore_depth(depth); }

TAVUN_API void tavun_update_current_file(const char* file, size_t len) { tavun::callframes::update_file(file, len); }

TAVUN_API void tavun_update_current_line(uint32_t line) { tavun::callframes::update_line(line); }

// The block compiled code writes its calls into (tavun.h, "The thread's call
// state"): the frame records here, the root frames, the poll word and the
// fiber flag of the collector. Static TLS of the thread, so the pointers stay
// valid until the thread ends.
TAVUN_API const TavunCallState* tavun_call_state(uint32_t version) {
    using namespace tavun;
    if (version != TAVUN_CALL_STATE_ABI && version != 1) [[unlikely]]
        gc::protocol_failure("incompatible compiler/runtime ABI");
    constinit thread_local TavunCallState state __attribute__((tls_model("initial-exec"))) = {};
    constinit thread_local TavunCallState first_version __attribute__((tls_model("initial-exec"))) = {};
    if (!state.frames) {
        state.frames = reinterpret_cast<TavunCallFrames*>(&callframes::t_frames);
        state.roots = gc::shadow_stack::call_state();
        static_assert(sizeof(std::atomic<int64_t>) == sizeof(int64_t) && std::atomic<int64_t>::is_always_lock_free);
        state.poll = reinterpret_cast<int64_t*>(&gc::poll::t_word);
        state.runs_fiber = &gc::fibers::t_runs_fiber;
        // The first version shares the root stack (whose layout is the same
        // and whose `ready` it read as a flag), the poll word and the fiber
        // flag; its frame writers always take the entry points.
        first_version = state;
        first_version.frames = reinterpret_cast<TavunCallFrames*>(&callframes::g_first_version_frames);
    }
    return version == 1 ? &first_version : &state;
}

}  // extern "C"
