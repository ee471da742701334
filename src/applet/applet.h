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
// decoded as JSON (objects as arrays) and handed to the thread's callback
// at once (dropped without one).
void message_chunk(std::string_view bytes, bool last);

// The thread's callback as a root.
void publish_roots(gc::PublishedRoots& out);

}  // namespace tavun::applet
