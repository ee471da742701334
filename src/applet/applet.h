// applet: the runtime's side of the applet host. On this desktop runtime
// the host is disabled: the script functions answer that the host is
// supported only on Android and iOS (serve), hold no storage lock
// (storage) and post nothing (post). Still active: the OS name the runtime
// reports (host_os, which PHP_OS is derived from), and the path that
// delivers a host message, received in chunks, to the calling thread's
// message callback (on_message, message_chunk).
//
// Per thread: the buffer of the message being received and the message
// callback, kept persisted and published as a root of the thread. A message
// is delivered on the thread that received its last chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::gc {
class PublishedRoots;
}

namespace tavun::applet {

inline constexpr std::string_view DISABLED_TEXT = "Applet host is supported only on Android and iOS";

Pval serve(const Pval* args, uint32_t count);
Pval storage(const Pval* args, uint32_t count);
Pval post(const Pval* args, uint32_t count);
Pval on_message(Pval callback);

// TAVUN_HOST_OS when set, valid UTF-8 and not empty; else "browser". Read
// afresh on every call.
std::string host_os();
int64_t process_id();
std::string temp_dir();
// The program's try-chain reset (tavun_register_try_reset), or nothing; 0.
int reset_try_stack();
// One chunk of a host message; after the last one the whole message is
// decoded as JSON (objects as arrays), offered to the page-message handler
// and otherwise handed to the thread's callback at once (dropped without
// one).
void message_chunk(std::string_view bytes, bool last);

// The page-message handler the media player fills (the module record's
// `page_message`): offered every decoded host message first; true when it
// took the message (a media-page event), which then goes no further.
using PageMessageHandler = bool (*)(Pval message);
void set_page_message_handler(PageMessageHandler handler);

// The disabled host's network proxy, which applet pages reach through the
// "tavun-applet" scheme: the proxy path is exactly "__http" or begins with
// "__http?"; every request gets the same answer, the encoded error record
// (kind 7, DISABLED_TEXT) and a line feed.
namespace disabled {
bool is_proxy_path(std::string_view path);
std::string proxy_request(std::string_view request);
}  // namespace disabled

// The thread's callback as a root.
void publish_roots(gc::PublishedRoots& out);

}  // namespace tavun::applet
