// market.h - the market side of the client (client/market): the
// application list loader of the home page, which builds the load status
// row, fetches the list through the page's callable, hands it to the
// page's renderer and re-renders on every change of the search text once
// loaded.
//
// Hand-compiled code on the support layer over tavun.h, as client/app.
//
// Classes:
//   50 Halvex\Client\Controller\ApplicationListLoader      10 private properties; __construct, load
//   5  Halvex\Client\Controller\MarketSubmissionController 16 private properties; __construct, drawImages,
//                                                           pick, send, write (market_submission.cpp)
//   16 Halvex\Client\Controller\WebReferenceController   30 private properties; the web-page reading task
//                                                           of a run (web_reference.cpp)
//   17 Halvex\Client\Model\WebExtractor                   script, body, maskScript, unmaskScript
//   18 Halvex\Shared\WebReferencePolicy                    url, publicIp, origin, referenceUrl
//
// Every callback a loader hands out asks the page's current() first: a
// loader of a page that is no longer shown changes nothing.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app.h"
#include "compiled.h"

namespace halvex::market {

constexpr uint32_t APPLICATION_LIST_LOADER_CLASS = 50;

enum LoaderSlot : uint32_t {
    LOADER_ROW, LOADER_PARENT, LOADER_STATUS, LOADER_RETRY, LOADER_SEARCH, LOADER_FETCH, LOADER_RENDER,
    LOADER_CURRENT, LOADER_LOADING, LOADER_LOADED, LOADER_SLOTS
};

// ---- Halvex\Client\Controller\MarketSubmissionController ----

constexpr uint32_t MARKET_SUBMISSION_CLASS = 5;

enum SubmissionSlot : uint32_t {
    MS_DATA, MS_IMAGES, MS_CONFIG, MS_REQUEST, MS_FLASH, MS_REFRESH, MS_CURRENT, MS_DESCRIPTION, MS_PREVIEWS,
    MS_SUBMIT, MS_ADD, MS_CONSENT, MS_BUSY, MS_UPLOADING, MS_PICKING, MS_KEYS, MS_SLOTS
};

Pval submission_initialize(Pval self);
// __construct(page, config, data, request, flash, refresh, back, current):
// builds the page into `page` from the market-listing reply `data`.
Pval submission_construct(Pval self, Pval page, Pval config, Pval data, Pval request, Pval flash, Pval refresh,
                          Pval back, Pval current);
Pval submission_draw_images(Pval self);
Pval submission_pick(Pval self);
Pval submission_send(Pval self);
// write(suffix, body): one listing write ("" submits, "/withdraw"
// withdraws) under the key kept for its fingerprint.
Pval submission_write(Pval self, Pval suffix, Pval body);
// The class and its handlers (register_market_classes calls it).
void register_market_submission();

// ---- Halvex\Client\Controller\ApplicationListLoader ----

constexpr const char* LOADING_TEXT = "正在加载应用…";
constexpr const char* FAILED_TEXT = "应用加载失败，请重试";

Pval loader_initialize(Pval self);
Pval loader_construct(Pval self, Pval parent, Pval search, Pval fetch, Pval render, Pval current);
Pval loader_load(Pval self);
// A new loader (its constructor run, so the first load has started).
Pval loader_new(Pval parent, Pval search, Pval fetch, Pval render, Pval current);

// ---- Halvex\Shared\WebReferencePolicy (web_reference_policy.cpp) ----

constexpr uint32_t WEB_REFERENCE_POLICY_CLASS = 18;

// url(address): the address unchanged, or InvalidArgumentException with
// the refusal meant for the user.
Pval policy_url(Pval address);
// publicIp(ip): a public IPv4 address in dotted form (every IPv6 text is
// refused: the policy takes no IPv6 literal).
Pval policy_public_ip(Pval ip);
// origin(address): scheme "://" lower-cased host ":" port, the port always
// written; refuses as url does.
Pval policy_origin(Pval address);
// referenceUrl(address): the address with the values of secret-looking
// query and fragment parameters (tokens, keys, signatures, sessions,
// tickets, passwords, codes) replaced by "[redacted]".
Pval policy_reference_url(Pval address);
// The byte rules under them.
bool public_ipv4_text(std::string_view ip);
// A global unicast IPv6 address outside the special-purpose ranges; a
// NAT64 (64:ff9b::/96) or 6to4 (2002::/16) one by the IPv4 address it carries.
bool public_ipv6_text(std::string_view ip);
bool public_address_text(std::string_view ip);
bool public_domain(std::string_view host);
std::string redact_reference(std::string_view url);

// The address check of one navigation, run on its own thread: the job
// {url, network_approved} gives {ok, network_approval?, error?, addresses}.
// The host is resolved in both address families and needs an IPv4 answer (a
// host with IPv6 answers alone does not resolve); every answer must be a
// public address unless the job carries the approval.
Pval address_check(Pval job);
// The resolver the check asks (tests replace the system's); null restores it.
using Resolver = std::vector<std::string> (*)(const std::string& host);
void set_resolver(Resolver r);
std::vector<std::string> resolve_host(const std::string& host);

// ---- the reading view's filtering proxy (web_proxy.cpp) ----

// A loopback HTTP proxy (plain requests and CONNECT) for one reading view:
// every request is sent to an address the proxy resolved (resolve_host)
// and checked itself, never to a non-public one, unless the host is pinned
// to the addresses its own check allowed. Its destructor ends every
// connection and waits for their threads.
class ReadingProxy {
public:
    static std::unique_ptr<ReadingProxy> start();  // null when no socket can be had
    ~ReadingProxy();
    ReadingProxy(const ReadingProxy&) = delete;
    ReadingProxy& operator=(const ReadingProxy&) = delete;
    uint16_t port() const { return port_; }
    std::string address() const;  // "http://127.0.0.1:port"
    // The page's host at the page's port is reached at the addresses its
    // check allowed (public ones, or those the user approved), without
    // resolving it again; its other ports are checked like any host.
    void pin(const std::string& host, uint16_t port, std::vector<std::string> addresses);
    // How many requests were refused for a non-public destination.
    uint64_t refused() const;

private:
    ReadingProxy() = default;
    void accept_loop();
    void serve(int client);
    int forward(int client, const std::string& head, size_t body_at);
    int open_upstream(int client, const std::string& host, uint16_t port);
    std::vector<std::string> destinations(const std::string& host, uint16_t port, bool& refused);
    void forget(int fd);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::vector<int> open_;       // client connections
    std::vector<int> upstreams_;  // their upstream connections
    std::map<std::string, std::vector<std::string>> pinned_;  // "host:port"
    std::atomic<uint64_t> refused_{0};
};
// Where a checked address is dialled: tests send a public test address to
// a loopback server (`out` holds the checked address and may be changed;
// false skips it). It is asked only for addresses that passed the check,
// so it never widens what may be reached; nothing outside tests sets it.
using ProxyDial = bool (*)(const std::string& ip, uint16_t port, sockaddr_storage& out);
void set_proxy_dial(ProxyDial d);
// One request head as the proxy reads it (through its blank line): a
// CONNECT's destination, or a plain request's destination and the head
// sent on (origin form, hop-by-hop headers replaced by "Connection:
// close", or "Connection: Upgrade" for an upgrade). Nothing for a head
// that is no proxy request (no absolute http address, credentials, a bad
// port, a malformed line).
struct ProxyRequest {
    bool connect = false;
    std::string host;  // without brackets
    uint16_t port = 0;
    std::string upstream;
};
std::optional<ProxyRequest> parse_proxy_request(std::string_view head);

// ---- Halvex\Client\Model\WebExtractor (web_extractor.cpp) ----

constexpr uint32_t WEB_EXTRACTOR_CLASS = 17;

// script(offset, design): the page reader, one expression; the offset is
// clamped into 0 to 1000000.
Pval extractor_script(Pval offset, Pval design);
Pval extractor_body();
// The pair that hides what the user typed into form fields for a
// screenshot, and shows it again.
Pval extractor_mask_script();
Pval extractor_unmask_script();

// ---- Halvex\Client\Controller\WebReferenceController (web_reference.cpp) ----

constexpr uint32_t WEB_REFERENCE_CLASS = 16;

enum WebReferenceSlot : uint32_t {
    WR_API, WR_CONFIG, WR_TASK, WR_DONE, WR_SHOW, WR_WEB, WR_NOTICE, WR_DNS, WR_GENERATION, WR_DISPOSED,
    WR_BUSY, WR_LOADED, WR_MANUAL, WR_APPROVED, WR_CROSS_ORIGIN, WR_READING, WR_URL, WR_LAST_HASH, WR_STABLE,
    WR_POLL_AT, WR_HEARTBEAT_AT, WR_STARTED, WR_UPLOAD_RESULT, WR_SUBMIT_KEY, WR_IMAGE_FILE, WR_PAGE,
    WR_RESULT_FILE,
    // The addresses the last check allowed, whether the user approved a
    // non-public resolution for it, and whether the running check is the
    // one of a finished load.
    WR_CHECKED, WR_NETWORK_APPROVED, WR_RECHECK,
    // The handle of the browser's filtering proxy (0: none).
    WR_PROXY, WR_SLOTS
};

Pval web_reference_initialize(Pval self);
// __construct(api, config, task, show, done): InvalidArgumentException
// "Invalid webpage task id" unless the id is 1 to 100 of A-Z a-z 0-9 _ -.
Pval web_reference_construct(Pval self, Pval api, Pval config, Pval task, Pval show, Pval done);
Pval web_reference_start(Pval self);
Pval web_reference_navigate(Pval self, Pval address, Pval approved);
Pval web_reference_browser(Pval self);
Pval web_reference_submit(Pval self, Pval result);
Pval web_reference_send_result(Pval self);
Pval web_reference_tick(Pval self);
Pval web_reference_extract(Pval self);
Pval web_reference_capture(Pval self, Pval record);
Pval web_reference_dispose(Pval self);
Pval web_reference_diagnostics(Pval self);
// clearLocal(config): deletes the task files of the data directory (cached
// results, their temporary twins and screenshots).
Pval web_reference_clear_local(Pval config);
// The names clearLocal deletes.
bool cached_file_name(std::string_view base);
Pval web_reference_new(Pval api, Pval config, Pval task, Pval show, Pval done);
std::span<const halvex::app::ClassRow> web_reference_classes();
void register_web_reference();

std::span<const halvex::app::ClassRow> market_classes();
void register_market_classes();

}  // namespace halvex::market
