/*
 * Finds the first working path to the peer, then carries the handshake's datagrams over it.
 * select_route sends checks in turn over the list from check_list, answers the peer's own checks
 * between them, and returns once a route is settled. Udp then works on one fixed route: its recv
 * goes on answering checks and hands up only DTLS datagrams from that route. Both set the read
 * timeout of the Net they are given, so a value set earlier does not survive them.
 */
#include "stream/webrtc/ice.h"

#include <algorithm>
#include <deque>
#include <utility>
#include "support/ascii.h"

namespace tavun::webrtc::ice {

std::vector<net::Route> check_list(const std::vector<Address>& candidates, bool relay_only, bool have_relay) {
    std::vector<net::Route> out;
    for (const Address& a : candidates) {
        if (a.v6) continue;
        if (!relay_only) out.push_back({a, false});
        if (have_relay) out.push_back({a, true});
    }
    return out;
}

std::string routes_text(const std::vector<net::Route>& routes) {
    std::string s;
    for (const net::Route& r : routes) {
        if (!s.empty()) s += ", ";
        s += net::address_text(r.addr);
        if (r.via_relay) s += " via TURN";
    }
    return s;
}

std::string answer_setup(std::string_view offer_setup) {
    return offer_setup.empty() || support::ascii_iequals(offer_setup, "active") ? "passive" : "active";
}

// The answerer's role comes from answer_setup itself, so the role taken cannot differ from the one
// announced.
bool dtls_server(std::string_view remote_setup, bool offerer) {
    if (offerer) return support::ascii_iequals(remote_setup, "active");
    return answer_setup(remote_setup) == "passive";
}

Selected select_route(net::Net& net, const stun::IceParams& ice, const std::vector<Address>& candidates, Instant deadline) {
    std::vector<net::Route> list = check_list(candidates, ice.relay_only, net.relayed().has_value());
    std::deque<std::pair<stun::TransactionId, net::Route>> pending;
    size_t counter = 0;
    Instant next_check = Clock::now();
    // Shorter than kCheckInterval, so a silent socket does not hold up the next check.
    net.set_read_timeout(kReadTimeout);
    char buf[2048];
    for (Instant now = Clock::now(); now < deadline; now = Clock::now()) {
        if (now >= next_check && !list.empty()) {
            // Round robin. The list can grow below, so the index is taken modulo its current size.
            const net::Route route = list[counter % list.size()];
            auto [id, bytes] = stun::check_request(ice, true);
            net.send(bytes, route);  // a failed check is only a lost one
            pending.emplace_back(id, route);
            // The oldest check is forgotten first. At one per 50 ms, 64 entries cover about 3.2 s;
            // a later answer no longer matches.
            if (pending.size() > kMaxPendingChecks) pending.pop_front();
            next_check = now + kCheckInterval;
            ++counter;
        }
        const net::RecvResult got = net.recv(buf, sizeof buf);
        if (got.error) {
            // A read timeout also ends up here, and the loop goes on to the next check.
            if (net::transient(*got.error)) continue;
            return {std::nullopt, "WebRTC: UDP receive failed: " + got.error->text};
        }
        if (!got.got) continue;
        const net::Route from = got.got->route;
        const auto m = stun::Message::parse(std::string_view(buf, got.got->length));
        if (!m) continue;
        if (const auto answer = stun::answer_check(ice, *m, from.addr, from.via_relay)) {
            net.send(answer->response, from);
            // A check can arrive from an address no candidate named. That route joins the list and
            // is checked in turn, which also lets an empty list recover.
            if (std::find(list.begin(), list.end(), from) == list.end()) list.push_back(from);
            if (answer->use_candidate && !ice.controlling) return {from, {}};
            continue;
        }
        if (ice.controlling && m->message_type() == stun::kBindingSuccess && m->check_integrity(ice.remote_pwd)) {
            const auto it = std::find_if(pending.begin(), pending.end(),
                                         [&](const auto& p) { return p.first == m->transaction_id(); });
            if (it != pending.end() && it->second == from) return {from, {}};
        }
    }
    if (list.empty())
        return {std::nullopt, "WebRTC: ICE failed (the peer offered no usable IPv4 UDP candidate and sent no checks)"};
    return {std::nullopt, "WebRTC: ICE failed (no answer from " + routes_text(list) + ")"};
}

std::optional<std::string> Udp::send(std::string_view datagram) {
    if (auto e = net_.send(datagram, route_)) return "WebRTC: UDP send failed: " + e->text;
    return std::nullopt;
}

dtls::Transport::Received Udp::recv(std::chrono::milliseconds timeout) {
    // Fixed once, so STUN traffic or stray datagrams cannot prolong the wait.
    const Instant limit = std::min(Clock::now() + timeout, deadline_ + std::chrono::seconds(30));
    char buf[4096];
    for (Instant now = Clock::now(); now < limit; now = Clock::now()) {
        net_.set_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now));
        const net::RecvResult got = net_.recv(buf, sizeof buf);
        if (got.error) {
            if (net::transient(*got.error)) continue;
            return {"WebRTC: UDP receive failed: " + got.error->text, std::nullopt};
        }
        if (!got.got) continue;
        const std::string_view d(buf, got.got->length);
        // STUN is tried first and consumed here whether or not it gets an answer, so the handshake
        // does not see it.
        if (const auto m = stun::Message::parse(d)) {
            if (const auto answer = stun::answer_check(ice_, *m, got.got->route.addr, got.got->route.via_relay))
                net_.send(answer->response, got.got->route);
            continue;
        }
        if (got.got->route == route_ && dtls::is_dtls(d)) return {{}, std::string(d)};
    }
    // Neither error nor datagram: the wait ran out.
    return {{}, std::nullopt};
}

}  // namespace tavun::webrtc::ice
