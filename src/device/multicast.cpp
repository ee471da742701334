/*
 * Runs UDP multicast listeners and sends, with an in-process imitation when virtual-device mode is
 * on. A real listen binds a socket, joins the group and hands the socket to a detached thread,
 * which posts each datagram to the callback until its shared stop flag is set or the callback no
 * longer accepts. A stop looks up that flag by id and sets it without waiting for the thread.
 * Virtual listeners are plain records that a virtual send matches by group text and port. Both
 * kinds draw ids from one counter but live in separate lists, each under its own mutex.
 */
#include "device/multicast.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "device/virtual.h"
#include "net/connect.h"
#include "support/env.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::device::multicast {

namespace {

constexpr const char* DEFAULT_GROUP = "239.255.42.99";
constexpr int64_t DEFAULT_PORT = 21115;

// Ids start at 1, so the 0 that stop falls back to when it gets no id matches no listener. A real
// listen that fails after taking its id leaves a gap in the numbering.
std::atomic<int64_t> g_next_id{1};
std::atomic<size_t> g_running{0};

struct VirtualListener {
    std::string group;
    int64_t id;
    uint16_t port;
    Callback callback;
};

// The lock member guards real and vlock guards virt. A flag in real is shared with the listener's
// thread, so erasing the entry does not pull the flag from under a loop that still reads it.
struct Lists {
    std::mutex lock;
    std::map<int64_t, std::shared_ptr<std::atomic<bool>>> real;
    std::mutex vlock;
    std::vector<VirtualListener> virt;
};
Lists& lists() {
    // Allocated once and never destroyed, so the lists and their mutexes stay usable whatever the
    // order of static destruction at exit.
    static auto* l = new Lists;
    return *l;
}

// A group given as a dotted-quad IPv4 address, with the port; none for any
// other text (a host name, an IPv6 address).
std::optional<sockaddr_in> dotted_quad(const std::string& text, uint16_t port) {
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return v4;
}

// The interface address of TAVUN_MULTICAST_INTERFACE, or any.
in_addr interface_v4() {
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    if (std::optional<std::string> v = support::env_get("TAVUN_MULTICAST_INTERFACE")) ::inet_pton(AF_INET, v->c_str(), &a);
    return a;
}

std::string sender_text(const sockaddr_in& from) {
    char buf[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(from.sin_port));
}

// Owns fd from the moment the thread starts and closes it on the way out; no other code may close
// it after that.
void listen_loop(int fd, Callback cb, std::shared_ptr<std::atomic<bool>> stop) {
    ::pthread_setname_np(::pthread_self(), "tavun-multicast");
    char buf[4096];
    while (!stop->load() && cb.accepting()) {
        sockaddr_in from{};
        // Set again on each pass, because recvfrom overwrites it with the length of the address it
        // stored.
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // A receive timeout gives -1 and an empty datagram gives 0; both just lead back to the
        // loop condition. The flag is read again here because it may have been set during the
        // wait, and a datagram that arrives after a stop must not reach the callback.
        if (n <= 0 || stop->load()) continue;
        post_callback(cb, {DVal(value::utf8::lossy(std::string_view(buf, static_cast<size_t>(n)))),
                           DVal(sender_text(from))});
    }
    ::close(fd);
    // Lowered only after the socket is closed, so a listener that has left the count no longer
    // holds its port.
    g_running.fetch_sub(1);
}

std::string sys_error() { return std::strerror(errno); }

Answer listen(Args args) {
    std::string group = s_arg(args, 0, DEFAULT_GROUP);
    // Clamped before the narrowing cast: 70000 becomes 65535, where the cast alone would wrap it
    // to 4464, and 0 becomes 1.
    uint16_t port = static_cast<uint16_t>(std::clamp<int64_t>(i_arg(args, 1, DEFAULT_PORT), 1, 65535));
    std::optional<Callback> cb = cb_arg(args, 2);
    if (!cb) return Answer::fail("Multicast::listen requires a callable callback");
    int64_t id = g_next_id.fetch_add(1);
    if (is_virtual()) {
        push_log("multicast: listen " + group + ":" + std::to_string(port) + " -> id " + std::to_string(id));
        std::lock_guard<std::mutex> g(lists().vlock);
        // The group text is stored as given and not parsed, so virtual mode accepts text that a
        // real listen refuses as no IPv4 address.
        lists().virt.push_back({group, id, port, *cb});
        return Answer::of(value::integer(id));
    }
    std::optional<sockaddr_in> addr = dotted_quad(group, port);
    if (!addr) return Answer::fail("invalid multicast group " + group + ": invalid IPv4 address syntax");
    // Bound to the any address and the port, then joined to the group (the
    // address is not checked to be a multicast one: joining refuses others).
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Answer::fail("cannot bind UDP port " + std::to_string(port) + ": " + sys_error());
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        // Read before close, which may itself change errno.
        std::string e = sys_error();
        ::close(fd);
        return Answer::fail("cannot bind UDP port " + std::to_string(port) + ": " + e);
    }
    // 200000 microseconds, so a blocked receive wakes about five times a second to look at the
    // stop flag. Without the timeout a listener on a silent group would never notice a stop.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ip_mreq mreq{};
    mreq.imr_multiaddr = addr->sin_addr;
    mreq.imr_interface = interface_v4();
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        std::string e = sys_error();
        ::close(fd);
        return Answer::fail("cannot join multicast group " + group + ": " + e);
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Counted before the thread exists: a thread that ended at once could otherwise decrement
    // first and wrap the unsigned count.
    g_running.fetch_add(1);
    try {
        std::thread(listen_loop, fd, *cb, stop).detach();
    } catch (const std::system_error& e) {
        // The thread never started, so the count and the socket it would have taken over are given
        // back here.
        g_running.fetch_sub(1);
        ::close(fd);
        return Answer::fail(e.what());
    }
    std::lock_guard<std::mutex> g(lists().lock);
    // Storing the flag after the thread has started is enough, since the caller learns the id only
    // from the answer below.
    lists().real[id] = stop;
    return Answer::of(value::integer(id));
}

Answer send(Args args) {
    std::string group = s_arg(args, 0, DEFAULT_GROUP);
    uint16_t port = static_cast<uint16_t>(std::clamp<int64_t>(i_arg(args, 1, DEFAULT_PORT), 1, 65535));
    std::string data = bytes_arg(args, 2);
    if (is_virtual()) {
        push_log("multicast: broadcast " + group + ":" + std::to_string(port) + " len " + std::to_string(data.size()));
        std::vector<VirtualListener> copy;
        {
            std::lock_guard<std::mutex> g(lists().vlock);
            // Copied so that the callbacks are posted without holding vlock.
            copy = lists().virt;
        }
        for (const VirtualListener& l : copy)
            if (l.group == group && l.port == port) post_callback(l.callback, {DVal(data), DVal("127.0.0.1:21115")});
        return Answer::of(value::boolean(true));
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::string e = sys_error();
        if (fd >= 0) ::close(fd);
        return Answer::fail("cannot bind UDP socket: " + e);
    }
    // Loopback lets listeners on this same host receive the datagram too.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    in_addr ifa = interface_v4();
    // With the any address the option is left unset and the system picks the outgoing interface.
    if (ifa.s_addr != htonl(INADDR_ANY)) ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    // The group text resolved (a dotted quad or a host name): the first
    // address it yields.
    sockaddr_storage to{};
    // A literal address skips the resolver; other text, such as a host name, goes through
    // resolve_datagram.
    if (std::optional<sockaddr_in> literal = dotted_quad(group, port)) {
        std::memcpy(&to, &*literal, sizeof *literal);
    } else {
        auto list = net::resolve_datagram(group, port);
        if (!list) {
            ::close(fd);
            const net::ConnectError& e = list.error();
            const int code = e.stage == net::ConnectError::Resolve ? e.code : e.stage == net::ConnectError::BadName ? EAI_NONAME : 0;
            return Answer::fail(std::string("multicast send failed: ") + ::gai_strerror(code));
        }
        to = list->front();
    }
    ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), net::address_length(to));
    std::string e = n < 0 ? sys_error() : "";
    ::close(fd);
    if (n < 0) return Answer::fail("multicast send failed: " + e);
    return Answer::of(value::boolean(true));
}

// True means the id was still registered, not that the thread has ended: a real listener may hold
// its port for up to about 200 ms more. A second stop of the same id answers false.
Answer stop(Args args) {
    int64_t id = i_arg(args, 0, 0);
    if (is_virtual()) {
        std::vector<VirtualListener> gone;
        {
            std::lock_guard<std::mutex> g(lists().vlock);
            auto& v = lists().virt;
            for (auto it = v.begin(); it != v.end();) {
                if (it->id == id) {
                    // Moved out so that the callback is released when the function returns, after
                    // vlock has been let go.
                    gone.push_back(std::move(*it));
                    it = v.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (gone.empty()) return Answer::of(value::boolean(false));
        push_log("multicast: close id " + std::to_string(id));
        return Answer::of(value::boolean(true));
    }
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard<std::mutex> g(lists().lock);
        auto it = lists().real.find(id);
        if (it != lists().real.end()) {
            flag = std::move(it->second);
            lists().real.erase(it);
        }
    }
    if (!flag) return Answer::of(value::boolean(false));
    flag->store(true);
    return Answer::of(value::boolean(true));
}

}  // namespace

size_t running_listeners() { return g_running.load(); }

namespace {
// These adapters give the functions above the signature the table needs and ignore the leading
// text argument.
Answer listen_on(std::string_view, Args args) { return listen(args); }
Answer send_to(std::string_view, Args args) { return send(args); }
Answer stop_listening(std::string_view, Args args) { return stop(args); }
Answer available(std::string_view, Args) { return Answer::of(value::boolean(true)); }
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"listen", listen_on},
    {"send", send_to},
    {"broadcast", send_to},
    {"stop", stop_listening},
    {"close", stop_listening},
    {"isavailable", available},
    {"issupported", available},
};
constexpr StaticRows STATIC_METHODS{STATIC_ROWS};
}  // namespace

Answer call_static(std::string_view, std::string_view method, Args args) {
    return dispatch(STATIC_METHODS, method, args);
}
const char* static_method_at(std::string_view, size_t index) { return STATIC_METHODS.name_at(index); }

}  // namespace tavun::device::multicast
