/*
 * Implements the curl_* script functions on top of the native HTTP client. Options are converted
 * and stored in a Handle; exec copies that Handle, builds a request from the copy, runs it and
 * writes the error and response back for getinfo, errno_of and error_of to read. Handles are
 * reached through with_handle and its relatives. Script callbacks run during the transfer, and an
 * exception from one travels back to exec in a Slot, to be raised after the transfer has ended.
 */
#include "curl/curl.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "callable/callable.h"
#include "curl/handles.h"
#include "curl/options.h"
#include "datetime/datetime.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/fibers/fibers.h"
#include "gc/binding.h"
#include "gc/native_roots.h"
#include "httpc/client.h"
#include "stdlib_math/random.h"
#include "support/ascii.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::curl {

namespace {

Pval str(std::string_view s) { return value::from_bytes(s); }
std::string text(Pval v) { return value::to_string_lossy(v); }
// Used for request bodies and form fields, which must keep their exact bytes; settings such as
// URLs and header lines go through text() instead.
std::string bytes(Pval v) { return std::string(value::to_php_bytes(v).bytes()); }
// An absent value counts as null, so both clear an optional setting in set_option.
bool is_null(Pval v) { return tavun::type_code(v) == TAVUN_T_NULL || tavun::type_code(v) == TAVUN_T_ABSENT; }

// Scales a number to whole milliseconds: 1.5 with k = 1000 gives 1500. NaN, zero and negative
// values give 0, which the callers store as no timeout. Values too large for the type are clamped
// first, because converting such a double would be undefined behaviour.
uint64_t millis(Pval v, double k) {
    double d = value::to_float(v) * k;
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

bool ieq(std::string_view a, std::string_view b) { return support::ascii_lower(a) == support::ascii_lower(b); }

// Removes existing Range headers, whatever their case, before adding the new one, so repeated
// range or resume options never pile up. The last one set wins.
void replace_range(Handle& h, std::string value) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& p : h.headers)
        if (!(p.first.size() == 5 && ieq(p.first, "range"))) kept.push_back(std::move(p));
    kept.emplace_back("Range", std::move(value));
    h.headers = std::move(kept);
}

bool is_array(Pval v) { return tavun::type_code(v) == TAVUN_T_ARRAY; }

void warn_unsupported(const char* name) {
    diag::warning(std::string("curl_setopt(): ") + name + " is not supported");
}

// Applies one option; returns the curl_setopt result.
bool set_option(Pval handle, int64_t code, Pval v) {
    // Runs op on the handle and reports success. The cases convert the value before calling it, so
    // op itself just stores. Cases that return without calling on() do not look the handle up at
    // all.
    auto on = [&](auto&& op) {
        with_handle(handle, "curl_setopt", op);
        return true;
    };
    switch (code) {
    case CURLOPT_TIMEOUT: case CURLOPT_TIMEOUT_MS: {
        uint64_t ms = millis(v, code == CURLOPT_TIMEOUT ? 1000 : 1);
        // A zero clears an earlier timeout instead of storing one that would expire at once.
        return on([&](Handle& h) { h.timeout_ms = ms ? std::optional<uint64_t>(ms) : std::nullopt; });
    }
    case CURLOPT_CONNECTTIMEOUT: case CURLOPT_CONNECTTIMEOUT_MS: {
        uint64_t ms = millis(v, code == CURLOPT_CONNECTTIMEOUT ? 1000 : 1);
        return on([&](Handle& h) { h.connect_timeout_ms = ms ? std::optional<uint64_t>(ms) : std::nullopt; });
    }
    case CURLOPT_RESUME_FROM: case CURLOPT_RESUME_FROM_LARGE: {
        int64_t off = value::to_int(v);
        // An offset below 1 asks for nothing and succeeds; a Range header set before stays.
        if (off < 1) return true;
        return on([&](Handle& h) { replace_range(h, "bytes=" + std::to_string(off) + "-"); });
    }
    case CURLOPT_RANGE: {
        std::string r = text(v);
        if (r.empty()) return true;
        // Adds the unit when the caller left it out: "0-99" becomes "bytes=0-99", while a value
        // that already has the prefix is kept.
        if (!(r.size() >= 6 && r.compare(0, 6, "bytes=") == 0)) r = "bytes=" + r;
        return on([&](Handle& h) { replace_range(h, r); });
    }
    case CURLOPT_HEADER: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.include_header = b; }); }
    case CURLOPT_NOBODY: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.nobody = b; }); }
    case CURLOPT_FAILONERROR: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.fail_on_error = b; }); }
    case CURLOPT_POST: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.post = b; }); }
    case CURLOPT_FOLLOWLOCATION: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.follow_location = b; }); }
    case CURLOPT_PUT: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.put = b; }); }
    case CURLOPT_SSL_VERIFYPEER: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.verify = b; }); }
    case CURLOPT_SSL_VERIFYHOST: {
        // 0 switches off the host-name check only; the chain stays checked.
        bool check = value::to_int(v) != 0;
        return on([&](Handle& h) { h.verify_host = check; });
    }
    case CURLOPT_RETURNTRANSFER: { bool b = value::is_truthy(v); return on([&](Handle& h) { h.return_transfer = b; }); }
    case CURLOPT_MAXREDIRS: {
        int64_t n = value::to_int(v);
        uint32_t m = n < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(n));
        return on([&](Handle& h) { h.max_redirects = m; });
    }
    case CURLOPT_HTTPGET: {
        // A false value does nothing, rather than choosing some other method.
        if (!value::is_truthy(v)) return true;
        return on([&](Handle& h) {
            // Clears everything that run_transfer ranks above GET. The stored body fields are left
            // alone.
            h.post = h.nobody = h.put = false;
            h.custom_request.reset();
        });
    }
    case CURLOPT_URL: { std::string s = text(v); return on([&](Handle& h) { h.url = s; }); }
    case CURLOPT_USERPWD: { std::string s = text(v); return on([&](Handle& h) { h.userpwd = s; }); }
    case CURLOPT_USERAGENT: { std::string s = text(v); return on([&](Handle& h) { h.user_agent = s; }); }
    case CURLOPT_CUSTOMREQUEST: {
        // Null becomes an empty optional, which hands the choice of method back to the flags.
        std::optional<std::string> s;
        if (!is_null(v)) s = text(v);
        return on([&](Handle& h) { h.custom_request = s; });
    }
    case CURLOPT_ENCODING: {
        std::optional<std::string> s;
        if (!is_null(v)) s = text(v);
        return on([&](Handle& h) { h.accept_encoding = s; });
    }
    case CURLOPT_REFERER: {
        std::string s = text(v);
        // Appends without looking for an earlier Referer, unlike the Range options, which replace
        // theirs.
        return on([&](Handle& h) { h.headers.emplace_back("Referer", s); });
    }
    case CURLOPT_COOKIE: {
        std::string s = text(v);
        return on([&](Handle& h) { h.headers.emplace_back("Cookie", s); });
    }
    case CURLOPT_HTTPHEADER: {
        std::vector<std::pair<std::string, std::string>> list;
        if (is_array(v)) {
            for (const auto& e : value::array_block(v)->entries) {
                std::string line = text(e.value);
                size_t colon = line.find(':');
                // A line without a colon is skipped and the remaining lines still count.
                if (colon == std::string::npos) continue;
                // Splits at the first colon only, so "X-Time: 10:30" gives the name "X-Time" and
                // the value "10:30".
                list.emplace_back(std::string(value::utf8::trim_white_space(std::string_view(line).substr(0, colon))),
                                  std::string(value::utf8::trim_white_space(std::string_view(line).substr(colon + 1))));
            }
        }
        // The list replaces the headers as a whole, including entries put there by earlier Range,
        // Referer or Cookie options, so the order of the options matters. A value that is not an
        // array empties it.
        return on([&](Handle& h) { h.headers = std::move(list); });
    }
    case CURLOPT_POSTFIELDS: {
        if (is_array(v)) {
            std::vector<std::pair<std::string, std::string>> fields;
            // Array keys become field names and the values their contents; an array makes
            // run_transfer send a multipart body.
            for (const auto& e : value::array_block(v)->entries) fields.emplace_back(bytes(e.key), bytes(e.value));
            return on([&](Handle& h) {
                h.post_fields = std::move(fields);
                // Only one of post_fields and post_body is ever set here; without the reset, an
                // old body in the other form would remain on the handle.
                h.post_body.reset();
                h.post = true;
            });
        }
        std::string b = bytes(v);
        return on([&](Handle& h) {
            h.post_body = std::move(b);
            h.post_fields.reset();
            // Supplying data implies POST, though a custom method, HEAD or PUT set on the handle
            // still takes precedence.
            h.post = true;
        });
    }
    case CURLOPT_MAXFILESIZE: case CURLOPT_MAXFILESIZE_LARGE: {
        // The most body bytes a transfer takes (0: no limit); a larger body
        // fails the transfer with CURLE_FILESIZE_EXCEEDED, as libcurl's.
        int64_t n = value::to_int(v);
        if (n < 0) return false;
        // Zero selects the client's default cap, since storing it as it is would mean a cap of
        // zero bytes.
        uint64_t cap = n == 0 ? httpc::DEFAULT_MAX_BODY : static_cast<uint64_t>(n);
        return on([&](Handle& h) { h.max_body = cap; });
    }
    case CURLOPT_WRITEFUNCTION: {
        std::optional<Pval> cb;
        // Null removes the callback. After that, exec returns or prints the body again.
        if (!is_null(v)) cb = v;
        return on([&](Handle& h) { h.write_callback = cb; });
    }
    case CURLOPT_HEADERFUNCTION: {
        std::optional<Pval> cb;
        if (!is_null(v)) cb = v;
        return on([&](Handle& h) { h.header_callback = cb; });
    }
    case CURLOPT_CAINFO: {
        // The CA file becomes the only trust anchors of https transfers.
        std::optional<std::string> path;
        // An empty path counts as null and returns the handle to the default trust source.
        if (!is_null(v) && !text(v).empty()) path = text(v);
        return on([&](Handle& h) { h.ca_file = path; });
    }
    case CURLOPT_PROXY: case CURLOPT_SSLCERT: case CURLOPT_SSLKEY: case CURLOPT_CAPATH: {
        // Not supported: an empty value (no proxy, no client certificate)
        // is what the client does anyway; anything else would be ignored,
        // so the option is refused instead.
        if (is_null(v) || text(v).empty()) return true;
        const char* name = code == CURLOPT_PROXY ? "CURLOPT_PROXY"
                         : code == CURLOPT_SSLCERT ? "CURLOPT_SSLCERT"
                         : code == CURLOPT_SSLKEY ? "CURLOPT_SSLKEY"
                                         : "CURLOPT_CAPATH";
        // Returning false as well as warning makes setopt_array stop at this option.
        warn_unsupported(name);
        return false;
    }
    // These are accepted so that scripts which set them keep running; the value is neither checked
    // nor stored.
    case OPTION_2_IGNORED: case CURLOPT_SSLVERSION: case CURLOPT_VERBOSE: case CURLOPT_AUTOREFERER:
    case CURLOPT_FRESH_CONNECT: case CURLOPT_FORBID_REUSE: case CURLOPT_HTTP_VERSION: case CURLOPT_NOSIGNAL:
    case CURLOPT_IPRESOLVE: case CURLOPT_TCP_KEEPALIVE: case CURLOPT_TCP_KEEPIDLE: case CURLOPT_TCP_KEEPINTVL:
    case CURLOPT_SSLCERTTYPE: case CURLOPT_SSLKEYTYPE:
        return true;
    default:
        // An unknown option fails without a warning.
        return false;
    }
}

// Carries the value thrown by a callback out of the transfer. The client sees just a false result,
// so the exception itself has to be kept here until exec raises it.
struct Slot {
    std::mutex lock;
    std::optional<Pval> thrown;
};

// One callback call: false stops the transfer.
bool call_user_callback(Slot& slot, Pval callback, Pval handle, std::string_view data) {
    Pval args[2] = {handle, value::from_bytes(data)};
    support::Outcome out;
    {
        // The barrier covers the callback alone; the inner scope ends it before the outcome is
        // examined.
        gc::fibers::SuspendBarrier barrier;
        out = callable::invoke_guarded(callback, args, 2);
    }
    if (out.kind == support::Outcome::THREW) {
        std::lock_guard<std::mutex> g(slot.lock);
        // Returning false after this stops the transfer, so the client's own error for the stop is
        // of no interest: exec looks at thrown first.
        slot.thrown = out.value;
        return false;
    }
    if (out.kind == support::Outcome::FAILED) return false;
    // A positive number, such as a count of bytes taken, lets the transfer go on. Otherwise
    // truthiness decides, so a falsy result stops it.
    if (value::to_int(out.value) > 0) return true;
    return value::is_truthy(out.value);
}

// Gives 24 dashes followed by 16 hex digits from 8 random bytes; the byte 0xa7 adds "a7". The
// randomness makes it very unlikely that field contents contain the boundary, which would cut a
// part short.
std::string multipart_boundary() {
    unsigned char raw[8];
    stdlib_math::os_random(raw, sizeof raw);
    static const char* hex = "0123456789abcdef";
    std::string b(24, '-');
    for (unsigned char c : raw) {
        b += hex[c >> 4];
        b += hex[c & 15];
    }
    return b;
}

// Splits into whole seconds and nanoseconds: 1500 ms gives 1 and 500000000.
httpc::Duration duration_of(uint64_t ms) { return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1000000)}; }

// Holds either an error or a response: run_transfer leaves response null exactly when error is
// set, and exec relies on that when it dereferences response.
struct TransferOutcome {
    std::optional<httpc::HttpError> error;
    std::shared_ptr<const httpc::Response> response;
};

TransferOutcome run_transfer(const Handle& h, Pval handle, Slot& slot) {
    // Caught before any request is built, so a handle without a URL reports a malformed URL like
    // any other transfer error.
    if (h.url.empty()) return {httpc::HttpError{"No URL set", CURLE_URL_MALFORMAT}, nullptr};
    // The first match wins: a custom method beats HEAD, then PUT, then POST. The custom name
    // changes only the method, as the nobody flag is passed on separately below.
    std::string method = h.custom_request ? *h.custom_request
                       : h.nobody         ? "HEAD"
                       : h.put            ? "PUT"
                       : h.post           ? "POST"
                                          : "GET";
    httpc::Request req = httpc::Request::make(method, h.url);
    req.headers = h.headers;
    // The body does not depend on the method chosen above, so a custom PATCH with post fields
    // still carries them. Form fields are looked at first, then the raw body.
    if (h.post_fields) {
        std::string boundary = multipart_boundary();
        std::string body;
        for (const auto& [name, val] : *h.post_fields) {
            // A quote, CR or LF would end the name and let the field write
            // its own part headers.
            if (name.find_first_of("\"\r\n") != std::string::npos)
                return {httpc::HttpError{"Refused: a form field name holds a quote, CR or LF",
                                         CURLE_BAD_FUNCTION_ARGUMENT},
                        nullptr};
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + val + "\r\n";
        }
        // The closing delimiter has two extra dashes at its end, which tell the server that no
        // part follows.
        body += "--" + boundary + "--\r\n";
        // The multipart type with its boundary replaces any type the caller
        // set: a second Content-Type would leave the server to pick one.
        std::erase_if(req.headers, [](const auto& p) { return ieq(p.first, "content-type"); });
        req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        req.body = std::move(body);
    } else if (h.post_body) {
        // A raw body keeps the caller's Content-Type, in any letter case; the form type is added
        // only if there is none.
        bool has = false;
        for (const auto& p : req.headers) has = has || ieq(p.first, "content-type");
        if (!has) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        req.body = *h.post_body;
    }
    req.accept_encoding = h.accept_encoding;
    req.user_agent = h.user_agent;
    req.userpwd = h.userpwd;
    // When unset, the value that Request::make gave is left in place.
    if (h.timeout_ms) req.timeout = duration_of(*h.timeout_ms);
    if (h.connect_timeout_ms) req.connect_timeout = duration_of(*h.connect_timeout_ms);
    // An unset limit means 20 redirects, while an explicit 0 is kept as 0.
    req.max_redirects = h.max_redirects.value_or(20);
    req.park_mutator = gc::allocation::has_heap();
    req.follow = h.follow_location;
    req.verify = h.verify;
    req.verify_host = h.verify_host;
    if (h.ca_file) {
        req.ca_source = httpc::CaSource::File;
        req.ca_path = *h.ca_file;
    }
    req.nobody = h.nobody;
    req.max_body = h.max_body;
    if (h.header_callback) {
        Pval cb = *h.header_callback;
        // The sink holds slot by reference, so the slot must outlive the transfer; exec keeps it
        // on its stack until run_transfer has returned. The callback and the handle are captured
        // by value.
        req.header_sink = std::make_shared<httpc::ByteSink>(
            [&slot, cb, handle](std::string_view d) { return call_user_callback(slot, cb, handle, d); });
    }
    if (h.write_callback) {
        Pval cb = *h.write_callback;
        req.body_sink = std::make_shared<httpc::ByteSink>(
            [&slot, cb, handle](std::string_view d) { return call_user_callback(slot, cb, handle, d); });
    }
    httpc::Result r = httpc::perform_native(req);
    if (!r) return {r.take_error(), nullptr};
    return {std::nullopt, std::make_shared<const httpc::Response>(r.take())};
}

// Accepts a number only if it fills the whole string. Hex and leading white space are refused
// explicitly because strtod would take them. On failure out may already have been overwritten, as
// with "12ab", so the caller must not use it.
bool parse_float_whole(std::string_view s, double& out) {
    std::string t(s);
    if (t.empty() || t.find_first_of("xX") != std::string::npos) return false;
    if (std::isspace(static_cast<unsigned char>(t[0]))) return false;
    char* end = nullptr;
    out = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size();
}

struct InfoEntry {
    const char* key;
    int64_t id;
    Pval value;
};

// Builds every entry whether or not there is a response, so the keys are the same before the first
// transfer and after a failed one. Without a response the numbers are mostly zero and the URL is
// the one set on the handle.
std::vector<InfoEntry> info_table(const std::string& url, const std::shared_ptr<const httpc::Response>& r) {
    std::vector<InfoEntry> t;
    // Gives an empty optional when there is no response, which lets the entries below treat that
    // case like a missing header.
    auto hdr = [&](std::string_view n) { return r ? r->header(n) : std::nullopt; };
    t.push_back({"url", CURLINFO_EFFECTIVE_URL, str(r ? r->effective_url : url)});
    auto ct = hdr("content-type");
    t.push_back({"content_type", CURLINFO_CONTENT_TYPE, ct ? str(*ct) : Pval{0, TAVUN_T_NULL}});
    t.push_back({"http_code", CURLINFO_HTTP_CODE, value::integer(r ? r->status : 0)});
    t.push_back(
        {"header_size", CURLINFO_HEADER_SIZE, value::integer(r ? static_cast<int64_t>(r->header_block.size()) : 0)});
    t.push_back({"request_size", CURLINFO_REQUEST_SIZE, value::integer(r ? static_cast<int64_t>(r->request_size) : 0)});
    t.push_back({"filetime", CURLINFO_FILETIME, value::integer(-1)});
    t.push_back({"ssl_verify_result", CURLINFO_SSL_VERIFYRESULT, value::integer(0)});
    t.push_back({"redirect_count", CURLINFO_REDIRECT_COUNT, value::integer(r ? r->redirects : 0)});
    t.push_back({"total_time", CURLINFO_TOTAL_TIME, value::floating(r ? r->total_time : 0.0)});
    t.push_back({"connect_time", CURLINFO_CONNECT_TIME, value::floating(r ? r->connect_time : 0.0)});
    t.push_back(
        {"size_download", CURLINFO_SIZE_DOWNLOAD, value::floating(r ? static_cast<double>(r->body.size()) : 0.0)});
    double len = -1.0;
    // Sets -1 again after a failed parse, since a header such as "12ab" leaves 12 in len.
    if (auto cl = hdr("content-length"); cl && !parse_float_whole(*cl, len)) len = -1.0;
    t.push_back({"download_content_length", CURLINFO_CONTENT_LENGTH_DOWNLOAD, value::floating(len)});
    std::string redirect;
    // Filled only for a 3xx status with a Location header, and resolved against the effective URL
    // because Location may be relative. Otherwise it stays an empty string.
    if (r && r->status >= 300 && r->status <= 399)
        if (auto loc = hdr("location")) redirect = httpc::resolve(r->effective_url, *loc);
    t.push_back({"redirect_url", CURLINFO_REDIRECT_URL, str(redirect)});
    t.push_back({"primary_ip", CURLINFO_PRIMARY_IP, str(r ? r->primary_ip : "")});
    t.push_back({"primary_port", CURLINFO_PRIMARY_PORT, value::integer(r ? r->primary_port : 0)});
    return t;
}

}  // namespace

Pval init(Pval url) {
    Handle h;
    // A handle may start without a URL; exec reports the error if none is set by then.
    if (!is_null(url)) h.url = text(url);
    return register_handle(std::move(h));
}

Pval setopt(Pval handle, Pval option, Pval v) {
    int64_t code = value::to_int(option);
    return value::boolean(set_option(handle, code, v));
}

Pval setopt_array(Pval handle, Pval options) {
    if (!is_array(options)) return value::boolean(false);
    // Applies the options in array order and stops at the first one refused. Those applied before
    // it stay in effect.
    for (const auto& e : value::array_block(options)->entries)
        if (!set_option(handle, value::to_int(e.key), e.value)) return value::boolean(false);
    return value::boolean(true);
}

Pval exec(Pval handle) {
    Handle copy;
    // The transfer works on a snapshot, so a callback that changes options on the handle affects
    // the next transfer and not this one.
    with_handle(handle, "curl_exec", [&](Handle& h) { copy = h; });
    // The snapshot's callbacks are listed as well as the handle, since a callback may replace them
    // on the handle while this transfer still calls the old ones.
    Pval roots[3] = {handle, copy.header_callback.value_or(Pval{0, TAVUN_T_NULL}),
                     copy.write_callback.value_or(Pval{0, TAVUN_T_NULL})};
    std::optional<gc::http::Lease> lease = gc::http::enter_request_roots(roots, 3);
    Slot slot;
    TransferOutcome out = run_transfer(copy, handle, slot);
    std::optional<Pval> thrown;
    {
        std::lock_guard<std::mutex> g(slot.lock);
        thrown.swap(slot.thrown);
    }
    if (thrown) {
        // A thrown exception takes priority over any transfer error. It leaves before store runs,
        // so the handle keeps the error and response of its previous transfer.
        lease.reset();
        throw errors::Raise(*thrown, "", "");
    }
    uint32_t number = 0;
    std::string error;
    if (out.error) {
        number = out.error->code;
        error = out.error->message;
    } else if (out.response->status >= 400 && copy.fail_on_error) {
        number = CURLE_HTTP_RETURNED_ERROR;
        error = "The requested URL returned error: " + std::to_string(out.response->status);
    }
    auto store = [&](Handle& h) {
        h.error_number = number;
        h.error = error;
        h.last_response = out.response;
    };
    // The handle may be gone by now, for example closed by a callback, and then the result is
    // dropped quietly. Only an integer whose tag lacks the curl mark in its upper 32 bits goes on
    // to with_handle.
    if (!try_with_handle(handle, store) && tavun::type_code(handle) == TAVUN_T_INT &&
        handle.tag != ((uint64_t{TAVUN_AUX_CURL_HANDLE} << 32) | TAVUN_T_INT))
        with_handle(handle, "curl_exec", store);
    lease.reset();
    if (number != 0) return value::boolean(false);
    // The callback has already received the body, so there is nothing to return or print.
    if (copy.write_callback) return value::boolean(true);
    // The header block goes in front of the body for both the returned and the printed form.
    std::string result = copy.include_header ? out.response->header_block + out.response->body : out.response->body;
    if (copy.return_transfer) return value::from_string(std::move(result));
    tavun_echo(value::from_string(std::move(result)));
    return value::boolean(true);
}

Pval getinfo(Pval handle, Pval option) {
    std::string url;
    std::shared_ptr<const httpc::Response> resp;
    // Copies the URL and the shared pointer out, so the table is built after with_handle has
    // returned and the response stays alive meanwhile.
    with_handle(handle, "curl_getinfo", [&](Handle& h) {
        url = h.url;
        resp = h.last_response;
    });
    auto table = info_table(url, resp);
    // Without an option the whole table is returned as an array keyed by name; with one, the entry
    // whose id matches, or false if none does.
    if (is_null(option)) {
        TavunArray a = TavunArray::with_capacity(table.size());
        for (const auto& e : table) a.set(str(e.key), e.value);
        return value::from_array(a);
    }
    int64_t id = value::to_int(option);
    for (const auto& e : table)
        if (e.id == id) return e.value;
    return value::boolean(false);
}

Pval errno_of(Pval handle) {
    uint32_t n = 0;
    // Reads what the last completed exec stored; a successful transfer stores 0 and so clears an
    // earlier error.
    with_handle(handle, "curl_errno", [&](Handle& h) { n = h.error_number; });
    return value::integer(n);
}

Pval error_of(Pval handle) {
    std::string e;
    with_handle(handle, "curl_error", [&](Handle& h) { e = h.error; });
    return str(e);
}

Pval strerror(Pval code) {
    int64_t c = value::to_int(code);
    // Stays in place for any code not listed in the switch.
    const char* t = "Unknown error";
    switch (c) {
    case CURLE_OK: t = "No error"; break;
    case CURLE_UNSUPPORTED_PROTOCOL: t = "Unsupported protocol"; break;
    case CURLE_URL_MALFORMAT: t = "URL using bad/illegal format or missing URL"; break;
    case CURLE_COULDNT_RESOLVE_HOST: t = "Couldn't resolve host name"; break;
    case CURLE_COULDNT_CONNECT: t = "Couldn't connect to server"; break;
    case CURLE_PARTIAL_FILE: t = "Transferred a partial file"; break;
    case CURLE_HTTP_RETURNED_ERROR: t = "HTTP response code said error"; break;
    case CURLE_OPERATION_TIMEDOUT: t = "Timeout was reached"; break;
    case CURLE_SSL_CONNECT_ERROR: t = "SSL connect error"; break;
    case CURLE_TOO_MANY_REDIRECTS: t = "Number of redirects hit maximum amount"; break;
    case CURLE_GOT_NOTHING: t = "Server returned nothing (no headers, no data)"; break;
    case CURLE_SEND_ERROR: t = "Failed sending data to the peer"; break;
    case CURLE_RECV_ERROR: t = "Failure when receiving data from the peer"; break;
    case CURLE_BAD_CONTENT_ENCODING: t = "Unrecognized or bad HTTP Content or Transfer-Encoding"; break;
    default: break;
    }
    return str(t);
}

Pval version() {
    TavunArray a = TavunArray::with_capacity(5);
    // Packs the version below with one byte per part: 8 * 65536 + 4 * 256 + 0 = 525312.
    a.set(str("version_number"), value::integer(525312));
    a.set(str("version"), str("8.4.0"));
    a.set(str("ssl_version"), str("OpenSSL"));
    a.set(str("host"), str("macos"));
    TavunArray p = TavunArray::with_capacity(2);
    p.push(str("http"));
    p.push(str("https"));
    a.set(str("protocols"), value::from_array(p));
    return value::from_array(a);
}

Pval reset(Pval handle) {
    // Assigning a fresh Handle drops options, callbacks, the stored error and the last response
    // together, while the script's handle value stays usable.
    with_handle(handle, "curl_reset", [&](Handle& h) { h = Handle{}; });
    return Pval{0, TAVUN_T_NULL};
}

Pval copy_handle(Pval handle) {
    Handle copy;
    // Copies the whole Handle, including the last error and response. The response is shared,
    // which is harmless as it is const; later option changes on either handle do not reach the
    // other.
    with_handle(handle, "curl_copy_handle", [&](Handle& h) { copy = h; });
    return register_handle(std::move(copy));
}

Pval close(Pval handle) {
    close_handle(handle, "curl_close");
    return Pval{0, TAVUN_T_NULL};
}

}  // namespace tavun::curl
