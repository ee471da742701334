// curl/handles: the curl handle registry, curl handle id -> the handle's
// collector proxy. A curl handle is an int value with the "GCCU" aux marker;
// its edge is its handle's proxy. Process-wide, behind one mutex taken for
// each call only (never nested with another registry).
//
// The curl client is not built yet; the registry is, so that curl handles
// already keep their proxies.
#pragma once

#include <cstdint>

namespace tavun::curl {

void set_handle_proxy(uint64_t id, uint64_t proxy);
void remove_handle_proxy(uint64_t id);
uint64_t handle_proxy(uint64_t id);  // 0 when absent

}  // namespace tavun::curl
