// conversation.h - the conversation page of `AppController`
// (conversation.cpp: opening, the refresh and render pipeline;
// conversation_send.cpp: sending and stopping; conversation_actions.cpp:
// the run action area, design confirmation, publishing and the image
// preview; composer_images.cpp: picking, pasting, uploading and the
// picked-image strip), built on the desktop creation view (creation_view.cpp,
// class 48).
//
// Replies are dropped by the page revision (the request wrapper), the
// conversation id and `conversationEpoch` (the refresh), the run id (the
// action area) and the conversation an upload started in. Ids from replies
// reach request paths only percent-encoded (`path_id`); an id that cannot
// be one path segment sends nothing.
#pragma once

#include "support.h"

namespace halvex::desktop {

// ---- conversation.cpp ----
Pval controller_open_conversation(Pval self, Pval id);
Pval controller_setup_execution_progress(Pval self, Pval history, Pval host, Pval overlay);
Pval controller_refresh_conversation(Pval self);
Pval controller_render_messages(Pval self, Pval messages);
Pval controller_near_history_end(Pval self);
Pval controller_history_changed(Pval self);
Pval controller_update_execution_progress(Pval self);
Pval controller_show_delivery(Pval self);
// The release area's call point: the pipeline hands it the application id
// and the revision of the fetch; the release list draws into `results`.
Pval controller_load_releases(Pval self, Pval app_id, Pval revision);
// The web-page task check of a run waiting for the client (its reader is
// another page's).
Pval controller_load_web_tasks(Pval self);
// openWebTask(task, takeover): claims the task and hands it to a
// WebReferenceController (web_tasks.cpp).
Pval controller_open_web_task(Pval self, Pval task, Pval takeover);

// ---- conversation_send.cpp ----
Pval controller_send_or_stop(Pval self);
Pval controller_submit_composer(Pval self);
Pval controller_update_send_control(Pval self, Pval state);
Pval controller_update_run_header(Pval self, Pval conversation, Pval state);

// ---- conversation_actions.cpp ----
Pval controller_render_actions(Pval self, Pval state, Pval design);
Pval controller_confirm_design(Pval self, Pval design, Pval agreement, Pval key);
Pval controller_publish_release(Pval self, Pval release_id, Pval key);
Pval controller_image_preview(Pval self, Pval id, Pval target);

// ---- composer_images.cpp ----
Pval controller_pick_image(Pval self);
Pval controller_open_image_picker(Pval self, Pval revision);
Pval controller_paste_image(Pval self);
Pval controller_attach_image(Pval self, Pval id, Pval path);
Pval controller_upload_image(Pval self, Pval id);
Pval controller_render_picked(Pval self);

namespace detail {

void register_conversation_callbacks();
void register_web_task_callbacks();
void register_conversation_send_callbacks();
void register_conversation_actions_callbacks();
void register_composer_image_callbacks();

// The strip's actions on one picked image, closures over (image id,
// controller): the upload again with the record's key, and the removal of
// the record (with the client's own file of it).
constexpr char PICKED_RETRY[] = "__halvex_desktop_images_retry";
constexpr char PICKED_REMOVE[] = "__halvex_desktop_images_remove";

inline bool text_is(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }
inline bool no_items(Pval v) { return is_arr(v) && tavun_array_count(v) == 0; }
inline int64_t seconds_now() { return int_of(tavun_time()); }
inline bool on_phone(Pval self) { return truthy(halvex::app::prop(get(self, C_CONFIG), "mobile")); }
// `$array[key] ?? null` that also reads a non-array as null.
inline Pval field(Pval array, const char* key) { return is_arr(array) ? member(array, key) : null(); }

// An id from a reply as one path segment: percent-encoded (rawurlencode),
// or null when it is no string or number, is empty, or is "." or ".."
// (which a server would resolve as a step in the path).
inline Pval path_id(Pval v) { return halvex::app::path_segment(v); }

}  // namespace detail

}  // namespace halvex::desktop
