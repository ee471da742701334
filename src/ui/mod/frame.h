// ui/mod/frame: the UI call frame, the one way UI operations reach the
// thread's `UiContext` (the cell UI_CTX, the script thread's: its fibers
// work on the same widgets).
//
// An operation enters in this order: a native borrow of the thread's
// collector mutator when it has one (no collection can start while native
// code holds values only in its own structures), then the exclusive borrow
// of the context (created on the first borrow), then, as the first act of
// every borrow, the drain of the widgets whose collector proxies were freed
// (ui/gc/retained.h). Borrowing the context while it is already borrowed on
// the thread, or after the thread's storage was torn down, is a fatal
// internal error: nothing unwinds.
//
// Borrow rules: script code never runs while the context is borrowed. An
// operation that fires a callback reads it under the borrow, leaves the
// frame, and only then calls it, so a callback may call any UI operation.
// Arguments that may run script code when converted (objects with a cast
// hook) are converted before the borrow.
#pragma once

#include <utility>

#include "gc/native_borrow.h"
#include "ui/mod/tree.h"

namespace tavun::ui {

namespace detail {
UiContext& acquire_context();  // exclusive; fatal when borrowed
void release_context();
// The context without a borrow, for the root publication of a thread whose
// context is borrowed by the UI operation it is inside (null when none).
UiContext* unborrowed_context();
}  // namespace detail

// True once the calling thread created its context.
bool context_exists();
// True while the calling thread's context is borrowed.
bool context_borrowed();
// The context for reading by an operation that must not wait: null when
// it is borrowed exclusively (or not made yet). Ends with the returned
// guard's scope; no drain.
class ReadBorrow {
public:
    ReadBorrow();
    ~ReadBorrow();
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;
    const UiContext* get() const { return ctx_; }

private:
    const UiContext* ctx_ = nullptr;
};

// The exclusive borrow without the mutator borrow or the drain (for the
// collector's root publication and the safepoint drain).
class ExclusiveBorrow {
public:
    ExclusiveBorrow() : ctx_(&detail::acquire_context()) {}
    ~ExclusiveBorrow() { detail::release_context(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    UiContext& get() { return *ctx_; }

private:
    UiContext* ctx_;
};

void drain_retained(UiContext& ctx);

// Runs f(context) in the UI call frame: mutator borrow, exclusive context
// borrow, drain, then f.
template <class F>
auto with_context(F&& f) -> decltype(f(std::declval<UiContext&>())) {
    return tavun::gc::with_native_borrow([&]() -> decltype(f(std::declval<UiContext&>())) {
        ExclusiveBorrow b;
        drain_retained(b.get());
        return std::forward<F>(f)(b.get());
    });
}

// Creates a widget in the call frame: its id, or its handle value.
WidgetId insert_widget(KindData kind);
Pval insert_widget_value(KindData kind);
// True when the calling thread's context knows the id (drains first).
bool contains_widget(WidgetId id);

}  // namespace tavun::ui
