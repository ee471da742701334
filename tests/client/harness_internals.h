// The runtime-side hooks of the client harness, kept in their own file so
// that the runtime's internal headers and the compiled code's support
// layer (which both define a TAVUN_TRY) never meet in one translation unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace client_test::internals {

// The test wall clock that time() and microtime() read (nullopt: the
// system's clock again), and moving it on.
void set_wall_time(std::optional<int64_t> nanoseconds);
void advance_wall_time(int64_t nanoseconds);
// Canvas::measureText at `px` a character (0: the real layout).
void set_fixed_text_advance(int px);
// The UI's current (main) window, 0 when none.
uint64_t current_window();
// Where to press the button labelled `label` of a dialog open on
// `window`: a point inside it, or nullopt.
struct Point {
    int64_t x, y;
};
std::optional<Point> dialog_button(uint64_t window, const std::string& label);
// Gives the calling thread a heap identity of its own for the device
// hub's callbacks (the harness runs without the collector started, so no
// heap is bound otherwise); once per thread is enough.
void bind_device_callbacks();
// An input method's turn as the host hands it on: the composition shows
// `marked`, then ends, and the committed text comes as typed characters.
void input_method_commit(const std::string& marked, const std::string& committed);
// The device hub's file dialog: queues the answer of the next one (nullopt:
// the user cancels), and the default name the last one offered.
void queue_file_dialog_answer(std::optional<std::string> path);
void clear_file_dialog_answers();
std::string last_file_dialog_name();
// The URLs a headless run was asked to open (it opens none), oldest first;
// taking them empties the record.
std::vector<std::string> recorded_urls();
// Whole-window repaints asked for on this UI thread so far (the paint
// revision; a damaged rectangle alone does not count).
uint64_t paint_revision();
// Runtime threads (the API client's workers and the like) still running.
int64_t running_threads();
// Drops the UI thread's timers and tweens: a client that ended leaves no
// repeating timer behind to take the next test's share of a tick.
void drop_timers();
// Forgets that the last input came from the keyboard (which shows the
// focus ring on whatever takes focus next): a test that ended with a Tab
// would otherwise draw a ring into a later test's golden frames, where a
// fresh process draws none.
void forget_keyboard_focus();
// The step the UI's run loop takes between its turns: the safepoint where a
// due collection runs (the timers' callbacks run inside a native borrow,
// where none can).
void run_loop_safepoint();
// With a collector heap on this thread: its live bytes after a full
// collection at the run loop's step (0 without a heap).
uint64_t live_bytes_after_collection();

}  // namespace client_test::internals
