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
//   37 Halvex\Client\Model\ArtifactDownload  run, chunk
//   39 Halvex\Client\Model\PackageRange      5 private properties; __construct, receive
// The worker body is the registered closure "__tavun_closure_171"; the byte
// range's header and write callbacks are "__tavun_closure_332" and "_333".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app.h"
#include "compiled.h"

namespace halvex::api {

constexpr uint32_t ASYNC_API_CLASS = 6;
constexpr uint32_t HTTP_TRANSPORT_CLASS = 7;
constexpr uint32_t API_CLIENT_CLASS = 20;
constexpr uint32_t ARTIFACT_DOWNLOAD_CLASS = 37;
constexpr uint32_t PACKAGE_RANGE_CLASS = 39;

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
enum RangeSlot : uint32_t {
    RANGE_STATUS = 0,
    RANGE_CONTENT_RANGE = 1,
    RANGE_CONTENT_TYPE = 2,
    RANGE_ERROR_BODY = 3,
    RANGE_FAILURE = 4,
    PACKAGE_RANGE_SLOTS = 5
};

// ---- Halvex\Shared\HttpTransport ----

Pval http_transport_can_retry(Pval request, Pval result);
Pval http_transport_perform(Pval request);
// What may go into a request line as an API path: "/api/" first, no
// scheme, no line break.
bool valid_api_path(std::string_view path);
// Text fit for a header line's value: visible ASCII only.
bool visible_ascii(std::string_view s);

// What a build or a test fixes for every transfer: a CA file that alone is
// trusted for HTTPS (empty: the system's roots), and the time-outs in
// seconds: to connect, in total, in total for uploads and artifact
// pieces, and in total for one byte range of an artifact; and the caps on
// what an answer may hold.
struct TransportSettings {
    const char* ca_file = "";
    int64_t connect_timeout = 5;
    int64_t timeout = 30;
    int64_t long_timeout = 90;
    int64_t range_timeout = 300;
    // The most answer bytes held in memory: for an artifact piece (512 KiB
    // in base64 and its envelope), and for every other answer.
    int64_t max_piece_answer = 1048576;
    int64_t max_answer = 67108864;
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
// Called with the client after every job `request` queues (nothing by
// default): the owner of the polling timer arms it.
using QueuedHook = void (*)(Pval api);
void set_queued_hook(QueuedHook hook);
void set_spawn(Spawn spawn);

// ---- Halvex\Client\Model\PackageRange ----

Pval package_range_initialize(Pval self);
Pval package_range_construct(Pval self);
// receive(request, file, offset): one range of at most 16 MiB from
// `offset`, appended to `file`; a result record, or RuntimeException when
// the reply carried bytes that must not be stored.
Pval package_range_receive(Pval self, Pval request, Pval file, Pval offset);
Pval package_range_header(Pval handle, Pval line, Pval self);
Pval package_range_write(Pval handle, Pval data, Pval file, Pval expected, Pval last, Pval self);
Pval package_range_new();

// ---- Halvex\Client\Model\ArtifactDownload ----

// run(job): the whole download job, one result record; never throws.
Pval artifact_download_run(Pval job);
// chunk(job, offset, file): one piece with its retries and ticket renewal,
// as [result record, job to use from now on].
Pval artifact_download_chunk(Pval job, Pval offset, Pval file);
// The pause between attempts (tavun_thread_sleep unless a test sets another).
using Sleep = void (*)(int64_t milliseconds);
void set_sleep(Sleep sleep);

// The classes (ids 6, 7, 20, 37, 39) as rows of the client's class table;
// register_api_classes registers them and the closures.
std::span<const halvex::app::ClassRow> api_classes();
void register_api_classes();

}  // namespace halvex::api
