/*
 * Publishes to a WHIP endpoint and opens a WHEP stream along much the same path: split the options
 * off the URL, test whether the token may be sent there, create a peer, gather its STUN and TURN
 * candidates, POST the offer and link up with the parsed answer. The order matters: the token test
 * precedes the first HTTP request, and gathering precedes the offer, which is posted as one
 * finished text. The resource from the response's Location header is kept so that the session can
 * be removed by an HTTP DELETE, through a close callback when receiving and through
 * WhipSink::close() when sending.
 */
#include "stream/webrtc/whip.h"

#include <thread>

#include "diag/diag.h"
#include "httpc/client.h"
#include "stream/webrtc/recv.h"
#include "stdlib_str/url.h"
#include "stream/webrtc/sdp.h"
#include "ui/text/text.h"
#include "value/utf8.h"
#include "support/ascii.h"

namespace tavun::webrtc::whip {

namespace {

bool loopback_host(const std::string& host) {
    const std::string h = support::ascii_lower(host);
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

// With trim the text is made to fit an error message, at most 200 characters once outer white
// space is gone. An SDP answer is read without trim, since cutting it would lose lines.
std::string body_text(const std::string& body, bool trim) {
    std::string s = value::utf8::lossy(body);
    if (trim) s = ui::text::take_chars(std::string(value::utf8::trim_white_space(s)), 200);
    return s;
}

}  // namespace

// Everything after the first # is options for this client and stays out of the requested URL. stun
// may be repeated and collects; for the other keys the last value wins. Callers look at error
// first, because url and some options may be filled even then.
Split split_options(std::string_view url) {
    Split out;
    const size_t hash = url.find('#');
    out.url = std::string(url.substr(0, hash));
    if (hash == std::string_view::npos) return out;
    std::string_view rest = url.substr(hash + 1);
    std::optional<std::string> turn, user, pass;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string key(item.substr(0, eq));
        // A key without = gets an empty value, so a bare relay switches relay-only on, as does any
        // value but 0. Values are URL-decoded, which lets them contain an escaped &; keys are
        // compared as written.
        const std::string value = eq == std::string_view::npos ? std::string() : value::utf8::lossy(stdlib_str::url_decode(item.substr(eq + 1), false));
        if (key == "stun") out.options.stun.push_back(value);
        else if (key == "turn") turn = value;
        else if (key == "turn-user") user = value;
        else if (key == "turn-pass") pass = value;
        else if (key == "token") out.options.token = value;
        else if (key == "relay") out.options.relay_only = value != "0";
        else {
            out.error = "WebRTC: unknown option #" + key + " (token, stun, turn, turn-user, turn-pass, relay)";
            return out;
        }
    }
    // Tested after the loop because relay and turn may come in either order.
    if (out.options.relay_only && !turn) {
        out.error = "WebRTC: relay=1 needs a turn= server";
        return out;
    }
    if (turn) out.options.turn = net::TurnServer{*turn, user.value_or(""), pass.value_or("")};
    return out;
}

// A failing STUN server is logged and skipped, as other candidates may still do; a TURN error is
// handed back and ends the setup in both callers.
std::optional<std::string> apply(const IceOptions& options, peer::Peer& peer) {
    for (const std::string& s : options.stun)
        if (auto e = peer.gather_srflx(s)) diag::warning("WebRTC: STUN " + *e);
    if (options.turn) {
        if (auto e = peer.add_turn(*options.turn, options.relay_only)) return e;
    }
    return std::nullopt;
}

std::optional<Address> host_ip(const std::string& url) {
    auto u = httpc::parse_url(url);
    if (!u) return std::nullopt;
    return net::lookup_ipv4(u->host, static_cast<uint16_t>(u->port)).address;
}

// An absolute Location is taken as it is. For an endpoint path /live/in, /res/7 replaces the whole
// path, while res/7 replaces what follows the last slash and gives /live/res/7.
std::string resolve_location(std::string_view endpoint, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    const size_t scheme_end = endpoint.find("://");
    const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const size_t path = endpoint.find('/', authority);
    const std::string origin(endpoint.substr(0, path));
    if (!location.empty() && location[0] == '/') return origin + std::string(location);
    if (path == std::string_view::npos) return origin + "/" + std::string(location);
    const size_t last = endpoint.rfind('/');
    return std::string(endpoint.substr(0, last + 1)) + std::string(location);
}

bool token_allowed(std::string_view url) {
    auto u = httpc::parse_url(url);
    if (!u) return false;
    return u->scheme == "https" || loopback_host(u->host);
}

void delete_resource(const std::string& resource, const std::optional<std::string>& token) {
    httpc::Request r = httpc::Request::make("DELETE", resource);
    // The token goes wherever the server's Location points, but never in
    // clear text over the network: not over plain http to a host that is
    // not loopback.
    if (token && token_allowed(resource)) r.headers.emplace_back("Authorization", "Bearer " + *token);
    r.timeout = httpc::Duration{5, 0};
    r.connect_timeout = httpc::Duration{300, 0};
    r.follow = false;
    r.verify = true;
    (void)httpc::perform_native(r);
}

namespace {

// The offer POSTed to the endpoint (with the token when there is one), the
// answer and the resource the server made; or the error text, with the
// resource when the server made one, for the caller to delete. A 404 is
// asked again every half second while `retry_missing` lasts: a WHEP stream
// may not have started yet.
struct Posted {
    std::optional<sdp::Remote> answer;
    std::optional<std::string> resource;
    std::string error;
};
Posted post_offer(const char* who, const std::string& endpoint, const std::optional<std::string>& token, std::string offer,
                  httpc::Duration timeout, std::chrono::milliseconds retry_missing) {
    httpc::Request r = httpc::Request::make("POST", endpoint);
    r.headers.emplace_back("Content-Type", "application/sdp");
    if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
    r.body = std::move(offer);
    r.timeout = timeout;
    r.connect_timeout = httpc::Duration{10, 0};
    // As redirects are not followed, a 3xx status reaches the test for 200 and 201 below and is
    // reported as an error.
    r.follow = false;
    r.verify = true;
    const auto first = std::chrono::steady_clock::now();
    httpc::Result res = httpc::perform_native(r);
    // Another try is made only if it would still start inside retry_missing: with 2000 ms and
    // instant replies the requests go out at about 0, 500, 1000 and 1500 ms. With 0, as WHIP
    // passes, there is a single request. A transport error ends the loop at once.
    while (res && res.value().status == 404 &&
           std::chrono::steady_clock::now() - first + std::chrono::milliseconds(500) < retry_missing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        res = httpc::perform_native(r);
    }
    Posted out;
    if (!res) {
        out.error = std::string(who) + ": " + res.error().message;
        return out;
    }
    const httpc::Response& resp = res.value();
    if (resp.status != 200 && resp.status != 201) {
        out.error = std::string(who) + ": the server answered HTTP " + std::to_string(resp.status) + " " + body_text(resp.body, true);
        return out;
    }
    // The resource is noted before the answer is parsed, so the caller gets it even along with a
    // parse error. Header names are compared without regard to case, and the first Location
    // counts.
    for (const auto& [name, value] : resp.headers)
        if (support::ascii_lower(name) == "location") {
            out.resource = resolve_location(endpoint, value);
            break;
        }
    std::string error;
    out.answer = sdp::parse(body_text(resp.body, false), error);
    if (!out.answer) out.error = std::string(who) + ": " + error;
    return out;
}

}  // namespace

support::TextResult<std::unique_ptr<stream::receive::Receive>> open_whep(const std::string& url, std::chrono::milliseconds limit) {
    Split split = split_options(url);
    if (!split.error.empty()) return support::fail(split.error);
    std::string endpoint = split.url;
    // The whep+ prefix, in upper or lower case, is removed before the URL is parsed or requested.
    if (support::ascii_lower(endpoint.substr(0, 5)) == "whep+") endpoint.erase(0, 5);
    const std::optional<std::string> token = split.options.token;
    if (token && !token_allowed(endpoint))
        return support::fail("WHEP: the bearer token goes only over https (or to a loopback host), not to " + endpoint);
    auto made = peer::Peer::create(false, false, true, host_ip(endpoint));
    if (!made.peer) return support::fail(made.error);
    if (auto e = apply(split.options, *made.peer)) return support::fail(*e);
    // The POST waits the caller's limit, but never less than 20 s: a WHEP
    // server may set the stream up before it answers.
    const auto post_ms = uint64_t(std::max<int64_t>(limit.count(), 20000));
    // Duration takes seconds and nanoseconds: a limit of 25500 ms becomes 25 and 500000000, one of
    // 5000 ms is raised to 20 and 0. The retrying on 404 still goes by the limit as the caller
    // gave it.
    Posted posted = post_offer("WHEP", endpoint, token, made.peer->offer(),
                               httpc::Duration{post_ms / 1000, uint32_t(post_ms % 1000 * 1000000)}, limit);
    const std::optional<std::string>& resource = posted.resource;
    // Once an answer has been parsed the server may hold a session, so later errors go through
    // this helper, which deletes the resource if a Location named one.
    auto fail = [&](std::string text) -> support::TextResult<std::unique_ptr<stream::receive::Receive>> {
        if (resource) delete_resource(*resource, token);
        return support::fail(std::move(text));
    };
    // An answer that does not parse (an empty body too) leaves the session
    // to the server: nothing is deleted.
    if (!posted.answer) return support::fail(posted.error);
    const std::optional<sdp::Remote>& answer = posted.answer;
    if (auto e = made.peer->accept_answer(*answer)) return fail(*e);
    auto linked = peer::Peer::link(std::move(*made.peer), *answer, true, std::chrono::seconds(10));
    if (!linked.linked) return fail(linked.error);
    std::function<void()> on_close;
    // The callback captures copies, not references, because it outlives the locals of this
    // function. Without a resource on_close stays empty.
    if (resource) on_close = [res = *resource, token] { delete_resource(res, token); };
    return std::unique_ptr<stream::receive::Receive>(
        std::make_unique<recv::RtcReceiver>(std::move(*linked.linked), *answer, limit, std::move(on_close)));
}

WhipSink::Made WhipSink::connect(const std::string& target, bool video, bool audio) {
    Split split = split_options(target);
    if (!split.error.empty()) return {nullptr, split.error};
    const std::string& endpoint = split.url;
    const std::optional<std::string>& token = split.options.token;
    if (token && !token_allowed(endpoint))
        return {nullptr, "WHIP: the bearer token goes only over https (or to a loopback host), not to " + endpoint};
    auto made = peer::Peer::create(video, audio, false, host_ip(endpoint));
    if (!made.peer) return {nullptr, made.error};
    if (auto e = apply(split.options, *made.peer)) return {nullptr, *e};
    Posted posted = post_offer("WHIP", endpoint, token, made.peer->offer(), httpc::Duration{15, 0}, std::chrono::milliseconds(0));
    const std::optional<std::string>& resource = posted.resource;
    // An answer that does not parse or is refused returns at once, the
    // resource left to the server; a failed link-up deletes it.
    if (!posted.answer) return {nullptr, posted.error};
    const std::optional<sdp::Remote>& answer = posted.answer;
    if (auto e = made.peer->accept_answer(*answer)) return {nullptr, *e};
    auto connected = peer::Peer::connect(std::move(*made.peer), *answer, true, std::chrono::seconds(10));
    if (!connected.session) {
        if (resource) delete_resource(*resource, token);
        return {nullptr, connected.error};
    }
    return {std::unique_ptr<WhipSink>(new WhipSink(std::move(connected.session), resource, token)), {}};
}

// Closes the session but sends no DELETE, which is the part of close(). If close() was called
// before, the session's own close() runs here a second time.
WhipSink::~WhipSink() {
    if (session_) session_->close();
}

stream::SinkError WhipSink::video(const stream::VideoPacket& p) {
    return session_->video(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()), p.pts_ms);
}

stream::SinkError WhipSink::audio(const stream::AudioPacket& p) {
    return session_->audio(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()), p.pts_ms);
}

void WhipSink::close() {
    session_->close();
    // resource_ is emptied before the request goes out, so a second close() sends no second
    // DELETE. The session is closed first and the server is told afterwards.
    if (resource_) {
        const std::string r = std::move(*resource_);
        resource_.reset();
        delete_resource(r, token_);
    }
}

}  // namespace tavun::webrtc::whip
