// ui/api/dispatch: method calls on widget handles.
//
// A call reaches the dispatch with the widget id its receiver resolved to.
// Names match after lowering ASCII letters (other bytes unchanged); every
// known name belongs to one or more method families, and a name served by
// several families goes to the one whose receiver condition it meets. An
// unknown name, or a receiver class the name refuses, raises Error "Call to
// undefined method {Class}::{name}()" with the name as written ("Widget"
// when the id names no widget). A known name on a stale id changes nothing
// and answers the handler's empty result.
//
// The call protocol (call_widget_method) first asks the unchanged-setter
// test (ui/api/args.h) and ends a setter that would change nothing with the
// bare handle (an int with the handle mark); after any other call that is
// not a query it repaints the widget (the damage-only names) or lays its
// window out again.
//
// Handlers borrow the UI context one step at a time (ui/mod/frame.h); no
// script code runs under a borrow, and arguments are converted before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::api {

// The method families, as bits of a name's entry.
enum Family : uint8_t {
    COMMON = 1,        // visibility, focus, ids, size, spacing, alignment, style, animations
    CHILDREN = 2,      // child management, event registration, dragging
    TEXT = 4,          // text, input and value methods
    COLLECTIONS = 8,   // tables, lists, trees, split and scroll views
    WINDOWS = 16,      // windows, dialogs, popovers, menus
    MEDIA = 32,        // images, video, canvas, camera and web views
    SCRIPTED = 64,     // scripted input, inspection and test methods
};

// ASCII A-Z lowered; every other byte copied unchanged.
std::string lower_name(std::string_view name);
// The families of a lowered name; 0 for a name no family knows.
uint8_t method_families(std::string_view lowered);
// Every known lowered name, sorted (for tests and the fuzz target).
size_t method_name_count();
std::string_view method_name_at(size_t index);

// Names starting with "get", "is" or "has", "is" itself, and a few whole
// names: the calls after which nothing is marked.
bool is_query_method(std::string_view lowered);
// The colour, enablement and variant setters after which only the widget's
// rectangle is repainted.
bool is_damage_only_method(std::string_view lowered);

// The class name of the widget's kind; empty for an unknown id.
std::string widget_class_name(WidgetId id);

// The receiver as the dispatch returns it: a value with the handle mark as
// passed, anything else the bare handle.
Pval normalise_receiver(WidgetId id, Pval receiver);

// Runs one method: its result, or Error for an undefined method. Marks
// nothing beyond the handlers' own inline marks.
Pval call_method(WidgetId id, std::string_view name, const Pval* args, uint32_t count, Pval receiver);

// The whole call: unchanged-setter test, call_method, then the repaint or
// relayout a non-query name asks for.
Pval call_widget_method(WidgetId id, std::string_view name, const Pval* args, uint32_t count, Pval receiver);

// The dynamic method call's hook: takes calls whose receiver is a live
// widget handle (an int, with or without the mark, below the device ids);
// false for everything else.
bool method_hook(Pval receiver, std::string_view name, const Pval* args, size_t count, Pval* result);

}  // namespace tavun::ui::api
