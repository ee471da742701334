// callframes: the per-thread call-frame stack and source position.
//
// Compiled code pushes a frame at every function entry ("{main}" for the
// top-level script), pops it on every return path and keeps the current file
// and line up to date. Frames borrow the compiled program's static name and
// file bytes; nothing is copied or decoded on the hot path. Readers take a
// snapshot (owned, UTF-8 decoded copies): exceptions (file, line, trace),
// diagnostics (file, line), debug_backtrace, getTraceAsString and the
// uncaught-exception report.
//
// The line stored in a frame below the innermost is the line at which that
// function made the call to the frame above it; the innermost frame's line is
// superseded by the current line whenever a snapshot is taken.
//
// All state is per thread except the source root (set once per process) and
// the magic base directory (computed once). A nested access to a thread's
// stack (a reader running inside a writer) is a broken invariant and ends the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun {
class TavunArray;
}

namespace tavun::callframes {

// One frame with its function's name and file resolved (borrowed bytes).
struct RawFrame {
    const char* name;
    size_t name_len;
    const char* file;
    size_t file_len;
    uint32_t line;
};

// One frame of a snapshot: owned, decoded copies.
struct OwnedFrame {
    std::string name;
    std::string file;
    uint32_t line;
};

// The writers behind the tavun_* exports.
void push_frame(const char* name, size_t name_len, const char* file, size_t file_len, uint32_t line);
void pop_frame();
uint64_t depth();
void restore_depth(uint64_t depth);
void update_file(const char* file, size_t len);
void update_line(uint32_t line);

// Every frame of the calling thread, outermost first; the innermost frame
// carries the current line.
std::vector<OwnedFrame> call_frames();
// The current file (decoded) and line of the calling thread.
std::string current_file();
uint32_t current_line();
// The current file as a string value (decoded as current_file decodes it).
Pval current_file_value();

// The list that debug_backtrace returns: one array per frame, innermost
// first, with the keys "file", "line", "function" in that order.
Pval debug_backtrace();
// The same for a new exception object, and its file as current_file_value
// gives it. An exception made where the last one on this thread was (the
// same frames, files and lines) takes the same values again instead of new
// ones, the trace list shared for good, so its contents are the same.
Pval exception_trace();
Pval exception_file_value();

// The trace text of an exception's trace array: "#{n} {file}({line}):
// {function}()" or "#{n} {main}" per array element, each with a line feed;
// a non-array element takes its number but prints nothing.
std::string trace_text(const TavunArray& trace);
// The same two line forms for a live snapshot, innermost first; empty when
// the thread has no frame.
std::string live_trace_text();

// The source root (first valid call wins); empty when none was set.
void set_source_root(std::string_view path);
std::string source_root();
// The magic base directory, computed once per process: TAVUN_MAGIC_DIR when
// set and not empty, else the source root when it names a directory, else the
// running executable's directory, else the working directory, else ".".
const std::string& magic_dir();
// Resolves a relative path against `base` ("/" and "\\" both separate; "."
// and empty components skipped; ".." drops the last component, or stays
// literally when there is none). An absolute path is returned unchanged.
std::string resolve_magic_path(std::string_view base, std::string_view path);

}  // namespace tavun::callframes
