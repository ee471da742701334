// ui.h - the client's widget kits and display formats (client/ui): the
// desktop kit with the money, amount and shortening formats and the status
// labels, the phone kit, the application icons and the run vocabulary.
//
// Hand-compiled code on the support layer over tavun.h, as client/app: a
// kit builds each widget with `new` of the UI toolkit's classes
// (tavun_new_builtin_object) and styles it with widget method calls, in
// the order the look fixes.
//
// Classes:
//   9  Halvex\Shared\Ui                           title, muted, text, button, panel, money, tag, amount, state, short
//   10 Halvex\Client\View\Component\ApplicationIcon make
//   11 Halvex\Client\View\Component\MobileUi     text, muted, button, box, icon, field
//   12 Halvex\Shared\AppIconSpec                  validate, fromStorage, resolve
//   47 Halvex\Shared\ExecutionProgress            active, title, toolLabels, tool, activity, elapsed
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::ui {

constexpr uint32_t UI_CLASS = 9;
constexpr uint32_t APPLICATION_ICON_CLASS = 10;
constexpr uint32_t MOBILE_UI_CLASS = 11;
constexpr uint32_t APP_ICON_SPEC_CLASS = 12;
constexpr uint32_t EXECUTION_PROGRESS_CLASS = 47;

// ---- the toolkit, as the kits use it ----

// `new Cls(args...)` of a UI toolkit class.
Pval make_widget(const char* cls, std::initializer_list<Pval> args);
// `$widget->name(args...)`.
Pval widget_call(Pval widget, const char* name, std::initializer_list<Pval> args);

// ---- Halvex\Shared\Ui ----

Pval ui_title(Pval text, Pval size);
Pval ui_muted(Pval text);
Pval ui_text(Pval text);
Pval ui_button(Pval label, Pval on_click, Pval primary, Pval id);
Pval ui_panel(Pval child);
// money(minor): millionths of a yuan as "¥1.50", "-¥0.000001"; "—" for
// anything that is not an int.
Pval ui_money(Pval minor);
Pval ui_tag(Pval text, Pval alert);
// amount(text): the millionths of a typed amount (up to 8 whole digits and
// 6 decimals), or null.
Pval ui_amount(Pval text);
// state(code): the Chinese label of a status code, else the code.
Pval ui_state(Pval code);
Pval ui_short(Pval text, Pval max);

// ---- Halvex\Client\View\Component\MobileUi ----

Pval mobile_text(Pval text, Pval size, Pval colour);
Pval mobile_muted(Pval text, Pval size);
Pval mobile_button(Pval label, Pval on_click, Pval variant, Pval id);
Pval mobile_box(Pval child);
Pval mobile_icon(Pval glyph);
Pval mobile_field(Pval input);

// ---- Halvex\Shared\AppIconSpec, ApplicationIcon ----

Pval icon_spec_validate(Pval icon);
Pval icon_spec_from_storage(Pval stored);
Pval icon_spec_resolve(Pval name, Pval icon);
Pval application_icon_make(Pval config, Pval app, Pval size);

// ---- Halvex\Shared\ExecutionProgress ----

Pval progress_active(Pval state);
Pval progress_title(Pval run);
Pval progress_tool_labels();
Pval progress_tool(Pval name);
Pval progress_activity(Pval key);
Pval progress_elapsed(Pval seconds);

// The classes as rows of the client's class table, and their registration.
std::span<const halvex::app::ClassRow> ui_classes();
void register_ui_classes();

}  // namespace halvex::ui
