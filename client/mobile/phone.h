// phone.h - the phone layout (client/mobile, compiled into the desktop
// library because the phone controller extends `AppController`): the back
// handling `MobileBack`, the phone views `Mobile\MainView` (the shell with
// its bottom navigation) and `Mobile\AuthView` (the sign-in page), and the
// phone controller `MobileController`, which replaces the desktop screens
// with phone screens and inherits everything else.
//
// Hand-compiled code on the support layer over tavun.h, as client/desktop.
// Every callback a phone screen hands to a widget, a timer, the device
// channel or a request is a registered function ("__halvex_phone_*") made
// into a closure over the values it needs.
//
// Classes (their fixed ids of the client's class table):
//   19 Halvex\Client\Controller\MobileBack        static: __construct, enable, reset, page, panel, bind
//   55 Halvex\Client\Controller\MobileController  extends AppController (71 + 25 properties)
//   49 Halvex\Client\View\Mobile\CreationListView  the creation list (both layouts)
//   56 Halvex\Client\View\Mobile\DeliveryPage      render, row, toggleNotes, history, exportSheet
//   57 Halvex\Client\View\Mobile\ConversationHistory  rows, expanded; __construct, render, addReply
//   58 Halvex\Client\View\Mobile\ApplicationsView the "mine" tab: 24 properties, 8 methods
//   59 Halvex\Client\View\Mobile\MainView         build, libraryHeader
//   60 Halvex\Client\View\Mobile\AuthView         build
#pragma once

#include <cstdint>
#include <span>

#include "app.h"
#include "compiled.h"
#include "desktop.h"

namespace halvex::phone {

constexpr uint32_t MOBILE_BACK_CLASS = 19;
constexpr uint32_t MOBILE_CONTROLLER_CLASS = 55;
constexpr uint32_t CREATION_LIST_VIEW_CLASS = 49;
constexpr uint32_t DELIVERY_PAGE_CLASS = 56;
constexpr uint32_t CONVERSATION_HISTORY_CLASS = 57;
constexpr uint32_t MOBILE_APPLICATIONS_VIEW_CLASS = 58;
constexpr uint32_t MOBILE_MAIN_VIEW_CLASS = 59;
constexpr uint32_t MOBILE_AUTH_VIEW_CLASS = 60;

// The phone controller's own properties, after the desktop controller's 71.
enum PhoneSlot : uint32_t {
    P_TAB_BAR = halvex::desktop::CONTROLLER_SLOTS, P_KEYBOARD_VISIBLE, P_MOBILE_CHAT, P_MOBILE_RESULTS,
    P_MOBILE_TITLE, P_CHAT_HISTORY, P_TEXT_MEASURE, P_DELIVERY_CARD, P_RESULTS_TOGGLE, P_DELIVERY_CARD_KEY,
    P_MARKET_TITLE, P_MARKET_TITLE_REQUESTED, P_DELIVERY_MARKET_LABEL, P_DELIVERY_STATUS, P_RELEASE_READ_FAILED,
    P_EXPORT_SHEET_OPEN, P_EDITOR_HEIGHT, P_SHOWING_RESULTS, P_IMAGE_SOURCES, P_APP_LIBRARY, P_MENU_OVERLAY,
    P_LIBRARY_SEARCH, P_LIBRARY_TAB, P_LIBRARY_QUERIES, P_REFERENCE_CAMERA, PHONE_SLOTS
};
static_assert(PHONE_SLOTS == 96);

// The phone notice colours (success and failure).
constexpr const char* PHONE_SUCCESS = "#25724B";
constexpr const char* PHONE_FAILURE = "#AE3044";

// ---- Halvex\Client\Controller\MobileBack ----

Pval back_enable();
Pval back_reset(Pval back);
Pval back_page(Pval handler);
Pval back_panel(Pval name, Pval handler);
Pval back_bind();
// reset, page and panel as registered, with the called class first: each
// ends in static::bind(), the called class's bind (a subclass may replace
// it). The plain forms above are the calls made on MobileBack itself.
Pval back_reset_as(Pval called, Pval back);
Pval back_page_as(Pval called, Pval handler);
Pval back_panel_as(Pval called, Pval name, Pval handler);
// Back handling off, no handler anywhere (tests, between cases).
void back_forget();
// The handler in force (null when none) and whether handling is on.
Pval back_handler();
bool back_enabled();

// ---- Halvex\Client\View\Mobile\MainView ----

// build(signedIn, section, onSection, withOverlay = false, compact = false):
// [root, page, notice, overlay or null, tab bar or null].
Pval main_build(Pval signed_in, Pval section, Pval on_section, Pval with_overlay, Pval compact);
// libraryHeader(page, tab, query, onTab): the search field.
Pval main_library_header(Pval page, Pval tab, Pval query, Pval on_tab);

// ---- Halvex\Client\View\Mobile\ApplicationsView (phone_library.cpp) ----

Pval library_view_initialize(Pval self);
Pval library_view_construct(Pval self, Pval page, Pval overlay, Pval config, Pval search, Pval on_create,
                            Pval on_trash, Pval open_app, Pval rename_app, Pval remove_app);
Pval library_view_icon_button(Pval glyph, Pval label, Pval id, Pval action);
// render(query, items = null): null keeps the list held.
Pval library_view_render(Pval self, Pval query, Pval items);
Pval library_view_add_tile(Pval self, Pval app);
Pval library_view_display_status(Pval self, Pval app);
Pval library_view_show_menu(Pval self, Pval app);
Pval library_view_close_menu(Pval self);
Pval library_view_cancel_press(Pval self);

// ---- Halvex\Client\View\Mobile\CreationListView (phone_creation.cpp) ----

Pval creation_list_construct(Pval self, Pval page, Pval on_create);
// render(items, open): one row per record, keyed by its conversation id.
Pval creation_list_render(Pval self, Pval items, Pval on_open);
Pval creation_list_failed(Pval self, Pval on_retry);
// activityTime(value): "H:i" today, "m-d" this year, else "Y-m-d", at
// Shanghai time; "" for no time.
Pval creation_list_activity_time(Pval value);
Pval creation_list_status(Pval item);

// ---- Halvex\Client\View\Mobile\DeliveryPage (phone_delivery.cpp) ----

// render(container, config, app, releases, onOpen, onPublish, onBills,
// onMarket, marketText, onExport): the market row's label, or null for no
// release.
Pval delivery_render(Pval container, Pval config, Pval app, Pval releases, Pval on_open, Pval on_publish,
                     Pval on_bills, Pval on_market, Pval market_text, Pval on_export);
// row(parent, icon, label, value, action, id): the row's label widget.
Pval delivery_row(Pval parent, Pval icon, Pval label, Pval value, Pval action, Pval id);
Pval delivery_toggle_notes(Pval panel, Pval release);
Pval delivery_history(Pval list, Pval releases);
Pval delivery_export_sheet(Pval overlay, Pval app_name, Pval release, Pval keys, Pval on_choose, Pval on_close);

// ---- Halvex\Client\View\Mobile\ConversationHistory (phone_history.cpp) ----

Pval history_initialize(Pval self);
Pval history_construct(Pval self);
// render(container, messages, run, showImage): appends the bubbles of new
// messages at the end, rebuilds on any other change.
Pval history_render(Pval self, Pval container, Pval messages, Pval run, Pval show_image);
Pval history_add_reply(Pval self, Pval bubble, Pval message_id, Pval reply, Pval collapsible);

// ---- Halvex\Client\View\Mobile\AuthView ----

// build(page, config, mode, onAgreement, onSubmit, onMode): the submit
// button.
Pval auth_build(Pval page, Pval config, Pval mode, Pval on_agreement, Pval on_submit, Pval on_mode);

// ---- Halvex\Client\Controller\MobileController ----

Pval phone_initialize(Pval self);
Pval phone_construct(Pval self, Pval config);
Pval phone_run(Pval self);
Pval phone_base(Pval self, Pval signed_in, Pval overlay, Pval compact);
Pval phone_flash(Pval self, Pval message, Pval ok);
Pval phone_heading(Pval self, Pval title, Pval subtitle);
Pval phone_close_export_sheet(Pval self);
Pval phone_mobile_topup(Pval self);
// Sign-in (phone_auth.cpp).
Pval phone_auth(Pval self, Pval mode);
// The creation list screen, and the creation form: createForm(fromIdea =
// false), the idea page when true (phone_creation.cpp).
Pval phone_creation_list(Pval self);
Pval phone_create_form(Pval self, Pval from_idea);
// The conversation screen (phone_conversation.cpp): openConversation(id),
// renderMessages(messages) through the conversation history, and pickImage,
// which shows or hides the image-source row.
Pval phone_open_conversation(Pval self, Pval id);
Pval phone_render_messages(Pval self, Pval messages);
Pval phone_pick_image(Pval self);
// The picked images' strip and the camera flow (phone_images.cpp):
// renderPicked, takeReferencePhoto, and the stop of a reference camera
// that a shell rebuild makes.
Pval phone_render_picked(Pval self);
Pval phone_take_reference_photo(Pval self);
void stop_reference_camera(Pval self);
// The composer's send control, the guarded send-or-pause and the header
// (title, run status, placeholder, delivery card).
Pval phone_update_send_control(Pval self, Pval state);
Pval phone_send_or_stop(Pval self);
Pval phone_update_run_header(Pval self, Pval conversation, Pval state);
// resizeEditor(text): 42, 63, 84 or 105 px for one to four rows of text;
// renderActions(state, design): the desktop's actions and, for a design
// awaiting review in the current run, its confirmation button.
Pval phone_resize_editor(Pval self, Pval text);
Pval phone_render_actions(Pval self, Pval state, Pval design);
// The results face of the conversation screen (phone_results.cpp):
// showResults(show), showDelivery, renderReleaseList(appId, releases),
// deliveryMessage(message), loadReleases(appId, revision),
// releaseReadError(appId, message) (true: handled), updateDeliveryCard.
Pval phone_show_results(Pval self, Pval show);
Pval phone_show_delivery(Pval self);
Pval phone_render_release_list(Pval self, Pval app_id, Pval releases);
Pval phone_delivery_message(Pval self, Pval message);
Pval phone_load_releases(Pval self, Pval app_id, Pval revision);
Pval phone_release_read_error(Pval self, Pval app_id, Pval message);
Pval phone_update_delivery_card(Pval self);
// The library screen, tab "mine" (default) or "market" (phone_library.cpp).
Pval phone_home(Pval self, Pval tab);

// ---- registration ----

std::span<const halvex::app::ClassRow> phone_classes();
// The phone classes and their callbacks (after the desktop classes, whose
// controller the phone controller extends).
void register_phone_classes();

}  // namespace halvex::phone
