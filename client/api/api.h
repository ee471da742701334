// api.h - the client's backend calls: the HTTP transport (one API request
// record in, one API result record out, one blocking curl exchange) and the
// asynchronous API client that queues jobs, runs each exchange on a runtime
// thread (at most three at once), retries what may be retried and hands
// every job that no reset abandons exactly one result on the UI thread.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
//
// Classes:
//   6  Halvex\Shared\AsyncApi        6 properties; __construct, reset, mobileViewport, request, tick, key
//   7  Halvex\Shared\HttpTransport   canRetry, perform
//   20 Halvex\Client\Model\ApiClient extends AsyncApi, adds mobileRoot
// The worker body is the registered closure "__tavun_closure_171".
#pragma once

#include <cstdint>
#include <span>

#include "app.h"
#include "compiled.h"

namespace halvex::api {

constexpr uint32_t ASYNC_API_CLASS = 6;
constexpr uint32_t HTTP_TRANSPORT_CLASS = 7;
constexpr uint32_t API_CLIENT_CLASS = 20;

enum AsyncSlot : uint32_t {
    ASYNC_CONFIG = 0,
    ASYNC_JOBS = 1,
    ASYNC_ACTIVE = 2,
    ASYNC_EPOCH = 3,
    ASYNC_TICKING = 4,
    ASYNC_TOKEN = 5,
    ASYNC_SLOTS = 6,
    API_CLIENT_MOBILE_ROOT = 6,
    API_CLIENT_SLOTS = 7
};

// ---- Halvex\Shared\HttpTransport ----

Pval http_transport_can_retry(Pval request, Pval result);
Pval http_transport_perform(Pval request);

// What a build or a test fixes for every transfer: a CA file that alone is
// trusted for HTTPS (empty: the system's roots), and the time-outs in
// seconds: to connect, in total, and in total for uploads and artifact
// transfers.
struct TransportSettings {
    const char* ca_file = "";
    int64_t connect_timeout = 5;
    int64_t timeout = 30;
    int64_t long_timeout = 90;
};
TransportSettings& transport_settings();

// ---- Halvex\Shared\AsyncApi, Halvex\Client\Model\ApiClient ----

Pval async_api_construct(Pval self, Pval config);
Pval async_api_reset(Pval self, Pval token);
Pval async_api_mobile_viewport(Pval self);
Pval async_api_request(Pval self, Pval method, Pval path, Pval body, Pval callback, Pval key, Pval upload);
Pval async_api_tick(Pval self);
Pval async_api_key();
Pval api_client_mobile_viewport(Pval self);
Pval api_client_construct(Pval self, Pval config);
// The worker body: HttpTransport::perform of its request record.
Pval api_worker(Pval request);
// A new ApiClient with the configuration.
Pval api_client_new(Pval config);

// The clock the client reads (microtime(true) unless a test sets another)
// and the thread start (tavun_thread_spawn unless a test sets another).
using Clock = double (*)();
using Spawn = Pval (*)(Pval callable, Pval argument);
void set_clock(Clock clock);
void set_spawn(Spawn spawn);

// The three classes (ids 6, 7, 20) as rows of the client's class table;
// register_api_classes registers them and the worker closure.
std::span<const halvex::app::ClassRow> api_classes();
void register_api_classes();

}  // namespace halvex::api
