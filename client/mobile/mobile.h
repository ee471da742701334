// mobile.h - the account centre (client/mobile): `MobileAccount`, which
// draws every account screen of both layouts into the page container the
// main controller lends it: the phone and desktop account homes, bills and
// an entry's detail, the paged bill history with its filters, the payment
// orders, settings and About, the signed-in devices, the local applet
// storage, help and feedback.
//
// Hand-compiled code on the support layer over tavun.h, as client/app. The
// account centre owns no window and reaches the rest of the client only
// through the four callables it is built with: `request` (six arguments,
// bound to the controller's revision), `navigate` (target, value), `busy`
// (application id) and `alive`. Late replies are dropped by the screen
// generation (raised by every screen and every history filter change) and
// by `alive`. Every callback it hands a widget, a timer, a thread or a
// request is a registered function ("__halvex_account_*") made into a
// closure over the instance and the values it needs.
//
// The desktop overview and ledger rows are `Desktop\AccountView`'s, called
// by name once that class is registered, else drawn here with the same
// look. The phone back action goes to `MobileBack::page` when that class is
// registered.
//
// Classes (their fixed ids of the client's class table):
//   41 Halvex\Client\Controller\MobileAccount  17 private properties, 28 methods
#pragma once

#include <cstdint>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::mobile {

constexpr uint32_t MOBILE_ACCOUNT_CLASS = 41;

// The account centre's properties, in declaration order.
enum AccountSlot : uint32_t {
    A_PAGE, A_BODY, A_USER, A_CONFIG, A_REQUEST, A_NAVIGATE, A_BUSY, A_ALIVE, A_GENERATION, A_NAMES, A_LEGACY,
    A_SERVICES, A_POLICY, A_FILTERS, A_DEFAULT_PURPOSE, A_SCREEN, A_RETURN_TO_CHAT, A_SLOTS
};
static_assert(A_SLOTS == 17);

// The interval at which the storage screen looks at its measuring thread.
constexpr int64_t STORAGE_POLL_MS = 120;

// ---- the shell (shell.cpp) ----

Pval account_initialize(Pval self);
Pval account_construct(Pval self, Pval page, Pval user, Pval config, Pval request, Pval navigate, Pval busy,
                       Pval alive);
// The account centre constructed last (a collector root; null before the
// first): tests drive the callables the controller handed it.
Pval last_account();
Pval account_show(Pval self, Pval title, Pval back);
Pval account_get(Pval self, Pval path, Pval callback, Pval failure);
Pval account_link(Pval self, Pval parent, Pval label, Pval value, Pval click, Pval id);
Pval account_retry(Pval self, Pval container, Pval handler);
// mask(value): "a***@x.org" for an address, "138****5678" for a number of
// at least 7 bytes, else "".
Pval account_mask(Pval value);
// balance(minor): "¥12.34" cut to whole cents; "不足 ¥0.01" (after "欠费"
// when negative) for less than a cent.
Pval account_balance(Pval minor);
// time(value): the stamp as "Y-m-d H:i" in UTC+8, "" when it does not parse.
Pval account_time(Pval value);
Pval account_version();
// bytes(size): "1.5 MB", "2 KB", "1023 B".
Pval account_bytes(Pval size);

// ---- the homes (home.cpp) ----

Pval account_home(Pval self);
Pval account_desktop_home(Pval self);

// ---- bills and the entry detail (bills.cpp) ----

Pval account_load_legacy(Pval self, Pval done, Pval failed);
Pval account_description(Pval self, Pval entry);
Pval account_list_rows(Pval self, Pval container, Pval rows, Pval from_home, Pval append);
Pval account_entry(Pval self, Pval entry, Pval from_home);
// The record an entry's feedback is filed under: [kind, id], both from the
// first of run_id, order_id, app_id that is truthy, else ["", ""].
Pval account_record_of(Pval entry);

// ---- the bill history (history.cpp) ----

Pval account_application_bills(Pval self, Pval app_id, Pval name);
Pval account_begin_history(Pval self, Pval purpose);
Pval account_history(Pval self);
Pval account_history_controls(Pval self, Pval container);
Pval account_page_history(Pval self, Pval list, Pval cursor);

// ---- orders, settings and About, devices (settings.cpp) ----

Pval account_orders(Pval self);
Pval account_settings(Pval self);
Pval account_devices(Pval self);
// The revoke path of a device id: only for an id of 1 to 128 of A-Z, a-z,
// 0-9, "_" and "-" (text or integer); null otherwise.
Pval account_revoke_path(Pval id);

// ---- local storage (storage.cpp) ----

Pval account_storage(Pval self);
Pval account_await_storage(Pval self, Pval thread, Pval generation, Pval root, Pval status);

// ---- help and feedback (help.cpp) ----

Pval account_help(Pval self);
Pval account_feedback(Pval self, Pval topic, Pval ref_type, Pval ref_id);

// ---- registration ----

std::span<const halvex::app::ClassRow> mobile_classes();
// The account centre's class and its callbacks (once per process).
void register_mobile_classes();

}  // namespace halvex::mobile
