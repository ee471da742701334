// The session behind a WebSocket upgrade on a server handle's route: the
// handshake, the registration, the open, message and closed events, and
// the close (see ws_session.h).
#include "http/ws_session.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "callable/callable.h"
#include "gc/native_roots.h"
#include "http/runner.h"
#include "http/ws_driver.h"
#include "persist/persist.h"
#include "value/array.h"
#include "value/convert.h"

namespace tavun::http {

support::Outcome dispatch_ws_event(Pval session, std::string_view event, const Pval* args, size_t count) {
    std::string_view fn = event == "__message" ? "__tavun_ws_message" : event == "__closed" ? "__tavun_ws_closed" : "";
    if (!fn.empty() && callable::lookup_function_name(fn)) {
        Pval a[2] = {session, count ? args[0] : value::null()};
        return call_handler(value::from_str(fn), a, 1 + (count ? 1 : 0));
    }
    // The method of that name on the session object.
    TavunArray m = TavunArray::with_capacity(2);
    m.set(value::integer(0), session);
    m.set(value::integer(1), value::from_str(event));
    return call_handler(value::from_array(m), args, count);
}

namespace {

// A session from its open event on, when its session object is an object:
// its steps run on whichever thread the driver gives them (or, without a
// driver, on the connection's own thread).
class LiveSession final : public WsParked {
public:
    LiveSession(WsUpgrade&& up, const WsLimits& limits, uint16_t port,
                std::shared_ptr<WsTransport> transport, std::shared_ptr<WsWriter> writer, uint64_t id,
                Pval session, std::optional<gc::native_roots::Lease> pin)
        : up_(std::move(up)),
          port_(port),
          transport_(std::move(transport)),
          writer_(std::move(writer)),
          id_(id),
          session_(session),
          pump_(limits, std::move(up_.buffered)),
          pin_(std::move(pin)) {
        std::string().swap(up_.buffered);
        on_message_ = [this](uint8_t, support::MappedString&& message) {
            std::optional<lifecycle::Activity> activity = lifecycle::Activity::begin(up_.connection);
            if (!activity) return false;  // the server is stopping: the message is dropped
            event("__message", &message);
            return true;
        };
        stopping_ = [this] { return stopping(); };
    }

    int fd() const override { return transport_->fd(); }
    Clock::time_point heard() const override { return pump_.heard(); }
    Clock::time_point deadline() const override { return pump_.deadline(); }
    uint64_t held_bytes() const override { return pump_.held(); }
    Clock::time_point stalled_since() const override { return pump_.progressed(); }

    bool readable() override {
        if (pump_.readable(*transport_, *writer_, on_message_, stopping_) == WsPump::Status::MORE) return true;
        finish();
        return false;
    }
    bool timer(Clock::time_point now) override {
        if (pump_.timer(*writer_, now) == WsPump::Status::MORE) return true;
        finish();
        return false;
    }
    void end(uint16_t code) override {
        writer_->send_close(code);
        finish();
    }

    // Until the session ends: what the task that started it holds (the
    // connection's registration, its place among the open connections).
    std::shared_ptr<void> hold;

    // Without a driver: the whole session on the calling thread.
    void run_here() {
        for (;;) {
            if (!readable()) return;
            Clock::time_point now = Clock::now();
            if (now >= deadline()) {
                if (!timer(now)) return;
                continue;
            }
            // Awake at least every 200 ms to see a stop.
            long long wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - now).count();
            transport_->wait_readable(static_cast<int>(std::clamp<long long>(wait, 1, 200)));
        }
    }

private:
    bool stopping() const {
        std::shared_ptr<lifecycle::Control> c = up_.connection->control.lock();
        return !c || c->stopping();
    }
    // `message` is taken: its bytes are freed once they are a script value.
    void event(std::string_view name, support::MappedString* message) {
        // A large message counts in the run's budget while its event runs
        // (as the script's string it is), so that past the budget the
        // stalled holders give way for it as for a message still arriving.
        WsDriver* driver = message && message->size() >= support::MAPPED_AT_LEAST ? WsDriver::current() : nullptr;
        const int64_t counted = driver ? static_cast<int64_t>(message->size()) : 0;
        if (driver) driver->count_running(*this, counted);
        run_event_request(up_.request, up_.captures, port_, [&] {
            Pval arg = value::null();
            if (message) {
                arg = value::from_str(*message);
                support::MappedString().swap(*message);
            }
            support::Outcome o = dispatch_ws_event(session_, name, &arg, message ? 1 : 0);
            // What the event stored in the session object outlives it.
            session_ = persist::persist_value(session_);
            return o;
        });
        if (driver) driver->count_running(*this, -counted);
        // What the event left is garbage now: collected here when due (the
        // session object stays pinned).
        between_events();
    }
    // The closed event, then the close: the final Close frame unless one was
    // sent, out of the hub, the connection shut.
    void finish() {
        event("__closed", nullptr);
        writer_->send_close(stopping() ? WS_GOING_AWAY : WS_NORMAL);
        ws_hub().remove(id_);
        writer_->shutdown_after_queue();
        pin_.reset();
        hold.reset();
    }

    WsUpgrade up_;
    uint16_t port_;
    std::shared_ptr<WsTransport> transport_;
    std::shared_ptr<WsWriter> writer_;
    uint64_t id_;
    Pval session_;
    WsPump pump_;
    // The session object stays reachable between events, whichever thread
    // of the run holds the session meanwhile: pinned since the open event
    // returned it, until the session ends.
    std::optional<gc::native_roots::Lease> pin_;
    WsPump::OnMessage on_message_;
    std::function<bool()> stopping_;
};

}  // namespace

void serve_ws_session(WsUpgrade& up, const WsRoute& route, const WsLimits& limits, uint16_t port) {
    std::shared_ptr<WsTransport> transport = std::move(up.transport);
    auto stopping = [&] {
        std::shared_ptr<lifecycle::Control> c = up.connection->control.lock();
        return !c || c->stopping();
    };
    WsHandshake handshake = ws_handshake(up.request, route.origins);
    if (!transport->write_all(handshake.response, limits.write_timeout_ms) || !handshake.accepted) {
        up.activity.reset();
        transport->shutdown();
        return;
    }

    const uint64_t id = next_ws_id();
    auto writer = std::make_shared<WsWriter>(transport, limits.write_timeout_ms);
    WsDriver* driver = WsDriver::current();
    // Frames the peer does not take at once wait in the driver, not on the
    // sender's thread; a queue of more than one whole message and a frame
    // is a peer that does not read.
    if (driver)
        writer->watch_room(
            [d = driver->weak_from_this()](std::shared_ptr<WsWriter> w) {
                if (std::shared_ptr<WsDriver> live = d.lock()) live->watch_writes(std::move(w));
                else w->abandon();
            },
            limits.max_message + 65536);
    ws_hub().add(id, writer);

    Pval handler = route.handler;
    std::optional<gc::native_roots::Lease> pin;
    Pval session = run_event_request(
        up.request, up.captures, port,
        [&] {
            Pval args[2] = {value::integer(static_cast<int64_t>(id)), handler};
            return call_handler(value::from_str("__tavun_ws_open"), args, 2);
        },
        &pin);
    up.activity.reset();

    if (type_code(session) != TAVUN_T_OBJECT) {
        writer->send_close(stopping() ? WS_GOING_AWAY : WS_NORMAL);
        ws_hub().remove(id);
        writer->shutdown_after_queue();
        between_events();
        return;
    }
    auto live = std::make_shared<LiveSession>(std::move(up), limits, port, transport, writer, id, session,
                                              std::move(pin));
    between_events();
    if (!driver) return live->run_here();
    // What arrived with the upgrade is handled now; then the session waits
    // in the driver, holding no thread.
    live->hold = WsDriver::current_hold();
    if (live->readable()) driver->park(std::move(live));
}

}  // namespace tavun::http
