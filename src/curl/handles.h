// curl/handles: the curl handle records and their registry. A handle made on
// a thread with a collector heap is an int value with the "GCCU" aux marker
// whose payload is an id in the process-wide registry; its collector edge is
// a small managed proxy block that traces the handle's callbacks and, when
// freed, drops the record. A thread without a heap keeps its handles in a
// thread-local list, named by plain ints from 2^42 on.
//
// The registry lock is held only while a record is read, copied or changed,
// never during a transfer or a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpc/client.h"
#include "tavun.h"

namespace tavun::curl {

// Registry ids from 2^43, thread-local ones from 2^42: the two ranges never meet.
inline constexpr uint64_t FIRST_ID = uint64_t{1} << 43;
inline constexpr uint64_t LOCAL_BASE = uint64_t{1} << 42;

struct Handle {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> post_body;
    std::optional<std::vector<std::pair<std::string, std::string>>> post_fields;
    std::optional<std::string> custom_request;
    std::optional<std::string> user_agent;
    std::optional<std::string> accept_encoding;
    std::optional<std::string> userpwd;
    std::optional<uint64_t> timeout_ms;
    std::optional<uint64_t> connect_timeout_ms;
    std::optional<uint32_t> max_redirects;
    std::optional<Pval> header_callback;
    std::optional<Pval> write_callback;
    bool return_transfer = false;
    bool post = false;
    bool verify = true;
    bool verify_host = true;
    bool include_header = false;
    bool follow_location = false;
    bool nobody = false;
    bool put = false;
    bool fail_on_error = false;
    std::optional<std::string> ca_file;
    uint64_t max_body = httpc::DEFAULT_MAX_BODY;
    uint32_t error_number = 0;
    std::string error;
    std::shared_ptr<const httpc::Response> last_response;
};

// A new handle value for the record.
Pval register_handle(Handle record);
// Runs `op` on the handle the value names, under the registry lock; raises
// the TypeError of a bad, closed or foreign handle (`fn` names the caller).
void with_handle(Pval handle, const char* fn, const std::function<void(Handle&)>& op);
// As with_handle, false instead of the error.
bool try_with_handle(Pval handle, const std::function<void(Handle&)>& op);
void close_handle(Pval handle, const char* fn);

// The proxy lookup of handle values (0 when none), and the test hooks that
// enter a proxy address for an id directly.
uint64_t proxy_of(Pval v);
void set_handle_proxy(uint64_t id, uint64_t proxy);
void remove_handle_proxy(uint64_t id);
uint64_t handle_proxy(uint64_t id);

// Pins the callbacks of the live handles this thread made.
void publish_callbacks(std::vector<Pval>& out);

}  // namespace tavun::curl
